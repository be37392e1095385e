// Brisquel: the window and console modes share this entry.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "headless/cli.hpp"
#include "headless/core.hpp"
#include "headless/mod.hpp"
#include "logging.hpp"
#include "startup/cpu_budget.hpp"

int main(int argc, char** argv) {
  using namespace brisquel;
  cpu_budget::forget_startup_environment();
  headless::ArgList args(argv, argv + argc);
  logging::init(headless::headless_log_level(args));
  logging::info("brisquel_lib", "[app] Brisquel starting");
  const headless::HeadlessRun run = headless::run_headless_if_requested(std::move(args));
  if (run.handled) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(run.status);
  }
  // The desktop window is not part of this build yet: show the usage instead.
  headless::write_stdout(std::string(headless::usage_text()) + "\n");
  return 64;
}
