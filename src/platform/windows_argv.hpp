// A Windows command line split into its arguments. Plain string work with no OS calls, so it
// builds and is tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamber::platform {

// Splits a command line by the rules that Windows programs use for their own argv:
// - the first argument, the program name, runs to the first space or tab outside double
//   quotes; each quote in it only toggles quoting, backslashes are plain characters;
// - after it, arguments are separated by runs of spaces and tabs outside quotes;
// - 2n backslashes before a quote give n backslashes and the quote toggles quoting;
//   2n+1 backslashes before a quote give n backslashes and a literal quote;
// - backslashes not followed by a quote are taken as they are;
// - inside quotes, two quotes in a row give one literal quote and quoting goes on.
// An empty command line gives no arguments; one of blanks only gives an empty program name.
std::vector<std::wstring> split_windows_command_line(std::wstring_view command_line);

}  // namespace tamber::platform
