#include "platform/handle.hpp"
#include "platform/random.hpp"
#include "platform/system_error.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tamber::platform {

namespace {

// BCrypt reports NTSTATUS values; the two it documents for this call have Win32 twins whose
// text the system knows.
Error bcrypt_error(NTSTATUS status) {
  constexpr NTSTATUS INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000DL);
  constexpr NTSTATUS INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008L);
  if (status == INVALID_PARAMETER)
    return os_error(ERROR_INVALID_PARAMETER);
  if (status == INVALID_HANDLE)
    return os_error(ERROR_INVALID_HANDLE);
  char text[64];
  std::snprintf(text, sizeof text, "NTSTATUS 0x%08lX", static_cast<unsigned long>(status));
  return Error(text);
}

}  // namespace

Result<void> fill_random(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(
        std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return Error("BCryptGenRandom", bcrypt_error(status));
    }
    done += chunk;
  }
  return {};
}

}  // namespace tamber::platform
