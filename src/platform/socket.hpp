// Socket details the runtime leaves to the operating system.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

#include "platform/result.hpp"
#include "platform/scoped.hpp"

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

// A listening socket, owned until an acceptor takes it over.
struct ListenerSocketTraits {
  using Value = boost::asio::ip::tcp::acceptor::native_handle_type;
  static Value invalid();
  static void free(Value socket);
};
using ListenerSocket = Scoped<ListenerSocketTraits>;

// The listening socket that whoever started the process passed to it, for the service to serve
// on instead of binding `expected` itself. On Linux that is systemd's socket activation
// (LISTEN_PID, LISTEN_FDS, descriptor 3): a socket unit holds the port through every restart,
// crash and upgrade of the service, so that no other user can bind it in between. Nothing
// when no socket was passed to this process (started by hand, and always on Windows, where the
// service binds its address itself with exclusive use); an error, saying what is wrong, when
// what was passed is not one listening TCP socket bound to `expected`: the service must not
// serve on anything else. The variables that passed it are taken out of the environment, so
// that a program the service starts does not see them, and the socket is not inherited by
// children: call it once, before any other thread runs.
Result<std::optional<ListenerSocket>> take_listener_from_system(
    const boost::asio::ip::tcp::endpoint& expected);

}  // namespace tamber::platform
