/*
 * Counts the CPUs this process may use: the affinity mask's count, lowered to the smallest CPU
 * quota found on any cgroup path listed in /proc/self/cgroup or its ancestors, under the v2 mount
 * or either v1 cpu mount. Each limit reader returns nullopt for a missing, unlimited or unparsable
 * file, so only quotas actually found lower the count, and the result is never below 1.
 */
#include "python/server/cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::server {
namespace {

std::size_t affinity_count() noexcept {
  // The mask may be larger than cpu_set_t on very large machines: grow it.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return 1;
}

std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// CPUs a quota allows, rounded up; nullopt for no limit.
std::optional<std::size_t> quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // A quota of 150000 over a period of 100000 is 1.5 CPUs, rounded up to 2; a non-positive value
  // in either means no limit.
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(double(quota) / double(period))));
}

// cpu.max holds "max PERIOD" or "QUOTA PERIOD".
std::optional<std::size_t> v2_limit(const std::string& dir) {
  auto line = read_first_line(dir + "/cpu.max");
  if (!line) return std::nullopt;
  std::istringstream fields(*line);
  std::string quota;
  long long period = 0;
  // The quota is read as text because it may be "max", meaning unlimited; a malformed number makes
  // stoll throw, which becomes nullopt.
  if (!(fields >> quota >> period) || quota == "max") return std::nullopt;
  try {
    return quota_cpus(std::stoll(quota), period);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::size_t> v1_limit(const std::string& dir) {
  auto quota = read_first_line(dir + "/cpu.cfs_quota_us");
  auto period = read_first_line(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  try {
    return quota_cpus(std::stoll(*quota), std::stoll(*period));
  } catch (...) {
    return std::nullopt;
  }
}

// The tightest limit on the cgroup path and its ancestors, the mount's root
// included: inside a container the path may not exist under the mount, and
// the root is then the process's own cgroup.
template <class Limit>
std::optional<std::size_t> walk(const std::string& mount, std::string path, Limit limit) {
  std::optional<std::size_t> best;
  auto take = [&](std::optional<std::size_t> v) {
    if (v) best = best ? std::min(*best, *v) : *v;
  };
  // For path "/a/b" this reads mount/a/b, then mount/a, and then the mount itself below; a path of
  // "/" reads only the mount.
  while (!path.empty() && path != "/") {
    take(limit(mount + path));
    path.erase(path.rfind('/'));
  }
  take(limit(mount));
  return best;
}

std::optional<std::size_t> cgroup_limit() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::optional<std::size_t> best;
  auto take = [&](std::optional<std::size_t> v) {
    if (v) best = best ? std::min(*best, *v) : *v;
  };
  while (std::getline(in, line)) {
    // "ID:CONTROLLERS:PATH"; v2 is "0::PATH".
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // An empty controller list marks the v2 entry; a v1 line counts only when "cpu" is among its
    // comma-separated controllers.
    if (controllers.empty()) {
      take(walk("/sys/fs/cgroup", path, v2_limit));
    } else {
      std::istringstream list(controllers);
      std::string name;
      bool has_cpu = false;
      while (std::getline(list, name, ','))
        if (name == "cpu") has_cpu = true;
      if (!has_cpu) continue;
      for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"})
        take(walk(mount, path, v1_limit));
    }
  }
  return best;
}

}  // namespace

std::size_t usable_cpu_count() noexcept {
  std::size_t count = affinity_count();
  try {
    // An exception while reading the cgroup files leaves the affinity count unchanged.
    if (auto limit = cgroup_limit()) count = std::min(count, *limit);
  } catch (...) {
  }
  return std::max<std::size_t>(count, 1);
}

}  // namespace korvane::server
