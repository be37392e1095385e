#pragma once
// Process-wide logger: one line per record on standard error,
// "[<UTC time> <LEVEL> <target>] <message>", filtered by BRISQUEL_LOG.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace brisquel::logging {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr const char* kFilterVar = "BRISQUEL_LOG";
inline constexpr const char* kStyleVar = "BRISQUEL_LOG_STYLE";

// Starts the logger: the filter is BRISQUEL_LOG when set, else `default_filter`
// ("info", "warn", "off", or "target=level,..." directives); colouring from BRISQUEL_LOG_STYLE.
void init(std::string_view default_filter);

// Replaces the filter and colouring directly (tests, and init itself).
// style: "auto", "always" or "never".
void configure(std::string_view filter, std::string_view style = "never");

// True when a record of this level and target would be written. Cheap: use it to skip trace-only work.
bool enabled(Level level, std::string_view target);

// Writes one record when enabled.
void write(Level level, std::string_view target, std::string_view message);

// Writes one whole line (a newline is added) to standard error under the logger's lock,
// so that log records and progress lines never interleave.
void write_stderr_line(std::string_view line);

// Routes finished lines (without the newline) to `sink` in place of standard error; an empty
// function restores standard error. For tests.
void set_sink(std::function<void(std::string_view)> sink);

// Formats one record as it is written, at the given UNIX time in seconds (no colour).
std::string format_record(Level level, std::string_view target, std::string_view message, long long unix_seconds);

// Formats a UNIX time as RFC 3339 UTC to whole seconds: 2026-01-02T03:04:05Z.
std::string rfc3339_utc(long long unix_seconds);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace brisquel::logging
