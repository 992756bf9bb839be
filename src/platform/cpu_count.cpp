#include <algorithm>
#include <charconv>

#include "platform/cpu_count.hpp"

namespace tamber::platform {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::size_t> cpus_of_cpu_max(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> quota = number(cpu_max.substr(0, space));
  const std::optional<std::uint64_t> period = number(cpu_max.substr(space + 1));
  // "max" reads as no number: no limit.
  if (!quota || !period || *period == 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (*quota + *period - 1) / *period));
}

std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) {
  while (!proc_self_cgroup.empty()) {
    const std::size_t end = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, end);
    if (line.starts_with("0::") && line.size() > 3) {
      return std::string(line.substr(3));
    }
    if (end == std::string_view::npos) {
      break;
    }
    proc_self_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::size_t cpus_of_job_rate(std::uint32_t rate, std::size_t machine_cpus) {
  const std::uint64_t share = std::uint64_t{rate} * machine_cpus;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (share + 9999) / 10000));
}

std::size_t usable_cpus(std::size_t in_affinity, std::optional<std::size_t> limit,
                        std::size_t fallback) {
  std::size_t count = in_affinity > 0 ? in_affinity : fallback;
  if (limit) {
    count = std::min(count, *limit);
  }
  return std::max<std::size_t>(count, 1);
}

}  // namespace tamber::platform
