#include <string_view>

#include "platform/file.hpp"
#include "service/windows/service_host.hpp"
#include "text/utf8.hpp"

namespace tamber::service {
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
    const text::DecodedCodePoint first = text::decode_utf8(text);
    if (!is_white_space(first.code_point))
      break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const text::DecodedCodePoint last = text::decode_utf8(text.substr(start));
    if (!is_white_space(last.code_point))
      break;
    text.remove_suffix(last.length);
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
    // Windows tools (PowerShell 5.1's UTF8 encoding, older Notepad) start a UTF-8 file with a
    // byte order mark, and .NET and PowerShell readers drop it: a client reading the same file
    // sends the token without it, so it is no part of the token.
    std::string_view text = content.value();
    if (text.starts_with(UTF8_BYTE_ORDER_MARK)) {
      text.remove_prefix(UTF8_BYTE_ORDER_MARK.size());
    }
    const std::string_view token = trim_white_space(text);
    if (token.empty()) {
      return Error("empty helper auth token");
    }
    return hub::AuthToken(std::string(token));
  }
  return Error("missing helper auth token file");
}

}  // namespace tamber::service
