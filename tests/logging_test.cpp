/*
 * Tests how log records are laid out, which records a filter string lets through, and how the
 * filter is chosen at start-up. The sink and the active filter are shared by the whole process, so
 * a test sets the filter it needs before checking, and Capture puts the sink back when it goes out
 * of scope. Formatting is tested with explicit times; written records carry the current time and
 * are matched by their ending.
 */
#include "base/logging.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brisquel::logging;

namespace {
struct Capture {
  std::vector<std::string> lines;
  Capture() {
    // The text is copied out of the view, which need not outlive the call. The sink holds this, so
    // a Capture must stay where it was built.
    set_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Capture() { set_sink({}); }
};
}  // namespace

TEST(Logging, RecordLayout) {
  // Level names are padded to five characters so that targets line up.
  EXPECT_EQ(format_record(Level::Info, "brisquel_lib::pipeline::preview", "[preview] done", 0),
            "[1970-01-01T00:00:00Z INFO  brisquel_lib::pipeline::preview] [preview] done");
  EXPECT_EQ(format_record(Level::Error, "brisquel_lib", "x", 1798000000),
            "[2026-12-23T04:26:40Z ERROR brisquel_lib] x");
  EXPECT_EQ(format_record(Level::Warn, "t", "m", 86399), "[1970-01-01T23:59:59Z WARN  t] m");
}

TEST(Logging, FilterDirectives) {
  struct Row {
    const char* filter;
    Level level;
    const char* target;
    bool expected;
  };
  // A target=level entry also covers nested targets, and the longer match wins: pipeline::export
  // follows pipeline=error rather than brisquel_lib=debug. A name without a level admits even
  // trace, and a target that nothing matches is silent.
  const Row rows[] = {
      {"info", Level::Info, "brisquel_lib::settings", true},
      {"info", Level::Debug, "brisquel_lib::settings", false},
      {"warn", Level::Info, "brisquel_lib", false},
      {"off", Level::Error, "brisquel_lib", false},
      {"TRACE", Level::Trace, "anything", true},
      {"warn,brisquel_lib::hardware=trace", Level::Trace, "brisquel_lib::hardware", true},
      {"warn,brisquel_lib::hardware=trace", Level::Trace, "brisquel_lib::settings", false},
      {"warn,brisquel_lib::hardware=trace", Level::Warn, "brisquel_lib::settings", true},
      {"brisquel_lib=debug,brisquel_lib::pipeline=error", Level::Warn, "brisquel_lib::pipeline::export", false},
      {"brisquel_lib=debug,brisquel_lib::pipeline=error", Level::Debug, "brisquel_lib::models", true},
      {"brisquel_lib=debug", Level::Error, "other_crate", false},
      {"brisquel_lib::hardware", Level::Trace, "brisquel_lib::hardware", true},
      {"info,bogus=notalevel", Level::Trace, "bogus", false},
      {"", Level::Error, "brisquel_lib", false},
  };
  for (const auto& r : rows) {
    // Each call must replace the previous filter: the row after TRACE expects a trace record to be
    // refused again.
    configure(r.filter);
    EXPECT_EQ(enabled(r.level, r.target), r.expected) << r.filter << " " << r.target;
  }
}

TEST(Logging, WritesOnlyEnabledRecords) {
  Capture cap;
  configure("warn,brisquel_lib::hardware=trace");
  warn("brisquel_lib::settings", "[settings] {} — using defaults", "bad");
  info("brisquel_lib::settings", "[settings] hidden");
  trace("brisquel_lib::hardware", "[VRAM] {} — used: {} MB", "x", 12);
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_TRUE(cap.lines[0].ends_with(" WARN  brisquel_lib::settings] [settings] bad — using defaults")) << cap.lines[0];
  EXPECT_TRUE(cap.lines[1].ends_with(" TRACE brisquel_lib::hardware] [VRAM] x — used: 12 MB")) << cap.lines[1];
  EXPECT_EQ(cap.lines[0][0], '[');
  // The opening bracket is at index 0 and the 20-character timestamp fills 1 to 20.
  EXPECT_EQ(cap.lines[0][20], 'Z');
}

TEST(Logging, EnvironmentOverridesDefault) {
  setenv(kFilterVar, "error", 1);
  init("trace");
  EXPECT_FALSE(enabled(Level::Warn, "brisquel_lib"));
  EXPECT_TRUE(enabled(Level::Error, "brisquel_lib"));
  // Must go before the next init, since a set variable wins over the argument.
  unsetenv(kFilterVar);
  init("debug");
  EXPECT_TRUE(enabled(Level::Debug, "brisquel_lib"));
  EXPECT_FALSE(enabled(Level::Trace, "brisquel_lib"));
}
