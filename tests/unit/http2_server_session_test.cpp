// The HTTP/2 connection, driven in memory by a real nghttp2 client session.
#include "service/hub/control_api/http2_server_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include "support/http2_client.hpp"
#include "support/http2_frames.hpp"
#include "support/probes.hpp"
#include "unit/http2_test_routes.hpp"

namespace tamber::control_api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr std::string_view PREFACE = tamber::test_support::H2_PREFACE;

using tamber::test_support::Bytes;
using tamber::test_support::goaway_code;
using tamber::test_support::h2_client_start;
using tamber::test_support::h2_frame;
using tamber::test_support::h2_window_update;
using tamber::test_support::H2Frame;
using tamber::test_support::hpack_request;
using tamber::test_support::Probe;
using tamber::test_support::reset_code;
using tamber::test_support::statuses_of;
using tamber::test_support::to_bytes;
using TestClient = tamber::test_support::Http2TestClient;
using RequestBody = TestClient::Body;
using http2_test::Calls;
using http2_test::JSON;
using http2_test::make_routes;
using http2_test::parse_frames;
using http2_test::TOKEN;
using http2_test::with_token;

// What the server sends. The blocking work of its streams runs right here, as soon as the
// server hands it out, where serve_http2 would run it on the blocking pool.
Bytes drain(Http2ServerSession& server) {
  Bytes all;
  for (;;) {
    std::vector<Http2ServerSession::Work> work = server.take_work();
    for (Http2ServerSession::Work& w : work) {
      server.complete(w.stream_id, w.run());
    }
    const auto out = server.take_output();
    if (out.empty() && work.empty()) {
      return all;
    }
    all.insert(all.end(), out.begin(), out.end());
  }
}

class Http2ServerSessionTest : public ::testing::Test {
 protected:
  // Carries bytes both ways until neither side has anything more to say. The client's bytes
  // reach the server in pieces of `slice` bytes, so frames and the preface arrive split.
  void pump(std::size_t slice = std::numeric_limits<std::size_t>::max()) {
    for (int round = 0; round < 1000; ++round) {
      const Bytes to_server = client_.take_output();
      for (std::size_t pos = 0; pos < to_server.size(); pos += slice) {
        const std::size_t n = std::min(slice, to_server.size() - pos);
        Result<void> fed = server_.receive({to_server.data() + pos, n});
        EXPECT_TRUE(fed.ok()) << fed.error().describe();
      }
      const Bytes to_client = drain(server_);
      if (to_server.empty() && to_client.empty()) {
        return;
      }
      client_.receive(to_client);
    }
    ADD_FAILURE() << "the two sides never stopped talking";
  }

  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  Http2ServerSession server_{make_routes(calls_)};
  TestClient client_;
};

TEST_F(Http2ServerSessionTest, ServerStartsWithItsSettings) {
  const std::vector<H2Frame> frames = parse_frames(drain(server_));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().type, NGHTTP2_SETTINGS);
  EXPECT_EQ(frames.front().flags & NGHTTP2_FLAG_ACK, 0);
  EXPECT_THAT(
      tamber::test_support::settings_of(frames.front()),
      ElementsAre(
          Pair(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, Http2ServerSession::MAX_CONCURRENT_STREAMS),
          Pair(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, Http2ServerSession::MAX_HEADER_LIST_SIZE)));
  EXPECT_TRUE(server_.wants_read());
}

TEST_F(Http2ServerSessionTest, PingWithTheTokenIsAnsweredOk) {
  const std::int32_t id = client_.request("GET", "/ping", with_token());
  pump();

  const TestClient::Reply& r = client_.reply(id);
  EXPECT_THAT(r.statuses, ElementsAre("200"));
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.field("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.field("content-length"), "2");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.close_code, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(server_.wants_read()) << "the connection stays open for more requests";
}

struct HeadCase {
  std::string name;
  std::string method;
  std::string path;
  std::vector<Header> headers;
  std::string status;
  std::string body;
};

// The session hands the route table the method, the :path and the regular fields in order.
TEST_F(Http2ServerSessionTest, RequestHeadsReachTheRouteTableAsSent) {
  const std::string token(TOKEN);
  const std::string wrong = token + "x";
  const std::vector<HeadCase> cases{
      {"no token", "GET", "/ping", {}, "401", "Unauthorized"},
      {"wrong token", "GET", "/ping", {{"x-tamber-helper-token", wrong}}, "401", "Unauthorized"},
      {"token after other fields",
       "GET",
       "/ping",
       {{"accept", "*/*"}, {"x-tamber-helper-token", token}},
       "200",
       "ok"},
      {"first token counts (wrong first)",
       "GET",
       "/ping",
       {{"x-tamber-helper-token", wrong}, {"x-tamber-helper-token", token}},
       "401",
       "Unauthorized"},
      {"first token counts (right first)",
       "GET",
       "/ping",
       {{"x-tamber-helper-token", token}, {"x-tamber-helper-token", wrong}},
       "200",
       "ok"},
      {"token with a byte above 0x7e",
       "GET",
       "/ping",
       {{"x-tamber-helper-token", token + "\xc3\xa9"}},
       "400",
       "Invalid request header \"x-tamber-helper-token\""},
      {"path with more segments and a query", "GET", "/ping/more?x=1", with_token(), "200", "ok"},
      {"path in other case", "GET", "/PING", with_token(), "405", "HTTP method not allowed"},
      {"unknown method", "PUT", "/ping", with_token(), "405", "HTTP method not allowed"},
      {"stop", "POST", "/stop", with_token(), "200", ""},
      {"logs", "GET", "/logs", with_token(), "200", "line\n"},
  };
  std::vector<std::int32_t> ids;
  for (const HeadCase& c : cases) {
    ids.push_back(client_.request(c.method, c.path, c.headers));
  }
  pump();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const TestClient::Reply& r = client_.reply(ids[i]);
    EXPECT_THAT(r.statuses, ElementsAre(cases[i].status));
    EXPECT_EQ(r.body, cases[i].body);
    EXPECT_EQ(r.field("content-length"), std::to_string(cases[i].body.size()));
    EXPECT_TRUE(r.closed);
  }
  EXPECT_EQ(calls_->stops, 1);
}

