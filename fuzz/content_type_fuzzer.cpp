// The Content-Type rule on arbitrary values, against a reference written as a regular
// expression of the media-type grammar (type "/" subtype, then parameters each introduced by
// ';' and optional spaces, with token or quoted-string values), and against the rule's
// indifference to letter case.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "service/hub/control_api/content_type.hpp"

namespace {

// The reference regex is only run on values short enough for std::regex's recursive matcher.
constexpr std::size_t REFERENCE_LIMIT = 512;

bool reference_is_json(const std::string& value) {
  static const std::regex grammar(
      R"(([!#$%&'*+.^_`|~0-9A-Za-z-]+)/([!#$%&'*+.^_`|~0-9A-Za-z-]+))"
      R"((; *[!#$%&'*+.^_`|~0-9A-Za-z-]+=([!#$%&'*+.^_`|~0-9A-Za-z-]+|"([\t !#-\[\]-~]|\\[\t -~])*"))*)",
      std::regex::ECMAScript | std::regex::optimize);
  std::smatch m;
  if (!std::regex_match(value, m, grammar))
    return false;
  std::string type = m[1].str();
  std::string subtype = m[2].str();
  subtype = subtype.substr(0, subtype.find('+'));
  for (char& c : type)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : subtype)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application" && subtype == "json";
}

std::string swap_case(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  }
  return out;
}

[[noreturn]] void fail(const char* what, std::string_view value, bool got) {
  std::fprintf(stderr, "content_type_fuzzer: %s (rule said %s) for \"%.*s\"\n", what,
               got ? "json" : "not json", static_cast<int>(value.size()), value.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const bool json =
      tamber::control_api::is_json_content_type(std::optional<std::string_view>(value));
  if (json != tamber::control_api::is_json_content_type(swap_case(value)))
    fail("decision depends on letter case", value, json);
  if (value.size() <= REFERENCE_LIMIT && json != reference_is_json(value))
    fail("disagrees with the media-type grammar", value, json);
  return 0;
}
