#include "platform/file_posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file.hpp"
#include "platform/handle.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {

Result<std::string> read_all(int fd, std::size_t at_most) {
  std::string content;
  char buffer[16384];
  while (content.size() < at_most) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, at_most - content.size()));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return last_os_error();
    }
    if (n == 0)
      break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Result<std::string> read_file_prefix(const OsString& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return last_os_error();
  }
  return read_all(fd.get(), limit + 1);
}

Result<std::string> read_whole_file(const OsString& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return last_os_error();
  }
  return read_all(fd.get());
}

}  // namespace tamber::platform
