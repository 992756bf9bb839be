#include "service/hub/control_api/route_table.hpp"

#include <array>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <optional>
#include <utility>

#include "service/hub/control_api/content_type.hpp"
#include "service/hub/control_api/start_body.hpp"
#include "text/ascii.hpp"

namespace tamber::control_api {
namespace {

enum class Method { get, post };

// What a route reads before it can answer: the head alone, or also a JSON body of start
// parameters, read once the head has passed every check.
enum class Body { none, start_params };

// Where a route's handler runs: on the session's worker, or away from it as Deferred work
// because it blocks.
enum class Work { inline_, deferred };

// A route's handler. `params` is the decoded body (empty for a route that reads none);
// `abandoned` is stopped once the client has gone (never, for inline work); `requester` is
// who asked, looked up for the work that is recorded (start and stop).
using RouteHandler = Response (*)(const Handlers&, StartParams params, std::stop_token abandoned,
                                  const platform::Requester& requester);

struct RouteEntry {
  std::string_view name;
  Method method;
  Body body;
  Work work;
  RouteHandler handler;
};

// Tried in this order; the first entry whose checks all pass answers.
constexpr std::array ROUTES{
    RouteEntry{"ping", Method::get, Body::none, Work::inline_,
               [](const Handlers&, StartParams, std::stop_token, const platform::Requester&) {
                 return plain_text("ok");
               }},
    RouteEntry{"start", Method::post, Body::start_params, Work::deferred,
               [](const Handlers& handlers, StartParams params, std::stop_token abandoned,
                  const platform::Requester& requester) {
                 return plain_text(
                     handlers.start(std::move(params), std::move(abandoned), requester));
               }},
    // A stop is never given up: it ends the child even if its client has gone.
    RouteEntry{
        "stop", Method::post, Body::none, Work::deferred,
        [](const Handlers& handlers, StartParams, std::stop_token,
           const platform::Requester& requester) { return plain_text(handlers.stop(requester)); }},
    // Inline: reading the log copies the ring's few entries under a lock that appends hold
    // only briefly; it never waits for a child or a file, so the hop to the blocking pool
    // would cost more than the copy.
    RouteEntry{
        "logs", Method::get, Body::none, Work::inline_,
        [](const Handlers& handlers, StartParams, std::stop_token, const platform::Requester&) {
          return with_header(plain_text(handlers.logs()), "content-type", "text/plain");
        }},
};

// No two routes take the same method on the same path. So once a route has accepted a head
// (method, path, token, content type), every other route rejects it on method (405) or path
// (404), and both lose to anything the accepting route says about the body: the body step
// needs neither the table nor what the other routes objected to.
constexpr bool routes_are_distinct() {
  for (std::size_t i = 0; i < ROUTES.size(); ++i) {
    for (std::size_t j = i + 1; j < ROUTES.size(); ++j) {
      if (ROUTES[i].name == ROUTES[j].name && ROUTES[i].method == ROUTES[j].method) {
        return false;
      }
    }
  }
  return true;
}
static_assert(routes_are_distinct());

std::string_view method_name(Method method) {
  return method == Method::get ? "GET" : "POST";
}

bool method_matches(std::string_view method, Method wanted) {
  return method == method_name(wanted);
}

// What a 405 says the path takes, as HTTP requires it to: the method of the route the path
// names, and nothing (an empty Allow) for a path that no route serves.
std::string allowed_methods(std::string_view segment) {
  std::string allow;
  for (const RouteEntry& entry : ROUTES) {
    if (entry.name == segment) {
      allow += allow.empty() ? "" : ", ";
      allow += method_name(entry.method);
    }
  }
  return allow;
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

namespace {

// What may stand unencoded in a path: a segment's characters, and '/'.
constexpr auto PLAIN_PATH_CHARS = boost::urls::pchars + '/';

// A target that is "/" followed by plain path characters only is an origin form without a
// query, and all of it is the path: what the parser below would say, for the targets that
// nearly every request has, without running it.
bool is_plain_path(std::string_view target) {
  const char* end = target.data() + target.size();
  return !target.empty() && target.front() == '/' &&
         boost::urls::grammar::find_if_not(target.data(), end, PLAIN_PATH_CHARS) == end;
}

}  // namespace

std::string_view request_path(std::string_view target) {
  if (is_plain_path(target)) {
    return target;
  }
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
  const std::string_view segment = first_segment(request_path(head.target));
  Rejections rejections;

  for (std::size_t route = 0; route < ROUTES.size(); ++route) {
    const RouteEntry& entry = ROUTES[route];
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
    if (entry.body == Body::start_params) {
      if (!is_json_content_type(head.header("content-type"))) {
        rejections.join({RejectionKind::unsupported_media_type, {}});
        continue;
      }
      return NeedBody{route, head.peer};
    }
    ResponseOrDeferred answered = answer(route, {}, head.peer);
    if (Deferred* deferred = std::get_if<Deferred>(&answered)) {
      return std::move(*deferred);
    }
    return std::get<Response>(std::move(answered));
  }
  Response reply = recover(rejections);
  if (reply.status == 405) {
    reply = with_header(std::move(reply), "allow", allowed_methods(segment));
  } else if (reply.status == 401 && head.peer) {
    head.peer->token_rejected();
  }
  return reply;
}

ResponseOrDeferred RouteTable::answer_with_body(const NeedBody& need,
                                                const Result<std::string>& body) const {
  // What the other routes said of the head loses to a rejection of the body (see
  // routes_are_distinct), so the body's rejection is the reply.
  Rejections rejections;
  if (!body.ok()) {
    rejections.join({RejectionKind::body_read, body.error().describe()});
    return recover(rejections);
  }
  Result<StartParams> decoded = decode_start_params(body.value());
  if (!decoded) {
    rejections.join({RejectionKind::body_deserialize, decoded.error().message()});
    return recover(rejections);
  }
  return answer(need.route_, std::move(decoded).value(), need.peer_);
}

ResponseOrDeferred RouteTable::answer(std::size_t route, StartParams params,
                                      const std::shared_ptr<ConnectionPeer>& peer) const {
  const RouteEntry& entry = ROUTES[route];
  if (entry.work == Work::inline_) {
    return entry.handler(handlers_, std::move(params), {}, {});
  }
  // Who asked is looked up here, away from the connection's loop, and while the client
  // still waits for its answer, so its end of the connection is still there to be found.
  return Deferred{[this, handler = entry.handler, params = std::move(params),
                   peer](std::stop_token abandoned) mutable {
    const platform::Requester requester = peer ? peer->requester() : platform::Requester{};
    return handler(handlers_, std::move(params), std::move(abandoned), requester);
  }};
}

}  // namespace tamber::control_api
