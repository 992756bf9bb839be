#include "service/hub/control_api/replies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "support/case_name.hpp"

namespace tamber::control_api {
namespace {

using tamber::test_support::CaseName;

using K = RejectionKind;

Rejections collect(const std::vector<Rejection>& in_route_order) {
  Rejections r;
  for (const Rejection& each : in_route_order) {
    r.join(each);
  }
  return r;
}

struct PickCase {
  const char* name;
  std::vector<Rejection> rejections;  // in the order the routes raised them
  unsigned status;
  std::string body;
};

class RecoverTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(RecoverTest, AnswersWithThePickedRejection) {
  const PickCase& c = GetParam();
  const Response r = recover(collect(c.rejections));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  if (c.status == 404) {
    EXPECT_FALSE(r.header("content-type").has_value());
  } else {
    EXPECT_EQ(r.header("Content-Type"), TEXT_PLAIN_UTF8);
  }
  // A 401 names how to authenticate, and nothing else gets a challenge; the methods of a 405
  // are the route table's to add, not the reply's.
  if (c.status == 401) {
    EXPECT_EQ(r.header("WWW-Authenticate"), TOKEN_CHALLENGE);
    EXPECT_EQ(r.headers.size(), 2u);
  } else {
    EXPECT_FALSE(r.header("www-authenticate").has_value());
    EXPECT_EQ(r.headers.size(), c.status == 404 ? 0u : 1u);
  }
}

const Rejection NF{K::not_found, {}};
const Rejection MNA{K::method_not_allowed, {}};
const Rejection UNAUTH{K::unauthorized, {}};
const Rejection BAD_HEADER{K::invalid_header, "x-tamber-helper-token"};
const Rejection MEDIA{K::unsupported_media_type, {}};
const Rejection READ{K::body_read, "connection reset"};
const Rejection DECODE_A{K::body_deserialize, "first"};
const Rejection DECODE_B{K::body_deserialize, "second"};

INSTANTIATE_TEST_SUITE_P(
    Table, RecoverTest,
    ::testing::Values(
        PickCase{"all_not_found", {NF, NF, NF, NF}, 404, ""},
        PickCase{"single_405", {MNA}, 405, "HTTP method not allowed"},
        PickCase{"not_found_dropped_before", {NF, MNA}, 405, "HTTP method not allowed"},
        PickCase{"not_found_dropped_after", {MNA, NF, NF}, 405, "HTTP method not allowed"},
        PickCase{"start_decode_wins_over_405s",
                 {MNA, DECODE_A, NF, MNA},
                 400,
                 "Request body deserialize error: first"},
        PickCase{"media_type_wins",
                 {MNA, MEDIA, NF, MNA},
                 415,
                 "The request's content-type is not supported"},
        PickCase{"invalid_header",
                 {BAD_HEADER, MNA, MNA, NF},
                 400,
                 "Invalid request header \"x-tamber-helper-token\""},
        PickCase{
            "body_read", {MNA, READ, NF, MNA}, 400, "Request body read error: connection reset"},
        PickCase{"higher_status_wins",
                 {MEDIA, BAD_HEADER},
                 415,
                 "The request's content-type is not supported"},
        PickCase{"higher_status_wins_either_order",
                 {BAD_HEADER, MEDIA},
                 415,
                 "The request's content-type is not supported"},
        PickCase{"equal_status_later_route_wins",
                 {DECODE_A, DECODE_B},
                 400,
                 "Request body deserialize error: second"},
        PickCase{"unauthorized_anywhere_is_401", {UNAUTH, MNA, MNA, MNA}, 401, "Unauthorized"},
        PickCase{"unauthorized_beats_415", {MEDIA, UNAUTH, MNA}, 401, "Unauthorized"},
        PickCase{
            "unauthorized_beats_400", {MNA, MNA, MNA, UNAUTH, BAD_HEADER}, 401, "Unauthorized"}),
    CaseName{});

TEST(ReplyForms, StandardReplyOfAnUnauthorizedAloneChallengesToo) {
  const Response r = standard_rejection_reply(collect({MNA, UNAUTH}));
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.header("www-authenticate"), TOKEN_CHALLENGE);
}

// The challenge as HTTP's grammar has it: auth-scheme 1*SP auth-param, where the scheme and
// the parameter's name are tokens and its value a quoted-string, so that a client's parser
// reads the scheme and the header's name out of it.
TEST(ReplyForms, TokenChallengeIsAnAuthSchemeWithOneAuthParam) {
  const auto is_tchar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  const std::string_view challenge = TOKEN_CHALLENGE;
  const std::size_t space = challenge.find(' ');
  ASSERT_NE(space, std::string_view::npos);
  const std::string_view scheme = challenge.substr(0, space);
  const std::string_view param = challenge.substr(space + 1);
  const std::size_t equals = param.find('=');
  ASSERT_NE(equals, std::string_view::npos);
  const std::string_view name = param.substr(0, equals);
  const std::string_view value = param.substr(equals + 1);

  EXPECT_EQ(scheme, "Tamber-Token");
  EXPECT_TRUE(std::all_of(scheme.begin(), scheme.end(), is_tchar));
  EXPECT_FALSE(name.empty());
  EXPECT_TRUE(std::all_of(name.begin(), name.end(), is_tchar)) << name;
  EXPECT_EQ(value, "\"x-tamber-helper-token\"");
}

TEST(ReplyForms, PlainTextWithStatusAndHeader) {
  const Response ok = plain_text("");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.header("content-type"), TEXT_PLAIN_UTF8);

  EXPECT_EQ(with_status(plain_text("x"), 401).status, 401u);

  const Response logs = with_header(plain_text("a\n"), "Content-Type", "text/plain");
  ASSERT_EQ(logs.headers.size(), 1u);
  EXPECT_EQ(logs.header("content-type"), "text/plain");
  EXPECT_EQ(logs.body, "a\n");
}

}  // namespace
}  // namespace tamber::control_api
