#include "platform/handle.hpp"
#include "platform/pipe.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {
namespace {

HANDLE as_handle(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

void close_native_handle(NativeHandle handle) {
  if (handle != NO_HANDLE && handle != 0) {
    ::CloseHandle(as_handle(handle));
  }
}

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  DWORD read = 0;
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  if (!::ReadFile(as_handle(handle_.get()), buffer.data(), size, &read, nullptr)) {
    const DWORD code = ::GetLastError();
    // The writing side has closed the pipe: that is the end of the stream, not a failure.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) {
      return std::size_t{0};
    }
    return os_error(code);
  }
  return static_cast<std::size_t>(read);
}

Result<void> PipeWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    if (!::WriteFile(as_handle(handle_.get()), bytes.data(), size, &written, nullptr)) {
      return last_os_error();
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<Pipe> create_pipe() {
  // Not inheritable: a launch hands the write end to its child through an explicit list.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) {
    return last_os_error();
  }
  return Pipe{PipeReader(reinterpret_cast<NativeHandle>(read_end)),
              PipeWriter(reinterpret_cast<NativeHandle>(write_end))};
}

}  // namespace tamber::platform
