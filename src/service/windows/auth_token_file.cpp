#include <cstdint>

#include "platform/file.hpp"
#include "service/windows/service_host.hpp"
#include "text/utf8.hpp"

namespace tamber::service {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed sequence of `length` bytes at `p`.
std::uint32_t decode(const char* p, std::size_t length) {
  const auto b = [p](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i]));
  };
  switch (length) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = text::utf8_sequence_length(text);
    if (!is_white_space(decode(text.data(), n)))
      break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t n = text.size() - start;
    if (!is_white_space(decode(text.data() + start, n)))
      break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace

Result<hub::AuthToken> load_auth_token(const std::vector<platform::OsString>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (platform::to_text_lossy(arguments[i]) != AUTH_TOKEN_FILE_FLAG) {
      continue;
    }
    if (i + 1 == arguments.size()) {
      break;
    }
    Result<std::string> content = platform::read_whole_file(arguments[i + 1]);
    if (!content) {
      return Error("failed to read helper auth token", std::move(content).error());
    }
    if (!text::is_valid_utf8(content.value())) {
      return Error("failed to read helper auth token", Error("stream did not contain valid UTF-8"));
    }
    const std::string_view token = trim_white_space(content.value());
    if (token.empty()) {
      return Error("empty helper auth token");
    }
    return hub::AuthToken(std::string(token));
  }
  return Error("missing helper auth token file");
}

}  // namespace tamber::service
