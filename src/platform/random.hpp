// Random bytes from the operating system's cryptographically secure generator.
#pragma once

#include <cstddef>
#include <span>

#include "platform/result.hpp"

namespace tamber::platform {

// Fills all of `out` from the system's CSPRNG (getrandom(2) on Linux, BCryptGenRandom with the
// system-preferred generator on Windows), or fails: it never hands back fewer bytes, nor bytes
// from any weaker source.
Result<void> fill_random(std::span<unsigned char> out);

}  // namespace tamber::platform
