// What both pipe ends do the same on every OS: own one handle and close it when they go.
#include <utility>

#include "platform/pipe.hpp"

namespace tamber::platform {

PipeReader::PipeReader(PipeReader&& o) noexcept : handle_(std::exchange(o.handle_, NO_HANDLE)) {}

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    close_native_handle(std::exchange(handle_, std::exchange(o.handle_, NO_HANDLE)));
  }
  return *this;
}

PipeReader::~PipeReader() {
  close_native_handle(handle_);
}

PipeWriter::PipeWriter(PipeWriter&& o) noexcept : handle_(std::exchange(o.handle_, NO_HANDLE)) {}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  if (this != &o) {
    close_native_handle(std::exchange(handle_, std::exchange(o.handle_, NO_HANDLE)));
  }
  return *this;
}

PipeWriter::~PipeWriter() {
  close_native_handle(handle_);
}

NativeHandle PipeWriter::release() {
  return std::exchange(handle_, NO_HANDLE);
}

}  // namespace tamber::platform
