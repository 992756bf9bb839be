#include "service/hub/control_api/route_table.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <optional>

#include "service/hub/control_api/content_type.hpp"
#include "service/hub/control_api/start_body.hpp"
#include "text/ascii.hpp"

namespace tamber::hub {
namespace {

enum class Method { get, post };

struct RouteEntry {
  std::string_view name;
  Method method;
};

constexpr std::string_view PING = "ping";
constexpr std::string_view START = "start";
constexpr std::string_view STOP = "stop";
constexpr std::string_view LOGS = "logs";

// Tried in this order; the first entry whose checks all pass answers.
constexpr std::array<RouteEntry, 4> ROUTES{{
    {PING, Method::get},
    {START, Method::post},
    {STOP, Method::post},
    {LOGS, Method::get},
}};

bool method_matches(std::string_view method, Method wanted) {
  return method == (wanted == Method::get ? "GET" : "POST");
}

// The segment at the cursor, up to the next '/' or the end. The rest of the path is not
// looked at, so /ping/anything selects ping.
std::string_view first_segment(std::string_view path) {
  std::size_t cursor = (!path.empty() && path.front() == '/') ? 1 : 0;
  std::string_view rest = path.substr(cursor);
  return rest.substr(0, rest.find('/'));
}

}  // namespace

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string_view request_path(std::string_view target) {
  if (auto origin = boost::urls::parse_origin_form(target)) {
    return origin->encoded_path();
  }
  if (auto absolute = boost::urls::parse_absolute_uri(target)) {
    return absolute->encoded_path();
  }
  // Not a target Boost.URL accepts (HTTP/2 is laxer than HTTP/1.1 here): cut the query off
  // by hand so that routing still sees the raw path.
  return target.substr(0, target.find_first_of("?#"));
}

RouteTable::RouteTable(std::shared_ptr<const AuthToken> token, Handlers handlers)
    : token_(std::move(token)), handlers_(std::move(handlers)) {}

Outcome RouteTable::dispatch(const RequestHead& head) const {
  return run(head, nullptr);
}

Answer RouteTable::dispatch_with_body(const RequestHead& head,
                                      const Result<std::string>& body) const {
  Outcome outcome = run(head, &body);
  // With the body given, the start route no longer asks for it.
  if (Deferred* deferred = std::get_if<Deferred>(&outcome)) {
    return std::move(*deferred);
  }
  return std::get<Response>(std::move(outcome));
}

Outcome RouteTable::run(const RequestHead& head, const Result<std::string>* body) const {
  const std::string_view segment = first_segment(request_path(head.target));
  Rejections rejections;

  for (const RouteEntry& entry : ROUTES) {
    if (!method_matches(head.method, entry.method)) {
      rejections.join({RejectionKind::method_not_allowed, {}});
      continue;
    }
    if (segment != entry.name) {
      rejections.join({RejectionKind::not_found, {}});
      continue;
    }
    const std::optional<std::string_view> presented = head.header(TOKEN_HEADER);
    if (!presented) {
      rejections.join({RejectionKind::unauthorized, {}});
      continue;
    }
    if (!text::is_visible_or_tab(*presented)) {
      rejections.join({RejectionKind::invalid_header, std::string(TOKEN_HEADER)});
      continue;
    }
    if (!token_->matches(*presented)) {
      rejections.join({RejectionKind::unauthorized, {}});
      continue;
    }

    if (entry.name == PING) {
      return plain_text("ok");
    }
    if (entry.name == STOP) {
      // Stop and start block: the session runs them away from its worker.
      // A stop is never given up: it ends the child even if its client has gone.
      return Deferred{[this](std::stop_token) { return plain_text(handlers_.stop()); }};
    }
    if (entry.name == LOGS) {
      return with_header(plain_text(handlers_.logs()), "content-type", "text/plain");
    }

    // The start route's body steps, after the token has passed.
    if (!is_json_content_type(head.header("content-type"))) {
      rejections.join({RejectionKind::unsupported_media_type, {}});
      continue;
    }
    if (body == nullptr) {
      return NeedBody{};
    }
    if (!body->ok()) {
      rejections.join({RejectionKind::body_read, body->error().describe()});
      continue;
    }
    Result<StartParams> params = decode_start_params(body->value());
    if (!params) {
      rejections.join({RejectionKind::body_deserialize, params.error().message()});
      continue;
    }
    return Deferred{[this, start = std::move(params).value()](std::stop_token abandoned) mutable {
      return plain_text(handlers_.start(std::move(start), std::move(abandoned)));
    }};
  }
  return recover(rejections);
}

}  // namespace tamber::hub
