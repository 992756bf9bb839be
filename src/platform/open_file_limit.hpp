// The limit on open descriptors (POSIX only). The service raises its own soft limit to the
// hard limit at start-up, as servers that hold many connections do, and the programs it
// launches get the limit back as it was, so that one built around select() and its 1024
// descriptors is not handed a limit it cannot use.
#pragma once

#include <sys/resource.h>

#include <optional>

#include "platform/result.hpp"

namespace tamber::platform {

// Raises this process's soft limit on open descriptors to its hard limit and remembers the
// limit as it was. Meant for start-up, before the service's threads run.
Result<void> raise_open_file_limit();

// The limit as it was before raise_open_file_limit changed it, for a launched program;
// nothing when it has not been changed.
std::optional<rlimit> original_open_file_limit();

}  // namespace tamber::platform
