#pragma once
// Drives the command layer without a window: a data folder of its own (optionally holding the stand-in models),
// every event recorded in order, and calls that wait for their one reply.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "support/paths.hpp"

namespace brisquel::test {

struct RecordedEvent {
  std::string name;
  std::string payload;
};

struct CommandHarness {
  TempDir dir;
  std::filesystem::path data_dir;
  std::shared_ptr<commands::AppHandle> app;
  std::mutex mutex;
  std::vector<RecordedEvent> events;

  // `with_models`: the stand-in models are linked into <data>/models.
  explicit CommandHarness(bool with_models = false);

  // Calls the command and waits (up to `timeout`) for its reply; a missing reply fails the test and returns
  // "no reply".
  std::expected<std::string, std::string> call(std::string_view name, std::string_view args_json = "{}",
                                               std::chrono::seconds timeout = std::chrono::seconds(60));
  // The recorded events with this name.
  std::vector<RecordedEvent> events_named(std::string_view name);
};

}  // namespace brisquel::test
