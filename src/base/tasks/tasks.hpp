#pragma once
// Blocking work run off the caller's thread: run_blocking waits for it, spawn_blocking does not. Both turn an
// exception escaping the work, or a thread that cannot be started, into the error text.
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/oserror.hpp"

namespace brisquel::tasks {

template <class F>
using TaskResult = std::expected<std::invoke_result_t<F&>, std::string>;

// Threads started here from now on run at this niceness (or their own, when higher), and so do the threads they
// start (pixel loops, model sessions). The window sets it so that its own thread and its page's keep ahead of the
// work when every core is busy.
void set_worker_niceness(int nice);

// The niceness set for workers, read when a worker is started.
int worker_niceness();

// Lowers the calling thread to `nice` when it runs above it; called first on every thread started here.
void lower_own_niceness(int nice);

// Runs `fn` on the calling thread, turning an escaping exception into "task panicked: {}".
template <class F>
TaskResult<F> run_catching(F& fn) noexcept {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("task panicked: {}", exception_text(e)));
  } catch (...) {
    return std::unexpected(std::string("task panicked"));
  }
}

// The stack of the worker that run_blocking uses: libraries below it may keep large buffers on the stack (ONNX
// Runtime read the whole command line there), and a batch of thousands of photos must not overflow it.
inline constexpr std::size_t kWorkerStackBytes = std::size_t{256} << 20;

// Runs `body` on a thread with a kWorkerStackBytes stack and waits for it; the error says why the thread could not
// start.
std::expected<void, std::string> run_on_worker_thread(const std::function<void()>& body);

// Runs `fn` on a worker thread with a large stack and waits for it.
template <class F>
TaskResult<F> run_blocking(F&& fn) {
  std::optional<TaskResult<F>> result;
  auto started = run_on_worker_thread([&] { result.emplace(run_catching(fn)); });
  if (!started) return std::unexpected(fmt::format("could not start a worker thread: {}", started.error()));
  return std::move(*result);
}

// Idle workers kept for the next job at most, and how long each waits for one before it ends.
inline constexpr std::size_t kIdleWorkers = 16;
inline constexpr std::chrono::seconds kIdleWorkerWait{30};

// Runs `job` on a worker of the pool: an idle one when there is one, else a new thread. A worker runs each job at
// the worker_niceness() of its call, with its pixel loops' thread count put back after it. Reused workers keep the
// threads their pixel loops start (a set per thread that starts one), and the caller, often the window's own thread,
// starts no thread for most jobs. The error says why no thread could be started; the job is then dropped.
std::expected<void, std::string> run_on_pooled_thread(std::move_only_function<void()> job);

// Runs `fn` on a worker of the pool and returns at once; `on_done` gets the result on that thread (or on the
// caller's, with the error, when no thread can be started). `on_done` is called exactly once and must not throw.
template <class F>
void spawn_blocking(F fn, std::function<void(TaskResult<F>)> on_done) {
  auto shared_done = std::make_shared<std::function<void(TaskResult<F>)>>(std::move(on_done));
  auto started =
      run_on_pooled_thread([fn = std::move(fn), shared_done]() mutable { (*shared_done)(run_catching(fn)); });
  if (!started) (*shared_done)(std::unexpected(fmt::format("could not start a worker thread: {}", started.error())));
}

}  // namespace brisquel::tasks
