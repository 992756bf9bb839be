#include "platform/command_line.hpp"
#include "platform/handle.hpp"
#include "platform/windows_command_line.hpp"

namespace tamber::platform {

std::vector<OsString> process_command_line() {
  // GetCommandLineW returns the process's own buffer; it is never null and never freed.
  return split_windows_command_line(::GetCommandLineW());
}

}  // namespace tamber::platform
