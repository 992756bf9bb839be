// Anonymous pipes, as used for a child's standard error. Both ends are kept from child
// processes; a launch hands the write end over to its child explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/result.hpp"
#include "platform/scoped.hpp"

namespace tamber::platform {

// The operating system's handle value (a descriptor on POSIX, a HANDLE on Windows).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle NO_HANDLE = -1;

// Closes a handle of this operating system; NO_HANDLE is left alone.
void close_native_handle(NativeHandle handle);

struct NativeHandleTraits {
  using Value = NativeHandle;
  static NativeHandle invalid() { return NO_HANDLE; }
  static void free(NativeHandle handle) { close_native_handle(handle); }
};
using ScopedNativeHandle = Scoped<NativeHandleTraits>;

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(NativeHandle handle) : handle_(handle) {}

  explicit operator bool() const { return static_cast<bool>(handle_); }
  NativeHandle native() const { return handle_.get(); }

  // Blocks until some bytes are there and reads at most buffer.size() of them. Returns 0 at
  // the end of the stream, that is once every holder of the write end has closed it (the
  // errors by which Windows says so count as the end, not as failures).
  Result<std::size_t> read(std::span<char> buffer);

 private:
  ScopedNativeHandle handle_;
};

class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(NativeHandle handle) : handle_(handle) {}

  explicit operator bool() const { return static_cast<bool>(handle_); }
  NativeHandle native() const { return handle_.get(); }
  [[nodiscard]] NativeHandle release() { return handle_.release(); }

  // Writes all of `bytes`, blocking while the pipe is full.
  Result<void> write_all(std::string_view bytes);

 private:
  ScopedNativeHandle handle_;
};

struct Pipe {
  PipeReader read_end;
  PipeWriter write_end;
};

// A new pipe; neither end is inherited by child processes. On POSIX both ends lie above the
// standard descriptors, so that a launch can rearrange 0, 1 and 2 without clobbering them.
Result<Pipe> create_pipe();

}  // namespace tamber::platform
