// ASCII rules as HTTP uses them: letter case in header names and media types, and the bytes
// a field value may hold.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tamber::text {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// True when every byte is a tab or visible ASCII (0x20 to 0x7E), as a field value that is
// going to be interpreted must be.
constexpr bool is_visible_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

inline void to_lower(std::string& s) {
  for (char& c : s)
    c = ascii_lower(c);
}

}  // namespace tamber::text
