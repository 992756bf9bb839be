#include "service/hub/control_api/route_table.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "support/case_name.hpp"

namespace tamber::control_api {
namespace {

using tamber::test_support::CaseName;

constexpr const char* TOKEN = "s3cret-Token";

// Handlers that record what reached them, so a test can tell which route answered.
struct Recorder {
  std::vector<std::string> calls;
  std::optional<StartParams> started;

  Handlers handlers() {
    return Handlers{
        .start =
            [this](StartParams p) {
              calls.push_back("start");
              started = std::move(p);
              return std::string();
            },
        .stop =
            [this] {
              calls.push_back("stop");
              return std::string();
            },
        .logs =
            [this] {
              calls.push_back("logs");
              return std::string("line\n");
            },
    };
  }
};

// A route whose handler is left out is a compile error, never a throw at request time:
// Handlers has no defaults, and no handler is made from a callable that may be empty. The
// first check is the control: the same initializer with every handler compiles.
struct ReplyFn {
  std::string operator()() const { return {}; }
};
struct StartFn {
  std::string operator()(StartParams) const { return {}; }
};
template <class H>
concept BuildsFromAll = requires(StartFn start, ReplyFn reply) {
  H{.start = start, .stop = reply, .logs = reply};
};
template <class H>
concept BuildsWithoutLogs = requires(StartFn start, ReplyFn reply) {
  H{.start = start, .stop = reply};
};
static_assert(BuildsFromAll<Handlers>);
static_assert(!BuildsWithoutLogs<Handlers>);
static_assert(!std::is_default_constructible_v<Handlers>);
static_assert(std::is_constructible_v<ReplyHandler, ReplyFn>);
static_assert(!std::is_constructible_v<ReplyHandler, std::function<std::string()>>);
static_assert(!std::is_constructible_v<ReplyHandler, std::string (*)()>);
static_assert(!std::is_constructible_v<StartHandler, std::function<std::string(StartParams)>>);

class RouteTableTest : public ::testing::Test {
 protected:
  Recorder recorder;
  RouteTable routes{std::make_shared<const AuthToken>(TOKEN), recorder.handlers()};

  static RequestHead head(std::string method, std::string target,
                          std::vector<Header> headers = {{"x-tamber-helper-token", TOKEN}}) {
    return RequestHead{std::move(method), std::move(target), std::move(headers)};
  }

  // The response, with blocking work run right here as a session would run it elsewhere.
  static Response run_inline(ResponseOrDeferred a) {
    if (Deferred* d = std::get_if<Deferred>(&a)) {
      return d->work({});
    }
    return std::get<Response>(std::move(a));
  }

  Response answer(const RequestHead& h, std::optional<std::string> body = std::nullopt) {
    Outcome o = routes.dispatch(h);
    if (const NeedBody* need = std::get_if<NeedBody>(&o)) {
      EXPECT_TRUE(body.has_value()) << "the route asked for a body the test did not expect";
      return run_inline(routes.answer_with_body(*need, body.value_or("")));
    }
    EXPECT_FALSE(body.has_value()) << "the body was not asked for";
    if (Deferred* d = std::get_if<Deferred>(&o)) {
      return d->work({});
    }
    return std::get<Response>(std::move(o));
  }
};

struct Case {
  const char* name;
  std::string method;
  std::string target;
  std::vector<Header> headers;
  unsigned status;
  std::string body;
  const char* allow = nullptr;  // a 405's Allow
};

class RouteTableCases : public RouteTableTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RouteTableCases, Answers) {
  const Case& c = GetParam();
  const Response r = answer(head(c.method, c.target, c.headers));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.header("content-type"), TEXT_PLAIN_UTF8);
  // HTTP requires a challenge on every 401 and the resource's methods on every 405; no other
  // reply has either.
  if (c.status == 405) {
    ASSERT_NE(c.allow, nullptr) << "a 405 case names its Allow";
    EXPECT_EQ(r.header("allow"), c.allow);
  } else {
    EXPECT_FALSE(r.header("allow").has_value());
  }
  if (c.status == 401) {
    EXPECT_EQ(r.header("www-authenticate"), TOKEN_CHALLENGE);
  } else {
    EXPECT_FALSE(r.header("www-authenticate").has_value());
  }
}

const std::vector<Header> GOOD{{"x-tamber-helper-token", TOKEN}};
const std::vector<Header> NONE{};

