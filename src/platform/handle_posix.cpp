/*
 * Returns descriptors from 3 up unchanged and duplicates lower ones, whose original closes with
 * the parameter.
 */
#include <fcntl.h>

#include "platform/handle.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {

Result<UniqueFd> above_standard(UniqueFd fd) {
  if (fd.get() > 2) {
    return fd;
  }
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) {
    return last_os_error();
  }
  return moved;
}

}  // namespace tamber::platform
