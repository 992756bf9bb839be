#include <cerrno>
#include <system_error>

#include "platform/system_error.hpp"

namespace tamber::platform {

std::string system_error_text(std::int64_t code) {
  // Thread-safe, unlike strerror, and the same words ("Unknown error N" for a code it does
  // not know).
  std::string text = std::system_category().message(static_cast<int>(code));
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

bool is_resource_shortage(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (const auto code = e->os_code();
        code && (*code == EMFILE || *code == ENFILE || *code == ENOMEM)) {
      return true;
    }
  }
  return false;
}

}  // namespace tamber::platform
