// The start body: the Content-Type rule and the decoder's results and exact messages.

#include "service/hub/control_api/start_body.hpp"
#include "service/hub/control_api/content_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "support/case_name.hpp"

namespace tamber::control_api {
namespace {

using supervisor::StartParams;
using tamber::test_support::CaseName;

// --- Content type -------------------------------------------------------------------------

struct ContentTypeCase {
  const char* name;
  std::optional<std::string> value;
  bool json;
};

void PrintTo(const ContentTypeCase& c, std::ostream* os) {
  *os << c.name;
}

class ContentTypeTest : public ::testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentTypeTest, Decides) {
  const ContentTypeCase& c = GetParam();
  std::optional<std::string_view> value;
  if (c.value)
    value = *c.value;
  EXPECT_EQ(is_json_content_type(value), c.json) << (c.value ? *c.value : "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Values, ContentTypeTest,
    ::testing::Values(
        ContentTypeCase{"Absent", std::nullopt, true},
        ContentTypeCase{"Plain", "application/json", true},
        ContentTypeCase{"Charset", "application/json; charset=utf-8", true},
        ContentTypeCase{"Upper", "APPLICATION/JSON", true},
        ContentTypeCase{"MixedCaseQuotedParam", "Application/Json;charset=\"utf-8\"", true},
        ContentTypeCase{"SeveralParams", "application/json;  a=b; c=\"x\\\"y\"", true},
        ContentTypeCase{"TabInsideQuotes", "application/json; a=\"x\ty\"", true},
        ContentTypeCase{"SuffixAfterJson", "application/json+x", true},
        ContentTypeCase{"SuffixAfterJsonWithParam", "application/json+x;v=1", true},
        ContentTypeCase{"TextPlain", "text/plain", false},
        ContentTypeCase{"Wildcard", "*/*", false},
        ContentTypeCase{"SpaceBeforeSemicolon", "application/json ; charset=utf-8", false},
        ContentTypeCase{"JsonAsSuffix", "application/x+json", false},
        ContentTypeCase{"EmptyBeforePlus", "application/+json", false},
        ContentTypeCase{"Empty", "", false}, ContentTypeCase{"TypeOnly", "application", false},
        ContentTypeCase{"EmptySubtype", "application/", false},
        ContentTypeCase{"EmptyType", "/json", false},
        ContentTypeCase{"LeadingSpace", " application/json", false},
        ContentTypeCase{"TrailingSpace", "application/json ", false},
        ContentTypeCase{"SpaceAroundSlash", "application /json", false},
        ContentTypeCase{"TrailingSemicolon", "application/json;", false},
        ContentTypeCase{"ParamWithoutValue", "application/json; charset", false},
        ContentTypeCase{"ParamEmptyValue", "application/json; charset=", false},
        ContentTypeCase{"SpaceAroundEquals", "application/json; charset = utf-8", false},
        ContentTypeCase{"UnclosedQuote", "application/json; charset=\"utf-8", false},
        ContentTypeCase{"TabAfterSemicolon", "application/json;\tcharset=utf-8", false},
        ContentTypeCase{"SecondSlash", "application/json/x", false},
        ContentTypeCase{"LongerSubtype", "application/jsonx", false},
        ContentTypeCase{"LongerType", "applications/json", false},
        ContentTypeCase{"Delete", "application/json\x7f", false},
        ContentTypeCase{"ControlByte", "application/json;a=\"\x01\"", false},
        ContentTypeCase{"NonAscii", "application/json; a=\"\xC3\xA4\"", false}),
    CaseName{});

// --- Decoding -----------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string body;
  // The decoded record, or the error's exact message.
  std::variant<StartParams, std::string> expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  const Result<StartParams> result = decode_start_params(c.body);
  if (const auto* params = std::get_if<StartParams>(&c.expected)) {
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->path, params->path);
    EXPECT_EQ(result->arg, params->arg);
  } else {
    ASSERT_FALSE(result.ok()) << "decoded path=" << result->path << " arg=" << result->arg;
    EXPECT_EQ(result.error().message(), std::get<std::string>(c.expected));
  }
}

