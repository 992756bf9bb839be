// Who holds the client's end of a connection made over the loopback: the system knows both
// ends of such a connection, so it can say which user and which process opened it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "platform/audit.hpp"

namespace tamber::platform {

// Processes a lookup looks through at most before it gives the process up (Linux, where the
// process is found by the descriptors it holds): the cost of a lookup stays bounded however
// many processes run, and the user is still told.
inline constexpr std::size_t PEER_SCAN_PROCESS_LIMIT = 4096;
inline constexpr std::size_t PEER_SCAN_DESCRIPTOR_LIMIT = 65536;

// The user and process holding the socket whose own address is `remote` and whose peer is
// `local`: the other end of the connection that this process sees from `local` to `remote`.
// Must be called while that connection is open. What the system does not tell stays empty:
// the user alone where the process cannot be found (on Linux the service then sees only its
// own processes unless it runs as root), nothing for a connection from another machine.
Requester loopback_peer(const boost::asio::ip::tcp::endpoint& local,
                        const boost::asio::ip::tcp::endpoint& remote);

}  // namespace tamber::platform
