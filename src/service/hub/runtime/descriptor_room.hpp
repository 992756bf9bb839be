// The process's budget of open descriptors: what the event loops, the listener and the
// supervisor's own work take, and what must be left for connections.
#pragma once

#include <cstddef>

#include "platform/result.hpp"
#include "service/hub/runtime/runtime.hpp"

namespace tamber::runtime {

// Descriptors that connections may not take, kept for the supervisor's own work. Each of the
// BLOCKING_THREADS may, in the middle of a start, hold the program file, its sealed copy, both
// ends of the new child's standard-error pipe, the child's pidfd and a moment's duplicate
// while one is moved above the standard three: 6. The tracked child keeps two (its pipe's
// read end, in capture, and its pidfd), and the capture of a child just stopped may still
// hold its pipe. Eight for each blocking thread covers all of it with room to spare, and
// costs a connection table of the default 1024 three per cent.
inline constexpr std::size_t DESCRIPTOR_RESERVE = 8 * BLOCKING_THREADS;

// Connections the descriptor table must have room for at start-up, beyond the service's own
// descriptors and the reserve: a service that could take fewer (a limit of a few dozen) would
// come up and close nearly every connection, so it fails to start instead, and says why.
inline constexpr std::size_t MIN_CONNECTIONS = 16;

// The descriptors the listener takes.
inline constexpr std::size_t LISTENER_DESCRIPTORS = 1;

// Fails, naming the limit and the number needed, when the limit on open descriptors cannot
// hold those open now, `still_to_open` more, the reserve and MIN_CONNECTIONS connections.
// Start-up asks it twice: before the event loops are made, with what they and the listener
// will take (Runtime::start), and once the listener is made, with nothing more. Both name
// the same number, whatever the limit below it, and a limit of that number starts.
Result<void> check_descriptor_room(std::size_t still_to_open = 0);

}  // namespace tamber::runtime
