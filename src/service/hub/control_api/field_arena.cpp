#include "service/hub/control_api/field_arena.hpp"

#include <new>

namespace tamber::control_api {

void* FieldArena::allocate(std::size_t bytes) {
  constexpr std::size_t ALIGN = alignof(std::max_align_t);
  const std::size_t rounded = (bytes + ALIGN - 1) / ALIGN * ALIGN;
  if (rounded <= SIZE - used_) {
    void* p = block_.data() + used_;
    used_ += rounded;
    return p;
  }
  return ::operator new(bytes);
}

void FieldArena::deallocate(void* p, std::size_t /*bytes*/) noexcept {
  const auto* byte = static_cast<const unsigned char*>(p);
  if (byte >= block_.data() && byte < block_.data() + SIZE) {
    return;  // given back with the whole block by reset()
  }
  ::operator delete(p);
}

}  // namespace tamber::control_api
