#pragma once
// How many CPUs this process may use: its affinity mask, further limited by
// a cgroup CPU quota (v2 cpu.max, v1 cfs quota/period) when one is set.

#include <cstddef>

namespace korvane::server {

std::size_t usable_cpu_count() noexcept;

}  // namespace korvane::server
