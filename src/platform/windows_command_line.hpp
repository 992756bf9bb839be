// The command line that Windows process creation is given for a program and one argument.
// A pure function, built on every OS so that its table of cases runs everywhere.
#pragma once

#include <string>
#include <string_view>

namespace tamber::platform {

// `arg` as one argument of a Windows command line, so that the standard splitting of the
// command line (CommandLineToArgvW, the C runtime's) yields `arg` unchanged: enclosed in
// double quotes when it is empty or contains a space or a tab; a '"' escaped with a
// backslash; backslashes directly before a '"', or before the closing quote, doubled.
std::wstring quote_windows_argument(std::wstring_view arg);

// The program path in double quotes, one space, then `arg` quoted as above.
std::wstring windows_command_line(std::wstring_view program, std::wstring_view arg);

}  // namespace tamber::platform
