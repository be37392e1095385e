// Runs before the OpenMP runtime reads its environment (see CMakeLists.txt): threads that finish a parallel loop
// sleep instead of spinning, and the loops use the cores this process may use, cgroup quota included. Settings
// the user made in the environment stay.
#include <cstdlib>
#include <string>

#include "startup/cpu_budget.hpp"

namespace brisquel::cpu_budget {
namespace {

bool set_wait_policy = false;
bool set_thread_count = false;

__attribute__((constructor)) void choose_openmp_defaults() {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr)
    set_wait_policy = setenv("OMP_WAIT_POLICY", "passive", 0) == 0;
  if (std::getenv("OMP_NUM_THREADS") == nullptr)
    set_thread_count = setenv("OMP_NUM_THREADS", std::to_string(usable_cores()).c_str(), 0) == 0;
}

}  // namespace

void forget_startup_environment() {
  if (set_wait_policy) unsetenv("OMP_WAIT_POLICY");
  if (set_thread_count) unsetenv("OMP_NUM_THREADS");
  set_wait_policy = set_thread_count = false;
}

}  // namespace brisquel::cpu_budget
