#pragma once
// Work run off the caller's thread.
#include <fmt/format.h>

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace brisquel::tasks {

// Runs `fn` on a worker thread and waits for it. An exception escaping `fn`, or a thread that cannot be started,
// becomes the error text.
template <class F>
auto run_blocking(F&& fn) -> std::expected<std::invoke_result_t<F&>, std::string> {
  using R = std::invoke_result_t<F&>;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  std::string failure = "the task ended without a result";
  try {
    std::thread worker([&] {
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
    worker.join();
  } catch (const std::exception& e) {
    failure = fmt::format("could not start a worker thread: {}", e.what());
  }
  if (!result) return std::unexpected(failure);
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace brisquel::tasks