INSTANTIATE_TEST_SUITE_P(
    Table, RouteTableCases,
    ::testing::Values(
        Case{"ping", "GET", "/ping", GOOD, 200, "ok"},
        Case{"ping_trailing_slash", "GET", "/ping/", GOOD, 200, "ok"},
        Case{"ping_more_segments", "GET", "/ping/extra/more", GOOD, 200, "ok"},
        Case{"ping_query", "GET", "/ping?x=1", GOOD, 200, "ok"},
        Case{"ping_absolute_form", "GET", "http://127.0.0.1:47890/ping", GOOD, 200, "ok"},
        Case{"ping_without_slash", "GET", "ping", GOOD, 200, "ok"},
        Case{"header_name_any_case", "GET", "/ping", {{"X-Tamber-Helper-Token", TOKEN}}, 200, "ok"},
        Case{"no_token", "GET", "/ping", NONE, 401, "Unauthorized"},
        Case{"wrong_token",
             "GET",
             "/ping",
             {{"x-tamber-helper-token", "nope"}},
             401,
             "Unauthorized"},
        Case{"token_other_case",
             "GET",
             "/ping",
             {{"x-tamber-helper-token", "S3CRET-TOKEN"}},
             401,
             "Unauthorized"},
        Case{"token_extra_char",
             "GET",
             "/ping",
             {{"x-tamber-helper-token", "s3cret-Token!"}},
             401,
             "Unauthorized"},
        Case{"token_with_scheme",
             "GET",
             "/ping",
             {{"x-tamber-helper-token", "Bearer s3cret-Token"}},
             401,
             "Unauthorized"},
        Case{"first_token_header_counts",
             "GET",
             "/ping",
             {{"x-tamber-helper-token", "wrong"}, {"x-tamber-helper-token", TOKEN}},
             401,
             "Unauthorized"},
        Case{"upper_case_path", "GET", "/PING", GOOD, 405, "HTTP method not allowed", ""},
        Case{"longer_segment", "GET", "/pingx", GOOD, 405, "HTTP method not allowed", ""},
        Case{"percent_encoded_not_decoded", "GET", "/p%69ng", GOOD, 405, "HTTP method not allowed",
             ""},
        Case{"other_path", "GET", "/other", GOOD, 405, "HTTP method not allowed", ""},
        Case{"root", "GET", "/", NONE, 405, "HTTP method not allowed", ""},
        Case{"post_other", "POST", "/other", NONE, 405, "HTTP method not allowed", ""},
        Case{"put_ping", "PUT", "/ping", GOOD, 405, "HTTP method not allowed", "GET"},
        Case{"head_ping", "HEAD", "/ping", GOOD, 405, "HTTP method not allowed", "GET"},
        Case{"post_ping", "POST", "/ping", GOOD, 405, "HTTP method not allowed", "GET"},
        Case{"get_start", "GET", "/start", GOOD, 405, "HTTP method not allowed", "POST"},
        Case{"get_stop_more_segments", "GET", "/stop/x", NONE, 405, "HTTP method not allowed",
             "POST"},
        Case{"delete_logs_without_token", "DELETE", "/logs", NONE, 405, "HTTP method not allowed",
             "GET"},
        Case{"lower_case_method", "get", "/ping", GOOD, 405, "HTTP method not allowed", "GET"},
        Case{"invalid_token_byte",
             "GET",
             "/ping",
             {{"x-tamber-helper-token", "s3cret\x80"}},
             400,
             "Invalid request header \"x-tamber-helper-token\""},
        Case{"invalid_token_byte_logs",
             "GET",
             "/logs",
             {{"x-tamber-helper-token", "\xff"}},
             400,
             "Invalid request header \"x-tamber-helper-token\""},
        Case{"tab_in_token_is_valid_but_wrong",
             "GET",
             "/ping",
             {{"x-tamber-helper-token", "s3cret\tToken"}},
             401,
             "Unauthorized"},
        Case{"stop", "POST", "/stop", GOOD, 200, ""},
        Case{"stop_without_token", "POST", "/stop", NONE, 401, "Unauthorized"},
        Case{"start_wrong_token",
             "POST",
             "/start",
             {{"x-tamber-helper-token", "x"}},
             401,
             "Unauthorized"},
        Case{"start_text_plain",
             "POST",
             "/start",
             {{"x-tamber-helper-token", TOKEN}, {"content-type", "text/plain"}},
             415,
             "The request's content-type is not supported"}),
    CaseName{});

