#include "text/token_text.hpp"

#include "text/utf8.hpp"

namespace tamber::text {
namespace {

constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const DecodedCodePoint first = decode_utf8(text);
    if (first.length == 0 || !is_white_space(first.code_point))
      break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const DecodedCodePoint last = decode_utf8(text.substr(start));
    if (last.length == 0 || !is_white_space(last.code_point))
      break;
    text.remove_suffix(last.length);
  }
  return text;
}

}  // namespace

std::string_view token_text(std::string_view content) {
  if (content.starts_with(UTF8_BYTE_ORDER_MARK)) {
    content.remove_prefix(UTF8_BYTE_ORDER_MARK.size());
  }
  return trim_white_space(content);
}

std::string token_flaw(std::string_view content) {
  if (content.size() > TOKEN_FILE_MAX_BYTES) {
    return "it is larger than " + std::to_string(TOKEN_FILE_MAX_BYTES) + " bytes";
  }
  const std::string_view token = token_text(content);
  if (token.empty()) {
    return "it holds no token";
  }
  for (const char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      return "it holds other characters than printable ASCII";
    }
  }
  if (token.size() < TOKEN_MIN_CHARACTERS) {
    return "its token is shorter than " + std::to_string(TOKEN_MIN_CHARACTERS) + " characters";
  }
  return {};
}

}  // namespace tamber::text
