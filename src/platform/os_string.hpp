// Strings as the operating system hands them over: UTF-16 on Windows (possibly with unpaired
// surrogates), bytes on POSIX. Paths taken from the command line stay in this form.
#pragma once

#include <string>
#include <string_view>

namespace tamber::platform {

#ifdef _WIN32
using OsChar = wchar_t;
#else
using OsChar = char;
#endif
using OsString = std::basic_string<OsChar>;
using OsStringView = std::basic_string_view<OsChar>;

// The string as UTF-8 text; what cannot be represented (unpaired surrogates on Windows,
// ill-formed bytes on POSIX) becomes U+FFFD.
std::string to_text_lossy(OsStringView s);

// The UTF-8 text in the operating system's form (identity on POSIX).
OsString from_text(std::string_view text);

}  // namespace tamber::platform
