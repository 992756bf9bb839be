#include <sched.h>

#include <cerrno>

#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "platform/cpu_count.hpp"

namespace tamber::platform {
namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The CPUs of this process's affinity mask; 0 when the system will not say. A machine of more
// CPUs than the default set holds needs a larger set, so the size grows until it fits.
std::size_t cpus_in_affinity() {
  for (std::size_t cpus = CPU_SETSIZE; cpus <= 1u << 20; cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                               [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) {
      return 0;
    }
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      return static_cast<std::size_t>(CPU_COUNT_S(size, set.get()));
    }
    if (errno != EINVAL) {
      return 0;
    }
  }
  return 0;
}

// The smallest CPU quota of this process's cgroup and those above it (a container's limit may
// sit on a group above the one the process is in); nothing where none is set.
std::optional<std::size_t> cgroup_cpu_limit() {
  const std::optional<std::string> self = read_text("/proc/self/cgroup");
  if (!self) {
    return std::nullopt;
  }
  std::optional<std::string> path = cgroup_v2_path(*self);
  if (!path || !path->starts_with('/')) {
    return std::nullopt;
  }
  std::optional<std::size_t> limit;
  for (;;) {
    const std::string dir = "/sys/fs/cgroup" + (*path == "/" ? std::string() : *path);
    if (const std::optional<std::string> cpu_max = read_text(dir + "/cpu.max")) {
      if (const std::optional<std::size_t> cpus = cpus_of_cpu_max(*cpu_max)) {
        limit = limit ? std::min(*limit, *cpus) : *cpus;
      }
    }
    if (*path == "/") {
      return limit;
    }
    const std::size_t slash = path->rfind('/');
    path->resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace

std::size_t usable_cpu_count() {
  return usable_cpus(cpus_in_affinity(), cgroup_cpu_limit(), std::thread::hardware_concurrency());
}

}  // namespace tamber::platform