// One request after another on a connection: a later stream sees its own fields only, never
// those an earlier one sent, however many or large they were.
TEST_F(Http2ServerSessionTest, AStreamsFieldsEndWithIt) {
  const std::string token(TOKEN);
  const std::string large(3000, 'v');
  const std::string too_large(Http2ServerSession::MAX_HEADER_LIST_SIZE, 'w');
  struct Step {
    std::string name;
    std::vector<Header> headers;
    std::string status;
  };
  const std::vector<Step> steps{
      {"token among others", {{"a", "1"}, {"x-tamber-helper-token", token}, {"b", "2"}}, "200"},
      {"no fields", {}, "401"},
      {"one other field", {{"a", "1"}}, "401"},
      {"token alone", {{"x-tamber-helper-token", token}}, "200"},
      {"large field and token", {{"big", large}, {"x-tamber-helper-token", token}}, "200"},
      {"after a large head", {{"c", "3"}}, "401"},
      {"head beyond the limit", {{"x-tamber-helper-token", token}, {"huge", too_large}}, "431"},
      {"after a head beyond the limit", {}, "401"},
      {"token again", with_token(), "200"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::int32_t id = client_.request("GET", "/ping", step.headers);
    pump();
    EXPECT_THAT(client_.reply(id).statuses, ElementsAre(step.status));
  }
}

TEST_F(Http2ServerSessionTest, HeadGetsTheLengthButNoBody) {
  const std::int32_t id = client_.request("HEAD", "/ping", with_token());
  pump();

  const TestClient::Reply& r = client_.reply(id);
  EXPECT_THAT(r.statuses, ElementsAre("405"));
  EXPECT_EQ(r.field("content-length"), "23");
  EXPECT_THAT(r.body, IsEmpty());
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.close_code, NGHTTP2_NO_ERROR);
}

class StartBodyTest : public Http2ServerSessionTest,
                      public ::testing::WithParamInterface<std::size_t> {};

// The body comes in many small DATA frames, and the bytes of the connection reach the
// server in slices of every size: the handler still gets the whole body once.
TEST_P(StartBodyTest, BodyInManyFramesReachesTheHandlerWhole) {
  const std::string body = R"({"path":"C:\\tools\\child.exe","arg":"a b"})";
  const std::int32_t id =
      client_.request("POST", "/start", JSON, RequestBody{.data = body, .chunk = 4});
  pump(GetParam());

  EXPECT_GT(client_.data_frames_sent(id), 5);
  const TestClient::Reply& r = client_.reply(id);
  EXPECT_THAT(r.statuses, ElementsAre("200"));
  EXPECT_EQ(r.body, "started C:\\tools\\child.exe with a b");
  EXPECT_THAT(calls_->starts, ElementsAre(StartParams{"C:\\tools\\child.exe", "a b"}));
}

INSTANTIATE_TEST_SUITE_P(Slices, StartBodyTest, ::testing::Values(1, 7, 4096, 1 << 20));

TEST_F(Http2ServerSessionTest, StartBodyFollowedByTrailersIsComplete) {
  RequestBody body{
      .data = R"({"path":"p","arg":"q"})", .chunk = 3, .trailers = {{"x-checksum", "abc"}}};
  const std::int32_t id = client_.request("POST", "/start", JSON, body);
  pump();

  EXPECT_THAT(client_.reply(id).statuses, ElementsAre("200"));
  EXPECT_THAT(calls_->starts, ElementsAre(StartParams{"p", "q"}));
}

TEST_F(Http2ServerSessionTest, StartWithoutBodyIsDecodedAsEmpty) {
  const std::int32_t id = client_.request("POST", "/start", JSON);
  pump();

  const TestClient::Reply& r = client_.reply(id);
  EXPECT_THAT(r.statuses, ElementsAre("400"));
  EXPECT_TRUE(r.body.starts_with("Request body deserialize error: ")) << r.body;
  EXPECT_THAT(calls_->starts, IsEmpty());
}

// A start request refused on its head is answered at once; the rest of its body is still
// taken in (and dropped), and the connection goes on.
TEST_F(Http2ServerSessionTest, RefusedStartIsAnsweredWithoutItsBody) {
  const std::vector<Header> bad_token{{"x-tamber-helper-token", "nope"},
                                      {"content-type", "application/json"}};
  const std::int32_t id = client_.request(
      "POST", "/start", bad_token, RequestBody{.data = "not json at all", .chunk = 4, .limit = 4});
  pump();

  const TestClient::Reply& r = client_.reply(id);
  EXPECT_THAT(r.statuses, ElementsAre("401"));
  EXPECT_EQ(r.body, "Unauthorized");
  EXPECT_FALSE(r.closed) << "the client may finish its body";

  client_.release(id);
  const std::int32_t ping = client_.request("GET", "/ping", with_token());
  pump();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.close_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(r.body, "Unauthorized");
  EXPECT_THAT(client_.reply(ping).statuses, ElementsAre("200"));
  EXPECT_THAT(calls_->starts, IsEmpty());
}

