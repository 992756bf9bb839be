// How many CPUs this process may use: the event loops, and the starts that hash at once, are
// sized by it. A service confined to a few CPUs (a systemd unit's CPUAffinity= or CPUQuota=, a
// container's CPU limit, a Windows job's CPU rate) that ran one loop per CPU of the machine
// would have many more threads wanting to run than it may run at once, and each request would
// wait its turn in the run queue behind the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamber::platform {

// The CPUs this process may use, at least 1. On Linux the CPUs of its affinity mask
// (sched_getaffinity), and no more than its cgroup's CPU quota (cgroup v2 `cpu.max` of its own
// cgroup and every one above it, each rounded up to whole CPUs). On Windows the processors of
// its affinity (across processor groups), and no more than the CPU rate limit of the job it
// runs in, rounded up likewise. Where the system tells nothing, the machine's logical
// processors.
std::size_t usable_cpu_count();

// ---- The computation, without the system (every OS builds these; tests check them) ------

// The CPUs a cgroup v2 `cpu.max` line lets a process use: "QUOTA PERIOD" in microseconds,
// quota over period rounded up ("150000 100000" is 2). Nothing for "max PERIOD" (no limit) or
// a line that does not read as one.
std::optional<std::size_t> cpus_of_cpu_max(std::string_view cpu_max);

// The path of this process's cgroup v2 group, from the text of /proc/self/cgroup (its line
// "0::PATH"); nothing when it has none (cgroup v1 only).
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);

// The CPUs a Windows job's hard CPU rate lets a process use: `rate` is in hundredths of a per
// cent of the whole machine of `machine_cpus` processors (10000 is all of them), rounded up.
std::size_t cpus_of_job_rate(std::uint32_t rate, std::size_t machine_cpus);

// What the process may use: the CPUs of its affinity, no more than any limit, at least 1. An
// affinity of 0 (the system told nothing) counts as `fallback`.
std::size_t usable_cpus(std::size_t in_affinity, std::optional<std::size_t> limit,
                        std::size_t fallback);

}  // namespace tamber::platform
