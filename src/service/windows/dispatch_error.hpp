// A failure of the dispatcher call, and how it is written on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamber::service_host {

// A failure of the dispatcher call, printed by the process entry as "Error: " + debug_form().
struct DispatchError {
  enum class Kind { winapi, argument_has_nul_byte };
  Kind kind;
  std::int64_t code = 0;  // the OS error code, for winapi
  std::string message;    // the system's text for the code, or "service name"

  // Winapi(Os { code: N, kind: Category, message: "..." }) or ArgumentHasNulByte("...").
  std::string debug_form() const;
};

// The category of a Windows error code, as named in the error line ("Uncategorized" for
// codes without one, 1063 among them).
std::string_view error_category_name(std::int64_t code);

// `text` in double quotes, with backslash escapes for quotes, backslashes and control
// characters.
std::string debug_quote(std::string_view text);

}  // namespace tamber::service_host
