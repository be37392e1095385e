// Without a display the console commands work as before and the window start fails with one clear line.
#include <gtest/gtest.h>

#include "support/console.hpp"

using namespace brisquel;

namespace {

test::ConsoleOutcome run_without_display(const test::ConsoleHome& home, const std::vector<std::string>& args) {
  process::Command cmd = home.command(args);
  cmd.env_remove.insert(cmd.env_remove.end(), {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"});
  auto r = process::run(cmd, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r) << (r ? "" : r.error());
  test::ConsoleOutcome out;
  if (!r) return out;
  out.status = r->exit_code.value_or(-1);
  out.signal = r->term_signal;
  out.out = r->stdout_text;
  out.err = r->stderr_text;
  return out;
}

}  // namespace

TEST(NoDisplay, WindowStartFailsWithOneLine) {
  test::ConsoleHome home;
  test::touch(home.home.path / "photo.jpg");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {(home.home.path / "photo.jpg").string()}}) {
    const auto r = run_without_display(home, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.signal);
    EXPECT_NE(r.err.find("Brisquel: cannot open the editor window: no display"), std::string::npos) << r.err;
    // Besides log records, exactly that one line, and it ends the output.
    std::size_t lines = 0;
    for (std::size_t at = 0; at < r.err.size();) {
      const std::size_t end = r.err.find('\n', at);
      if (r.err[at] != '[') ++lines;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    EXPECT_EQ(lines, 1u) << r.err;
    EXPECT_TRUE(r.err.ends_with("work without one.\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(NoDisplay, ConsoleCommandsNeedNoDisplay) {
  test::ConsoleHome home;
  // No model yet: status reports "not ready" with its own status 2.
  const auto status = run_without_display(home, {"status"});
  EXPECT_EQ(status.status, 2) << status.err;
  EXPECT_TRUE(status.out.starts_with("Brisquel 0.3.6\n")) << status.out;
  const auto presets = run_without_display(home, {"presets"});
  EXPECT_EQ(presets.status, 0) << presets.err;
  EXPECT_FALSE(presets.out.empty());
  const auto unknown = run_without_display(home, {"frobnicate"});
  EXPECT_EQ(unknown.status, 64) << unknown.err;
}
