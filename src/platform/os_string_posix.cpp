/*
 * Only the conversion to text can change bytes; from_text copies without validating.
 */
#include "platform/os_string.hpp"

#include "text/utf8.hpp"

namespace tamber::platform {

std::string to_text_lossy(OsStringView s) {
  return text::to_valid_utf8(s);
}

OsString from_text(std::string_view text) {
  return OsString(text);
}

}  // namespace tamber::platform
