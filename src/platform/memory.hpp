// Memory the process has freed but the allocator still holds.
#pragma once

namespace tamber::platform {

// Hands the heap's free memory back to the system. After a burst of connections (or of large
// replies) has ended, glibc keeps what its arenas freed, and the resident size stays at the
// burst's peak; this gives back every free page. It walks every arena, taking each one's lock
// for a moment, so it is for now and then, not for every connection. Windows' heap gives
// freed memory back by itself; there it does nothing.
void return_free_memory();

}  // namespace tamber::platform
