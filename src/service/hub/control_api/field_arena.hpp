// The parser's field storage for one request.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>

namespace tamber::control_api {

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

}  // namespace tamber::control_api
