// The operating system's own words for its error codes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace tamber::platform {

// The system's message text for `code` (errno on POSIX, a Win32 error code on Windows), with
// trailing white space and line breaks removed.
std::string system_error_text(std::int64_t code);

// The calling thread's last error (errno, or GetLastError()) as an Error.
Error last_os_error();

// An Error for a given code.
Error os_error(std::int64_t code);

// Whether `error`, or a failure beneath it, is the system running short of what the service
// itself needs (descriptors, memory, kernel resources) rather than anything about what was
// asked for: such a failure says nothing about a file, so it must not pass for one.
bool is_resource_shortage(const Error& error);

}  // namespace tamber::platform
