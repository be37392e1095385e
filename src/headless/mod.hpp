#pragma once
// Entry of the console modes: the switch between window and console, the command dispatch, the batch flow
// and the Ctrl+C handling of a batch.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "headless/cli.hpp"
#include "headless/core.hpp"

namespace brisquel::headless {

using Clock = std::chrono::steady_clock;

struct HeadlessRun {
  bool handled = false;  // false: open the window
  int status = 0;        // the process's exit status when handled
};

// Runs a console command when the arguments name one (or an unknown word); the caller ends the process with
// the status when `handled` is set.
HeadlessRun run_headless_if_requested(ArgList args);

// Parses the arguments and runs one command; never fails. `start` is the run's one clock.
int headless_main(ArgList args, Clock::time_point start);

// Whole milliseconds since `start`.
std::uint64_t elapsed_ms_since(Clock::time_point start);

// Ctrl+C during a batch. Call `install_ctrl_c_thread` on the main thread before any other thread exists: SIGINT is
// then blocked everywhere and one thread waits for it. Until a watch is armed, Ctrl+C ends the process the usual
// way; while armed, the first sets `cancel` and prints the stopping message, and any later one, also after the
// watch has ended, ends the process with 130.
void install_ctrl_c_thread();

class CtrlCWatch {
 public:
  CtrlCWatch(std::shared_ptr<std::atomic<bool>> cancel, bool json);
  ~CtrlCWatch();
  CtrlCWatch(const CtrlCWatch&) = delete;
  CtrlCWatch& operator=(const CtrlCWatch&) = delete;
};

// The stopping message of the first Ctrl+C.
void on_ctrl_c(bool json);

}  // namespace brisquel::headless
