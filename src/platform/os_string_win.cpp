#include <cstdint>

#include "platform/os_string.hpp"
#include "text/utf8.hpp"

namespace tamber::platform {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_utf16(std::wstring& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<wchar_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
  }
}

bool is_high_surrogate(char32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::string to_text_lossy(OsStringView s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(s[i]));
    if (is_high_surrogate(unit) && i + 1 < s.size()) {
      const auto next = static_cast<char32_t>(static_cast<std::uint16_t>(s[i + 1]));
      if (is_low_surrogate(next)) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner stands for nothing.
    append_utf8(out, is_high_surrogate(unit) || is_low_surrogate(unit) ? REPLACEMENT : unit);
  }
  return out;
}

OsString from_text(std::string_view text) {
  const std::string valid = text::to_valid_utf8(text);
  std::wstring out;
  out.reserve(valid.size());
  std::string_view rest = valid;
  while (!rest.empty()) {
    const std::size_t n = text::utf8_sequence_length(rest);
    const auto b = [&rest](std::size_t k) {
      return static_cast<char32_t>(static_cast<unsigned char>(rest[k]));
    };
    char32_t c = 0;
    switch (n) {
      case 1:
        c = b(0);
        break;
      case 2:
        c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        break;
      case 3:
        c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        break;
      case 4:
        c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        break;
      default:
        // Cannot happen after to_valid_utf8; take one byte so that the loop always ends.
        c = REPLACEMENT;
        break;
    }
    append_utf16(out, c);
    rest.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

}  // namespace tamber::platform
