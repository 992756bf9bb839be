#include "platform/memory.hpp"

namespace tamber::platform {

void return_free_memory() {
  // The process heap decommits what it frees beyond its own small cache.
}

}  // namespace tamber::platform
