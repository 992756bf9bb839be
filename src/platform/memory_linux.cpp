#include <malloc.h>

#include "platform/memory.hpp"

namespace tamber::platform {

void return_free_memory() {
  (void)::malloc_trim(0);
}

}  // namespace tamber::platform
