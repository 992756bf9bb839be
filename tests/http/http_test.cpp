// The control API over real sockets, with curl as the client for HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <mutex>

#include "service/hub/server.hpp"
#include "support/http2_frames.hpp"
#include "support/test_server.hpp"

namespace tamber::testing {
namespace {

const std::string TOKEN_HEADER = std::string("x-tamber-helper-token: ") + TEST_TOKEN;

struct StartLog {
  std::mutex mutex;
  std::vector<hub::StartParams> received;
};

hub::Handlers recording_handlers(StartLog& log) {
  hub::Handlers h = quiet_handlers();
  h.start = [&log](hub::StartParams p) {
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
  };
  const std::vector<Row> rows{
      {{server.url("/ping")}, 401, "Unauthorized"},
      {{"-H", "x-tamber-helper-token: wrong", server.url("/ping")}, 401, "Unauthorized"},
      {{"-X", "POST", "-H", TOKEN_HEADER, server.url("/ping")}, 405, "HTTP method not allowed"},
      {{"-H", TOKEN_HEADER, server.url("/nothing")}, 405, "HTTP method not allowed"},
      {{"-X", "DELETE", server.url("/logs")}, 405, "HTTP method not allowed"},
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
    EXPECT_EQ(p, (hub::StartParams{"p", "a"}));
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

TEST(ListenAddress, IsTheLoopbackPort) {
  EXPECT_EQ(hub::LISTEN_ADDR.address().to_string(), "127.0.0.1");
  EXPECT_EQ(hub::LISTEN_ADDR.port(), 47890);
}

}  // namespace
}  // namespace tamber::testing
