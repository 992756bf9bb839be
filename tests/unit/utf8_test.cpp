// The one UTF-8 encoder and decoder: the byte forms at every length boundary, every scalar
// value through both ways, and what does not decode.

#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamber::text {
namespace {

struct Form {
  char32_t code_point;
  std::string_view bytes;
};

constexpr Form FORMS[] = {
    {0x00, std::string_view("\x00", 1)},
    {0x7F, "\x7F"},
    {0x80, "\xC2\x80"},
    {0x7FF, "\xDF\xBF"},
    {0x800, "\xE0\xA0\x80"},
    {0xD7FF, "\xED\x9F\xBF"},
    {0xE000, "\xEE\x80\x80"},
    {0xFFFD, "\xEF\xBF\xBD"},
    {0xFFFF, "\xEF\xBF\xBF"},
    {0x10000, "\xF0\x90\x80\x80"},
    {0x10FFFF, "\xF4\x8F\xBF\xBF"},
};

TEST(Utf8, FormsAtTheLengthBoundaries) {
  for (const Form& form : FORMS) {
    SCOPED_TRACE(static_cast<unsigned>(form.code_point));
    std::string encoded;
    append_utf8(encoded, form.code_point);
    EXPECT_EQ(encoded, form.bytes);
    const DecodedCodePoint decoded = decode_utf8(std::string(form.bytes) + "tail");
    EXPECT_EQ(decoded.code_point, form.code_point);
    EXPECT_EQ(decoded.length, form.bytes.size());
  }
}

TEST(Utf8, EveryScalarValueComesBack) {
  std::string encoded;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c == 0xD800)
      c = 0xE000;  // surrogates are no scalar values
    encoded.clear();
    append_utf8(encoded, c);
    const DecodedCodePoint decoded = decode_utf8(encoded);
    ASSERT_EQ(decoded.length, encoded.size()) << static_cast<unsigned>(c);
    ASSERT_EQ(decoded.code_point, c);
  }
}

TEST(Utf8, IllFormedStartsDoNotDecode) {
  constexpr std::string_view CASES[] = {
      "",                  // nothing
      "\x80",              // stray continuation byte
      "\xC0\x80",          // overlong NUL
      "\xE0\x9F\xBF",      // overlong U+07FF
      "\xED\xA0\x80",      // surrogate U+D800
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xE2\x82",          // cut short
      "\xFF",              // no lead byte at all
  };
  for (const std::string_view bytes : CASES) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    EXPECT_EQ(decode_utf8(bytes).length, 0u);
    EXPECT_EQ(utf8_sequence_length(bytes), 0u);
  }
}

// Every byte's lead length agrees with the sequences that begin with it: a byte that begins
// some well-formed sequence gives that sequence's length, any other gives 0.
TEST(Utf8, LeadLengthIsTheLengthOfTheSequencesItBegins) {
  for (unsigned b = 0; b <= 0xFF; ++b) {
    std::size_t begun = 0;
    for (unsigned second = 0x80; second <= 0xBF && begun == 0; ++second) {
      const char bytes[] = {static_cast<char>(b), static_cast<char>(second), '\x80', '\x80'};
      begun = utf8_sequence_length(std::string_view(bytes, 4));
    }
    if (b < 0x80) {
      begun = 1;
    }
    EXPECT_EQ(utf8_lead_length(static_cast<unsigned char>(b)), begun) << std::hex << b;
  }
  EXPECT_EQ(UTF8_REPLACEMENT, to_valid_utf8("\xFF"));
}

}  // namespace
}  // namespace tamber::text
