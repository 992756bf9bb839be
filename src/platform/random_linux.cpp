#include <sys/random.h>

#include <cerrno>

#include "platform/random.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {

Result<void> fill_random(std::span<unsigned char> out) {
  // getrandom blocks only until the kernel's pool has been seeded once after boot, and reads of
  // up to 256 bytes are never cut short; larger ones may be, and a signal may interrupt.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Error("getrandom", last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tamber::platform
