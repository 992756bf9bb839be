#include "service/hub/handlers/service_handlers.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "service/hub/control_api/server.hpp"
#include "service/hub/runtime/descriptor_room.hpp"
#include "service/hub/supervisor/supervisor.hpp"

namespace tamber::handlers {

using control_api::accept_loop;
using control_api::AuthToken;
using control_api::Handlers;
using control_api::open_product_listener;
using control_api::RouteTable;
using runtime::check_descriptor_room;
using runtime::Runtime;
using supervisor::StartParams;
using supervisor::Supervisor;

Handlers service_handlers(Supervisor& supervisor) {
  return Handlers{
      .start =
          [&supervisor](StartParams params, std::stop_token abandoned,
                        const platform::Requester& requester) {
            return supervisor.start_process(params, std::move(abandoned), requester);
          },
      .stop =
          [&supervisor](const platform::Requester& requester) {
            return supervisor.stop_process(requester);
          },
      .logs = [&supervisor] { return supervisor.log().text(); },
  };
}

boost::asio::awaitable<std::optional<ServeError>> run_server(AuthToken token,
                                                             Supervisor& supervisor,
                                                             Runtime& runtime,
                                                             std::function<void()> listening) {
  auto holder = std::make_shared<const AuthToken>(std::move(token));
  auto routes = std::make_shared<const RouteTable>(std::move(holder), service_handlers(supervisor));
  Result<boost::asio::ip::tcp::acceptor> acceptor =
      open_product_listener(co_await boost::asio::this_coro::executor);
  if (!acceptor) {
    co_return ServeError{ServeFailure::cannot_listen, std::move(acceptor).error()};
  }
  // Never up and serving nothing: a limit that leaves no room for connections is a start-up
  // failure, told as one, and the service is never announced as ready.
  if (Result<void> room = check_descriptor_room(); !room) {
    co_return ServeError{ServeFailure::too_few_descriptors, std::move(room).error()};
  }
  if (listening) {
    listening();
  }
  co_await accept_loop(acceptor.value(), std::move(routes), runtime.workers(), runtime.blocking());
  co_return std::nullopt;
}

}  // namespace tamber::handlers
