// The control API over real sockets, with curl as the client for HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "service/hub/control_api/replies.hpp"
#include "service/hub/control_api/server.hpp"
#include "support/children.hpp"
#include "support/http2_frames.hpp"
#include "support/test_server.hpp"

namespace tamber::test_support {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::string TOKEN_HEADER = std::string("x-tamber-helper-token: ") + TEST_TOKEN;

struct StartLog {
  std::mutex mutex;
  std::vector<supervisor::StartParams> received;
};

control_api::Handlers recording_handlers(StartLog& log) {
  control_api::Handlers h = quiet_handlers();
  h.start = [&log](supervisor::StartParams p) {
    std::lock_guard lock(log.mutex);
    log.received.push_back(std::move(p));
    return std::string();
  };
  h.logs = [] { return std::string("a\n\nb\n"); };
  return h;
}

class HttpTest : public ::testing::TestWithParam<const char*> {
 protected:
  StartLog starts;
  TestServer server{recording_handlers(starts)};

  // curl with the protocol flag of the test's parameter.
  HttpReply request(std::vector<std::string> args) {
    args.insert(args.begin(), GetParam());
    return curl(args);
  }
  std::string expected_protocol() const {
    return std::string(GetParam()) == "--http1.1" ? "HTTP/1.1" : "HTTP/2";
  }
  // A file of this test's own: the HTTP/1.1 and HTTP/2 variants run at the same time.
  std::string write_file(const std::string& name, const std::string& content) {
    const std::string path = ::testing::TempDir() + "/" + std::to_string(::getpid()) + "-" +
                             (expected_protocol() == "HTTP/2" ? "h2-" : "h1-") + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

TEST_P(HttpTest, PingAnswersOkWithTheToken) {
  const HttpReply r = request({"-H", TOKEN_HEADER, server.url("/ping")});
  EXPECT_EQ(r.protocol, expected_protocol());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.header_values("content-type"), std::vector<std::string>{"text/plain; charset=utf-8"});
}

TEST_P(HttpTest, RejectionsHaveTheirStatusAndText) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string body;
    std::vector<std::string> allow{};  // a 405's one Allow
  };
  const std::vector<Row> rows{
      {{server.url("/ping")}, 401, "Unauthorized"},
      {{"-H", "x-tamber-helper-token: wrong", server.url("/ping")}, 401, "Unauthorized"},
      {{"-X", "POST", "-H", TOKEN_HEADER, server.url("/ping")},
       405,
       "HTTP method not allowed",
       {"GET"}},
      {{"-H", TOKEN_HEADER, server.url("/nothing")}, 405, "HTTP method not allowed", {""}},
      {{"-X", "DELETE", server.url("/logs")}, 405, "HTTP method not allowed", {"GET"}},
      {{"-H", TOKEN_HEADER, server.url("/start/x")}, 405, "HTTP method not allowed", {"POST"}},
      {{"-H", "x-tamber-helper-token: caf\xc3\xa9", server.url("/logs")},
       400,
       "Invalid request header \"x-tamber-helper-token\""},
      {{"-H", TOKEN_HEADER, "-H", "Content-Type: text/plain", "--data-binary",
        R"({"path":"p","arg":"a"})", server.url("/start")},
       415,
       "The request's content-type is not supported"},
      {{"-H", TOKEN_HEADER, "-H", "Content-Type: application/json", "--data-binary", "[1]",
        server.url("/start")},
       400,
       "Request body deserialize error: invalid type: integer `1`, expected a string at line 1 "
       "column 2"},
      {{"-H", "x-tamber-helper-token: wrong", "--data-binary", "not json", server.url("/start")},
       401,
       "Unauthorized"},
  };
  for (const Row& row : rows) {
    const HttpReply r = request(row.args);
    EXPECT_EQ(r.status, row.status) << row.args.back();
    EXPECT_EQ(r.body, row.body) << row.args.back();
    EXPECT_EQ(r.header_values("content-type"),
              std::vector<std::string>{"text/plain; charset=utf-8"});
    // What HTTP requires of these two statuses, for clients that act on them: a challenge
    // naming the token's header on a 401, the path's methods on a 405.
    EXPECT_EQ(r.header_values("www-authenticate"),
              row.status == 401
                  ? std::vector<std::string>{std::string(control_api::TOKEN_CHALLENGE)}
                  : std::vector<std::string>{})
        << row.args.back();
    EXPECT_EQ(r.header_values("allow"), row.allow) << row.args.back();
  }
  std::lock_guard lock(starts.mutex);
  EXPECT_TRUE(starts.received.empty());
}

