// Socket details the runtime leaves to the operating system.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/result.hpp"

namespace tamber::platform {

// Keeps child processes from inheriting the socket.
Result<void> set_not_inherited(boost::asio::ip::tcp::socket::native_handle_type socket);

// The address policy of a listening socket, set before it is bound: on POSIX the port can be
// bound again at once after a restart, though old connections linger in TIME_WAIT; on
// Windows no other socket may bind the same address while it listens.
Result<void> set_listener_address_policy(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace tamber::platform
