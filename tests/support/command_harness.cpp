/*
 * Sets up an application handle on a temporary data folder and turns asynchronous commands into
 * blocking calls. Events the application emits are stored under a mutex, as they may come from
 * another thread, and are read back as copies. The emit callback points at the harness, which must
 * therefore outlive its use.
 */
#include "support/command_harness.hpp"

#include <gtest/gtest.h>

#include <future>

namespace brisquel::test {

CommandHarness::CommandHarness(bool with_models) : data_dir(dir.path / "data") {
  std::filesystem::create_directories(data_dir / "models");
  if (with_models) {
    for (const auto& e : std::filesystem::directory_iterator(test_models_dir()))
      std::filesystem::create_symlink(e.path(), data_dir / "models" / e.path().filename());
  }
  app = std::make_shared<commands::AppHandle>();
  app->data_dir = data_dir;
  app->resource_dir = bin_dir();
  app->version = "9.8.7";
  app->emit = [this](std::string_view name, std::string_view payload) {
    std::lock_guard g(mutex);
    events.push_back({std::string(name), std::string(payload)});
  };
}

std::expected<std::string, std::string> CommandHarness::call(std::string_view name, std::string_view args_json,
                                                             std::chrono::seconds timeout) {
  // Shared with the reply callback, so a reply that arrives after the time-out still finds a live
  // promise.
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  bool handled = commands::invoke_handler(name, args_json, app,
                                          [promise](auto outcome) { promise->set_value(std::move(outcome)); });
  // An unknown command never replies, so return its error at once instead of waiting.
  if (!handled) return std::unexpected(commands::command_not_found(name));
  if (future.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << name << " gave no reply";
    return std::unexpected(std::string("no reply"));
  }
  return future.get();
}

std::vector<RecordedEvent> CommandHarness::events_named(std::string_view name) {
  std::lock_guard g(mutex);
  std::vector<RecordedEvent> out;
  for (const auto& e : events)
    if (e.name == name) out.push_back(e);
  return out;
}

}  // namespace brisquel::test
