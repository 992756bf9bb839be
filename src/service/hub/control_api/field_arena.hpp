// The parser's field storage for one request.
#pragma once

#include <array>
#include <cstddef>

namespace tamber::control_api {

// Where the parser keeps one request's fields: they are taken from a fixed block one after
// the other and all given back at once when the request is done, so a request head of usual
// size costs no allocation. A larger one takes the rest from the heap.
class FieldArena {
 public:
  void* allocate(std::size_t bytes);
  void deallocate(void* p, std::size_t bytes) noexcept;
  // Only once nothing allocated from the block is in use any more.
  void reset() { used_ = 0; }

 private:
  static constexpr std::size_t SIZE = 2048;
  alignas(std::max_align_t) std::array<unsigned char, SIZE> block_;
  std::size_t used_ = 0;
};

template <class T>
class FieldAllocator {
 public:
  using value_type = T;

  explicit FieldAllocator(FieldArena& arena) noexcept : arena_(&arena) {}
  template <class U>
  FieldAllocator(const FieldAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) { return static_cast<T*>(arena_->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { arena_->deallocate(p, n * sizeof(T)); }

  FieldArena* arena() const noexcept { return arena_; }
  template <class U>
  bool operator==(const FieldAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  FieldArena* arena_;
};

}  // namespace tamber::control_api
