#include <cerrno>
#include <cstring>

#include "platform/system_error.hpp"

namespace tamber::platform {

std::string system_error_text(std::int64_t code) {
  char buffer[256] = {};
  // GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
#else
  std::string text = strerror_r(static_cast<int>(code), buffer, sizeof buffer) == 0
                         ? std::string(buffer)
                         : "Unknown error " + std::to_string(code);
#endif
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

Error os_error(std::int64_t code) {
  return Error::os(code, system_error_text(code));
}

Error last_os_error() {
  return os_error(errno);
}

}  // namespace tamber::platform
