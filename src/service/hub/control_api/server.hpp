// The control API's listener: loopback only, one task per connection on the runtime's
// worker threads, HTTP/1.1 or HTTP/2 (prior knowledge) on the same port.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/result.hpp"
#include "service/hub/control_api/connection_deadline.hpp"
#include "service/hub/control_api/route_table.hpp"
#include "service/hub/runtime/runtime.hpp"

namespace tamber::control_api {

// The one address the service listens on.
inline const boost::asio::ip::tcp::endpoint LISTEN_ADDR{
    boost::asio::ip::make_address_v4("127.0.0.1"), 47890};

// The listener's pieces; run_server (service_handlers.hpp) puts them together for the
// product, and tests use them with another port or other handlers.
Result<boost::asio::ip::tcp::acceptor> open_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);
// The product's listener. The system may have passed it one (a systemd socket unit that holds
// the port while the service restarts): take_system_listener takes that over, once at start-up
// before any other thread runs, and fails when what was passed is not a socket listening on
// LISTEN_ADDR. open_product_listener then serves on it, or, when nothing was passed (started
// by hand), binds LISTEN_ADDR itself.
Result<void> take_system_listener();
Result<boost::asio::ip::tcp::acceptor> open_product_listener(
    const boost::asio::any_io_executor& executor);
// Connections are spread over the loops of `workers`; their blocking handlers run on
// `blocking`. Each is HTTP/2 if it begins with the connection preface, else HTTP/1.1, and
// is closed when it overruns `limits` (the product's are the defaults; tests shorten them).
// A connection that would leave fewer than runtime::DESCRIPTOR_RESERVE descriptors free is closed
// at once, and accepting pauses as when the system has none left.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                         std::shared_ptr<const RouteTable> routes,
                                         runtime::WorkerPool& workers,
                                         boost::asio::any_io_executor blocking,
                                         ConnectionLimits limits = {});

}  // namespace tamber::control_api
