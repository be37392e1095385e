#pragma once
// Collects the logger's lines for the life of the value, at the given filter.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.hpp"

namespace brisquel::test {

struct LogCapture {
  explicit LogCapture(std::string_view filter = "trace") {
    logging::configure(filter);
    logging::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      all.emplace_back(line);
    });
  }
  ~LogCapture() {
    logging::set_sink({});
    logging::configure("off");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines (after "] ") whose record has this target, in order.
  std::vector<std::string> messages(std::string_view target) const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    const std::string marker = " " + std::string(target) + "] ";
    for (const auto& l : all) {
      size_t pos = l.find(marker);
      if (pos != std::string::npos && l.find(']') == pos + marker.size() - 2)
        out.push_back(l.substr(pos + marker.size()));
    }
    return out;
  }
  // The level word ("INFO", "TRACE", ...) of the first line whose message equals `message`, or "".
  std::string level_of(std::string_view message) const {
    std::lock_guard lock(mutex);
    for (const auto& l : all) {
      if (l.size() >= message.size() && l.compare(l.size() - message.size(), message.size(), message) == 0) {
        size_t start = l.find("Z ") + 2;
        size_t end = l.find(' ', start);
        return l.substr(start, end - start);
      }
    }
    return "";
  }
  size_t count(std::string_view target, std::string_view message) const {
    auto m = messages(target);
    return static_cast<size_t>(std::count(m.begin(), m.end(), message));
  }
  void clear() {
    std::lock_guard lock(mutex);
    all.clear();
  }

  mutable std::mutex mutex;
  std::vector<std::string> all;
};

}  // namespace brisquel::test
