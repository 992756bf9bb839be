#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/pipe.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {
namespace {

void close_handle(NativeHandle handle) {
  if (handle != NO_HANDLE) {
    ::close(static_cast<int>(handle));
  }
}

}  // namespace

PipeReader::PipeReader(PipeReader&& o) noexcept : handle_(std::exchange(o.handle_, NO_HANDLE)) {}

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    close_handle(std::exchange(handle_, std::exchange(o.handle_, NO_HANDLE)));
  }
  return *this;
}

PipeReader::~PipeReader() {
  close_handle(handle_);
}

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return last_os_error();
    }
  }
}

PipeWriter::PipeWriter(PipeWriter&& o) noexcept : handle_(std::exchange(o.handle_, NO_HANDLE)) {}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  if (this != &o) {
    close_handle(std::exchange(handle_, std::exchange(o.handle_, NO_HANDLE)));
  }
  return *this;
}

PipeWriter::~PipeWriter() {
  close_handle(handle_);
}

NativeHandle PipeWriter::release() {
  return std::exchange(handle_, NO_HANDLE);
}

Result<void> PipeWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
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
  return Pipe{PipeReader(fds[0]), PipeWriter(fds[1])};
}

}  // namespace tamber::platform