TEST_F(RouteTableTest, LogsReplyHasExactlyOnePlainContentType) {
  const Response r = answer(head("GET", "/logs"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "line\n");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"logs"});
}

TEST_F(RouteTableTest, StartReadsTheBodyOnlyAfterTheHeadChecks) {
  const Outcome o = routes.dispatch(head("POST", "/start"));
  ASSERT_TRUE(std::holds_alternative<NeedBody>(o));
  EXPECT_TRUE(recorder.calls.empty());

  const Response r = run_inline(routes.answer_with_body(
      std::get<NeedBody>(o), std::string(R"({"path":"C:\\a.exe","arg":"-x"})")));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(recorder.started.has_value());
  EXPECT_EQ(recorder.started->path, "C:\\a.exe");
  EXPECT_EQ(recorder.started->arg, "-x");
}

TEST_F(RouteTableTest, BlockingHandlersRunOnlyAsTheSessionsDeferredWork) {
  Outcome stop = routes.dispatch(head("POST", "/stop"));
  ASSERT_TRUE(std::holds_alternative<Deferred>(stop));
  const Outcome need = routes.dispatch(head("POST", "/start"));
  ASSERT_TRUE(std::holds_alternative<NeedBody>(need));
  ResponseOrDeferred start =
      routes.answer_with_body(std::get<NeedBody>(need), std::string(R"({"path":"p","arg":"a"})"));
  ASSERT_TRUE(std::holds_alternative<Deferred>(start));
  EXPECT_TRUE(recorder.calls.empty());

  EXPECT_EQ(std::get<Deferred>(start).work({}).status, 200u);
  EXPECT_EQ(std::get<Deferred>(stop).work({}).body, "");
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(RouteTableTest, StartWithWrongTokenNeverAsksForTheBody) {
  const Outcome o = routes.dispatch(head("POST", "/start", {{"x-tamber-helper-token", "bad"}}));
  ASSERT_TRUE(std::holds_alternative<Response>(o));
  EXPECT_EQ(std::get<Response>(o).status, 401u);
}

TEST_F(RouteTableTest, StartBodyFailuresAreTheirRejections) {
  const Outcome o = routes.dispatch(head("POST", "/start"));
  ASSERT_TRUE(std::holds_alternative<NeedBody>(o));
  const NeedBody& need = std::get<NeedBody>(o);
  const Response decode = run_inline(routes.answer_with_body(need, std::string("not json")));
  EXPECT_EQ(decode.status, 400u);
  EXPECT_EQ(decode.body.rfind("Request body deserialize error: ", 0), 0u) << decode.body;
  EXPECT_EQ(decode.header("content-type"), TEXT_PLAIN_UTF8);

  const Response read =
      run_inline(routes.answer_with_body(need, Error("connection reset by peer")));
  EXPECT_EQ(read.status, 400u);
  EXPECT_EQ(read.body, "Request body read error: connection reset by peer");
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(RequestPath, KeepsTheEncodedPathWithoutQuery) {
  EXPECT_EQ(request_path("/a%2Fb?q=1"), "/a%2Fb");
  EXPECT_EQ(request_path("http://host:1/x/y?z"), "/x/y");
  EXPECT_EQ(request_path("*"), "*");
}

// Plain targets skip the URL parser: for every byte in every place, the path must be what
// the parser makes of the target.
TEST(RequestPath, AgreesWithTheUrlParserForEveryByte) {
  const auto parsed_path = [](std::string_view target) -> std::string_view {
    if (auto origin = boost::urls::parse_origin_form(target)) {
      return origin->encoded_path();
    }
    if (auto absolute = boost::urls::parse_absolute_uri(target)) {
      return absolute->encoded_path();
    }
    return target.substr(0, target.find_first_of("?#"));
  };
  for (int byte = 0; byte < 256; ++byte) {
    const std::string c(1, static_cast<char>(byte));
    for (const std::string& target : {"/" + c, "/ping" + c + "x", c + "/ping", "/a/" + c + "/b"}) {
      EXPECT_EQ(request_path(target), parsed_path(target)) << "byte " << byte;
    }
  }
}

}  // namespace
}  // namespace tamber::control_api
