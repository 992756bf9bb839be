// Socket details the runtime leaves to the operating system.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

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

// Turns on TCP keep-alive for a connection: after `idle` without traffic a probe every
// `interval`, and the connection fails after `probes` unanswered ones. Windows takes the
// times; its count of probes is its own (10).
Result<void> set_keep_alive(boost::asio::ip::tcp::socket::native_handle_type socket,
                            std::chrono::seconds idle, std::chrono::seconds interval, int probes);

// The process's limit on descriptors and how many it has open, wherever they are numbered.
// On POSIX a new descriptor takes the lowest free number, and a connection numbered among the
// last `reserve` below the limit is closed (leaves_descriptor_reserve), so the limit leaves
// connections at least `limit - in_use - reserve` numbers. Nothing where the system keeps no
// such table (Windows) or the limit is infinite.
struct DescriptorTable {
  std::size_t limit = 0;
  std::size_t in_use = 0;
};
std::optional<DescriptorTable> descriptor_table();

// The descriptors one event loop takes from that table: on Linux Asio's epoll instance, its
// wake-up eventfd and its timerfd. 0 where there is no table.
std::size_t event_loop_descriptors();

}  // namespace tamber::platform
