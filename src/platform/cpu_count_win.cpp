#include <windows.h>

#include <bit>
#include <thread>
#include <vector>

#include "platform/cpu_count.hpp"

namespace tamber::platform {
namespace {

// The processors of this process's affinity. A process whose threads run in several processor
// groups has no single mask (GetProcessAffinityMask gives 0): then it may use the active
// processors of each of its groups. 0 when the system will not say.
std::size_t cpus_in_affinity() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) != 0 &&
      process_mask != 0) {
    return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  USHORT count = 0;
  (void)::GetProcessGroupAffinity(::GetCurrentProcess(), &count, nullptr);
  if (count == 0) {
    return 0;
  }
  std::vector<USHORT> groups(count);
  if (::GetProcessGroupAffinity(::GetCurrentProcess(), &count, groups.data()) == 0) {
    return 0;
  }
  std::size_t cpus = 0;
  for (USHORT i = 0; i < count; ++i) {
    cpus += ::GetActiveProcessorCount(groups[i]);
  }
  return cpus;
}

// The processors a hard CPU rate of the job this process runs in lets it use; nothing when it
// runs in no job, or its job's rate is a weight or no limit.
std::optional<std::size_t> job_cpu_limit() {
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate,
                                  nullptr) == 0) {
    return std::nullopt;  // in no job, or the system will not say
  }
  if ((rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) == 0) {
    return std::nullopt;
  }
  const std::size_t machine = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  // A minimum and a maximum rate, the two halves of the field (MinRate, then MaxRate); the
  // flag and the halves' names are newer than some SDKs' headers.
  constexpr DWORD MIN_MAX_RATE = 0x10;
  if ((rate.ControlFlags & MIN_MAX_RATE) != 0) {
    return cpus_of_job_rate(static_cast<std::uint32_t>(rate.CpuRate >> 16), machine);
  }
  if ((rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) != 0) {
    return cpus_of_job_rate(rate.CpuRate, machine);
  }
  return std::nullopt;  // a weight shares the machine; it does not cap it
}

}  // namespace

std::size_t usable_cpu_count() {
  return usable_cpus(cpus_in_affinity(), job_cpu_limit(), std::thread::hardware_concurrency());
}

}  // namespace tamber::platform
