// Windows command lines, both ways: the one process creation is given for a program and one
// argument, and the arguments a command line splits into. Plain string work with no OS
// calls, built on every OS so that its tables of cases run everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamber::platform {

// `arg` as one argument of a Windows command line, so that the standard splitting of the
// command line (CommandLineToArgvW, the C runtime's) yields `arg` unchanged: enclosed in
// double quotes when it is empty or contains a space or a tab; a '"' escaped with a
// backslash; backslashes directly before a '"', or before the closing quote, doubled.
std::wstring quote_windows_argument(std::wstring_view arg);

// The program path in double quotes, one space, then `arg` quoted as above.
std::wstring windows_command_line(std::wstring_view program, std::wstring_view arg);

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
