#pragma once
// How many cores this process may use, and thread counts that keep within them. Built into the start-up library,
// whose initialiser sets the OpenMP defaults from it before the OpenMP runtime starts.
#include <cstddef>
#include <optional>
#include <string_view>

namespace brisquel::cpu_budget {

// The quota of a cgroup v2 "cpu.max" text ("max 100000" or "150000 100000") in whole cores, rounded up;
// none when unlimited or unreadable.
std::optional<std::size_t> cores_from_cpu_max(std::string_view text);
// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1 is unlimited).
std::optional<std::size_t> cores_from_cfs(std::string_view quota, std::string_view period);

// The cores in the calling thread's affinity mask, narrowed by the CPU quota of the process's cgroup and its
// parents; at least 1.
std::size_t usable_cores();

// Removes the OpenMP settings the start-up library put into the environment (the runtime has read them), so that
// child processes choose their own.
void forget_startup_environment();

// A model session's intra-op threads: `wanted`, but never more than the usable cores.
std::size_t model_threads(std::size_t wanted);

}  // namespace brisquel::cpu_budget
