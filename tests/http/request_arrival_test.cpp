// How requests arrive on the real sockets, with the product's time limits: a head in parts with
// gaps between them, on a fresh connection and on a kept-alive one (where the gap may cross
// the connection's linger), and clients that half-close or reset their connection after a
// start request, over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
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

namespace tamber::test_support {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using std::chrono::milliseconds;

const std::string TOKEN_HEADER = std::string("x-tamber-helper-token: ") + TEST_TOKEN;
const std::string PING = "GET /ping HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER + "\r\n\r\n";

// A blocking client connection with Nagle off, so that each part leaves as a segment of its
// own, and a bound on every read so that a broken server cannot hang the test. With that
// bound, a read that a signal interrupts ends with EINTR instead of going on (the children's
// SIGCHLD does, while a thread that starts one has every signal blocked), so the reads here
// go on after one.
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
    http::response_parser<http::string_body> parser;
    boost::system::error_code ec;
    do {
      http::read(socket, buffer, parser, ec);
    } while (ec == asio::error::interrupted);
    if (ec) {
      return 0;
    }
    const auto& response = parser.get();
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

// The server's end of the connection whose client end has `client_port`: a descriptor of
// this process, as the server runs in it. -1 once there is none.
int server_end_of(unsigned short client_port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == client_port)
      return fd;
  }
  return -1;
}

// ---- Clients that end their side after a start -----------------------------------------

// The real supervisor behind the server, allowing the fixture child, with one hashing turn
// that the test can hold: a start then waits for it, and meanwhile the client ends its side,
// so that the session sees that end while the start's work runs.
class EndAfterStart : public ::testing::TestWithParam<bool /* HTTP/2 */> {
 protected:
  // The capture threads of the children started here, joined before the log they write to
  // goes with the test.
  std::mutex captures_mutex;
  std::vector<std::thread> captures;
  supervisor::LogRing log;
  supervisor::ChildSlot slot;
  supervisor::HashTurns turns{1};
  supervisor::Supervisor supervisor{fixture_digest(), log, slot, hooks()};
  TestServer server{control_api::Handlers{
      .start =
          [this](supervisor::StartParams p, std::stop_token abandoned) {
            return supervisor.start_process(p, std::move(abandoned));
          },
      .stop = [this] { return supervisor.stop_process(); },
      .logs = [this] { return log.text(); },
  }};

  supervisor::SupervisorHooks hooks() {
    supervisor::SupervisorHooks h;
    h.turns = &turns;
    h.start_thread = [this](std::function<void()> body) {
      const std::lock_guard lock(captures_mutex);
      captures.emplace_back(std::move(body));
    };
    return h;
  }

  // The stop ends the child, whose pipe then ends its capture.
  ~EndAfterStart() override {
    (void)supervisor.stop_process();
    const std::lock_guard lock(captures_mutex);
    for (std::thread& t : captures) {
      t.join();
    }
  }

  static std::string body() { return "{\"path\":" + json_string(FIXTURE) + ",\"arg\":\"sleep\"}"; }

  // The start request, and on HTTP/2 a ping on stream 3 after it.
  std::string start_request() const {
    if (!GetParam()) {
      return "POST /start HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER +
             "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body().size()) + "\r\n\r\n" + body();
    }
    return h2_client_start() +
           h2_frame(0x1, 0x4, 1,
                    hpack_request("POST", "/start",
                                  {{"x-tamber-helper-token", TEST_TOKEN},
                                   {"content-type", "application/json"},
                                   {"content-length", std::to_string(body().size())}})) +
           h2_frame(0x0, 0x1, 1, body());
  }

  static std::string read_to_end(Client& client) {
    std::string received;
    boost::system::error_code ec;
    do {
      asio::read(client.socket, asio::dynamic_buffer(received), ec);
    } while (ec == asio::error::interrupted);
    return received;
  }
};

TEST_P(EndAfterStart, AHalfClosedClientGetsItsReply) {
  ASSERT_TRUE(Probe::try_acquire(turns));
  Client client(server.port());
  client.send(start_request());
  client.socket.shutdown(tcp::socket::shutdown_send);
  // Time for the session to see the end of the client's sending while the start waits; the
  // start is answered the same however long this takes.
  std::this_thread::sleep_for(milliseconds(200));
  turns.release();
  const std::string received = read_to_end(client);
  if (!GetParam()) {
    // The launch succeeded: 200 with an empty body, and no mismatch message.
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
    EXPECT_TRUE(received.ends_with("Content-Length: 0\r\n\r\n")) << received;
  } else {
    const H2Frames frames = parse_frames(received);
    EXPECT_EQ(statuses_of(frames.frames)[1], std::vector<std::string>{"200"});
    for (const H2Frame& f : frames.frames) {
      if (f.type == 0x0 && f.stream == 1) {
        EXPECT_EQ(f.payload, "") << "the reply's body";
      }
    }
  }
  EXPECT_TRUE(Probe::child_id(slot).has_value()) << "nothing started";
}

