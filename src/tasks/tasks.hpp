#pragma once
// Blocking work run off the caller's thread: run_blocking waits for it, spawn_blocking does not. Both turn an
// exception escaping the work, or a thread that cannot be started, into the error text.
#include <fmt/format.h>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace brisquel::tasks {

template <class F>
using TaskResult = std::expected<std::invoke_result_t<F&>, std::string>;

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
    return std::unexpected(fmt::format("task panicked: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("task panicked"));
  }
}

// Runs `fn` on a worker thread and waits for it.
template <class F>
TaskResult<F> run_blocking(F&& fn) {
  std::optional<TaskResult<F>> result;
  try {
    std::thread worker([&] { result.emplace(run_catching(fn)); });
    worker.join();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("could not start a worker thread: {}", e.what()));
  }
  return std::move(*result);
}

// Runs `fn` on a thread of its own and returns at once; `on_done` gets the result on that thread (or on the
// caller's, with the error, when no thread can be started). `on_done` is called exactly once and must not throw.
template <class F>
void spawn_blocking(F fn, std::function<void(TaskResult<F>)> on_done) {
  auto shared_done = std::make_shared<std::function<void(TaskResult<F>)>>(std::move(on_done));
  try {
    std::thread([fn = std::move(fn), shared_done]() mutable { (*shared_done)(run_catching(fn)); }).detach();
  } catch (const std::exception& e) {
    (*shared_done)(std::unexpected(fmt::format("could not start a worker thread: {}", e.what())));
  }
}

}  // namespace brisquel::tasks
