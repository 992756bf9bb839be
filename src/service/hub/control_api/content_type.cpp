// The media-type grammar of a Content-Type value: type "/" subtype, then parameters, each
// introduced by ';' and optional spaces, whose values are tokens or quoted strings.

#include "service/hub/control_api/content_type.hpp"

#include "text/ascii.hpp"

namespace tamber::control_api {
namespace {

// The token characters of HTTP field syntax.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads a non-empty run of token characters at `i`; empty result when there is none.
std::string_view read_token(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && is_tchar(s[i]))
    ++i;
  return s.substr(start, i - start);
}

// Reads a quoted string at `i` (which holds the opening quote); false when it is malformed.
bool read_quoted(std::string_view s, std::size_t& i) {
  ++i;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"')
      return true;
    if (c == '\\') {
      if (i == s.size())
        return false;
      ++i;  // any tab or visible byte may be quoted; others were refused before
    }
  }
  return false;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value)
    return true;
  const std::string_view s = *value;
  if (!text::is_visible_or_tab(s))
    return false;
  std::size_t i = 0;
  const std::string_view type = read_token(s, i);
  if (type.empty() || i == s.size() || s[i] != '/')
    return false;
  ++i;
  const std::string_view subtype = read_token(s, i);
  if (subtype.empty())
    return false;
  while (i < s.size()) {
    if (s[i] != ';')
      return false;
    ++i;
    while (i < s.size() && s[i] == ' ')
      ++i;
    if (read_token(s, i).empty() || i == s.size() || s[i] != '=')
      return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      if (!read_quoted(s, i))
        return false;
    } else if (read_token(s, i).empty()) {
      return false;
    }
  }
  return text::iequals(type, "application") &&
         text::iequals(subtype.substr(0, subtype.find('+')), "json");
}

}  // namespace tamber::control_api