TEST_P(HttpTest, LogsHaveOnePlainContentType) {
  const HttpReply r = request({"-H", TOKEN_HEADER, server.url("/logs")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a\n\nb\n");
  EXPECT_EQ(r.header_values("content-type"), std::vector<std::string>{"text/plain"});
}

TEST_P(HttpTest, StartDecodesTheBody) {
  const HttpReply r = request({"-H", TOKEN_HEADER, "-H", "Content-Type:", "--data-binary",
                               R"({"path":"C:\\tools\\a.exe","arg":"-x"})", server.url("/start")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  std::lock_guard lock(starts.mutex);
  ASSERT_EQ(starts.received.size(), 1u);
  EXPECT_EQ(starts.received[0].path, "C:\\tools\\a.exe");
  EXPECT_EQ(starts.received[0].arg, "-x");
}

TEST_P(HttpTest, StartReadsLargeBodiesWhole) {
  // Several megabytes in an ignored member, sent with a length, chunked, and (HTTP/1.1)
  // after a 100 Continue.
  const std::string big(6 * 1024 * 1024, 'x');
  const std::string file =
      write_file("big-start.json", R"({"pad":")" + big + R"(","path":"p","arg":"a"})");
  const std::vector<std::vector<std::string>> variants{
      {},
      {"-H", "Transfer-Encoding: chunked"},
      {"-H", "Expect: 100-continue"},
  };
  for (const auto& extra : variants) {
    std::vector<std::string> args{
        "-H", TOKEN_HEADER, "-H", "Content-Type: application/json", "--data-binary", "@" + file};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server.url("/start"));
    const HttpReply r = request(args);
    EXPECT_EQ(r.status, 200) << (extra.empty() ? "" : extra[1]);
    EXPECT_EQ(r.body, "");
  }
  std::lock_guard lock(starts.mutex);
  ASSERT_EQ(starts.received.size(), 3u);
  for (const auto& p : starts.received) {
    EXPECT_EQ(p, (supervisor::StartParams{"p", "a"}));
  }
}

TEST_P(HttpTest, WrongTokenWithExpectContinueIsAnsweredWithoutTheBody) {
  const std::string file = write_file("big-refused.json", std::string(2 * 1024 * 1024, ' '));
  const HttpReply r = request({"-H", "x-tamber-helper-token: nope", "-H", "Expect: 100-continue",
                               "--data-binary", "@" + file, server.url("/start")});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "Unauthorized");
}

INSTANTIATE_TEST_SUITE_P(Protocols, HttpTest,
                         ::testing::Values("--http1.1", "--http2-prior-knowledge"),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                           return std::string(param_info.index == 0 ? "http1" : "http2");
                         });

class Http1Test : public ::testing::Test {
 protected:
  TestServer server{quiet_handlers()};

  static int count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1)) {
      ++n;
    }
    return n;
  }
};

TEST_F(Http1Test, PersistentConnectionAnswersRequestsInTurn) {
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER + "\r\n\r\n";
  // The stop request carries a body that no route reads; it must not spill into the next.
  const std::string stop_with_body = "POST /stop HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER +
                                     "\r\nContent-Length: 11\r\n\r\nGET /ping X";
  const std::string chunked_ping = "GET /ping HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER +
                                   "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string received =
      raw_exchange(server.port(), ping + stop_with_body + chunked_ping + ping);
  EXPECT_EQ(count(received, "HTTP/1.1 200 OK\r\n"), 4) << received;
  EXPECT_EQ(count(received, "\r\n\r\nok"), 3) << received;
}

