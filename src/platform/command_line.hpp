// The process's own command line as a list of arguments; the first is the program path.
#pragma once

#include <vector>

#include "platform/os_string.hpp"

namespace tamber::platform {

// On Windows, the command line split by the standard rules (quoted sections, backslashes
// before quotes); on POSIX, the process's argv.
std::vector<OsString> process_command_line();

}  // namespace tamber::platform