StartParams params(std::string path, std::string arg) {
  return {std::move(path), std::move(arg)};
}

const std::string CONTROL_MESSAGE =
    "control character (\\u0000-\\u001F) found while parsing a string";

// The documented forms and the cases a client is most likely to hit.
INSTANTIATE_TEST_SUITE_P(
    Forms, DecodeTest,
    ::testing::Values(
        DecodeCase{"EscapedBackslashes", R"({"path":"C:\\tools\\a.exe","arg":"-x"})",
                   params("C:\\tools\\a.exe", "-x")},
        DecodeCase{"ArgFirstEmptyAndIgnoredKey", R"({"arg":"","path":"p","more":[1,{"k":null}]})",
                   params("p", "")},
        DecodeCase{"ArrayForm", R"(["p","a"])", params("p", "a")},
        DecodeCase{"ArrayOfOne", R"(["p"])",
                   "invalid length 1, expected struct StartParams with 2 elements at line 1 "
                   "column 5"},
        DecodeCase{"EmptyArray", "[ ]",
                   "invalid length 0, expected struct StartParams with 2 elements at line 1 "
                   "column 3"},
        DecodeCase{"ArrayOfThree", R"(["p","a","b"])", "trailing characters at line 1 column 10"},
        DecodeCase{"ArrayTwoThenJunk", R"(["p","a" x])", "trailing characters at line 1 column 10"},
        DecodeCase{"ArrayTwoThenComma", R"(["p","a",)", "trailing characters at line 1 column 9"},
        DecodeCase{"ArrayTwoThenTrailingComma", R"(["p","a", ])",
                   "trailing comma at line 1 column 11"},
        DecodeCase{"ArrayTwoUnclosed", R"(["p","a")",
                   "EOF while parsing a list at line 1 column 8"},
        DecodeCase{"ArrayElementNotString", R"(["p",7])",
                   "invalid type: integer `7`, expected a string at line 1 column 6"},
        DecodeCase{"PathOnly", R"({"path":"p"})", "missing field `arg` at line 1 column 12"},
        DecodeCase{"EmptyObject", "{}", "missing field `path` at line 1 column 2"},
        DecodeCase{"ArgOnly", R"({"arg":"a"})", "missing field `path` at line 1 column 11"},
        DecodeCase{"PathTwice", R"({"path":"a","path":"b","arg":"c"})",
                   "duplicate field `path` at line 1 column 18"},
        DecodeCase{"PathTwiceArgMissing", R"({"path":"a","path":"b"})",
                   "duplicate field `path` at line 1 column 18"},
        DecodeCase{"ArgTwice", R"({"arg":"a","path":"p","arg":1})",
                   "duplicate field `arg` at line 1 column 27"},
        DecodeCase{"DuplicateFoundOnlyAfterUnescaping", R"({"path":"a","p\u0061th":"b"})",
                   "duplicate field `path` at line 1 column 23"},
        DecodeCase{"ArgIsArray", R"({"path":"p","arg":["a","b"]})",
                   "invalid type: sequence, expected a string at line 1 column 19"},
        DecodeCase{"PathIsNull", R"({"path":null,"arg":"a"})",
                   "invalid type: null, expected a string at line 1 column 12"},
        DecodeCase{"EmptyBody", "", "EOF while parsing a value at line 1 column 0"},
        DecodeCase{"WhitespaceOnly", " \n\t", "EOF while parsing a value at line 2 column 1"},
        DecodeCase{"FollowedByLineFeed", "{\"path\":\"p\",\"arg\":\"a\"}\n", params("p", "a")},
        DecodeCase{"FollowedByOtherByte", R"({"path":"p","arg":"a"}x)",
                   "trailing characters at line 1 column 23"},
        DecodeCase{"FollowedBySecondDocument", "{\"path\":\"p\",\"arg\":\"a\"} {}",
                   "trailing characters at line 1 column 24"},
        DecodeCase{"SurroundingWhitespace", " \t\r\n{ \"path\" : \"p\" ,\n\"arg\":\"a\" }\r\n ",
                   params("p", "a")},
        DecodeCase{"FormFeedIsNotWhitespace", "\f{}", "expected value at line 1 column 1"},
        DecodeCase{"KeysAreCaseSensitive", R"({"Path":"p","arg":"a"})",
                   "missing field `path` at line 1 column 22"},
        DecodeCase{"EscapedKey", R"({"pa\u0074h":"p","\u0061rg":"a"})", params("p", "a")},
        DecodeCase{"RepeatedOtherKeys", R"({"x":1,"x":[],"path":"p","x":{},"arg":"a"})",
                   params("p", "a")},
        DecodeCase{"AnyStringIsLegal", R"({"path":"","arg":""})", params("", "")}),
    CaseName{});

