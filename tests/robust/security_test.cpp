// Security properties as tests: the token comparison takes one path whatever bytes differ,
// the token never shows in a reply or the log, and the child inherits neither the listening
// socket nor any connection.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <utility>
#include <vector>

#include "service/hub/control_api/auth_token.hpp"
#include "service/hub/control_api/connection_deadline.hpp"
#include "support/harness.hpp"
#include "support/http2_frames.hpp"

namespace tamber::test_support {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---- The token comparison ---------------------------------------------------------------

// Every byte fetch the comparison makes: which text (0 presented, 1 token) and where.
using Fetches = std::vector<std::pair<int, std::size_t>>;

struct Comparison {
  bool matched;
  Fetches fetches;
};

Comparison compare(const control_api::AuthToken& token, std::string_view presented) {
  Comparison c{false, {}};
  c.matched = token.matches_ForTesting(presented, [&](std::string_view text, std::size_t i) {
    c.fetches.emplace_back(text.data() == presented.data() ? 0 : 1, i);
    return static_cast<unsigned char>(text[i]);
  });
  return c;
}

TEST(TokenComparison, TakesTheSamePathWhereverTheBytesDiffer) {
  const std::string secret = "s3cret-Token-0123456789";
  const control_api::AuthToken token(secret);
  auto differing_at = [&](std::size_t i) {
    std::string s = secret;
    s[i] ^= 0x20;
    return s;
  };
  const Comparison same = compare(token, secret);
  ASSERT_TRUE(same.matched);
  ASSERT_EQ(same.fetches.size(), 2 * secret.size()) << "every byte of both texts is examined";

  struct Case {
    const char* name;
    std::string presented;
  };
  const std::vector<Case> cases = {
      {"first byte differs", differing_at(0)},
      {"middle byte differs", differing_at(secret.size() / 2)},
      {"last byte differs", differing_at(secret.size() - 1)},
      {"every byte differs", std::string(secret.size(), '\x7f')},
  };
  for (const Case& c : cases) {
    const Comparison r = compare(token, c.presented);
    EXPECT_FALSE(r.matched) << c.name;
    EXPECT_EQ(r.fetches, same.fetches) << c.name << ": another path than for the right token";
  }
  // The plain form agrees with the traced one.
  EXPECT_TRUE(token.matches(secret));
  EXPECT_FALSE(token.matches(differing_at(secret.size() - 1)));
}

TEST(TokenComparison, OtherLengthsAreRefusedWithoutLookingAtTheBytes) {
  const control_api::AuthToken token("abcdef");
  for (const std::string presented : {"", "abcde", "abcdefg", "abcdef "}) {
    const Comparison r = compare(token, presented);
    EXPECT_FALSE(r.matched) << presented;
    EXPECT_TRUE(r.fetches.empty()) << presented;
  }
}

// ---- Through the server -----------------------------------------------------------------

class ServiceSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 64 characters is a SHA-256 digest in hex; any other size means the fixture could not be
    // hashed.
    ASSERT_EQ(fixture_digest().size(), 64u) << "fixture child missing: " << FIXTURE;
    ASSERT_FALSE(has_child_processes());
  }
  void TearDown() override {
    // The service goes first, so that a child still present afterwards is one that its destruction
    // did not end. Ending the leftovers keeps the next test's SetUp check from failing for this
    // test's child.
    service_.reset();
    if (has_child_processes()) {
      ADD_FAILURE() << "a child was left behind";
      end_all_children();
    }
  }

  bool log_holds(const std::string& entry) {
    return tamber::test_support::log_holds(service_->log(), entry);
  }

  std::unique_ptr<Service> service_ = std::make_unique<Service>();
};

TEST_F(ServiceSecurityTest, TokenNeverShowsInAReplyOrTheLog) {
  const std::string token = TEST_TOKEN;
  std::string upper = token;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<Request> requests;
  for (const std::string& presented :
       {token.substr(0, token.size() - 1), token + "x", upper, token + "\x80", std::string()}) {
    for (const char* target : {"/ping", "/logs", "/start", "/stop", "/other"}) {
      for (const char* method : {"GET", "POST", "PUT"}) {
        Request r;
        r.method = method;
        r.target = target;
        r.body = "{\"path\":\"/nonexistent\",";
        requests.push_back(with_token(r, presented));
      }
    }
  }
  // Failures of the service's own: a digest mismatch and a launch failure (logged).
  Request mismatch = with_token(Request{});
  mismatch.method = "POST";
  mismatch.target = "/start";
  mismatch.body = start_body("/nonexistent", "x");
  requests.push_back(mismatch);
  Request nul = mismatch;
  nul.body = "{\"path\":\"" + FIXTURE + "\",\"arg\":\"a\\u0000b\"}";
  requests.push_back(nul);

  std::vector<Reply> replies;
  for (const Request& r : requests) {
    auto one = http1_once(service_->port(), r);
    ASSERT_TRUE(one.ok()) << one.error().describe();
    replies.push_back(std::move(one).value());
  }
  // Over HTTP/2 a few at a time: a connection ends after a run of rejected requests.
  for (std::size_t at = 0; at < requests.size(); at += control_api::MAX_REJECTED_REQUESTS - 1) {
    const std::size_t end = std::min(requests.size(), at + control_api::MAX_REJECTED_REQUESTS - 1);
    auto two =
        http2_once(service_->port(),
                   std::vector<Request>(requests.begin() + static_cast<std::ptrdiff_t>(at),
                                        requests.begin() + static_cast<std::ptrdiff_t>(end)));
    ASSERT_TRUE(two.ok()) << two.error().describe();
    replies.insert(replies.end(), two->begin(), two->end());
  }
  for (const Reply& reply : replies) {
    EXPECT_EQ(reply.body.find(token), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find(upper), std::string::npos) << reply.body;
  }
  EXPECT_TRUE(log_holds("nul byte found in provided data"));
  EXPECT_EQ(service_->log().text().find(token), std::string::npos);
}

TEST_F(ServiceSecurityTest, ChildInheritsNeitherTheListenerNorAnyConnection) {
  // Connections of both protocols stand open while the child is started over one of them.
  asio::io_context io;
  std::vector<tcp::socket> open;
  for (int k = 0; k < 6; ++k) {
    tcp::socket& s = open.emplace_back(io);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), service_->port()));
    if (k % 2 == 1)
      asio::write(s, asio::buffer(tamber::test_support::H2_PREFACE));
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() >= 2 * open.size(); }));
  Request start = with_token(Request{});
  start.method = "POST";
  start.target = "/start";
  start.body = start_body(FIXTURE, "!fds;sleep");
  const auto over_http2 = http2_once(service_->port(), {start});
  ASSERT_TRUE(over_http2.ok()) << over_http2.error().describe();
  EXPECT_EQ(over_http2->at(0).body, "");
  EXPECT_TRUE(log_holds("fds 0 1 2")) << service_->log().text();

  const auto over_http1 = http1_once(service_->port(), start);
  ASSERT_TRUE(over_http1.ok()) << over_http1.error().describe();
  EXPECT_EQ(over_http1->body, "");
  EXPECT_TRUE(eventually([&] { return service_->log_entries().size() == 2; }));
  EXPECT_EQ(service_->log().text(), "fds 0 1 2\n\nfds 0 1 2\n");
}

}  // namespace
}  // namespace tamber::test_support
