// What the Windows launch (process_win.cpp) is handed of a program image: the path process
// creation loads it from.
#pragma once

#include <string>
#include <string_view>

#include "platform/program_file.hpp"

namespace tamber::platform {

struct ProgramImageAccess {
  // The final path of the held file, from which the system loads the image: in its plain
  // drive-letter or UNC form where that names the same file, as a start by hand would give.
  // Empty when the image could not be read.
  static const std::wstring& launch_path(const ProgramImage& image);
};

// The form of a final path (as GetFinalPathNameByHandleW gives it, with \\?\) that process
// creation is handed: "\\?\C:\..." becomes "C:\..." and "\\?\UNC\server\..." becomes
// "\\server\...", wherever that form fits within MAX_PATH and the system's own path rules
// leave it as it is, so that it names the same file; otherwise the path is kept.
std::wstring plain_launch_path(std::wstring_view final_path);

}  // namespace tamber::platform