// What a whole document or a field holds when it has the wrong type.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, DecodeTest,
    ::testing::Values(
        DecodeCase{"DocumentNull", "null",
                   "invalid type: null, expected struct StartParams at line 1 column 4"},
        DecodeCase{"DocumentTrue", " true ",
                   "invalid type: boolean `true`, expected struct StartParams at line 1 column 5"},
        DecodeCase{"DocumentInteger", "12",
                   "invalid type: integer `12`, expected struct StartParams at line 1 column 2"},
        DecodeCase{"DocumentString", R"("q\"\\\n\t\r\u0001\u007f\u0085é/")",
                   "invalid type: string \"q\\\"\\\\\\n\\t\\r\\u0001\\u007F\\u0085é/\", expected "
                   "struct StartParams at line 1 column 34"},
        DecodeCase{"DocumentHugeNumber", "-1e309", "number out of range at line 1 column 6"},
        DecodeCase{"FieldFalse", R"({"path":false})",
                   "invalid type: boolean `false`, expected a string at line 1 column 13"},
        DecodeCase{"FieldNegativeInteger", R"({"path":-12})",
                   "invalid type: integer `-12`, expected a string at line 1 column 11"},
        DecodeCase{"FieldMinusZero", R"({"path":-0})",
                   "invalid type: integer `0`, expected a string at line 1 column 10"},
        DecodeCase{"FieldLargestUnsigned", R"({"path":18446744073709551615})",
                   "invalid type: integer `18446744073709551615`, expected a string at line 1 "
                   "column 28"},
        DecodeCase{"FieldSmallestSigned", R"({"path":-9223372036854775808})",
                   "invalid type: integer `-9223372036854775808`, expected a string at line 1 "
                   "column 28"},
        DecodeCase{"FieldIntegerPastUnsigned", R"({"path":18446744073709551616})",
                   "invalid type: floating point `18446744073709551616`, expected a string at "
                   "line 1 column 28"},
        DecodeCase{"FieldFraction", R"({"path":1.5})",
                   "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
        DecodeCase{"FieldShortestForm", R"({"path":0.30000000000000001})",
                   "invalid type: floating point `0.3`, expected a string at line 1 column 27"},
        DecodeCase{"FieldExponent", R"({"path":1E2})",
                   "invalid type: floating point `100`, expected a string at line 1 column 11"},
        DecodeCase{"FieldLargeExponent", R"({"path":-2.5e+300})",
                   "invalid type: floating point `-2.5e+300`, expected a string at line 1 "
                   "column 17"},
        DecodeCase{"FieldUnderflowsToZero", R"({"path":1e-400})",
                   "invalid type: floating point `0`, expected a string at line 1 column 14"},
        DecodeCase{"FieldObject", R"({"path":{"a":1}})",
                   "invalid type: map, expected a string at line 1 column 9"},
        DecodeCase{"FieldOutOfRange", R"({"path":1e400})",
                   "number out of range at line 1 column 13"},
        DecodeCase{"FieldIntegerOutOfRange", "[" + std::string(400, '9') + ",\"a\"]",
                   "number out of range at line 1 column 401"},
        DecodeCase{"ArrayElementOutOfRange", R"(["p",1.5e999])",
                   "number out of range at line 1 column 12"}),
    CaseName{});

