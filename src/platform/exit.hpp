// Ending the whole process at once, wherever the other threads are.
#pragma once

namespace tamber::platform {

// Ends the process with `code` without running static destructors or flushing stdio: other
// threads may be mid-request, and nothing is to be drained or closed in order.
[[noreturn]] void exit_process(int code);

}  // namespace tamber::platform
