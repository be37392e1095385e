// Brisquel: the window and console modes share this entry.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/logging.hpp"
#include "base/paths.hpp"
#include "headless/cli.hpp"
#include "headless/core.hpp"
#include "headless/mod.hpp"
#include "models/session.hpp"
#include "startup/cpu_budget.hpp"

namespace {

// A library may start a thread while it loads, before main. It must not be the thread that takes a
// Ctrl+C meant for the console modes' handler, so SIGINT is blocked before any library initialiser runs (it is
// inherited from here) and the caller's mask is put back at the top of main.
sigset_t g_mask_at_start;

void block_sigint_before_libraries(int, char**, char**) {
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  sigprocmask(SIG_BLOCK, &sigint, &g_mask_at_start);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const kBlockSigint)(int, char**,
                                                                         char**) = block_sigint_before_libraries;

// The editor window lives in a module beside the program (see src/shell/desktop.cpp).
int run_desktop(int argc, char** argv) {
  constexpr const char* kModule = "libbrisquel_desktop.so";
  const auto folder = brisquel::paths::resource_dir();
  const std::string module = folder ? (*folder / kModule).string() : std::string(kModule);
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "Brisquel: cannot load the editor window: %s\n", ::dlerror());
    return 101;
  }
  using Entry = int (*)(int, char**);
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "brisquel_run_desktop"));
  if (entry == nullptr) {
    std::fprintf(stderr, "Brisquel: cannot load the editor window: %s\n", ::dlerror());
    return 101;
  }
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brisquel;
  sigprocmask(SIG_SETMASK, &g_mask_at_start, nullptr);
  cpu_budget::forget_startup_environment();
  models::session::keep_runtime_quiet();
  headless::ArgList args(argv, argv + argc);
  logging::init(headless::headless_log_level(args));
  logging::info("brisquel_lib", "[app] Brisquel starting");
  const headless::HeadlessRun run = headless::run_headless_if_requested(std::move(args));
  if (run.handled) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(run.status);
  }
  return run_desktop(argc, argv);
}
