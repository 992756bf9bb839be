// Reading by descriptor, shared by the POSIX file concepts (file_posix.cpp and
// private_file_posix.cpp).
#pragma once

#include <string>

#include "platform/result.hpp"

namespace tamber::platform {

// Everything from the file position of `fd` to the end.
Result<std::string> read_all(int fd);

}  // namespace tamber::platform
