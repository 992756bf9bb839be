// Anonymous pipes, as used for a child's standard error. Both ends are kept from child
// processes; a launch hands the write end over to its child explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/result.hpp"

namespace tamber::platform {

// The operating system's handle value (a descriptor on POSIX, a HANDLE on Windows).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle NO_HANDLE = -1;

// Closes a handle of this operating system; NO_HANDLE is left alone.
void close_native_handle(NativeHandle handle);

class PipeReader {
 public:
  PipeReader() = default;
  // Takes ownership of `handle`.
  explicit PipeReader(NativeHandle handle) : handle_(handle) {}
  PipeReader(PipeReader&& o) noexcept;
  PipeReader& operator=(PipeReader&& o) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  explicit operator bool() const { return handle_ != NO_HANDLE; }
  NativeHandle native() const { return handle_; }

  // Blocks until some bytes are there and reads at most buffer.size() of them. Returns 0 at
  // the end of the stream, that is once every holder of the write end has closed it (the
  // errors by which Windows says so count as the end, not as failures).
  Result<std::size_t> read(std::span<char> buffer);

 private:
  NativeHandle handle_ = NO_HANDLE;
};

class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(NativeHandle handle) : handle_(handle) {}
  PipeWriter(PipeWriter&& o) noexcept;
  PipeWriter& operator=(PipeWriter&& o) noexcept;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  ~PipeWriter();

  explicit operator bool() const { return handle_ != NO_HANDLE; }
  NativeHandle native() const { return handle_; }
  NativeHandle release();

  // Writes all of `bytes`, blocking while the pipe is full.
  Result<void> write_all(std::string_view bytes);

 private:
  NativeHandle handle_ = NO_HANDLE;
};

struct Pipe {
  PipeReader read_end;
  PipeWriter write_end;
};

// A new pipe; neither end is inherited by child processes.
Result<Pipe> create_pipe();

}  // namespace tamber::platform
