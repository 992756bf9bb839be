// The Linux pieces of take_listener_from_system (socket.hpp), apart so that tests can try them
// with values and descriptors of their own.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "platform/result.hpp"

namespace tamber::platform {

// The first descriptor systemd passes (SD_LISTEN_FDS_START in sd-daemon.h).
inline constexpr int SYSTEM_LISTENER_FD = 3;

// What the values of LISTEN_PID and LISTEN_FDS (nullptr where unset) pass to the process
// `own_pid`, whose first passed descriptor would be `first_fd`:
//  - nothing, when LISTEN_PID is unset or names another process (the variables were meant
//    for a process that started this one, and were inherited): the service binds itself;
//  - `first_fd`, when they pass exactly one descriptor and it is a listening TCP socket over
//    IPv4 bound to `expected`;
//  - an error naming what is wrong otherwise (a LISTEN_PID that is no number, a count other
//    than 1, a descriptor that is not open, not a socket, not TCP over IPv4, not listening,
//    or bound to another address).
Result<std::optional<int>> passed_listener(const char* listen_pid, const char* listen_fds,
                                           pid_t own_pid, int first_fd,
                                           const boost::asio::ip::tcp::endpoint& expected);

}  // namespace tamber::platform
