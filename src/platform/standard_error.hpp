// Writing to the process's standard error as raw bytes, with no C runtime buffering or
// line-ending translation in between (a text-mode stream on Windows would turn LF into
// CR LF).
#pragma once

#include <string_view>

namespace tamber::platform {

// Writes all of `bytes`, or as much as the standard error takes; failures are ignored, as
// there is nowhere left to report them.
void write_standard_error(std::string_view bytes);

}  // namespace tamber::platform
