// Reading files named by the operating system's own path strings.
#pragma once

#include <string>

#include "platform/os_string.hpp"
#include "platform/result.hpp"

namespace tamber::platform {

// Reads a whole file into memory, opened for reading only and without locking other
// readers or writers out. A relative path is resolved against the current directory.
Result<std::string> read_whole_file(const OsString& path);

}  // namespace tamber::platform
