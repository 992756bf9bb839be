// The administrators' record: how a client's text is quoted and cut, how a requester is
// named, and how rejected tokens are summed up per connection and bounded per minute.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audit.hpp"
#include "service/hub/control_api/connection_peer.hpp"
#include "service/hub/control_api/http2_server_session.hpp"
#include "service/hub/control_api/route_table.hpp"
#include "support/case_name.hpp"
#include "support/http2_client.hpp"

namespace tamber::control_api {
namespace {

using platform::audit_quote;
using platform::AuditLevel;
using platform::Requester;
using tamber::test_support::CaseName;

struct QuoteCase {
  const char* name;
  std::string text;
  std::size_t limit;
  std::string quoted;
};

class AuditQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(AuditQuote, KeepsTheRecordOneLineAndShowsWhatWasCut) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(audit_quote(c.text, c.limit), c.quoted);
}

const std::string A256(256, 'a');
const std::string A255(255, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditQuote,
    ::testing::Values(
        QuoteCase{"plain", "/usr/bin/child", 256, "\"/usr/bin/child\""},
        QuoteCase{"empty", "", 256, "\"\""},
        QuoteCase{"quote_and_backslash", "a\"b\\c", 256, "\"a\\\"b\\\\c\""},
        QuoteCase{"line_ends_and_tab", "x\ny\rz\t", 256, "\"x\\ny\\rz\\t\""},
        // A forged record after a line end would read as the service's own.
        QuoteCase{"forged_record", "x\n<3>stop: ended pid 1", 256, "\"x\\n<3>stop: ended pid 1\""},
        QuoteCase{"control_and_del", std::string("a\x01\x1b[2J\x7f", 7), 256,
                  "\"a\\x01\\x1B[2J\\x7F\""},
        QuoteCase{"nul", std::string("a\0b", 3), 256, "\"a\\x00b\""},
        QuoteCase{"not_utf8", "a\xff\xc3", 256, "\"a\\xFF\\xC3\""},
        QuoteCase{"utf8_kept", "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x91\x8b", 256,
                  "\"Gr\xc3\xbc\xc3\x9f \xf0\x9f\x91\x8b\""},
        QuoteCase{"c1_control", "a\xc2\x85z", 256, "\"a\\u0085z\""},
        QuoteCase{"bidi_override",
                  "txt.\xe2\x80\xae"
                  "exe",
                  256, "\"txt.\\u202Eexe\""},
        QuoteCase{"line_separator", "a\xe2\x80\xa8z", 256, "\"a\\u2028z\""},
        QuoteCase{"exactly_the_limit", A256, 256, "\"" + A256 + "\""},
        QuoteCase{"one_past_the_limit", A256 + "b", 256, "\"" + A256 + "\"...(257 bytes)"},
        // The limit counts the client's bytes, not the escapes shown for them.
        QuoteCase{"escapes_count_as_their_bytes", "\n\n\n\n", 3, "\"\\n\\n\\n\"...(4 bytes)"},
        // A character is never split: the two bytes of U+00FC would end past the limit.
        QuoteCase{"cut_between_characters", A255 + "\xc3\xbc", 256,
                  "\"" + A255 + "\"...(257 bytes)"}),
    CaseName{});

struct DescribeCase {
  const char* name;
  Requester requester;
  std::string text;
};

class DescribeRequester : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeRequester, NamesWhatTheSystemTold) {
  EXPECT_EQ(platform::describe(GetParam().requester), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescribeRequester,
    ::testing::Values(
        DescribeCase{"everything_on_linux", Requester{1000, 4242, "", "/usr/bin/curl"},
                     "uid 1000 pid 4242 (\"/usr/bin/curl\")"},
        DescribeCase{"uid_alone", Requester{1000, std::nullopt, "", ""},
                     "uid 1000, process unknown"},
        DescribeCase{"pid_without_its_program", Requester{0, 7, "", ""}, "uid 0 pid 7"},
        DescribeCase{"windows", Requester{std::nullopt, 88, "HOST\\alice", "C:\\c.exe"},
                     "user \"HOST\\\\alice\" pid 88 (\"C:\\\\c.exe\")"},
        DescribeCase{"nothing", Requester{}, "an unknown requester"}),
    CaseName{});

// ---- rejected tokens -----------------------------------------------------------------------

struct Line {
  AuditLevel level;
  std::string text;
};

// A records account with its own clock and sink, and a lookup that counts its calls.
class RejectionTest : public ::testing::Test {
 protected:
  static inline int lookups = 0;
  static Requester fake_lookup(const boost::asio::ip::tcp::endpoint&,
                               const boost::asio::ip::tcp::endpoint&) {
    ++lookups;
    return Requester{1000, 4242, "", "/usr/bin/client"};
  }
  void SetUp() override { lookups = 0; }

