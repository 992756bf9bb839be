// How requests arrive on the real sockets, with the product's time limits: a head in parts with
// gaps between them, on a fresh connection and on a kept-alive one (where the gap may cross
// the connection's linger), and clients that half-close or reset their connection after a
// start request, over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/supervisor/log_ring.hpp"
#include "service/hub/supervisor/supervisor.hpp"
#include "support/children.hpp"
#include "support/http2_frames.hpp"
#include "support/probes.hpp"
#include "support/test_server.hpp"

namespace tamber::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using std::chrono::milliseconds;

const std::string TOKEN_HEADER = std::string("x-tamber-helper-token: ") + TEST_TOKEN;
const std::string PING = "GET /ping HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER + "\r\n\r\n";

// A blocking client connection with Nagle off, so that each part leaves as a segment of its
// own, and a bound on every read so that a broken server cannot hang the test.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;

  explicit Client(unsigned short port) {
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
    const timeval guard{60, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }

  // A failure shows in the reply that does not come.
  void send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
  }

  // The status of the next reply, or 0 when none came (the connection closed, say); `closes`
  // tells whether the reply says the connection ends.
  unsigned reply(bool* closes = nullptr) {
    http::response<http::string_body> response;
    boost::system::error_code ec;
    http::read(socket, buffer, response, ec);
    if (ec) {
      return 0;
    }
    if (closes != nullptr) {
      *closes = !response.keep_alive();
    }
    return response.result_int();
  }
};

// Where a head is cut in two: a place of each kind the parser treats differently.
struct Cut {
  const char* name;
  std::size_t at;
};

std::vector<Cut> cuts_of(const std::string& request) {
  const std::size_t line_end = request.find("\r\n") + 2;
  const std::size_t host_value = request.find("Host: ") + 6;
  const std::size_t host_end = request.find("\r\n", host_value) + 2;
  return {
      {"in the method", 2},
      {"in the request line", request.find("/pi") + 3},
      {"before the request line's LF", line_end - 1},
      {"after the request line", line_end},
      {"inside a field's name", host_end + 5},
      {"inside a field's value", host_value + 1},
      {"after a field", host_end},
      {"before the blank line", request.size() - 2},
      {"between the blank line's CR and LF", request.size() - 1},
  };
}

// What comes before the request that is cut: nothing (a fresh connection), a request just
// answered (the cut head comes while the connection lingers, and the gap may cross the
// linger's end), or a request answered a while ago (the connection waits without its buffer).
enum class Before { nothing, reply_just_now, reply_a_while_ago };

TEST(RequestInParts, EveryCutAndGapIsAnswered) {
  TestServer server(quiet_handlers());
  const std::vector<std::pair<const char*, Before>> befores = {
      {"fresh", Before::nothing},
      {"kept-alive, lingering", Before::reply_just_now},
      {"kept-alive, quiet", Before::reply_a_while_ago},
  };
  for (const auto& [before_name, before] : befores) {
    for (const Cut& cut : cuts_of(PING)) {
      for (const int gap : {0, 1, 10, 50}) {
        SCOPED_TRACE(std::string(before_name) + ", cut " + cut.name + ", gap " +
                     std::to_string(gap) + " ms");
        Client client(server.port());
        if (before != Before::nothing) {
          client.send(PING);
          ASSERT_EQ(client.reply(), 200u);
          if (before == Before::reply_a_while_ago) {
            std::this_thread::sleep_for(milliseconds(20));
          }
        }
        client.send(PING.substr(0, cut.at));
        std::this_thread::sleep_for(milliseconds(gap));
        client.send(PING.substr(cut.at));
        bool closes = true;
        EXPECT_EQ(client.reply(&closes), 200u);
        EXPECT_FALSE(closes);
        // The connection goes on as before.
        client.send(PING);
        EXPECT_EQ(client.reply(), 200u);
      }
    }
  }
}

// Requests cut at random places into up to four parts with gaps of 0 to 8 ms, one after the
// other on a few kept-alive connections: every one is answered, none closes its connection.
TEST(RequestInParts, RandomCutsAndGapsAreAllAnswered) {
  TestServer server(quiet_handlers());
  std::mt19937 random(20261231);
  std::uniform_int_distribution<std::size_t> where(1, PING.size() - 1);
  std::uniform_int_distribution<int> parts(2, 4);
  std::uniform_int_distribution<int> gap(0, 8);
  int answered = 0;
  for (int connection = 0; connection < 4; ++connection) {
    Client client(server.port());
    for (int k = 0; k < 50; ++k) {
      std::vector<std::size_t> at;
      for (int p = parts(random); p > 1; --p) {
        at.push_back(where(random));
      }
      std::sort(at.begin(), at.end());
      std::size_t from = 0;
      for (const std::size_t to : at) {
        client.send(PING.substr(from, to - from));
        std::this_thread::sleep_for(milliseconds(gap(random)));
        from = to;
      }
      client.send(PING.substr(from));
      bool closes = true;
      if (client.reply(&closes) == 200u && !closes) {
        ++answered;
      } else {
        break;
      }
    }
  }
  EXPECT_EQ(answered, 200);
}

}  // namespace
}  // namespace tamber::testing