// Every grammar message, at the point where it is found.
INSTANTIATE_TEST_SUITE_P(
    Grammar, DecodeTest,
    ::testing::Values(
        DecodeCase{"EofInList", R"(["p")", "EOF while parsing a list at line 1 column 4"},
        DecodeCase{"EofAfterBracket", "[", "EOF while parsing a list at line 1 column 1"},
        DecodeCase{"EofInObject", R"({"path":"p")",
                   "EOF while parsing an object at line 1 column 11"},
        DecodeCase{"EofAfterBrace", "{ ", "EOF while parsing an object at line 1 column 2"},
        DecodeCase{"EofBeforeColon", R"({"x")", "EOF while parsing an object at line 1 column 4"},
        DecodeCase{"EofInString", R"({"path":"p)",
                   "EOF while parsing a string at line 1 column 10"},
        DecodeCase{"EofAfterBackslash", R"({"path":"p\)",
                   "EOF while parsing a string at line 1 column 11"},
        DecodeCase{"EofInHexEscape", R"({"path":"\u00)",
                   "EOF while parsing a string at line 1 column 13"},
        DecodeCase{"EofAfterLeadingSurrogate", R"({"path":"\uD800)",
                   "EOF while parsing a string at line 1 column 15"},
        DecodeCase{"EofAfterColon", R"({"path":)", "EOF while parsing a value at line 1 column 8"},
        DecodeCase{"EofAfterObjectComma", R"({"path":"p",)",
                   "EOF while parsing a value at line 1 column 12"},
        DecodeCase{"EofAfterListComma", R"(["p", )",
                   "EOF while parsing a value at line 1 column 6"},
        DecodeCase{"EofInLiteral", R"({"x":tr)", "EOF while parsing a value at line 1 column 7"},
        DecodeCase{"MissingColon", R"({"path" "p"})", "expected `:` at line 1 column 9"},
        DecodeCase{"ListWithoutComma", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        DecodeCase{"ArrayFormWithoutComma", R"(["p" "a"])",
                   "expected `,` or `]` at line 1 column 6"},
        DecodeCase{"ObjectWithoutComma", R"({"path":"p" "arg":"a"})",
                   "expected `,` or `}` at line 1 column 13"},
        DecodeCase{"IgnoredObjectWithoutComma", R"({"x":{"a":1]})",
                   "expected `,` or `}` at line 1 column 12"},
        DecodeCase{"MisspeltNull", R"({"x":nul})", "expected ident at line 1 column 9"},
        DecodeCase{"MisspeltDocument", "flase", "expected ident at line 1 column 2"},
        DecodeCase{"NoValue", R"({"x":})", "expected value at line 1 column 6"},
        DecodeCase{"DocumentStartsNoValue", "x", "expected value at line 1 column 1"},
        DecodeCase{"ListStartsNoValue", R"({"x":[,]})", "expected value at line 1 column 7"},
        DecodeCase{"UnknownEscape", R"({"path":"\q"})", "invalid escape at line 1 column 11"},
        DecodeCase{"NonHexEscape", R"({"path":"\u12G4"})", "invalid escape at line 1 column 14"},
        DecodeCase{"LeadingZero", R"({"x":01})", "invalid number at line 1 column 7"},
        DecodeCase{"DotWithoutDigits", R"({"x":1.})", "invalid number at line 1 column 8"},
        DecodeCase{"MinusAlone", R"({"x":-})", "invalid number at line 1 column 7"},
        DecodeCase{"ExponentWithoutDigits", R"({"x":1e+})", "invalid number at line 1 column 9"},
        DecodeCase{"LeadingDot", R"({"x":.5})", "expected value at line 1 column 6"},
        DecodeCase{"MinusAtEnd", "-", "invalid number at line 1 column 1"},
        DecodeCase{"InvalidByte", "{\"path\":\"\xFF\"}",
                   "invalid unicode code point at line 1 column 10"},
        DecodeCase{"OverlongForm", "{\"x\":\"\xC0\xAF\"}",
                   "invalid unicode code point at line 1 column 7"},
        DecodeCase{"EncodedSurrogate", "{\"\xED\xA0\x80\":1}",
                   "invalid unicode code point at line 1 column 3"},
        DecodeCase{"CutSequence", "{\"path\":\"\xE2\x82\"}",
                   "invalid unicode code point at line 1 column 10"},
        DecodeCase{"RawTab", "{\"path\":\"a\tb\"}", CONTROL_MESSAGE + " at line 1 column 11"},
        DecodeCase{"RawLineFeed", "{\"x\":\"\n\"}", CONTROL_MESSAGE + " at line 2 column 0"},
        DecodeCase{"NumberKey", R"({1:2})", "key must be a string at line 1 column 2"},
        DecodeCase{"NumberKeyAfterComma", R"({"path":"p",1})",
                   "key must be a string at line 1 column 13"},
        DecodeCase{"LoneTrailingSurrogate", R"({"path":"\uDC00"})",
                   "lone leading surrogate in hex escape at line 1 column 15"},
        DecodeCase{"LeadingThenNonTrailing", R"({"path":"\uD800\u0041"})",
                   "lone leading surrogate in hex escape at line 1 column 21"},
        DecodeCase{"LeadingThenLeading", R"({"path":"\uD800\uD800"})",
                   "lone leading surrogate in hex escape at line 1 column 21"},
        DecodeCase{"TrailingCommaInObject", R"({"path":"p",})",
                   "trailing comma at line 1 column 13"},
        DecodeCase{"TrailingCommaInIgnoredList", R"({"x":[1, ]})",
                   "trailing comma at line 1 column 10"},
        DecodeCase{"TrailingCommaInIgnoredObject", R"({"x":{"a":1,}})",
                   "trailing comma at line 1 column 13"},
        DecodeCase{"TrailingCommaAfterOneElement", R"(["p",])",
                   "trailing comma at line 1 column 6"},
        DecodeCase{"TrailingCharacters", R"({"path":"p","arg":"a"} x)",
                   "trailing characters at line 1 column 24"},
        DecodeCase{"LeadingSurrogateThenQuote", R"({"path":"\uD800"})",
                   "unexpected end of hex escape at line 1 column 16"},
        DecodeCase{"LeadingSurrogateThenOtherEscape", R"({"path":"\uD800\n"})",
                   "unexpected end of hex escape at line 1 column 17"}),
    CaseName{});