// Body bytes arriving after the response, larger than a flow-control window in all, are
// taken in and dropped: the client is never stalled and the connection goes on.
TEST_F(Http2ServerSessionTest, BodyArrivingAfterTheResponseIsDropped) {
  const std::string body(200 * 1024, 'b');
  const std::int32_t id = client_.request("POST", "/stop", with_token(),
                                          RequestBody{.data = body, .chunk = 16384, .limit = 100});
  pump();
  EXPECT_THAT(client_.reply(id).statuses, ElementsAre("200"));

  client_.release(id);
  pump();
  const TestClient::Reply& r = client_.reply(id);
  EXPECT_TRUE(r.closed) << "the whole body went out";
  EXPECT_EQ(r.close_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(calls_->stops, 1);

  const std::int32_t ping = client_.request("GET", "/ping", with_token());
  pump();
  EXPECT_THAT(client_.reply(ping).statuses, ElementsAre("200"));
}

TEST_F(Http2ServerSessionTest, ContinueIsSentOnlyWhenTheBodyWillBeRead) {
  std::vector<Header> waiting = JSON;
  waiting.push_back({"expect", "100-continue"});
  std::vector<Header> waiting_without_token{{"content-type", "application/json"},
                                            {"expect", "100-continue"}};
  const std::string body = R"({"path":"p","arg":"q"})";
  const std::int32_t accepted =
      client_.request("POST", "/start", waiting, RequestBody{.data = body, .chunk = 8, .limit = 0});
  const std::int32_t refused = client_.request("POST", "/start", waiting_without_token,
                                               RequestBody{.data = body, .chunk = 8, .limit = 0});
  pump();

  EXPECT_THAT(client_.reply(accepted).statuses, ElementsAre("100"));
  EXPECT_THAT(client_.reply(refused).statuses, ElementsAre("401"));

  client_.release(accepted);
  pump();
  EXPECT_THAT(client_.reply(accepted).statuses, ElementsAre("100", "200"));
  EXPECT_THAT(calls_->starts, ElementsAre(StartParams{"p", "q"}));
}

TEST_F(Http2ServerSessionTest, ConcurrentStreamsAreAllAnswered) {
  struct Expected {
    std::int32_t id;
    std::string status;
    std::string body;
  };
  std::vector<Expected> expected;
  // More than the server lets open at once: the client holds the rest back until streams close.
  for (int i = 0; i < 240; ++i) {
    switch (i % 4) {
      case 0:
        expected.push_back({client_.request("GET", "/ping", with_token()), "200", "ok"});
        break;
      case 1:
        expected.push_back({client_.request("GET", "/ping", {}), "401", "Unauthorized"});
        break;
      case 2:
        expected.push_back({client_.request("GET", "/logs", with_token()), "200", "line\n"});
        break;
      default:
        expected.push_back(
            {client_.request("GET", "/stop", with_token()), "405", "HTTP method not allowed"});
        break;
    }
  }
  // Two start bodies in small frames, which the client interleaves on the connection.
  const std::int32_t first = client_.request(
      "POST", "/start", JSON, RequestBody{.data = R"({"path":"first","arg":"1"})", .chunk = 3});
  const std::int32_t second = client_.request(
      "POST", "/start", JSON, RequestBody{.data = R"({"arg":"2","path":"second"})", .chunk = 3});
  expected.push_back({first, "200", "started first with 1"});
  expected.push_back({second, "200", "started second with 2"});
  pump();

  for (const Expected& e : expected) {
    SCOPED_TRACE("stream " + std::to_string(e.id));
    const TestClient::Reply& r = client_.reply(e.id);
    EXPECT_THAT(r.statuses, ElementsAre(e.status));
    EXPECT_EQ(r.body, e.body);
    EXPECT_TRUE(r.closed);
  }
  EXPECT_THAT(calls_->starts,
              UnorderedElementsAre(StartParams{"first", "1"}, StartParams{"second", "2"}));
}

// A reply larger than the client's flow-control window goes out as the window opens.
TEST_F(Http2ServerSessionTest, LargeReplyArrivesWhole) {
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) {
    big += "entry " + std::to_string(i) + "\n";
  }
  calls_->logs_text = big;
  const std::int32_t id = client_.request("GET", "/logs", with_token());
  pump(1000);

  const TestClient::Reply& r = client_.reply(id);
  EXPECT_THAT(r.statuses, ElementsAre("200"));
  EXPECT_EQ(r.field("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes differs";
}

TEST_F(Http2ServerSessionTest, StreamResetMidBodyIsDropped) {
  const std::string body = R"({"path":"p","arg":"q"})";
  const std::int32_t id = client_.request(
      "POST", "/start", JSON, RequestBody{.data = body, .chunk = 4, .limit = body.size() / 2});
  pump();
  EXPECT_GT(client_.data_frames_sent(id), 0);
  EXPECT_THAT(client_.reply(id).statuses, IsEmpty());

  client_.reset(id);
  pump();
  EXPECT_THAT(client_.reply(id).statuses, IsEmpty());
  EXPECT_THAT(calls_->starts, IsEmpty());

  const std::int32_t ping = client_.request("GET", "/ping", with_token());
  pump();
  EXPECT_THAT(client_.reply(ping).statuses, ElementsAre("200"));
  EXPECT_THAT(calls_->starts, IsEmpty());
}

// The request is complete, but the reset arrives in the same read, before it is answered.
TEST_F(Http2ServerSessionTest, StreamResetRightAfterItsBodyLeavesTheConnectionWorking) {
  const std::int32_t id = client_.request(
      "POST", "/start", JSON, RequestBody{.data = R"({"path":"p","arg":"q"})", .chunk = 4});
  Bytes bytes = client_.take_output();
  client_.reset(id);
  const Bytes reset = client_.take_output();
  bytes.insert(bytes.end(), reset.begin(), reset.end());
  ASSERT_TRUE(server_.receive(bytes).ok());
  client_.receive(drain(server_));

  const std::int32_t ping = client_.request("GET", "/ping", with_token());
  pump();
  EXPECT_THAT(client_.reply(ping).statuses, ElementsAre("200"));
  EXPECT_THAT(client_.reply(id).statuses, IsEmpty());
}

// Carries bytes both ways, whole, until neither side has anything more to say.
void exchange(TestClient& client, Http2ServerSession& server) {
  for (int round = 0; round < 100; ++round) {
    const Bytes to_server = client.take_output();
    EXPECT_TRUE(server.receive(to_server).ok());
    const Bytes to_client = drain(server);
    if (to_server.empty() && to_client.empty()) {
      return;
    }
    client.receive(to_client);
  }
  ADD_FAILURE() << "the two sides never stopped talking";
}

// The server has a reply half sent, waiting for window, when the client cancels it.
TEST(Http2ServerSessionFlow, StreamResetWhileTheReplyWaitsForWindow) {
  auto calls = std::make_shared<Calls>();
  calls->logs_text = std::string(200 * 1024, 'x');
  Http2ServerSession server(make_routes(calls));
  TestClient client({.auto_window_update = false});

  const std::int32_t id = client.request("GET", "/logs", with_token());
  exchange(client, server);
  EXPECT_THAT(client.reply(id).statuses, ElementsAre("200"));
  EXPECT_EQ(client.reply(id).body.size(), std::size_t{65535}) << "the initial window";
  EXPECT_FALSE(client.reply(id).closed);

  client.reset(id);
  exchange(client, server);
  EXPECT_EQ(client.reply(id).close_code, NGHTTP2_CANCEL);

  const std::int32_t ping = client.request("GET", "/ping", with_token());
  exchange(client, server);
  // Nothing of the cancelled reply may come after the reset; the ping's body needs window.
  client.consume_connection(65535);
  exchange(client, server);
  EXPECT_EQ(client.reply(id).body.size(), std::size_t{65535});
  EXPECT_THAT(client.reply(ping).statuses, ElementsAre("200"));
  EXPECT_EQ(client.reply(ping).body, "ok");
}

// A client that asks for many large replies and takes none of them: only as many requests
// are answered as fit the bound of queued reply bytes; the rest wait for room, which a
// reset (or the client reading, below) makes.
TEST(Http2ServerSessionFlow, RequestsWaitWhileRepliesBackUp) {
  auto calls = std::make_shared<Calls>();
  calls->logs_text = std::string(1 << 20, 'x');
  Http2ServerSession server(make_routes(calls));
  TestClient client({.auto_window_update = false});

  std::vector<std::int32_t> ids;
  for (int k = 0; k < 40; ++k) {
    ids.push_back(client.request("GET", "/logs", with_token()));
  }
  exchange(client, server);
  // The bound holds `bound` replies of a megabyte; the connection's initial window lets 64 kB
  // of them out, which makes room for one more.
  const int bound = static_cast<int>(Http2ServerSession::MAX_QUEUED_REPLY_BYTES >> 20);
  EXPECT_EQ(calls->logs_read, bound + 1) << "replies were built beyond the bound";

  // Giving up the answered streams makes room for the waiting ones.
  for (const std::int32_t id : ids) {
    if (!client.reply(id).statuses.empty()) {
      client.reset(id);
    }
  }
  exchange(client, server);
  EXPECT_EQ(calls->logs_read, 2 * bound + 1);
  int answered = 0;
  for (const std::int32_t id : ids) {
    answered += client.reply(id).statuses.empty() ? 0 : 1;
  }
  EXPECT_EQ(answered, 2 * bound + 1);
}

TEST_F(Http2ServerSessionTest, ManyLargeRepliesAllArriveWholeAsTheClientReads) {
  calls_->logs_text = std::string(1 << 20, 'y');
  std::vector<std::int32_t> ids;
  for (int k = 0; k < 24; ++k) {
    ids.push_back(client_.request("GET", "/logs", with_token()));
  }
  pump();
  for (const std::int32_t id : ids) {
    EXPECT_THAT(client_.reply(id).statuses, ElementsAre("200"));
    EXPECT_EQ(client_.reply(id).body, calls_->logs_text) << "stream " << id;
  }
  EXPECT_EQ(calls_->logs_read, 24);
}

TEST_F(Http2ServerSessionTest, ClientGoawayEndsTheSessionOnceAnswered) {
  const std::int32_t id = client_.request("GET", "/ping", with_token());
  client_.go_away();
  pump();

  EXPECT_THAT(client_.reply(id).statuses, ElementsAre("200"));
  EXPECT_FALSE(Probe::wants_io(server_));
}

struct GarbageCase {
  std::string name;
  std::string bytes;
};

TEST(Http2ServerSessionGarbage, NonHttp2PrefaceClosesAtOnce) {
  const std::vector<GarbageCase> cases{
      {"HTTP/1.1 request", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"zero bytes", std::string(24, '\0')},
      {"preface with one byte wrong", "PRI * HTTP/2.0\r\n\r\nSN\r\n\r\n"},
  };
  for (const GarbageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Http2ServerSession server(make_routes(std::make_shared<Calls>()));
    const Result<void> fed = server.receive(to_bytes(c.bytes));
    EXPECT_FALSE(fed.ok());
    EXPECT_FALSE(Probe::wants_io(server));
    EXPECT_TRUE(server.failure_ForTesting().has_value());
    EXPECT_THAT(drain(server), IsEmpty());
    EXPECT_FALSE(server.receive(to_bytes(PREFACE)).ok()) << "closed for good";
  }
}

TEST(Http2ServerSessionGarbage, PrefaceInPiecesIsAccepted) {
  Http2ServerSession server(make_routes(std::make_shared<Calls>()));
  for (char c : PREFACE) {
    ASSERT_TRUE(server.receive(to_bytes(std::string_view(&c, 1))).ok());
  }
  EXPECT_TRUE(server.wants_read());
}

struct ProtocolErrorCase {
  std::string name;
  std::string frames;  // sent after the preface and an empty SETTINGS frame
  std::uint32_t goaway;
};

// A broken frame ends this connection with a GOAWAY naming the error, and nothing else.
TEST(Http2ServerSessionGarbage, ProtocolErrorSendsGoawayAndEnds) {
  const std::vector<ProtocolErrorCase> cases{
      {"DATA on stream 0", h2_frame(NGHTTP2_DATA, 0, 0), NGHTTP2_PROTOCOL_ERROR},
      {"PING of the wrong size", h2_frame(NGHTTP2_PING, 0, 0, std::string(7, '\0')),
       NGHTTP2_FRAME_SIZE_ERROR},
      {"HEADERS on a server stream id",
       h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 2, "\x82"), NGHTTP2_PROTOCOL_ERROR},
      {"undecodable header block",
       h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, "\xff\xff\xff\xff"),
       NGHTTP2_COMPRESSION_ERROR},
      {"connection window update of 0", h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string(4, '\0')),
       NGHTTP2_PROTOCOL_ERROR},
      {"frame larger than the default maximum",
       h2_frame(NGHTTP2_DATA, 0, 1, std::string(16385, '\0')), NGHTTP2_FRAME_SIZE_ERROR},
  };
  for (const ProtocolErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Http2ServerSession server(make_routes(std::make_shared<Calls>()));
    (void)server.receive(to_bytes(tamber::test_support::h2_client_start() + c.frames));
    EXPECT_TRUE(server.wants_write_ForTesting()) << "the GOAWAY is still to go out";
    const std::vector<H2Frame> frames = parse_frames(drain(server));
    EXPECT_EQ(goaway_code(frames), c.goaway);
    EXPECT_FALSE(Probe::wants_io(server));
  }
}

