#include "startup/cpu_budget.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>

#include <optional>
#include <string>
#include <thread>

#include "support/console.hpp"

using namespace brisquel;

namespace {

// Narrows the calling thread's affinity to the first CPU it may use.
void pin_to_one_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  cpu_set_t single;
  CPU_ZERO(&single);
  CPU_SET(first, &single);
  ASSERT_EQ(sched_setaffinity(0, sizeof single, &single), 0);
}

}  // namespace

TEST(CpuBudget, CgroupQuotasInWholeCores) {
  struct Case {
    const char* cpu_max;
    std::optional<std::size_t> cores;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},     {"150000 100000", 2},  {"50000 100000\n", 1},
      {"1000 100000\n", 1},           {"", std::nullopt},         {"max", std::nullopt}, {"abc 100000", std::nullopt},
      {"0 100000", std::nullopt},     {"100000 0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_budget::cores_from_cpu_max(c.cpu_max), c.cores) << c.cpu_max;

  EXPECT_EQ(cpu_budget::cores_from_cfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cpu_budget::cores_from_cfs("300000\n", "100000\n"), 3u);
  EXPECT_EQ(cpu_budget::cores_from_cfs("250000", "100000"), 3u);
  EXPECT_EQ(cpu_budget::cores_from_cfs("", "100000"), std::nullopt);
}

// Run on a thread of its own, so that narrowing its affinity leaves the test's other threads alone.
TEST(CpuBudget, FollowsTheAffinityMask) {
  std::size_t all = 0, one = 0, model = 0;
  std::thread([&] {
    all = cpu_budget::usable_cores();
    pin_to_one_cpu();
    one = cpu_budget::usable_cores();
    model = cpu_budget::model_threads(4);
  }).join();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<std::size_t>(omp_get_num_procs()));
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(model, 1u);
  EXPECT_EQ(cpu_budget::model_threads(1), 1u);
  EXPECT_LE(cpu_budget::model_threads(4), 4u);
}

namespace {

// What the OpenMP runtime of a started program shows of a setting (OMP_DISPLAY_ENV), the program started from
// the calling thread, whose affinity it inherits.
std::string openmp_setting(const test::ConsoleHome& c, const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  process::Command cmd = c.command({"--version"});
  cmd.env_remove.insert(cmd.env_remove.end(), {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_NUM_THREADS"});
  cmd.env.insert(cmd.env.end(), env.begin(), env.end());
  cmd.env.emplace_back("OMP_DISPLAY_ENV", "verbose");
  process::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  auto r = process::run(cmd, options);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  const std::string key = name + " = '";
  const auto at = r->stderr_text.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return r->stderr_text.substr(from, r->stderr_text.find('\'', from) - from);
}

}  // namespace

// The settings reach the OpenMP runtime only when the start-up library runs before it.
TEST(CpuBudget, ProgramThreadsSleepAfterParallelLoopsUnlessTheUserChose) {
  test::ConsoleHome c;
  EXPECT_EQ(openmp_setting(c, "GOMP_SPINCOUNT", {}), "0");
  EXPECT_NE(openmp_setting(c, "GOMP_SPINCOUNT", {{"OMP_WAIT_POLICY", "active"}}), "0");
  EXPECT_EQ(openmp_setting(c, "GOMP_SPINCOUNT", {{"GOMP_SPINCOUNT", "5000"}}), "5000");
}

TEST(CpuBudget, ProgramLoopsUseTheCoresItMayUse) {
  test::ConsoleHome c;
  EXPECT_EQ(openmp_setting(c, "OMP_NUM_THREADS", {}), std::to_string(cpu_budget::usable_cores()));
  EXPECT_EQ(openmp_setting(c, "OMP_NUM_THREADS", {{"OMP_NUM_THREADS", "3"}}), "3");
  std::string pinned;
  std::thread([&] {
    pin_to_one_cpu();
    pinned = openmp_setting(c, "OMP_NUM_THREADS", {});
  }).join();
  EXPECT_EQ(pinned, "1");
}
