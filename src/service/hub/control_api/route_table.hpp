// The four operations of the service and the rules that pick one for a request. Independent
// of the HTTP version: sessions hand over the request head (and, for a start request that
// passed its head checks, the body) and write back the response.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/audit.hpp"
#include "platform/result.hpp"
#include "service/hub/control_api/auth_token.hpp"
#include "service/hub/control_api/connection_peer.hpp"
#include "service/hub/control_api/replies.hpp"
#include "service/hub/supervisor/start_params.hpp"

namespace tamber::control_api {

// What a start takes is the supervisor's type: the routes decode it and hand it on.
using supervisor::StartParams;

inline constexpr std::string_view TOKEN_HEADER = "x-tamber-helper-token";

struct RequestHead {
  std::string method;
  std::string target;           // the request target as received (origin or absolute form)
  std::vector<Header> headers;  // in the order received; values without surrounding OWS
  // The connection the request came on, for the administrators' record of who asked; none
  // where a request is made without one (tests).
  std::shared_ptr<ConnectionPeer> peer = {};

  std::optional<std::string_view> header(std::string_view name) const;
};

// The path of a request target, still percent-encoded and without the query.
std::string_view request_path(std::string_view target);

namespace route_detail {

// Callables that may be empty. A handler made from one would fail only once a request called
// it, so handlers are never made from them.
template <class F>
inline constexpr bool may_be_empty =
    std::is_pointer_v<F> || std::is_member_pointer_v<F> || std::is_null_pointer_v<F>;
template <class Signature>
inline constexpr bool may_be_empty<std::function<Signature>> = true;

template <class F, class Handler>
concept HandlerSource =
    !std::is_same_v<std::remove_cvref_t<F>, Handler> && !may_be_empty<std::remove_cvref_t<F>>;

}  // namespace route_detail

// The start operation. `abandoned` is stopped once the client that asked has gone, so that
// work nobody waits for any more (hashing a large file) can be given up; `requester` is who
// asked, for the administrators' record. An operation with no use for them may take the
// parameters alone.
class StartHandler {
 public:
  using Run = std::function<std::string(StartParams, std::stop_token, const platform::Requester&)>;

  template <route_detail::HandlerSource<StartHandler> F>
  requires std::is_invocable_r_v<std::string, F&, StartParams, std::stop_token,
                                 const platform::Requester&>
  StartHandler(F f) : run_(std::move(f)) {}
  template <route_detail::HandlerSource<StartHandler> F>
  requires(std::is_invocable_r_v<std::string, F&, StartParams, std::stop_token> &&
           !std::is_invocable_r_v<std::string, F&, StartParams, std::stop_token,
                                  const platform::Requester&>) StartHandler(F f)
      : run_([f = std::move(f)](StartParams params, std::stop_token abandoned,
                                const platform::Requester&) mutable {
          return f(std::move(params), std::move(abandoned));
        }) {}
  template <route_detail::HandlerSource<StartHandler> F>
  requires(std::is_invocable_r_v<std::string, F&, StartParams> &&
           !std::is_invocable_r_v<std::string, F&, StartParams, std::stop_token>) StartHandler(F f)
      : run_([f = std::move(f)](StartParams params, std::stop_token,
                                const platform::Requester&) mutable {
          return f(std::move(params));
        }) {}

  std::string operator()(StartParams params, std::stop_token abandoned,
                         const platform::Requester& requester = {}) const {
    return run_(std::move(params), std::move(abandoned), requester);
  }

 private:
  Run run_;
};

// An operation that takes nothing from the request and returns the reply text (stop, logs);
// it may take who asked, for the administrators' record.
class ReplyHandler {
 public:
  template <route_detail::HandlerSource<ReplyHandler> F>
  requires std::is_invocable_r_v<std::string, F&> ReplyHandler(F f)
      : run_([f = std::move(f)](const platform::Requester&) mutable { return f(); }) {}
  template <route_detail::HandlerSource<ReplyHandler> F>
  requires(std::is_invocable_r_v<std::string, F&, const platform::Requester&> &&
           !std::is_invocable_r_v<std::string, F&>) ReplyHandler(F f)
      : run_(std::move(f)) {}

  std::string operator()(const platform::Requester& requester = {}) const {
    return run_(requester);
  }

 private:
  std::function<std::string(const platform::Requester&)> run_;
};

// The operations behind the routes. Each returns the reply text; none can reject. No handler
// has a default, so a Handlers that leaves one out does not compile.
struct Handlers {
  StartHandler start;
  ReplyHandler stop;
  ReplyHandler logs;
};

class RouteTable;

// Returned by dispatch when a route accepted the head and needs the whole body. It names the
// route that answers and who asked, so that the body step only decodes the body and calls
// that route's handler: the head is not checked again. Only dispatch makes one.
class NeedBody {
 private:
  friend class RouteTable;
  NeedBody(std::size_t route, std::shared_ptr<ConnectionPeer> peer)
      : route_(route), peer_(std::move(peer)) {}

  std::size_t route_;
  std::shared_ptr<ConnectionPeer> peer_;
};

// An answer that takes blocking work (hashing a file, waiting for a child, creating a
// process): the session runs `work` away from its worker and sends the Response it returns.
// The session stops the token it passes once the client has gone (reset the connection or the
// stream; a half-close is not going), and the work may then end early: what it returns then
// is not sent. The work refers to the route table,
// which must outlive it.
struct Deferred {
  std::function<Response(std::stop_token)> work;
};

using ResponseOrDeferred = std::variant<Response, Deferred>;
using Outcome = std::variant<Response, NeedBody, Deferred>;

class RouteTable {
 public:
  RouteTable(std::shared_ptr<const AuthToken> token, Handlers handlers);

  // Decides on the head alone. A stop yields Deferred. Only a start request that passed
  // method, path, token and content type yields NeedBody; the session then reads the body (sending
  // 100 Continue if the client waits for it) and calls answer_with_body.
  Outcome dispatch(const RequestHead& head) const;

  // Finishes a request that dispatch found to need its body: `body` is the whole body, or the
  // failure that ended reading it. The route was chosen on the head; this decodes the body
  // and runs (or defers) that route's handler, or answers 400 for a body it cannot take.
  ResponseOrDeferred answer_with_body(const NeedBody& need, const Result<std::string>& body) const;

 private:
  // `peer` is copied only into deferred work, which looks up who asked.
  ResponseOrDeferred answer(std::size_t route, StartParams params,
                            const std::shared_ptr<ConnectionPeer>& peer) const;

  std::shared_ptr<const AuthToken> token_;
  Handlers handlers_;
};

}  // namespace tamber::control_api
