#include "platform/handle.hpp"
#include "platform/os_string.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {

std::string system_error_text(std::int64_t code) {
  wchar_t buffer[2048];
  const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(code), 0, buffer,
                                        static_cast<DWORD>(std::size(buffer)), nullptr);
  if (length == 0) {
    const DWORD format_error = ::GetLastError();
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(format_error) + ")";
  }
  std::string text = to_text_lossy(OsStringView(buffer, length));
  // The system's texts end with a line break, sometimes after a space or a full stop and space.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

Error os_error(std::int64_t code) {
  return Error::os(code, system_error_text(code));
}

Error last_os_error() {
  // Read before anything else can overwrite it.
  const DWORD code = ::GetLastError();
  return os_error(code);
}

bool is_resource_shortage(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (const auto code = e->os_code();
        code && (*code == ERROR_TOO_MANY_OPEN_FILES || *code == ERROR_NOT_ENOUGH_MEMORY ||
                 *code == ERROR_OUTOFMEMORY || *code == ERROR_NO_SYSTEM_RESOURCES)) {
      return true;
    }
  }
  return false;
}

}  // namespace tamber::platform
