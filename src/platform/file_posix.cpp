#include "platform/file_posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.hpp"
#include "platform/handle.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {

Result<std::string> read_all(int fd) {
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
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
  std::string content(limit + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return last_os_error();
    }
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

Result<std::string> read_whole_file(const OsString& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return last_os_error();
  }
  return read_all(fd.get());
}

}  // namespace tamber::platform
