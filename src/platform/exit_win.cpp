#include "platform/exit.hpp"
#include "platform/handle.hpp"

namespace tamber::platform {

void exit_process(int code) {
  // Ends every other thread where it is; nothing of ours is drained or closed in order.
  ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace tamber::platform
