#pragma once
// Work run off the caller's thread.
#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace brisquel::tasks {

// The stack of the worker that runs blocking work such as the engine: libraries below it may keep large buffers on
// the stack (ONNX Runtime read the whole command line there), and a batch of thousands of photos must not overflow it.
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

}  // namespace brisquel::tasks
