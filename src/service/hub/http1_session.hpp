// HTTP/1.1 with persistent connections, on Boost.Beast's parser.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "service/hub/route_table.hpp"

namespace tamber::hub {

// Serves requests on one connection until the client closes it or an error ends it.
// `buffer` holds bytes already read from the socket.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket,
                                         boost::beast::flat_buffer buffer,
                                         std::shared_ptr<const RouteTable> routes);

}  // namespace tamber::hub
