// HTTP/1.1 with persistent connections, on Boost.Beast's parser.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string>

#include "service/hub/replies.hpp"
#include "service/hub/route_table.hpp"

namespace tamber::hub {

// Serves requests on one connection until the client closes it or an error ends it.
// `buffer` holds bytes already read from the socket; blocking handlers run on `blocking`.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket,
                                         boost::beast::flat_buffer buffer,
                                         std::shared_ptr<const RouteTable> routes,
                                         boost::asio::any_io_executor blocking);

// Writes into `out` the status line and header block that Beast's serializer writes for
// `response` with Content-Length and, where needed, Connection set for `keep_alive`; the body
// follows it unchanged. Returns false, leaving `out` unspecified, for a response it does not
// cover (one that names its own framing headers, or a status that has no body), which then
// goes through Beast. Reusing `out` from request to request keeps replies free of allocations.
bool write_response_head(const Response& response, unsigned version, bool keep_alive,
                         std::string& out);

}  // namespace tamber::hub
