// Route dispatch on an arbitrary request head (and body), against a reference model of the
// routing rules written out plainly: the route whose method and first path segment match
// (there is at most one) decides by its token and body checks; when none matches the answer
// is 405. Also checks that the handler that ran is the one the model names, that every
// response has its status's exact body and content type, and that the token never shows in
// a response unless the client put it in the body.
//
// Input: a method line, a target line, header lines "name:value" up to an empty line, then
// the body. The body's first byte, when odd, makes reading the body fail instead.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "routes.hpp"
#include "service/hub/control_api/content_type.hpp"
#include "service/hub/control_api/replies.hpp"
#include "service/hub/control_api/route_table.hpp"
#include "service/hub/control_api/start_body.hpp"
#include "text/ascii.hpp"

namespace {

namespace control_api = tamber::control_api;
using tamber::fuzz::calls;
using tamber::fuzz::Calls;
using tamber::fuzz::routes;
using tamber::fuzz::TOKEN;

constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";

std::string_view next_line(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  return line;
}

std::optional<std::string_view> first_header(const control_api::RequestHead& head,
                                             std::string_view n) {
  for (const auto& h : head.headers) {
    if (tamber::text::iequals(h.name, n))
      return h.value;
  }
  return std::nullopt;
}

struct Expected {
  unsigned status = 0;
  std::string body;          // exact, unless `body_prefix`
  bool body_prefix = false;  // the body only begins with `body`
  std::string content_type;  // empty: none
  // The one header besides Content-Type: the challenge of a 401, the methods of a 405.
  std::optional<std::pair<std::string, std::string>> extra_header;
  enum { none, start, stop, logs } handler = none;
  bool needs_body = false;  // the head alone passes the start route
};

// The routing rules, for a target in origin form (where the path is everything before the
// first '?' or '#').
Expected model(const control_api::RequestHead& head, const tamber::Result<std::string>& body) {
  const std::string_view target = head.target;
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  const std::string_view segment = path.substr(0, path.find('/'));

  Expected e;
  e.content_type = std::string(TEXT_PLAIN);
  const bool get = head.method == "GET";
  const bool post = head.method == "POST";
  std::string_view route;
  if ((get && (segment == "ping" || segment == "logs")) ||
      (post && (segment == "start" || segment == "stop")))
    route = segment;
  if (route.empty()) {
    e.status = 405;
    e.body = "HTTP method not allowed";
    const bool known =
        segment == "ping" || segment == "start" || segment == "stop" || segment == "logs";
    const bool posted = segment == "start" || segment == "stop";
    e.extra_header = {"allow", !known ? "" : posted ? "POST" : "GET"};
    return e;
  }
  const auto token = first_header(head, "x-tamber-helper-token");
  bool visible = true;
  if (token) {
    for (unsigned char c : *token)
      visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7E));
  }
  if (!token || (visible && *token != TOKEN)) {
    e.status = 401;
    e.body = "Unauthorized";
    e.extra_header = {"www-authenticate", std::string(control_api::TOKEN_CHALLENGE)};
    return e;
  }
  if (!visible) {
    e.status = 400;
    e.body = "Invalid request header \"x-tamber-helper-token\"";
    return e;
  }
  e.status = 200;
  if (route == "ping") {
    e.body = "ok";
  } else if (route == "stop") {
    e.handler = Expected::stop;
  } else if (route == "logs") {
    e.handler = Expected::logs;
    e.body = std::string(tamber::fuzz::LOG_TEXT);
    e.content_type = "text/plain";
  } else if (!control_api::is_json_content_type(first_header(head, "content-type"))) {
    e.status = 415;
    e.body = "The request's content-type is not supported";
  } else {
    e.needs_body = true;
    if (!body.ok()) {
      e.status = 400;
      e.body = "Request body read error: ";
      e.body_prefix = true;
    } else if (auto params = control_api::decode_start_params(body.value()); !params.ok()) {
      e.status = 400;
      e.body = "Request body deserialize error: " + params.error().message();
    } else {
      e.handler = Expected::start;
      e.body = params.value().arg;
    }
  }
  return e;
}

[[noreturn]] void fail(const char* what, const control_api::Response& r, const Expected& e) {
  std::fprintf(stderr, "route_dispatch_fuzzer: %s\n  got %u \"%s\"\n  expected %u \"%s\"\n", what,
               r.status, r.body.c_str(), e.status, e.body.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  control_api::RequestHead head;
  head.method = std::string(next_line(rest));
  head.target = std::string(next_line(rest));
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (line.empty())
      break;
    const std::size_t colon = line.find(':');
    head.headers.push_back(
        {std::string(line.substr(0, colon)),
         colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1))});
  }
  const bool read_fails = !rest.empty() && (static_cast<unsigned char>(rest[0]) & 1) != 0;
  const tamber::Result<std::string> body =
      read_fails ? tamber::Result<std::string>(tamber::Error("connection reset"))
                 : tamber::Result<std::string>(std::string(rest));

  const Calls before = calls;
  control_api::Outcome outcome = routes()->dispatch(head);
  bool asked_for_body = false;
  control_api::Response response;
  if (const auto* need = std::get_if<control_api::NeedBody>(&outcome)) {
    asked_for_body = true;
    control_api::ResponseOrDeferred answer = routes()->answer_with_body(*need, body);
    if (auto* deferred = std::get_if<control_api::Deferred>(&answer))
      response = deferred->work({});
    else
      response = std::get<control_api::Response>(std::move(answer));
  } else if (auto* deferred = std::get_if<control_api::Deferred>(&outcome)) {
    response = deferred->work({});
  } else {
    response = std::get<control_api::Response>(std::move(outcome));
  }

  // Only an origin-form target has a path the model can cut out by hand.
  if (head.target.empty() || head.target.front() != '/') {
    if (response.status != 200 && response.status != 400 && response.status != 401 &&
        response.status != 405 && response.status != 415)
      fail("status outside the service's set", response, Expected{});
    return 0;
  }

  const Expected e = model(head, body);
  if (response.status != e.status)
    fail("wrong status", response, e);
  if (e.body_prefix ? !response.body.starts_with(e.body) : response.body != e.body)
    fail("wrong body", response, e);
  const auto content_type = response.header("content-type");
  if (!content_type || *content_type != e.content_type)
    fail("wrong content type", response, e);
  if (e.extra_header) {
    const auto value = response.header(e.extra_header->first);
    if (!value || *value != e.extra_header->second)
      fail("wrong or missing Allow or WWW-Authenticate", response, e);
  }
  if (response.headers.size() != (e.extra_header ? 2u : 1u))
    fail("reply carries headers of its own besides Content-Type", response, e);
  if (asked_for_body != e.needs_body)
    fail("body asked for when it should not be, or not asked for", response, e);
  const Calls& after = calls;
  if (after.start - before.start != (e.handler == Expected::start ? 1 : 0) ||
      after.stop - before.stop != (e.handler == Expected::stop ? 1 : 0) ||
      after.logs - before.logs != (e.handler == Expected::logs ? 1 : 0))
    fail("a handler ran that should not have, or did not run", response, e);
  // A start answers with its argument, which the body may spell the token in (escaped, even):
  // its reply is checked whole above. Any other reply may quote the body, never more.
  if (response.body.find(TOKEN) != std::string::npos && e.handler != Expected::start &&
      (!body.ok() || body.value().find(TOKEN) == std::string::npos))
    fail("the token shows in a response", response, e);
  return 0;
}