  std::shared_ptr<ConnectionPeer> connection() {
    const boost::asio::ip::tcp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), 47890);
    const boost::asio::ip::tcp::endpoint remote(boost::asio::ip::make_address("127.0.0.1"),
                                                next_port++);
    return std::make_shared<ConnectionPeer>(local, remote, fake_lookup, records);
  }

  std::vector<Line> lines;
  std::chrono::steady_clock::time_point now{};
  RejectionRecords records{[this](AuditLevel level, std::string_view text) {
                             lines.push_back({level, std::string(text)});
                           },
                           [this] { return now; }};
  unsigned short next_port = 50000;
};

TEST_F(RejectionTest, OneLinePerConnectionWhenItEnds) {
  auto peer = connection();
  for (int i = 0; i < 3; ++i) {
    peer->token_rejected();
  }
  EXPECT_TRUE(lines.empty()) << "nothing is written while the connection lasts";
  EXPECT_EQ(lookups, 1) << "looked up at the first rejection, while the client is there";
  peer.reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, AuditLevel::warning);
  EXPECT_EQ(lines[0].text,
            "rejected tokens: 3 on one connection, from uid 1000 pid 4242 (\"/usr/bin/client\")");
  EXPECT_EQ(lookups, 1);
}

TEST_F(RejectionTest, AConnectionWithoutRejectionsLeavesNothingAndLooksNothingUp) {
  connection().reset();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(lookups, 0);
}

TEST_F(RejectionTest, TheRequesterIsLookedUpOnceForStartsAndRejectionsAlike) {
  auto peer = connection();
  EXPECT_EQ(peer->requester().pid, 4242u);
  peer->token_rejected();
  EXPECT_EQ(peer->requester().uid, 1000u);
  EXPECT_EQ(lookups, 1);
}

TEST_F(RejectionTest, PastTheMinutesCountConnectionsAreSummedUpWithoutALookup) {
  const std::size_t extra = 5;
  for (std::size_t i = 0; i < RejectionRecords::RECORDED_PER_MINUTE + extra; ++i) {
    auto peer = connection();
    peer->token_rejected();
    peer->token_rejected();
  }
  EXPECT_EQ(lines.size(), RejectionRecords::RECORDED_PER_MINUTE);
  EXPECT_EQ(lookups, static_cast<int>(RejectionRecords::RECORDED_PER_MINUTE));

  // Still the same minute: the next is summed up as well.
  now += std::chrono::seconds(59);
  connection()->token_rejected();
  EXPECT_EQ(lines.size(), RejectionRecords::RECORDED_PER_MINUTE);

  // A new minute: the sum comes first, then the connection's own line.
  now += std::chrono::seconds(1);
  connection()->token_rejected();
  ASSERT_EQ(lines.size(), RejectionRecords::RECORDED_PER_MINUTE + 2);
  EXPECT_EQ(lines[lines.size() - 2].text,
            "rejected tokens: 11 on 6 connections not recorded one by one (more than 20 "
            "connections a minute had tokens rejected); requesters not looked up");
  EXPECT_EQ(lines.back().text.rfind("rejected tokens: 1 on one connection, from uid 1000", 0), 0u);
  EXPECT_EQ(lookups, static_cast<int>(RejectionRecords::RECORDED_PER_MINUTE) + 1);
}

