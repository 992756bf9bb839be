/*
 * Ends the process through _exit, which also skips atexit handlers.
 */
#include <unistd.h>

#include "platform/exit.hpp"

namespace tamber::platform {

void exit_process(int code) {
  ::_exit(code);
}

}  // namespace tamber::platform
