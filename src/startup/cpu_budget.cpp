/*
 * Works out a core count from two limits, the affinity mask and the cgroup CPU quota, and takes
 * the smaller. The quota comes from /proc/self/cgroup and then from small files under
 * /sys/fs/cgroup, where a file that is absent or does not parse counts as no limit. The quota is
 * looked up once and kept, while the mask is read anew on each call.
 */
#include "startup/cpu_budget.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brisquel::cpu_budget {
namespace {

// from_chars skips no white space, so blanks and the closing line feed are cut first. Other text
// around the digits, an empty text or an overflow gives none.
std::optional<long long> parse_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Rounds up so that part of a core counts as one: 150000 and 100000 give 249999 / 100000 = 2.
std::optional<std::size_t> ceil_cores(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<std::size_t>(std::max<long long>(1, (quota + period - 1) / period));
}

std::string read_small(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text, '\0');
  return text.size() > 4096 ? std::string() : text;
}

std::optional<std::size_t> min_quota(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The tightest quota on the way from the process's cgroup up to the hierarchy's root.
std::optional<std::size_t> cgroup_quota() {
  std::istringstream lines(read_small("/proc/self/cgroup"));
  std::optional<std::size_t> best;
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::filesystem::path rel = std::filesystem::path(line.substr(second + 1)).relative_path();
    const bool v2 = controllers.empty();
    std::filesystem::path root;
    if (v2) {
      root = "/sys/fs/cgroup";
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      // The commas added on both sides keep cpuacct or cpuset from matching cpu. The folder bears
      // the whole controller list, such as cpu,cpuacct.
      root = std::filesystem::path("/sys/fs/cgroup") / controllers;
    } else {
      continue;
    }
    // For /a/b this reads a/b, then a, then the root itself, because a parent's quota binds its
    // children too. The test for an empty path comes after the read so that the root is not
    // skipped.
    for (;;) {
      const std::filesystem::path dir = root / rel;
      best = min_quota(
          best, v2 ? cores_from_cpu_max(read_small(dir / "cpu.max"))
                   : cores_from_cfs(read_small(dir / "cpu.cfs_quota_us"), read_small(dir / "cpu.cfs_period_us")));
      if (rel.empty()) break;
      rel = rel.parent_path();
    }
  }
  return best;
}

}  // namespace

std::optional<std::size_t> cores_from_cpu_max(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = parse_number(text.substr(0, space));
  const auto period = parse_number(text.substr(space + 1));
  if (!quota || !period) return std::nullopt;  // "max" is unlimited
  return ceil_cores(*quota, *period);
}

std::optional<std::size_t> cores_from_cfs(std::string_view quota, std::string_view period) {
  const auto q = parse_number(quota);
  const auto p = parse_number(period);
  if (!q || !p) return std::nullopt;
  return ceil_cores(*q, *p);
}

std::size_t usable_cores() {
  std::size_t cores = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cores = static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  } else {
    cores = static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  }
  // A function-local static is set on the first call, so this already works inside the start-up
  // constructor. Later quota changes go unseen.
  static const std::optional<std::size_t> quota = cgroup_quota();
  if (quota) cores = std::min(cores, *quota);
  return std::max<std::size_t>(1, cores);
}

std::size_t model_threads(std::size_t wanted) { return std::max<std::size_t>(1, std::min(wanted, usable_cores())); }

}  // namespace brisquel::cpu_budget