// The route table counts exactly the requests answered 401 against the connection, and what
// it records holds nothing of the token tried.
TEST_F(RejectionTest, TheRouteTableCountsTokenRejectionsAlone) {
  const std::string token = "s3cret-Token";
  std::optional<Requester> stopped_by;
  RouteTable routes(std::make_shared<const AuthToken>(token),
                    Handlers{.start = [](StartParams) { return std::string(); },
                             .stop =
                                 [&](const Requester& requester) {
                                   stopped_by = requester;
                                   return std::string();
                                 },
                             .logs = [] { return std::string(); }});
  auto peer = connection();
  auto request = [&](std::string method, std::string target, std::vector<Header> headers) {
    RequestHead head{std::move(method), std::move(target), std::move(headers), peer};
    Outcome outcome = routes.dispatch(head);
    if (Deferred* work = std::get_if<Deferred>(&outcome)) {
      return work->work({}).status;
    }
    return std::get<Response>(outcome).status;
  };
  EXPECT_EQ(request("GET", "/ping", {{"x-tamber-helper-token", "s3cret-Token-guess"}}), 401u);
  EXPECT_EQ(request("GET", "/ping", {}), 401u);
  EXPECT_EQ(request("GET", "/nowhere", {{"x-tamber-helper-token", "bad"}}), 405u);
  EXPECT_EQ(request("GET", "/ping", {{"x-tamber-helper-token", "tok\xc3\xa9n"}}), 400u);
  EXPECT_EQ(request("GET", "/ping", {{"x-tamber-helper-token", token}}), 200u);
  EXPECT_EQ(request("POST", "/stop", {{"x-tamber-helper-token", token}}), 200u);
  ASSERT_TRUE(stopped_by.has_value()) << "the stop handler is told who asked";
  EXPECT_EQ(stopped_by->pid, 4242u);
  peer.reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.rfind("rejected tokens: 2 on one connection", 0), 0u) << lines[0].text;
  EXPECT_EQ(lines[0].text.find("guess"), std::string::npos);
  EXPECT_EQ(lookups, 1);
}

// Over HTTP/2 every stream carries the connection's record: rejected tokens on two streams
// are summed up for the connection, and a start on a third is told who asked.
TEST_F(RejectionTest, EveryStreamOfAnHttp2ConnectionCountsAgainstIt) {
  std::optional<Requester> started_by;
  auto routes = std::make_shared<const RouteTable>(
      std::make_shared<const AuthToken>("s3cret-Token"),
      Handlers{.start =
                   [&](StartParams, std::stop_token, const Requester& requester) {
                     started_by = requester;
                     return std::string();
                   },
               .stop = [] { return std::string(); },
               .logs = [] { return std::string(); }});
  auto peer = connection();
  auto server = std::make_unique<Http2ServerSession>(routes);
  server->set_peer(peer);
  tamber::test_support::Http2TestClient client;
  client.request("GET", "/ping", {{"x-tamber-helper-token", "guess-1"}});
  client.request("GET", "/logs", {{"x-tamber-helper-token", "guess-2"}});
  const std::int32_t start = client.request(
      "POST", "/start",
      {{"x-tamber-helper-token", "s3cret-Token"}, {"content-type", "application/json"}},
      tamber::test_support::Http2TestClient::Body{.data = R"({"path":"p","arg":"a"})"});
  for (int round = 0; round < 100; ++round) {
    const tamber::test_support::Bytes to_server = client.take_output();
    ASSERT_TRUE(server->receive(to_server).ok());
    tamber::test_support::Bytes to_client;
    for (Http2ServerSession::Work& work : server->take_work()) {
      server->complete(work.stream_id, work.run());
    }
    for (auto out = server->take_output(); !out.empty(); out = server->take_output()) {
      to_client.insert(to_client.end(), out.begin(), out.end());
    }
    if (to_server.empty() && to_client.empty()) {
      break;
    }
    client.receive(to_client);
  }
  EXPECT_EQ(client.reply(start).statuses, std::vector<std::string>{"200"});
  ASSERT_TRUE(started_by.has_value());
  EXPECT_EQ(started_by->uid, 1000u);
  EXPECT_TRUE(lines.empty());
  server.reset();
  peer.reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.rfind("rejected tokens: 2 on one connection", 0), 0u) << lines[0].text;
}

}  // namespace
}  // namespace tamber::control_api