// ---- Limits and floods -----------------------------------------------------------------

// Feeds a raw client's bytes in pieces, running the work handed out at once, until the
// server ends the connection or all is fed; returns the frames it sent back.
std::vector<H2Frame> feed_raw(Http2ServerSession& server, const std::vector<std::string>& pieces) {
  Bytes out;
  for (const std::string& piece : pieces) {
    if (!Probe::wants_io(server)) {
      break;
    }
    (void)server.receive(to_bytes(piece));
    const Bytes sent = drain(server);
    out.insert(out.end(), sent.begin(), sent.end());
  }
  return parse_frames(out);
}

constexpr std::uint8_t END_HEADERS = NGHTTP2_FLAG_END_HEADERS;
constexpr std::uint8_t WHOLE_REQUEST = NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM;

// A ping with the token on `stream`; without END_STREAM the client's side stays open.
std::string ping(std::uint32_t stream, std::uint8_t flags = WHOLE_REQUEST) {
  return h2_frame(NGHTTP2_HEADERS, flags, stream, hpack_request("GET", "/ping", with_token()));
}

// Beyond a stream's window of 65,535 bytes: a stream error, which the server answers with a
// reset of the stream.
constexpr std::uint32_t OVERFLOWING = 0x7fffffff;

// The size HTTP/2 gives a header list: each field's name and value, and 32.
std::size_t list_size(const std::vector<Header>& fields) {
  std::size_t n = 0;
  for (const Header& h : fields) {
    n += h.name.size() + h.value.size() + 32;
  }
  return n;
}

