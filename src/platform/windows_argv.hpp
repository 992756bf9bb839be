// Windows command lines as text: splitting one into arguments and quoting one argument so
// that the splitting gives it back unchanged. Plain string work with no OS calls, so it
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
// An empty or all-blank command line gives no arguments; "" gives one empty argument.
std::vector<std::wstring> split_windows_command_line(std::wstring_view command_line);

// `arg` written for a command line so that split_windows_command_line (after a program
// name) yields it as exactly one argument: enclosed in quotes when it is empty or holds a
// space or tab; a quote inside is escaped with a backslash, and backslashes right before a
// quote (or before the closing quote) are doubled.
std::wstring quote_windows_argument(std::wstring_view arg);

}  // namespace tamber::platform
