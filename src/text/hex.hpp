// Bytes as lowercase hexadecimal text, high half of each byte first: digests, tokens and the
// random parts of temporary names.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tamber::text {

inline std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0f]);
  }
  return text;
}

}  // namespace tamber::text
