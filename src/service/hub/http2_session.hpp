// HTTP/2 over cleartext with prior knowledge, driven by nghttp2.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "service/hub/route_table.hpp"

namespace tamber::hub {

// Serves one connection whose first bytes, `already_received`, began with the HTTP/2
// connection preface.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket,
                                         std::string already_received,
                                         std::shared_ptr<const RouteTable> routes);

}  // namespace tamber::hub
