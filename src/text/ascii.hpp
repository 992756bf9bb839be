// ASCII case rules, as HTTP uses them for header names and media types.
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

inline void to_lower(std::string& s) {
  for (char& c : s)
    c = ascii_lower(c);
}

}  // namespace tamber::text
