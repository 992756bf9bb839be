// HTTP/2 over a socket: serve_http2 reads and writes one accepted connection, runs its time
// limits and hands its streams' blocking work to the pool, while Http2ServerSession
// (http2_server_session.hpp) does the protocol.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "service/hub/control_api/connection_deadline.hpp"
#include "service/hub/control_api/route_table.hpp"

namespace tamber::control_api {

// Serves one accepted connection as HTTP/2 until the peer closes it, the session ends or the
// socket fails. `already_received` holds the bytes the caller read to recognise the protocol
// (the connection preface and possibly more); they are fed first. Blocking handlers run on
// `blocking` while the connection goes on reading and writing. Socket failures end the
// connection quietly; none of them escapes as an exception.
// The connection is closed when a request head, or a wait without open streams, overruns
// `limits`. Every request carries `peer`, the connection's record of who is at its other end.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket,
                                         std::string already_received,
                                         std::shared_ptr<const RouteTable> routes,
                                         boost::asio::any_io_executor blocking,
                                         ConnectionLimits limits = {},
                                         std::shared_ptr<ConnectionPeer> peer = {});

}  // namespace tamber::control_api