// A client that closes its connection outright after its start sends a FIN, as one that
// half-closes does, and nothing tells them apart until a reply reaches it: its start is
// served too, and the reply goes nowhere.
TEST_P(EndAfterStart, AClosedClientIsTakenForAHalfClosedOne) {
  ASSERT_TRUE(Probe::try_acquire(turns));
  {
    Client client(server.port());
    client.send(start_request());
    if (GetParam()) {
      // On HTTP/2 the server speaks first (its SETTINGS, then the ack of the client's). A
      // close with those bytes still unread is sent as a reset, which is a client gone, so
      // they are read first; the server then sends nothing until the start is answered.
      std::string received;
      const auto acked = [&] {
        const H2Frames frames = parse_frames(received);
        return std::ranges::any_of(
            frames.frames, [](const H2Frame& f) { return f.type == 0x4 && f.flags == 0x1; });
      };
      std::array<char, 512> chunk{};
      boost::system::error_code ec;
      while ((!ec || ec == asio::error::interrupted) && !acked()) {
        const std::size_t n = client.socket.read_some(asio::buffer(chunk), ec);
        received.append(chunk.data(), n);
      }
      ASSERT_TRUE(acked()) << ec.message();
    }
    client.socket.close();
  }
  std::this_thread::sleep_for(milliseconds(200));
  turns.release();
  EXPECT_TRUE(eventually([&] { return Probe::child_id(slot).has_value(); })) << "nothing started";
}

// A client that resets its connection (HTTP/1.1) or the stream (HTTP/2) while its start
// waits has gone: the start gives up, launches nothing, and sends nothing.
TEST_P(EndAfterStart, AClientThatResetsHasGone) {
  ASSERT_TRUE(Probe::try_acquire(turns));
  Client client(server.port());
  client.send(start_request());
  if (!GetParam()) {
    const unsigned short client_port = client.socket.local_endpoint().port();
    // Accepted first: a connection still in the listener's queue has no server end yet, and
    // the wait below would end before the session had begun.
    ASSERT_TRUE(eventually([&] { return server_end_of(client_port) >= 0; }));
    client.socket.set_option(asio::socket_base::linger(true, 0));
    client.socket.close();
    // The session ends once its start has given up, with the turn still held here.
    EXPECT_TRUE(eventually([&] { return server_end_of(client_port) < 0; }));
  } else {
    // RST_STREAM (CANCEL), then a ping on another stream, and the end of the client's side:
    // the connection closes once everything it took is answered.
    client.send(h2_frame(0x3, 0, 1, std::string("\0\0\0\x08", 4)) +
                h2_frame(0x1, 0x5, 3,
                         hpack_request("GET", "/ping", {{"x-tamber-helper-token", TEST_TOKEN}})));
    client.socket.shutdown(tcp::socket::shutdown_send);
    const H2Frames frames = parse_frames(read_to_end(client));
    auto statuses = statuses_of(frames.frames);
    EXPECT_EQ(statuses[3], std::vector<std::string>{"200"});
    EXPECT_EQ(statuses.count(1), 0u) << "the reset stream was answered";
  }
  turns.release();
  EXPECT_EQ(Probe::in_use(turns), 0u);
  EXPECT_FALSE(Probe::child_id(slot).has_value()) << "the abandoned start launched";
  EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Protocols, EndAfterStart, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "http2" : "http1");
                         });

// ---- Replies held for a client that does not read -----------------------------------------

// Requests for large replies sent at once by a client that reads nothing: a reply is built
// only once the one before it has gone to the socket (HTTP/1.1), or once the replies queued
// have gone below the connection's bound (HTTP/2), so a connection holds at most one such
// reply beyond what its socket has taken. HTTP/1.1 then answers them in order as it reads.
TEST(LargeReplies, AreBuiltOneAtATimeForAClientThatDoesNotRead) {
  std::atomic<int> built{0};
  const std::size_t size = 4 * 1024 * 1024;
  control_api::Handlers handlers = quiet_handlers();
  handlers.logs = [&built, size] {
    const int k = ++built;
    return std::string(size, static_cast<char>('a' + k % 26));
  };
  TestServer server(std::move(handlers));
  const std::string logs = "GET /logs HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER + "\r\n\r\n";
  const std::string h2_logs =
      hpack_request("GET", "/logs", {{"x-tamber-helper-token", TEST_TOKEN}});
  struct Case {
    const char* name;
    bool http1;
    std::string requests;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1, pipelined", true, logs + logs + logs},
      {"HTTP/2, three streams", false,
       h2_client_start() + h2_frame(0x1, 0x5, 1, h2_logs) + h2_frame(0x1, 0x5, 3, h2_logs) +
           h2_frame(0x1, 0x5, 5, h2_logs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    built = 0;
    Client client(server.port());
    client.send(c.requests);
    ASSERT_TRUE(eventually([&] { return built.load() >= 1; }));
    // However long the client waits, nothing more is built while it reads nothing.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(built.load(), 1);
    if (c.http1) {
      for (int k = 1; k <= 3; ++k) {
        http::response<http::string_body> response;
        boost::system::error_code ec;
        http::read(client.socket, client.buffer, response, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(response.body().size(), size);
        EXPECT_EQ(response.body().front(), static_cast<char>('a' + k % 26)) << "reply " << k;
      }
      EXPECT_EQ(built.load(), 3);
    }
  }
}

}  // namespace
}  // namespace tamber::test_support
