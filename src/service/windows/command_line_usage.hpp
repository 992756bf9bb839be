// The command line of the Linux port, which an administrator types or a unit file holds: the
// token-file flag and its path, or --help. Anything else is a mistake said at once, rather
// than a service that starts and ignores it. (The Windows service takes its arguments as the
// control manager passes them, and looks at nothing but the flag.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/os_string.hpp"

namespace tamber::service_host {

inline constexpr std::string_view COMMAND_LINE_USAGE =
    "usage: tamber-helper --auth-token-file FILE\n";

struct CommandLineCheck {
  enum class Verdict { run, help, usage_error };
  Verdict verdict = Verdict::run;
  std::string problem;  // with usage_error: what is wrong, in one line
};

// Checks the process's arguments (the program first). The flag's value is taken whatever it
// looks like, as the token loader takes it; a flag with no value after it is left to the
// loader, which fails for want of a token file.
CommandLineCheck check_command_line(const std::vector<platform::OsString>& arguments);

// The text --help prints: the usage, what the service does with FILE, and the exit codes.
std::string command_line_help();

}  // namespace tamber::service_host