TEST_F(Http2ServerSessionTest, HeaderListBeyondTheAnnouncedSizeIsAnswered431) {
  const std::vector<Header> pseudo{
      {":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/logs"}};
  struct Case {
    std::string name;
    std::size_t beyond;  // bytes beyond the limit
    std::string status;
  };
  const std::vector<Case> cases{{"exactly the limit", 0, "200"}, {"one byte more", 1, "431"}};
  std::vector<std::int32_t> ids;
  for (const Case& c : cases) {
    std::vector<Header> headers = with_token();
    const std::size_t base = list_size(pseudo) + list_size(headers) + list_size({{"x-fill", ""}});
    headers.push_back(
        {"x-fill", std::string(Http2ServerSession::MAX_HEADER_LIST_SIZE - base + c.beyond, 'f')});
    ASSERT_EQ(list_size(pseudo) + list_size(headers),
              Http2ServerSession::MAX_HEADER_LIST_SIZE + c.beyond);
    ids.push_back(client_.request("GET", "/logs", headers));
  }
  pump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const TestClient::Reply& r = client_.reply(ids[i]);
    EXPECT_THAT(r.statuses, ElementsAre(cases[i].status));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.close_code, NGHTTP2_NO_ERROR);
  }
  EXPECT_EQ(client_.reply(ids[1]).body, "");
  EXPECT_EQ(calls_->logs_read, 1) << "the head beyond the limit reached the routes";

  const std::int32_t next = client_.request("GET", "/ping", with_token());
  pump();
  EXPECT_THAT(client_.reply(next).statuses, ElementsAre("200"));
}

