// The product's wiring: the routes answered by the process's supervisor and its log, served
// on the service's one address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "platform/result.hpp"
#include "service/hub/control_api/auth_token.hpp"
#include "service/hub/control_api/route_table.hpp"
#include "service/hub/runtime/runtime.hpp"
#include "service/hub/supervisor/supervisor.hpp"

namespace tamber::handlers {

// The product's handlers: starts and stops through `supervisor`, and its log.
control_api::Handlers service_handlers(supervisor::Supervisor& supervisor);

// Why the server ended before it served: the two call for different remedies (another
// process on the port, or a higher descriptor limit), so the service tells them apart.
enum class ServeFailure { cannot_listen, too_few_descriptors };

struct ServeError {
  ServeFailure failure;
  Error error;  // for cannot_listen, its os_code() is the socket error
};

// Serves the product's routes on LISTEN_ADDR for the rest of the process's life (on the
// socket the system passed, when take_system_listener took one). Completes
// with why when the listener cannot be set up or the descriptor limit leaves no room for
// connections. `listening`, when given, is called once the listener accepts connections,
// before the first is taken. Connections are spread over the runtime's workers; the routes
// are answered by `supervisor`, which must outlive every request.
boost::asio::awaitable<std::optional<ServeError>> run_server(control_api::AuthToken token,
                                                             supervisor::Supervisor& supervisor,
                                                             runtime::Runtime& runtime,
                                                             std::function<void()> listening = {});

}  // namespace tamber::handlers
