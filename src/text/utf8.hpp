// UTF-8 encoding, decoding and checks, shared by the token loader, the start-body decoder,
// output capture and the operating system's strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamber::text {

// U+FFFD REPLACEMENT CHARACTER in UTF-8: what stands for an ill-formed subpart.
inline constexpr std::string_view UTF8_REPLACEMENT = "\xEF\xBF\xBD";

// The length of the sequence that the byte `lead` begins (1 for ASCII, 2 to 4 for a lead
// byte), or 0 for a byte that begins none (a continuation byte, C0, C1, F5 to FF). Whether
// the bytes after it complete the sequence is utf8_sequence_length's to say.
std::size_t utf8_lead_length(unsigned char lead);

// Length of the well-formed UTF-8 sequence at the start of `bytes` (1 to 4), or 0 when the
// bytes there do not begin one (stray continuation byte, overlong form, surrogate, a value
// above U+10FFFF, or a sequence cut short by the end of `bytes`).
std::size_t utf8_sequence_length(std::string_view bytes);

// The code point of the well-formed sequence at the start of `bytes`, and that sequence's
// length; length 0 where `utf8_sequence_length` is 0.
struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;
};
DecodedCodePoint decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point`, a Unicode scalar value (not a surrogate, at most
// U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement for each
// maximal ill-formed subpart (the Unicode standard's recommended practice).
std::string to_valid_utf8(std::string_view bytes);

}  // namespace tamber::text
