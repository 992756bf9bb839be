#include "platform/reader_name.hpp"

namespace tamber::platform {
namespace {

// The longest part (domain or account) a name may have: group names go to 256 characters.
constexpr std::size_t MAX_PART = 256;

constexpr std::wstring_view REFUSED = L"\"/[]:;|=,+*?<>";

bool is_control(wchar_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

bool is_high_surrogate(wchar_t c) {
  return c >= 0xd800 && c <= 0xdbff;
}

bool is_low_surrogate(wchar_t c) {
  return c >= 0xdc00 && c <= 0xdfff;
}

bool is_digit(wchar_t c) {
  return c >= L'0' && c <= L'9';
}

std::optional<std::string> part_problem(std::wstring_view part, const char* which) {
  if (part.empty()) {
    return std::string("its ") + which + " is empty";
  }
  if (part.size() > MAX_PART) {
    return std::string("its ") + which + " is longer than 256 characters";
  }
  for (const wchar_t end : {part.front(), part.back()}) {
    if (end == L' ' || end == L'.') {
      return std::string("its ") + which + " begins or ends with a space or a period";
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_sid_string(std::wstring_view name) {
  if (name.size() < 5 || (name[0] != L'S' && name[0] != L's') || name.substr(1, 3) != L"-1-") {
    return false;
  }
  // Numbers of at most 15 digits (the identifier authority has 48 bits), separated by '-'.
  std::size_t digits = 0;
  for (const wchar_t c : name.substr(4)) {
    if (is_digit(c)) {
      if (++digits > 15) {
        return false;
      }
    } else if (c == L'-' && digits > 0) {
      digits = 0;
    } else {
      return false;
    }
  }
  return digits > 0;
}

std::optional<std::string> reader_name_problem(std::wstring_view name) {
  if (name.empty()) {
    return "it is empty";
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    if (is_control(c)) {
      return "it holds a control character";
    }
    if (REFUSED.find(c) != std::wstring_view::npos) {
      return "it holds a character that no account name holds (\" / [ ] : ; | = , + * ? < >)";
    }
    if (is_high_surrogate(c) && i + 1 < name.size() && is_low_surrogate(name[i + 1])) {
      ++i;
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      return "it holds an unpaired surrogate";
    }
  }
  if (is_sid_string(name)) {
    return std::nullopt;
  }
  if ((name[0] == L'S' || name[0] == L's') && name.size() > 1 && name[1] == L'-') {
    // The token program reads every name of this form as a SID.
    return "it begins like a SID string (S-) but is none";
  }
  const std::size_t slash = name.find(L'\\');
  if (slash == std::wstring_view::npos) {
    return part_problem(name, "name");
  }
  if (name.find(L'\\', slash + 1) != std::wstring_view::npos) {
    return "it holds more than one '\\'";
  }
  if (std::optional<std::string> problem = part_problem(name.substr(0, slash), "domain")) {
    return problem;
  }
  return part_problem(name.substr(slash + 1), "account name");
}

}  // namespace tamber::platform