// One byte of HPACK can stand for a field of kilobytes: a header block of references to a
// large entry of the dynamic table is given up as it decodes, not stored. A few beyond the
// bound are answered 431; thousands end the connection before they are even decoded.
TEST(Http2ServerSessionLimits, HpackReferencesToALargeEntryAreNotStored) {
  struct Case {
    const char* name;
    std::size_t references;
    std::optional<std::uint32_t> goaway;  // else answered 431, and the connection goes on
  };
  const std::vector<Case> cases{
      {"a few past the bound", 5, std::nullopt},
      {"thousands", 12000, NGHTTP2_ENHANCE_YOUR_CALM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<Calls>();
    Http2ServerSession server(make_routes(calls));
    const std::string block =
        hpack_request("GET", "/logs", with_token()) +
        tamber::test_support::hpack_indexed_literal({"x-big", std::string(4000, 'b')}) +
        std::string(c.references, tamber::test_support::HPACK_FIRST_DYNAMIC);
    const auto frames = feed_raw(
        server,
        {h2_client_start() + h2_frame(NGHTTP2_HEADERS, WHOLE_REQUEST, 1, block) +
         h2_frame(NGHTTP2_HEADERS, WHOLE_REQUEST, 3, hpack_request("GET", "/logs", with_token()))});
    const auto statuses = statuses_of(frames);
    EXPECT_EQ(goaway_code(frames), c.goaway);
    if (c.goaway) {
      EXPECT_TRUE(statuses.empty());
      EXPECT_EQ(calls->logs_read, 0);
      EXPECT_FALSE(Probe::wants_io(server));
    } else {
      EXPECT_THAT(statuses,
                  ElementsAre(Pair(1u, ElementsAre("431")), Pair(3u, ElementsAre("200"))));
      EXPECT_EQ(calls->logs_read, 1);
      EXPECT_TRUE(server.wants_read());
    }
  }
}

// Requests without the token cost the service work and earn the connection nothing: after a
// run of rejected ones the connection ends with a GOAWAY once the last reply has gone; one
// taken in between starts the count again; and their replies win no allowance for frames
// that do no work.
TEST(Http2ServerSessionLimits, RejectedRequestsEarnNothingAndEndTheConnection) {
  const std::size_t limit = Http2ServerSession::MAX_REJECTED_REQUESTS;
  auto unauthorized = [](std::uint32_t stream) {
    return h2_frame(NGHTTP2_HEADERS, WHOLE_REQUEST, stream, hpack_request("GET", "/ping", {}));
  };
  const std::string ping_frame = h2_frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::size_t answered;  // streams answered
    std::optional<std::uint32_t> goaway;
  };
  std::string run_of_rejected;
  for (std::uint32_t k = 0; k <= limit; ++k) {
    run_of_rejected += unauthorized(2 * k + 1);  // one more than the limit
  }
  std::string broken_run;
  std::uint32_t id = 1;
  for (int half = 0; half < 2; ++half) {
    for (std::size_t k = 0; k + 1 < limit; ++k, id += 2) {
      broken_run += unauthorized(id);
    }
    broken_run += ping(id);
    id += 2;
  }
  // Pieces the client reads the acknowledgements of in between, as the library wants.
  std::vector<std::string> many_pings{h2_client_start()};
  for (std::size_t k = 0; k + 20 < Http2FloodGuard::MAX_IDLE_FRAMES; ++k) {
    if (k % 500 == 0) {
      many_pings.emplace_back();
    }
    many_pings.back() += ping_frame;
  }
  std::string rejected;
  for (std::uint32_t k = 0; k + 1 < limit; ++k) {
    rejected += unauthorized(2 * k + 1);
  }
  std::string pings;
  for (int k = 0; k < 30; ++k) {
    pings += ping_frame;
  }
  const std::vector<Case> cases{
      {"a run of rejected requests",
       {h2_client_start() + run_of_rejected},
       limit,
       NGHTTP2_NO_ERROR},
      {"a run broken by a request taken",
       {h2_client_start() + broken_run},
       2 * limit,
       std::nullopt},
      {"frames that do no work after rejected replies",
       [&] {
         std::vector<std::string> pieces = many_pings;
         pieces.push_back(rejected);
         pieces.push_back(pings);
         return pieces;
       }(),
       limit - 1, NGHTTP2_ENHANCE_YOUR_CALM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Http2ServerSession server(make_routes(std::make_shared<Calls>()));
    const auto frames = feed_raw(server, c.pieces);
    EXPECT_EQ(statuses_of(frames).size(), c.answered);
    EXPECT_EQ(goaway_code(frames), c.goaway);
    EXPECT_EQ(Probe::wants_io(server), !c.goaway.has_value());
  }
}

// A client that has not yet acknowledged the limit (and so may not know it) has the streams
// beyond it refused; once one closes, a new one is taken.
TEST(Http2ServerSessionLimits, StreamsBeyondTheLimitAreRefused) {
  Http2ServerSession server(make_routes(std::make_shared<Calls>()));
  const std::uint32_t limit = Http2ServerSession::MAX_CONCURRENT_STREAMS;
  std::string open = h2_client_start();
  for (std::uint32_t k = 0; k <= limit; ++k) {
    open += ping(2 * k + 1, END_HEADERS);  // answered, but open until the client ends it
  }
  const std::uint32_t beyond = 2 * limit + 1;
  const std::uint32_t later = beyond + 2;
  const auto frames =
      feed_raw(server, {open, h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1) + ping(later)});
  const auto statuses = statuses_of(frames);
  EXPECT_EQ(statuses.size(), limit + 1);
  EXPECT_EQ(statuses.count(beyond), 0u);
  EXPECT_THAT(statuses.at(later), ElementsAre("200"));
  EXPECT_EQ(reset_code(frames, beyond), NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(goaway_code(frames), std::nullopt);
}

// Streams reset while their work runs free their place in the session, but their work still
// counts: opening and resetting streams cannot pile up work beyond the stream limit.
TEST(Http2ServerSessionLimits, WorkOfResetStreamsCountsAgainstTheLimit) {
  auto calls = std::make_shared<Calls>();
  Http2ServerSession server(make_routes(calls));
  TestClient client;
  std::vector<Http2ServerSession::Work> held;
  auto exchange_holding_work = [&] {
    for (int round = 0; round < 100; ++round) {
      const Bytes to_server = client.take_output();
      EXPECT_TRUE(server.receive(to_server).ok());
      for (Http2ServerSession::Work& w : server.take_work()) {
        held.push_back(std::move(w));
      }
      const auto out = server.take_output();
      if (to_server.empty() && out.empty()) {
        return;
      }
      client.receive(Bytes(out.begin(), out.end()));
    }
  };
  std::vector<std::int32_t> ids;
  for (std::uint32_t k = 0; k < Http2ServerSession::MAX_CONCURRENT_STREAMS; ++k) {
    ids.push_back(client.request("POST", "/stop", with_token()));
  }
  exchange_holding_work();
  ASSERT_EQ(held.size(), Http2ServerSession::MAX_CONCURRENT_STREAMS);
  for (const std::int32_t id : ids) {
    client.reset(id);
  }
  const std::int32_t refused = client.request("POST", "/stop", with_token());
  exchange_holding_work();
  EXPECT_TRUE(client.reply(refused).closed);
  EXPECT_EQ(client.reply(refused).close_code, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(held.size(), Http2ServerSession::MAX_CONCURRENT_STREAMS);

  server.complete(held.front().stream_id, Response{});  // one piece of work has finished
  const std::int32_t taken = client.request("POST", "/stop", with_token());
  exchange(client, server);
  EXPECT_THAT(client.reply(taken).statuses, ElementsAre("200"));
  EXPECT_EQ(calls->stops, 1);
}

struct OrderCase {
  std::string name;
  std::vector<std::string> pieces;  // fed one after the other
  std::optional<std::uint32_t> goaway;
};

// Streams are opened in increasing order: a header block on a lower stream that is not open
// ends the connection, unless the server reset that stream and the client may not know yet.
TEST(Http2ServerSessionLimits, HeaderBlocksOnLowerStreams) {
  const std::string trailers = h2_frame(NGHTTP2_HEADERS, WHOLE_REQUEST, 1,
                                        tamber::test_support::hpack_literals({{"x-trailer", "1"}}));
  const std::vector<OrderCase> cases{
      {"a lower stream never opened",
       {h2_client_start() + ping(5), ping(3)},
       NGHTTP2_PROTOCOL_ERROR},
      {"a lower stream never opened, in the same read",
       {h2_client_start() + ping(5) + ping(3)},
       NGHTTP2_PROTOCOL_ERROR},
      {"a stream that has closed", {h2_client_start() + ping(1), ping(1)}, NGHTTP2_PROTOCOL_ERROR},
      {"trailers on a stream the server reset",
       {h2_client_start() + ping(1, END_HEADERS) + h2_window_update(1, OVERFLOWING),
        trailers + ping(3)},
       std::nullopt},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Http2ServerSession server(make_routes(std::make_shared<Calls>()));
    const auto frames = feed_raw(server, c.pieces);
    EXPECT_EQ(goaway_code(frames), c.goaway);
    EXPECT_EQ(Probe::wants_io(server), !c.goaway.has_value());
    if (!c.goaway) {
      EXPECT_THAT(statuses_of(frames).at(3), ElementsAre("200"));
    }
  }
}

struct FloodCase {
  std::string name;
  std::string opening;                                 // after the client's start
  std::function<std::string(std::uint32_t k)> repeat;  // the k-th repetition
  std::optional<std::uint32_t> goaway;                 // none: closed at once
};

// Frames that do nothing for a request end the connection after a bounded number, however
// fast the client reads what they provoke.
TEST(Http2ServerSessionLimits, FloodsEndTheConnection) {
  const std::string ping_payload(8, 'p');
  const std::vector<FloodCase> cases{
      {"empty DATA", ping(1, END_HEADERS),
       [](std::uint32_t) { return h2_frame(NGHTTP2_DATA, 0, 1); }, NGHTTP2_ENHANCE_YOUR_CALM},
      {"DATA of padding only", ping(1, END_HEADERS),
       [](std::uint32_t) {
         return h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1, std::string("\x03\0\0\0", 4));
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"PING", "", [&](std::uint32_t) { return h2_frame(NGHTTP2_PING, 0, 0, ping_payload); },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"SETTINGS", "", [](std::uint32_t) { return h2_frame(NGHTTP2_SETTINGS, 0, 0); },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"PRIORITY", ping(1, END_HEADERS),
       [](std::uint32_t) {
         return h2_frame(NGHTTP2_PRIORITY, 0, 1, std::string("\0\0\0\0\x0f", 5));
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"WINDOW_UPDATE", "", [](std::uint32_t) { return h2_window_update(0, 1); },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"frames of an unknown type", "", [](std::uint32_t) { return h2_frame(0x20, 0, 0, "x"); },
       NGHTTP2_ENHANCE_YOUR_CALM},
      // DATA that no stream takes does no work, whatever it carries.
      {"DATA of a byte on a stream already answered", ping(1, END_HEADERS),
       [](std::uint32_t) { return h2_frame(NGHTTP2_DATA, 0, 1, "x"); }, NGHTTP2_ENHANCE_YOUR_CALM},
      {"padded DATA of a byte on a stream already answered", ping(1, END_HEADERS),
       [](std::uint32_t) {
         return h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1, std::string("\x03x\0\0\0", 5));
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"DATA of a byte on a closed stream", ping(1),
       [](std::uint32_t) { return h2_frame(NGHTTP2_DATA, 0, 1, "x"); }, NGHTTP2_ENHANCE_YOUR_CALM},
      {"streams the server is made to reset", "",
       [](std::uint32_t k) {
         return ping(2 * k + 1, END_HEADERS) + h2_window_update(2 * k + 1, OVERFLOWING);
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      // The library's own limits: resets a client sends, CONTINUATION frames of one block.
      {"rapid reset", "",
       [](std::uint32_t k) {
         return ping(2 * k + 1, END_HEADERS) +
                h2_frame(NGHTTP2_RST_STREAM, 0, 2 * k + 1, std::string("\0\0\0\x08", 4));
       },
       NGHTTP2_INTERNAL_ERROR},
      {"CONTINUATION", h2_frame(NGHTTP2_HEADERS, 0, 1, hpack_request("GET", "/ping", with_token())),
       [](std::uint32_t) { return h2_frame(NGHTTP2_CONTINUATION, 0, 1); }, std::nullopt},
  };
  const std::uint32_t bound = 2 * Http2FloodGuard::MAX_IDLE_FRAMES;
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    Http2ServerSession server(make_routes(std::make_shared<Calls>()));
    std::vector<std::string> pieces{h2_client_start() + c.opening};
    for (std::uint32_t k = 0; k < bound; k += 50) {
      std::string piece;
      for (std::uint32_t j = k; j < k + 50; ++j) {
        piece += c.repeat(j);
      }
      pieces.push_back(std::move(piece));
    }
    const auto frames = feed_raw(server, pieces);
    EXPECT_FALSE(Probe::wants_io(server)) << "the flood went on";
    EXPECT_EQ(goaway_code(frames), c.goaway);
  }
}

// DATA on a stream that is closed (every stream at or below the highest opened that is not
// open) is a stream error STREAM_CLOSED, though the session keeps no closed streams; the
// connection goes on.
TEST(Http2ServerSessionLimits, DataOnAClosedStreamIsAStreamError) {
  const std::string data = h2_frame(NGHTTP2_DATA, 0, 1, "x");
  const std::vector<OrderCase> cases{
      {"closed by both ends", {h2_client_start() + ping(1), data + ping(3)}, std::nullopt},
      {"reset by the client",
       {h2_client_start() + ping(1, END_HEADERS),
        h2_frame(NGHTTP2_RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4)), data + ping(3)},
       std::nullopt},
      {"closed, with END_STREAM",
       {h2_client_start() + ping(1),
        h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "x") + ping(3)},
       std::nullopt},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Http2ServerSession server(make_routes(std::make_shared<Calls>()));
    const auto frames = feed_raw(server, c.pieces);
    EXPECT_EQ(goaway_code(frames), std::nullopt);
    EXPECT_EQ(reset_code(frames, 1), NGHTTP2_STREAM_CLOSED);
    EXPECT_THAT(statuses_of(frames).at(3), ElementsAre("200"));
    EXPECT_TRUE(server.wants_read());
  }
}

// A connection that makes progress earns its allowance back: requests and replies between
// the frames that carry nothing keep it going, for far more of them than the bound.
TEST(Http2ServerSessionLimits, ProgressKeepsABusyConnectionGoing) {
  Http2ServerSession server(make_routes(std::make_shared<Calls>()));
  const std::string two_pings = h2_frame(NGHTTP2_PING, 0, 0, std::string(8, 'p')) +
                                h2_frame(NGHTTP2_PING, 0, 0, std::string(8, 'q'));
  std::vector<std::string> pieces{h2_client_start()};
  const std::uint32_t rounds = Http2FloodGuard::MAX_IDLE_FRAMES;
  for (std::uint32_t k = 0; k < rounds; k += 50) {
    std::string piece;
    for (std::uint32_t j = k; j < k + 50; ++j) {
      piece += ping(2 * j + 1) + two_pings;
    }
    pieces.push_back(std::move(piece));
  }
  const auto frames = feed_raw(server, pieces);
  EXPECT_EQ(goaway_code(frames), std::nullopt);
  EXPECT_TRUE(server.wants_read());
  EXPECT_EQ(statuses_of(frames).size(), rounds);
}

// A handler that runs out of memory ends its connection only; nothing escapes the session.
TEST(Http2ServerSessionLimits, AllocationFailureGivesUpTheConnection) {
  auto calls = std::make_shared<Calls>();
  Handlers handlers{
      .start = [](StartParams) { return std::string(); },
      .stop = [] { return std::string(); },
      .logs = []() -> std::string { throw std::bad_alloc(); },
  };
  Http2ServerSession server(std::make_shared<const RouteTable>(
      std::make_shared<const AuthToken>(std::string(TOKEN)), std::move(handlers)));
  const Result<void> fed = server.receive(
      to_bytes(h2_client_start() + h2_frame(NGHTTP2_HEADERS, WHOLE_REQUEST, 1,
                                            hpack_request("GET", "/logs", with_token()))));
  EXPECT_FALSE(fed.ok());
  EXPECT_TRUE(server.failure_ForTesting().has_value());
  EXPECT_FALSE(Probe::wants_io(server));
  EXPECT_THAT(drain(server), IsEmpty());
}

}  // namespace
}  // namespace tamber::control_api