struct MalformedCase {
  const char* name;
  std::string bytes;
  std::string status_line;  // the first line of what the server answers
};

TEST_F(Http1Test, MalformedRequestsEndOnlyTheirConnection) {
  const std::vector<MalformedCase> cases{
      {"not a request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"content length not a number",
       "GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad chunk size",
       "POST /start HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER +
           "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"header of 8 kB",
       "GET /ping HTTP/1.1\r\nHost: x\r\nx-tamber-helper-token: " + std::string(8192, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // The client has closed its side before the body was whole: nobody is waiting for an
      // answer, and none comes.
      {"body shorter than its length",
       "POST /start HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER + "\r\nContent-Length: 100\r\n\r\n{",
       ""},
      {"head cut short", "GET /ping HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string received = raw_exchange(server.port(), c.bytes);
    EXPECT_EQ(received.substr(0, received.find("\r\n")), c.status_line) << received;
  }
  const HttpReply r = curl({"-H", TOKEN_HEADER, server.url("/ping")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

TEST_F(Http1Test, BadChunkedStartBodyIsABodyReadError) {
  const std::string received =
      raw_exchange(server.port(), "POST /start HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER +
                                      "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n");
  EXPECT_NE(received.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("Request body read error: "), std::string::npos) << received;
}

TEST_F(Http1Test, Http2ProtocolErrorEndsOnlyThatConnection) {
  // A CONTINUATION frame that follows no HEADERS frame, after a proper start.
  const std::string received =
      raw_exchange(server.port(), h2_client_start() + h2_frame(0x9, 0, 1, "garbage"));
  const H2Frames frames = parse_frames(received);
  EXPECT_EQ(goaway_code(frames.frames), 0x1u) << "PROTOCOL_ERROR";
  EXPECT_EQ(frames.rest, 0u);
  for (const H2Frame& f : frames.frames)
    EXPECT_NE(f.type, 0x1) << "a HEADERS frame: something was answered";
  const HttpReply r = curl({"--http2-prior-knowledge", "-H", TOKEN_HEADER, server.url("/ping")});
  EXPECT_EQ(r.status, 200);
}

// ---- Time limits of connections -----------------------------------------------------------

// Short limits, so that the tests reach them; the product's are a minute and more.
constexpr control_api::ConnectionLimits SHORT_LIMITS{
    std::chrono::milliseconds(200), std::chrono::milliseconds(200), control_api::LINGER_TIME,
    std::chrono::milliseconds(200), std::chrono::milliseconds(200)};

// Sends `bytes` on a new connection and reads until the server closes it. `closed` is false
// when it was still open after a minute: the server never let it go.
std::string send_and_wait_for_close(unsigned short port, const std::string& bytes, bool& closed) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  const timeval guard{60, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  if (!bytes.empty())
    asio::write(socket, asio::buffer(bytes));
  std::string received;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(received), ec);
  closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  return received;
}

// What a client that sends `bytes` and then nothing more gets before the server closes it.
struct LimitCase {
  const char* name;
  std::string bytes;
  // HTTP/1.1: how what it receives begins and ends (the one reply that was asked for, at most).
  std::string begins;
  std::string ends;
  // HTTP/2: how many responses, and the GOAWAY that comes before the close.
  std::optional<std::size_t> h2_replies = std::nullopt;
  std::optional<std::uint32_t> goaway = std::nullopt;
  std::uint32_t last_stream = 0;  // ... and the last stream it names
};

std::string h2_settings(std::uint16_t id, std::uint32_t value) {
  std::string payload;
  payload += static_cast<char>(id >> 8);
  payload += static_cast<char>(id & 0xff);
  for (int shift = 24; shift >= 0; shift -= 8)
    payload += static_cast<char>((value >> shift) & 0xff);
  return h2_frame(0x4, 0, 0, payload);
}

TEST(ConnectionLimits, ConnectionsThatOverrunTheirTimeAreClosed) {
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER + "\r\n\r\n";
  const std::string h2_start = h2_client_start();
  // A HEADERS frame without END_HEADERS: the head goes on in CONTINUATION frames never sent.
  const std::string h2_half_head = h2_frame(0x1, 0x0, 1, hpack_request("GET", "/ping", {}));
  // END_HEADERS without END_STREAM: answered, but the client never ends its side.
  const std::string h2_open_ping =
      h2_frame(0x1, 0x4, 1, hpack_request("GET", "/ping", {{"x-tamber-helper-token", TEST_TOKEN}}));
  const std::string h2_unauthorized_open = h2_frame(0x1, 0x4, 1, hpack_request("GET", "/ping", {}));
  // A window of 0 for every stream: the reply's head goes out, its body never can.
  const std::string h2_closed_window =
      std::string(H2_PREFACE) + h2_settings(0x4, 0) + h2_frame(0x4, 0x1, 0) +
      h2_frame(0x1, 0x5, 1, hpack_request("GET", "/ping", {{"x-tamber-helper-token", TEST_TOKEN}}));
  const std::string start_head = "POST /start HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER +
                                 "\r\ncontent-type: application/json\r\n";
  const std::vector<LimitCase> cases = {
      {"h1 nothing sent", "", "", "", {}, {}},
      {"h1 half a head", "GET /ping HTTP/1.1\r\nHost: x\r\n", "", "", {}, {}},
      {"h1 idle after a reply", ping, "HTTP/1.1 200 OK\r\n", "\r\n\r\nok", {}, {}},
      {"h1 a body that stops arriving", start_head + "content-length: 100\r\n\r\n{\"path\"", "",
       ""},
      {"h1 the body after a 401, never sent",
       "POST /start HTTP/1.1\r\nHost: x\r\ncontent-length: 1000000000\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n",
       "Unauthorized",
       {},
       {}},
      {"h2 half the preface", std::string(H2_PREFACE.substr(0, 10)), "", "", 0, std::nullopt, 0},
      {"h2 no stream", h2_start, "", "", 0, 0, 0},
      {"h2 half a head", h2_start + h2_half_head, "", "", 0, 0, 1},
      {"h2 a stream answered, never ended", h2_start + h2_open_ping, "", "", 1, 0, 1},
      {"h2 a stream answered 401, never ended", h2_start + h2_unauthorized_open, "", "", 1, 0, 1},
      {"h2 a reply the window never lets out", h2_closed_window, "", "", 1, 0, 1},
  };
  TestServer server(quiet_handlers(), TEST_TOKEN, SHORT_LIMITS);
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string received = send_and_wait_for_close(server.port(), c.bytes, closed);
    EXPECT_TRUE(closed);
    if (c.h2_replies) {
      const H2Frames frames = parse_frames(received);
      std::size_t replies = 0;
      for (const H2Frame& f : frames.frames)
        replies += f.type == 0x1 ? 1 : 0;
      EXPECT_EQ(replies, *c.h2_replies);
      EXPECT_EQ(goaway_code(frames.frames), c.goaway);
      for (const H2Frame& f : frames.frames) {
        if (f.type == 0x7) {
          // The last stream the connection took, so the client knows what to send again.
          ASSERT_GE(f.payload.size(), 8u);
          EXPECT_EQ(static_cast<unsigned char>(f.payload[3]), c.last_stream);
        }
      }
    } else {
      EXPECT_EQ(received.substr(0, c.begins.size()), c.begins);
      EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << received;
      EXPECT_TRUE(received.ends_with(c.ends)) << received;
    }
  }
  // A client cut off with a GOAWAY opens a new connection, which works.
  const HttpReply r = curl({"--http2-prior-knowledge", "-H", TOKEN_HEADER, server.url("/ping")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

// A client that sends request after request and never reads the replies: once nothing more of
// them goes out, the connection is closed, however many it has sent.
TEST(ConnectionLimits, RepliesNobodyReadsAreCut) {
  const std::string h1_ping = "GET /ping HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER + "\r\n\r\n";
  const std::string token_block =
      hpack_request("GET", "/ping", {{"x-tamber-helper-token", TEST_TOKEN}});
  struct Case {
    const char* name;
    std::string opening;
    std::function<std::string(std::uint32_t)> request;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "", [&](std::uint32_t) { return h1_ping; }},
      {"HTTP/2", h2_client_start(),
       [&](std::uint32_t k) { return h2_frame(0x1, 0x5, 2 * k + 1, token_block); }},
  };
  TestServer server(quiet_handlers(), TEST_TOKEN, SHORT_LIMITS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    // A small receive buffer, so that the replies back up soon.
    const int small = 4096;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval guard{60, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port()));
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(c.opening), ec);
    // Far more than the buffers on both sides hold; the server stops reading once its replies
    // back up, and then this write can only end when the server closes the connection.
    std::uint32_t sent = 0;
    while (!ec && sent < 1'000'000) {
      std::string batch;
      for (int j = 0; j < 1000; ++j)
        batch += c.request(sent++);
      asio::write(socket, asio::buffer(batch), ec);
    }
    EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        << ec.message() << " after " << sent << " requests";
  }
}

// A connection whose requests are rejected one after the other is closed after the last of a
// run; one taken in between starts the count again.
TEST(ConnectionLimits, RunsOfRejectedRequestsCloseTheConnection) {
  const std::string unauthorized = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n" + TOKEN_HEADER + "\r\n\r\n";
  const std::size_t limit = control_api::MAX_REJECTED_REQUESTS;
  auto count = [](const std::string& in, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = in.find(what); at != std::string::npos; at = in.find(what, at + 1))
      ++n;
    return n;
  };
  TestServer server(quiet_handlers());
  std::string run;
  for (std::size_t k = 0; k <= limit; ++k)
    run += unauthorized;
  const std::string cut = raw_exchange(server.port(), run);
  EXPECT_EQ(count(cut, "HTTP/1.1 401"), limit) << cut;
  EXPECT_EQ(count(cut, "Connection: close"), 1u) << cut;
  EXPECT_TRUE(cut.ends_with("Unauthorized")) << cut;

  std::string broken;
  for (int half = 0; half < 2; ++half) {
    for (std::size_t k = 0; k + 1 < limit; ++k)
      broken += unauthorized;
    broken += ping;
  }
  const std::string kept = raw_exchange(server.port(), broken);
  EXPECT_EQ(count(kept, "HTTP/1.1 401"), 2 * (limit - 1)) << kept;
  EXPECT_EQ(count(kept, "HTTP/1.1 200"), 2u) << kept;
  EXPECT_EQ(count(kept, "Connection: close"), 0u) << kept;
}

// The server's end of the connection whose client end has `client_port`: a descriptor of
// this process, as the server runs in it. -1 while there is none.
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

int socket_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

// A server whose connections probe their peer (TCP keep-alive) at the times given, with
// `limits` otherwise, and a client connected to it.
struct ProbedConnection {
  ProbedConnection(std::chrono::seconds idle, std::chrono::seconds interval, int probes,
                   control_api::ConnectionLimits limits = {})
      : server(quiet_handlers(), TEST_TOKEN, probing(limits, idle, interval, probes)) {
    client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port()));
    client_port = client.local_endpoint().port();
  }

  static control_api::ConnectionLimits probing(control_api::ConnectionLimits limits,
                                               std::chrono::seconds idle,
                                               std::chrono::seconds interval, int probes) {
    limits.keep_alive_idle = idle;
    limits.keep_alive_interval = interval;
    limits.keep_alive_probes = probes;
    return limits;
  }

  // -1 until the server has accepted the connection, and again once it has closed it.
  int server_end() const { return server_end_of(client_port); }

  TestServer server;
  asio::io_context io;
  tcp::socket client{io};
  unsigned short client_port = 0;
};

// Accepted connections have TCP keep-alive on, with the listener's times, so that a peer that
// vanished without a word is noticed.
TEST(ConnectionLimits, AcceptedConnectionsProbeTheirPeer) {
  ProbedConnection c(std::chrono::seconds(7), std::chrono::seconds(3), 2);
  int fd = -1;
  // Found once accepted, and set right after.
  EXPECT_TRUE(eventually([&] {
    fd = c.server_end();
    return fd >= 0 && socket_option(fd, SOL_SOCKET, SO_KEEPALIVE) == 1;
  }));
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 2);
  EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
}

// A peer that vanishes without a FIN or a reset (its socket put in repair mode and closed, as
// when a machine or a namespace goes away) while no time limit runs: an HTTP/2 connection
// whose stream waits, with a progress limit far away. Keep-alive finds it gone.
TEST(ConnectionLimits, VanishedPeersAreNoticed) {
  control_api::ConnectionLimits limits;
  limits.body = std::chrono::hours(1);
  ProbedConnection c(std::chrono::seconds(1), std::chrono::seconds(1), 1, limits);
  tcp::socket& client = c.client;
  asio::write(client,
              asio::buffer(h2_client_start() +
                           h2_frame(0x1, 0x4, 1,
                                    hpack_request("GET", "/ping",
                                                  {{"x-tamber-helper-token", TEST_TOKEN}}))));
  ASSERT_TRUE(eventually([&] { return c.server_end() >= 0; }));
  // The reply taken whole and the server's settings acknowledged: the server has nothing more
  // to send, which would otherwise meet a reset from this side's kernel at once.
  asio::write(client, asio::buffer(h2_frame(0x4, 0x1, 0)));
  const timeval guard{20, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  std::string received;
  bool replied = false;
  while (!replied) {
    char buffer[4096];
    boost::system::error_code ec;
    const std::size_t n = client.read_some(asio::buffer(buffer), ec);
    ASSERT_FALSE(ec) << ec.message();
    received.append(buffer, n);
    for (const H2Frame& f : parse_frames(received).frames)
      replied = replied || (f.type == 0x0 && f.stream == 1 && (f.flags & 0x1) != 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_GE(c.server_end(), 0) << "closed before the peer went";
  const int repair = 1;
  if (::setsockopt(client.native_handle(), IPPROTO_TCP, TCP_REPAIR, &repair, sizeof repair) != 0)
    GTEST_SKIP() << "no TCP_REPAIR here (it needs CAP_NET_ADMIN): " << std::strerror(errno);
  client.close();  // in repair mode: nothing goes out
  EXPECT_TRUE(eventually([&] { return c.server_end() < 0; }, std::chrono::seconds(30)))
      << "the server still holds the connection of a peer that has gone";
}

TEST(ConnectionLimits, WorkLongerThanTheLimitsIsStillAnswered) {
  control_api::Handlers handlers = quiet_handlers();
  // The limits are for waiting clients; a handler that takes long keeps its connection.
  handlers.logs = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return std::string("slow");
  };
  TestServer server(std::move(handlers), TEST_TOKEN, SHORT_LIMITS);
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    const HttpReply r = curl({protocol, "-H", TOKEN_HEADER, server.url("/logs")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "slow");
  }
}

TEST(ListenAddress, IsTheLoopbackPort) {
  EXPECT_EQ(control_api::LISTEN_ADDR.address().to_string(), "127.0.0.1");
  EXPECT_EQ(control_api::LISTEN_ADDR.port(), 47890);
}

}  // namespace
}  // namespace tamber::test_support
