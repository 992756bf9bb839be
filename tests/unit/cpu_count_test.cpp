// How many CPUs the process may use, computed from what the system says: an affinity mask's
// size, a cgroup v2 quota, a Windows job's CPU rate.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu_count.hpp"

namespace tamber::platform {
namespace {

TEST(CpuCount, QuotasAreRoundedUpToWholeCpus) {
  struct Case {
    const char* cpu_max;
    std::optional<std::size_t> cpus;
  };
  const std::vector<Case> cases = {
      {"max 100000", std::nullopt}, {"max 100000\n", std::nullopt},
      {"150000 100000", 2},         {"50000 100000", 1},
      {"100000 100000\n", 1},       {"400000 100000", 4},
      {"400001 100000", 5},         {"1 100000", 1},
      {"200000 50000", 4},          {"", std::nullopt},
      {"100000", std::nullopt},     {"100000 0", std::nullopt},
      {"-5 100000", std::nullopt},  {"100000 100000 7", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu_max);
    EXPECT_EQ(cpus_of_cpu_max(c.cpu_max), c.cpus);
  }
}

TEST(CpuCount, TheCgroupIsTheUnifiedHierarchysLine) {
  struct Case {
    const char* name;
    const char* proc_self_cgroup;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"unified only", "0::/system.slice/tamber-helper.service\n",
       "/system.slice/tamber-helper.service"},
      {"the root, in a container's namespace", "0::/\n", "/"},
      {"hybrid: v1 lines first", "12:cpu,cpuacct:/user.slice\n1:name=systemd:/x\n0::/user.slice\n",
       "/user.slice"},
      {"without a final newline", "0::/a/b", "/a/b"},
      {"v1 only", "12:cpu,cpuacct:/user.slice\n1:name=systemd:/x\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cgroup_v2_path(c.proc_self_cgroup), c.path);
  }
}

TEST(CpuCount, AJobsRateIsAShareOfTheWholeMachine) {
  struct Case {
    std::uint32_t rate;  // hundredths of a per cent
    std::size_t machine;
    std::size_t cpus;
  };
  const std::vector<Case> cases = {
      {10000, 8, 8}, {5000, 8, 4}, {2600, 16, 5}, {1250, 8, 1},
      {1, 64, 1},    {0, 8, 1},    {10000, 1, 1}, {3334, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " of " + std::to_string(c.machine));
    EXPECT_EQ(cpus_of_job_rate(c.rate, c.machine), c.cpus);
  }
}

TEST(CpuCount, TheAffinityIsBoundByTheLimit) {
  struct Case {
    const char* name;
    std::size_t in_affinity;
    std::optional<std::size_t> limit;
    std::size_t fallback;
    std::size_t cpus;
  };
  const std::vector<Case> cases = {
      {"the whole machine", 16, std::nullopt, 16, 16}, {"a mask of 4", 4, std::nullopt, 16, 4},
      {"a mask of 1", 1, std::nullopt, 16, 1},         {"a quota below the mask", 16, 2, 16, 2},
      {"a quota above the mask", 2, 4, 16, 2},         {"a quota equal to the mask", 3, 3, 16, 3},
      {"no mask told", 0, std::nullopt, 8, 8},         {"no mask told, a quota", 0, 2, 8, 2},
      {"nothing told at all", 0, std::nullopt, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usable_cpus(c.in_affinity, c.limit, c.fallback), c.cpus);
  }
}

TEST(CpuCount, ThisProcessMayUseAtLeastOneAndNoMoreThanTheMachine) {
  const std::size_t cpus = usable_cpu_count();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace tamber::platform
