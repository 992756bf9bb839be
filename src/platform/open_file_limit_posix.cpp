/*
 * Lifts the soft descriptor limit to the hard one and keeps the earlier value in one mutex-guarded
 * static, from which original_open_file_limit hands out copies.
 */
#include <mutex>

#include "platform/open_file_limit.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {
namespace {

struct Remembered {
  std::mutex mutex;
  std::optional<rlimit> original;
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

}  // namespace

Result<void> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return last_os_error();
  }
  // Nothing to raise, so nothing is recorded here. With a soft limit of 1024 and a hard one of
  // 4096, the soft limit becomes 4096 and 1024 is kept.
  if (limit.rlim_cur == limit.rlim_max) {
    return {};
  }
  const rlimit original = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return last_os_error();
  }
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  if (!r.original) {
    r.original = original;  // a second raise must not forget what the first one found
  }
  return {};
}

std::optional<rlimit> original_open_file_limit() {
  Remembered& r = remembered();
  std::lock_guard lock(r.mutex);
  return r.original;
}

}  // namespace tamber::platform
