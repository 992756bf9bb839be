// The process supervisor: verifies the program by its SHA-256 digest, launches it with one
// argument, keeps the one child in the process-wide ChildSlot and stops it again.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "service/hub/start_body.hpp"

namespace tamber::hub {

// The start route's handler: the reply text (empty on a successful launch).
std::string start_process(StartParams params);

// The stop route's handler: terminates and forgets the recorded child; always "".
std::string stop_process();

}  // namespace tamber::hub
