/*
 * Filters log records by level and target, formats them and writes them out one line at a time. A
 * filter text is parsed into directives sorted by target length, and each record is judged by the
 * first directive whose target is a prefix of its own. Accepted records are stamped with the
 * current time and passed to a single output function, which hands them to a sink or to standard
 * error. All of this shares one process-wide state, with one lock for the filter settings and
 * another for output. Until a filter is configured, every record is refused.
 */
#include "base/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/oserror.hpp"
#include "base/text.hpp"

namespace brisquel::logging {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

// filter_mutex guards directives and colour, write_mutex guards sink and the output itself.
// max_level is atomic so that it can be read with neither lock held.
struct State {
  std::shared_mutex filter_mutex;
  std::vector<Directive> directives;  // longest target first
  std::atomic<int> max_level{0};      // fast reject
  bool colour = false;
  std::mutex write_mutex;
  std::function<void(std::string_view)> sink;
};

// Built on first use, which C++ makes thread-safe, so logging also works while other static
// objects are still being set up.
State& state() {
  static State s;
  return s;
}

// An unknown word gives nullopt, not Off, because parse_filter then takes a bare word for a target
// name.
std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// The casts matter: std::isspace is undefined for negative char values, which non-ASCII bytes can
// be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Example: "info,net=debug,net=warn" becomes net=warn, then info for every target.
std::vector<Directive> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  while (!filter.empty()) {
    size_t comma = filter.find(',');
    std::string_view part = trim(filter.substr(0, comma));
    // The last part needs its own case: npos + 1 wraps to 0, which would keep the whole text and
    // loop forever.
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        out.push_back({"", *level});
      } else {
        out.push_back({std::string(part), Level::Trace});  // a bare target enables everything under it
      }
    } else {
      std::string_view target = trim(part.substr(0, eq));
      // A directive with an unknown level is dropped without a message.
      if (auto level = parse_level(trim(part.substr(eq + 1)))) out.push_back({std::string(target), *level});
    }
  }
  // The most specific directive wins; a later one replaces an earlier one for the same target.
  std::stable_sort(out.begin(), out.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  // Walking backwards meets the later of two directives for one target first, and the earlier one
  // is then skipped as seen.
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // The backward walk left the shortest targets first, so the order that enabled relies on has to
  // be restored.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return unique;
}

// Names are padded to five characters so that the targets line up.
const char* level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN ";
    case Level::Info:
      return "INFO ";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    default:
      return "OFF  ";
  }
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    default:
      return "\x1b[36m";
  }
}

void emit(std::string_view line) {
  State& s = state();
  // The lock stays held while the sink runs, so a sink must not log or call set_sink itself.
  std::lock_guard lock(s.write_mutex);
  if (s.sink) {
    s.sink(line);
    return;
  }
  // Line and newline share one buffer so that they are normally written by one system call.
  std::string buf(line);
  buf.push_back('\n');
  (void)write_all(STDERR_FILENO, buf);  // nowhere left to report a failing standard error
}

}  // namespace

void configure(std::string_view filter, std::string_view style) {
  State& s = state();
  // Parsed before the lock is taken, so that logging threads wait only for the swap.
  auto directives = parse_filter(filter);
  // Stays 0, the value of Off, when there are no directives, and the fast check then refuses
  // everything.
  int max = 0;
  for (const auto& d : directives) max = std::max(max, static_cast<int>(d.level));
  std::unique_lock lock(s.filter_mutex);
  s.directives = std::move(directives);
  s.max_level.store(max, std::memory_order_relaxed);
  if (style == "always") {
    s.colour = true;
  } else if (style == "never") {
    s.colour = false;
  } else {
    // Any style other than the two above, not just "auto", asks whether standard error is a
    // terminal.
    s.colour = ::isatty(STDERR_FILENO) != 0;
  }
}

void init(std::string_view default_filter) {
  const char* env = std::getenv(kFilterVar);
  const char* style = std::getenv(kStyleVar);
  configure(env != nullptr ? std::string_view(env) : default_filter,
            style != nullptr ? std::string_view(style) : "auto");
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  // Most disabled records stop here without a lock. Off is excluded by name because its value 0
  // would pass the numeric comparison.
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed) || level == Level::Off) return false;
  std::shared_lock lock(s.filter_mutex);
  for (const auto& d : s.directives) {
    // The first match decides even when it refuses: under "info,net=warn" an Info record for
    // net::tcp is dropped, and the general directive is not tried.
    if (target.starts_with(d.target)) return static_cast<int>(level) <= static_cast<int>(d.level);
  }
  return false;
}

std::string rfc3339_utc(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string format_record(Level level, std::string_view target, std::string_view message, long long unix_seconds) {
  return fmt::format("[{} {} {}] {}", rfc3339_utc(unix_seconds), level_text(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  bool colour;
  {
    // The flag is copied and the lock released before output, so slow writing does not hold up
    // configure.
    std::shared_lock lock(state().filter_mutex);
    colour = state().colour;
  }
  if (colour) {
    // Same layout as format_record with escape codes around the level only; a change to one needs
    // the same change in the other.
    emit(fmt::format("[{} {}{}\x1b[0m {}] {}", rfc3339_utc(now), level_colour(level), level_text(level), target,
                     message));
  } else {
    emit(format_record(level, target, message, now));
  }
}

void write_stderr_line(std::string_view line) { emit(line); }

void set_sink(std::function<void(std::string_view)> sink) {
  State& s = state();
  // Sharing the output lock means that no line is still inside the old sink once this returns.
  std::lock_guard lock(s.write_mutex);
  s.sink = std::move(sink);
}

}  // namespace brisquel::logging
