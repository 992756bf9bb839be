#include "service/hub/control_api/http1_scratch.hpp"

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace tamber::control_api {

namespace {

// A worker serves few connections at the same instant, so few spares cover its load; more
// would only hold memory that waiting connections were meant to give up.
constexpr std::size_t SPARE_SCRATCHES = 8;
// A buffer or head list that a large request grew is not kept for the next one.
constexpr std::size_t SPARE_BUFFER_BYTES = 4096;
constexpr std::size_t SPARE_HEADERS = 32;

struct ScratchSpares {
  std::vector<std::unique_ptr<Http1Scratch>> free;
};

ScratchSpares& spares() {
  thread_local ScratchSpares local;
  return local;
}

}  // namespace

void Http1ScratchReturn::operator()(Http1Scratch* scratch) const noexcept {
  std::unique_ptr<Http1Scratch> owned(scratch);
  ScratchSpares& mine = spares();
  if (mine.free.size() >= SPARE_SCRATCHES || owned->buffer.capacity() > SPARE_BUFFER_BYTES ||
      owned->head.headers.capacity() > SPARE_HEADERS) {
    return;
  }
  owned->buffer.clear();
  try {
    mine.free.push_back(std::move(owned));
  } catch (const std::bad_alloc&) {
    // No room to keep it: it is freed like any other.
  }
}

Http1ScratchPtr take_http1_scratch() {
  ScratchSpares& mine = spares();
  if (mine.free.empty()) {
    return Http1ScratchPtr(new Http1Scratch());
  }
  Http1ScratchPtr scratch(mine.free.back().release());
  mine.free.pop_back();
  return scratch;
}

}  // namespace tamber::control_api
