// Reading files named by the operating system's own path strings.
#pragma once

#include <cstddef>
#include <string>

#include "platform/os_string.hpp"
#include "platform/result.hpp"

namespace tamber::platform {

// Reads a whole file into memory, opened for reading only and without locking other
// readers or writers out. A relative path is resolved against the current directory.
Result<std::string> read_whole_file(const OsString& path);

// The same, but no more than `limit` + 1 bytes of it: enough for the caller to tell a file
// larger than `limit` without reading it whole.
Result<std::string> read_file_prefix(const OsString& path, std::size_t limit);

}  // namespace tamber::platform
