#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tamber::text {
namespace {

// For a lead byte: the sequence length and the allowed range of the second byte, which is
// where overlong forms, surrogates and values past U+10FFFF are excluded.
struct Lead {
  std::size_t length;
  unsigned char second_min;
  unsigned char second_max;
};

Lead classify(unsigned char b) {
  if (b < 0x80)
    return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF)
    return {2, 0x80, 0xBF};
  if (b == 0xE0)
    return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
    return {3, 0x80, 0xBF};
  if (b == 0xED)
    return {3, 0x80, 0x9F};
  if (b == 0xF0)
    return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3)
    return {4, 0x80, 0xBF};
  if (b == 0xF4)
    return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Number of bytes of a maximal subpart at the start of `bytes` that is either a whole
// sequence (returned with complete = true) or a valid-so-far prefix of one.
std::size_t scan(std::string_view bytes, bool& complete) {
  complete = false;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const Lead lead = classify(b0);
  if (lead.length == 0)
    return 1;
  if (lead.length == 1) {
    complete = true;
    return 1;
  }
  std::size_t i = 1;
  for (; i < lead.length; ++i) {
    if (i >= bytes.size())
      return i;
    const auto b = static_cast<unsigned char>(bytes[i]);
    const unsigned char lo = i == 1 ? lead.second_min : 0x80;
    const unsigned char hi = i == 1 ? lead.second_max : 0xBF;
    if (b < lo || b > hi)
      return i;
  }
  complete = true;
  return i;
}

}  // namespace

std::size_t utf8_lead_length(unsigned char lead) {
  return classify(lead).length;
}

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty())
    return 0;
  bool complete = false;
  const std::size_t n = scan(bytes, complete);
  return complete ? n : 0;
}

DecodedCodePoint decode_utf8(std::string_view bytes) {
  const std::size_t length = utf8_sequence_length(bytes);
  if (length == 0)
    return {0, 0};
  const auto byte = [bytes](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]));
  };
  // The lead byte keeps 7, 5, 4 or 3 bits of the value; every continuation byte adds 6.
  constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = byte(0) & LEAD_BITS[length];
  for (std::size_t i = 1; i < length; ++i)
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  return {code_point, length};
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto put = [&out](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case: skip them eight bytes at a time.
    while (bytes.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) != 0) {
        break;
      }
      i += 8;
    }
    if (i == bytes.size()) {
      break;
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    bool complete = false;
    const std::size_t n = scan(bytes.substr(i), complete);
    if (complete) {
      out.append(bytes.substr(i, n));
    } else {
      out.append(UTF8_REPLACEMENT);
    }
    i += n;
  }
  return out;
}

}  // namespace tamber::text
