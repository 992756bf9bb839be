// Reading by descriptor, shared by the POSIX file concepts (file_posix.cpp and
// private_file_posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>

#include "platform/result.hpp"

namespace tamber::platform {

// Everything from the file position of `fd` to the end, or its first `at_most` bytes.
Result<std::string> read_all(int fd, std::size_t at_most = SIZE_MAX);

}  // namespace tamber::platform
