// HTTP/1.1 with persistent connections, on Boost.Beast's parser.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <string>

#include "service/hub/control_api/connection_deadline.hpp"
#include "service/hub/control_api/replies.hpp"
#include "service/hub/control_api/route_table.hpp"

namespace tamber::hub {

// Where the parser keeps one request's fields: they are taken from a fixed block one after
// the other and all given back at once when the request is done, so a request head of usual
// size costs no allocation. A larger one takes the rest from the heap, given back with it.
class FieldArena {
 public:
  FieldArena() = default;
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;

  std::pmr::polymorphic_allocator<char> allocator() noexcept { return &resource_; }
  // Only once nothing allocated from the arena is in use any more.
  void reset() noexcept { resource_.release(); }

 private:
  static constexpr std::size_t SIZE = 2048;
  alignas(std::max_align_t) std::array<unsigned char, SIZE> block_;
  std::pmr::monotonic_buffer_resource resource_{block_.data(), block_.size(),
                                                std::pmr::new_delete_resource()};
};

// What a connection needs only while it has bytes to work on: the read buffer, the request
// head handed to the routes, the reply head and the parser's fields. A connection waiting for
// its next request holds none of it; it takes one from its worker thread's spares when bytes
// come and gives it back when it is waiting again.
struct Http1Scratch {
  boost::beast::flat_buffer buffer;
  RequestHead head;
  std::string reply_head;
  FieldArena fields;
};

struct Http1ScratchReturn {
  void operator()(Http1Scratch* scratch) const noexcept;
};
using Http1ScratchPtr = std::unique_ptr<Http1Scratch, Http1ScratchReturn>;

// A scratch from this thread's spares, or a new one; back to the spares of the thread that
// lets it go. The spares are few, so connections that wait cost no memory here.
Http1ScratchPtr take_http1_scratch();

// Serves the requests on `socket` whose bytes have come, beginning with those already in
// `scratch.buffer`. Returns true when the connection is kept alive and nothing of it is left
// to read: the caller waits for its next bytes. Returns false when the connection is done
// (the client closed it, an error, or a reply that closes it). `deadline`, if given, is armed
// for each request head while it is read and cleared once it is complete; with it, a
// kept-alive connection first waits here for its next request, and returns true only once it
// has been quiet for the linger time. Without it, true is returned after every reply that
// leaves nothing to read. Blocking handlers run on `blocking`. `rejected`, if given, is the
// connection's run of rejected requests, kept from call to call: once it is
// MAX_REJECTED_REQUESTS long the reply closes the connection.
boost::asio::awaitable<bool> serve_http1_requests(boost::asio::ip::tcp::socket& socket,
                                                  Http1Scratch& scratch, const RouteTable& routes,
                                                  const boost::asio::any_io_executor& blocking,
                                                  Deadline* deadline, RejectionStreak* rejected);

// Writes into `out` the status line and header block that Beast's serializer writes for
// `response` with Content-Length and, where needed, Connection set for `keep_alive`; the body
// follows it unchanged. Returns false, leaving `out` unspecified, for a response it does not
// cover (one that names its own framing headers, or a status that has no body), which then
// goes through Beast. Reusing `out` from request to request keeps replies free of allocations.
bool write_response_head(const Response& response, unsigned version, bool keep_alive,
                         std::string& out);

}  // namespace tamber::hub