// Escapes resolve to the right bytes; the line and column count line feeds and bytes.
INSTANTIATE_TEST_SUITE_P(
    Strings, DecodeTest,
    ::testing::Values(
        DecodeCase{"SurrogatePair", R"({"path":"\ud83d\uDE00","arg":"\u00e9\/\b\f\"\\"})",
                   params("\xF0\x9F\x98\x80", "\xC3\xA9/\b\f\"\\")},
        DecodeCase{"EscapedNul", R"({"path":"a\u0000b","arg":"\n\r\t"})",
                   params(std::string("a\0b", 3), "\n\r\t")},
        DecodeCase{"RawUtf8", "{\"path\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\",\"arg\":\"\x7F\"}",
                   params("\xE2\x82\xAC\xF0\x9F\x98\x80", "\x7F")},
        DecodeCase{"LineAndColumn", "{\n\"path\":\"p\"\n}",
                   "missing field `arg` at line 3 column 1"},
        DecodeCase{"CarriageReturnIsAColumn", "{\r\n  \"path\": 1\r\n}",
                   "invalid type: integer `1`, expected a string at line 2 column 11"},
        DecodeCase{"ColumnCountsBytes", "{\"\xC3\xA9\":1,\n\"\xE2\x82\xAC\" 2}",
                   "expected `:` at line 2 column 7"}),
    CaseName{});

