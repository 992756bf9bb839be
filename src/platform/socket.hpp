// Socket details the runtime leaves to the operating system.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "platform/result.hpp"

namespace tamber::platform {

// Keeps child processes from inheriting the socket.
Result<void> set_not_inherited(boost::asio::ip::tcp::socket::native_handle_type socket);

// The address policy of a listening socket, set before it is bound: on POSIX the port can be
// bound again at once after a restart, though old connections linger in TIME_WAIT; on
// Windows no other socket may bind the same address while it listens.
Result<void> set_listener_address_policy(boost::asio::ip::tcp::acceptor& acceptor);

// Whether the accepted `socket` leaves at least `reserve` descriptors of the process's table
// to the rest of the service. On POSIX a new descriptor always takes the lowest free number,
// so a socket numbered among the last `reserve` below the limit means that every number below
// it is taken: the connection would eat into what is kept for the supervisor's files, pipes
// and children. Windows keeps no such small table (handles are bounded by memory alone), so
// there every socket leaves the reserve.
bool leaves_descriptor_reserve(boost::asio::ip::tcp::socket::native_handle_type socket,
                               std::size_t reserve);

}  // namespace tamber::platform
