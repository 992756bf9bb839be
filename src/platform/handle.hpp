// Scoped owners of operating-system handles: each closes what it holds when it goes away.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/result.hpp"
#include "platform/scoped.hpp"

namespace tamber::platform {

#ifdef _WIN32
// A kernel handle; INVALID_HANDLE_VALUE and null both mean "none".
struct HandleTraits {
  using Value = HANDLE;
  static HANDLE invalid() { return nullptr; }
  static bool is_valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void free(HANDLE h) { ::CloseHandle(h); }
};
using UniqueHandle = Scoped<HandleTraits>;
#else
// A file descriptor; negative means "none".
struct FdTraits {
  using Value = int;
  static int invalid() { return -1; }
  static bool is_valid(int fd) { return fd >= 0; }
  static void free(int fd) { ::close(fd); }
};
using UniqueFd = Scoped<FdTraits>;

// Moves `fd` to a number above the standard descriptors, so that a child's rearranging of
// 0, 1 and 2 can never clobber it. The descriptor it makes is close-on-exec.
Result<UniqueFd> above_standard(UniqueFd fd);
#endif

}  // namespace tamber::platform