// Ignored values are checked as strictly as the fields.
INSTANTIATE_TEST_SUITE_P(
    IgnoredValues, DecodeTest,
    ::testing::Values(
        DecodeCase{"EveryKind",
                   R"({"a":null,"b":true,"c":false,"d":-0.5e-3,"e":"s\"","f":[[],{},[{"g":[1]}]],)"
                   R"("h":{"i":{"j":[]}},"path":"p","arg":"a"})",
                   params("p", "a")},
        DecodeCase{"NumberOutOfRangeIsNotChecked", R"({"x":1e400,"path":"p","arg":"a"})",
                   params("p", "a")},
        DecodeCase{"BadEscape", R"({"x":["\x"],"path":"p","arg":"a"})",
                   "invalid escape at line 1 column 9"},
        DecodeCase{"BadUtf8", "{\"x\":{\"k\":\"\x80\"},\"path\":\"p\",\"arg\":\"a\"}",
                   "invalid unicode code point at line 1 column 12"},
        DecodeCase{"LoneSurrogate", R"({"x":"\uDFFF","path":"p","arg":"a"})",
                   "lone leading surrogate in hex escape at line 1 column 12"},
        DecodeCase{"NestedKeyNotString", R"({"x":{"a":{1:2}}})",
                   "key must be a string at line 1 column 12"},
        DecodeCase{"NestedMissingColon", R"({"x":[{"a" 1}]})", "expected `:` at line 1 column 12"},
        DecodeCase{"EofInNestedObject", R"({"x":[{"a":1)",
                   "EOF while parsing an object at line 1 column 12"},
        DecodeCase{"EofInNestedList", R"({"x":{"a":[1)",
                   "EOF while parsing a list at line 1 column 12"},
        DecodeCase{"ClosedByWrongBracket", R"({"x":[1}})",
                   "expected `,` or `]` at line 1 column 8"}),
    CaseName{});

// Nesting depth in an ignored value is limited by nothing but memory: no recursion.
TEST(DecodeDeepNesting, ClosedListsAreSkipped) {
  constexpr std::size_t DEPTH = 1'000'000;
  const std::string body = "{\"x\":" + std::string(DEPTH, '[') + std::string(DEPTH, ']') +
                           ",\"path\":\"p\",\"arg\":\"a\"}";
  const Result<StartParams> result = decode_start_params(body);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, params("p", "a"));
}

TEST(DecodeDeepNesting, UnclosedListsEndInEof) {
  constexpr std::size_t DEPTH = 1'000'000;
  const std::string body = "{\"x\":" + std::string(DEPTH, '[');
  const Result<StartParams> result = decode_start_params(body);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "EOF while parsing a list at line 1 column " + std::to_string(body.size()));
}

TEST(DecodeDeepNesting, ClosedObjectsAreSkipped) {
  constexpr std::size_t DEPTH = 300'000;
  std::string body = "{\"path\":\"p\",\"x\":";
  for (std::size_t i = 0; i < DEPTH; ++i)
    body += "{\"k\":[";
  body += "0";
  for (std::size_t i = 0; i < DEPTH; ++i)
    body += "]}";
  body += ",\"arg\":\"a\"}";
  const Result<StartParams> result = decode_start_params(body);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, params("p", "a"));
}

TEST(DecodeDeepNesting, ErrorDeepInsideIsFound) {
  constexpr std::size_t DEPTH = 1'000'000;
  const std::string body = "{\"x\":" + std::string(DEPTH, '[') + "1,]";
  const Result<StartParams> result = decode_start_params(body);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "trailing comma at line 1 column " + std::to_string(body.size()));
}

TEST(DecodeLargeBody, SeveralMegabytesDecode) {
  std::string path(6 * 1024 * 1024, 'a');
  for (std::size_t i = 0; i < path.size(); i += 1000)
    path[i] = '\n';
  std::string escaped;
  for (const char c : path)
    escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  const Result<StartParams> result =
      decode_start_params("{\"arg\":\"x\",\"path\":\"" + escaped + "\"}");
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->path, path);
  EXPECT_EQ(result->arg, "x");
}

}  // namespace
}  // namespace tamber::control_api
