// How dispatcher failures are written on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamber::service {

// The category of a Windows error code, as named in the error line ("Uncategorized" for
// codes without one, 1063 among them).
std::string_view error_category_name(std::int64_t code);

// `text` in double quotes, with backslash escapes for quotes, backslashes and control
// characters.
std::string debug_quote(std::string_view text);

}  // namespace tamber::service
