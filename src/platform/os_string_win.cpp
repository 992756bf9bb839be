#include <windows.h>

#include <algorithm>

#include "platform/os_string.hpp"
#include "text/utf8.hpp"

namespace tamber::platform {
namespace {

constexpr wchar_t REPLACEMENT = 0xFFFD;

// The system's conversions take int lengths: longer strings go through in pieces of this many
// units, each cut where no surrogate pair or UTF-8 sequence is split.
constexpr std::size_t PIECE = 1 << 20;

bool is_high_surrogate(wchar_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(wchar_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// `s` with every surrogate that lacks its partner replaced by U+FFFD: it stands for nothing,
// and the system's conversion wants well-formed UTF-16.
std::wstring with_paired_surrogates(OsStringView s) {
  std::wstring out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (is_high_surrogate(out[i]) && i + 1 < out.size() && is_low_surrogate(out[i + 1])) {
      ++i;
    } else if (is_high_surrogate(out[i]) || is_low_surrogate(out[i])) {
      out[i] = REPLACEMENT;
    }
  }
  return out;
}

void append_converted(std::string& out, std::wstring_view piece) {
  const int length = static_cast<int>(piece.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, piece.data(), length, nullptr, 0, nullptr, nullptr);
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(needed));
  WideCharToMultiByte(CP_UTF8, 0, piece.data(), length, out.data() + at, needed, nullptr, nullptr);
}

void append_converted(std::wstring& out, std::string_view piece) {
  const int length = static_cast<int>(piece.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, piece.data(), length, nullptr, 0);
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(needed));
  MultiByteToWideChar(CP_UTF8, 0, piece.data(), length, out.data() + at, needed);
}

}  // namespace

std::string to_text_lossy(OsStringView s) {
  const std::wstring valid = with_paired_surrogates(s);
  std::string out;
  out.reserve(valid.size());
  std::wstring_view rest = valid;
  while (!rest.empty()) {
    std::size_t n = std::min(rest.size(), PIECE);
    if (n < rest.size() && is_high_surrogate(rest[n - 1]))
      --n;
    append_converted(out, rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return out;
}

OsString from_text(std::string_view text) {
  const std::string valid = text::to_valid_utf8(text);
  std::wstring out;
  out.reserve(valid.size());
  std::string_view rest = valid;
  while (!rest.empty()) {
    std::size_t n = std::min(rest.size(), PIECE);
    while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80)
      --n;
    append_converted(out, rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return out;
}

}  // namespace tamber::platform
