// The memory an HTTP/1.1 connection holds only while it has bytes to work on, and the spares
// each worker thread keeps of it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <memory_resource>
#include <string>

#include "service/hub/control_api/field_arena.hpp"
#include "service/hub/control_api/route_table.hpp"

namespace tamber::control_api {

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

}  // namespace tamber::control_api
