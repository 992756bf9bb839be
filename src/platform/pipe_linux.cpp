#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/handle.hpp"
#include "platform/pipe.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {

void close_native_handle(NativeHandle handle) {
  if (handle != NO_HANDLE) {
    ::close(static_cast<int>(handle));
  }
}

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_.get()), buffer.data(), buffer.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return last_os_error();
    }
  }
}

Result<void> PipeWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_.get()), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<Pipe> create_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return last_os_error();
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto read_moved = above_standard(std::move(read_end));
  if (!read_moved) {
    return std::move(read_moved).error();
  }
  auto write_moved = above_standard(std::move(write_end));
  if (!write_moved) {
    return std::move(write_moved).error();
  }
  return Pipe{PipeReader(read_moved->release()), PipeWriter(write_moved->release())};
}

}  // namespace tamber::platform
