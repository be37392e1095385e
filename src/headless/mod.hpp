#pragma once
// Entry of the console modes: the switch between window and console, the command dispatch, the batch flow
// and the Ctrl+C handling of a batch.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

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

// The user's data folder and the program's resource folder.
struct DataPaths {
  std::filesystem::path data_dir;
  std::filesystem::path settings_file;
  std::filesystem::path models_folder;
  std::optional<std::filesystem::path> resource_folder;
};

// Resolves the folders; creates nothing. Fails with settings_unreadable when there is no data folder.
std::expected<DataPaths, HeadlessError> resolve_data_paths();

// Whole milliseconds since `start`.
std::uint64_t elapsed_ms_since(Clock::time_point start);

// The stack of the worker that runs the engine: libraries below it may keep large buffers on the stack (ONNX Runtime
// read the whole command line there), and a batch of thousands of photos must not overflow it.
inline constexpr std::size_t kWorkerStackBytes = std::size_t{256} << 20;

// Runs `body` on a thread with a kWorkerStackBytes stack and waits for it; the error says why the thread could not
// start.
std::expected<void, std::string> run_on_worker_thread(const std::function<void()>& body);

// Runs `fn` on the worker thread and waits for it. An exception escaping `fn`, or a thread that cannot be started,
// becomes the error text.
template <class F>
auto run_blocking(F&& fn) -> std::expected<std::invoke_result_t<F&>, std::string> {
  using R = std::invoke_result_t<F&>;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  std::string failure = "the task ended without a result";
  auto started = run_on_worker_thread([&] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        result.emplace(true);
      } else {
        result.emplace(fn());
      }
    } catch (const std::exception& e) {
      failure = fmt::format("task panicked: {}", e.what());
    } catch (...) {
      failure = "task panicked";
    }
  });
  if (!started) failure = fmt::format("could not start a worker thread: {}", started.error());
  if (!result) return std::unexpected(failure);
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Ctrl+C during a batch. Call `install_ctrl_c_thread` on the main thread before any other thread exists: SIGINT is
// then blocked everywhere and one thread waits for it. Until a watch is armed, Ctrl+C ends the process the usual
// way; while armed, the first sets `cancel` and prints the stopping message, the second ends the process with 130.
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
