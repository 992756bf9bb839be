// The product's wiring: the routes answered by the process supervisor and the process-wide
// log, served on the service's one address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "platform/result.hpp"
#include "service/hub/auth_token.hpp"
#include "service/hub/route_table.hpp"
#include "service/hub/runtime.hpp"

namespace tamber::hub {

// The product's handlers: the process supervisor and the process-wide log.
Handlers service_handlers();

// Serves the product's routes on LISTEN_ADDR for the rest of the process's life. Completes
// with an error when the listener cannot be set up; the error's os_code() is the socket
// error. `listening`, when given, is called once the listener accepts connections, before the
// first is taken. Connections are spread over the runtime's workers.
boost::asio::awaitable<Result<void>> run_server(AuthToken token, Runtime& runtime,
                                                std::function<void()> listening = {});

}  // namespace tamber::hub
