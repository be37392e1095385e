// The window-independent start-up: what a close request saves, what the next start restores, and the order of
// the setup step.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/json.hpp"
#include "commands/startup.hpp"
#include "support/command_harness.hpp"
#include "support/paths.hpp"

namespace brisquel {
namespace {

using commands::WindowGeometry;

TEST(LaunchPhotos, FilesAndFoldersNamedOnTheCommandLine) {
  test::TempDir dir;
  const auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
  std::filesystem::create_directories(dir.path / "shoot" / "sub");
  touch(dir.path / "mug.JPG");
  touch(dir.path / "notes.txt");
  touch(dir.path / "shoot" / "b.webp");
  touch(dir.path / "shoot" / "a.heic");
  touch(dir.path / "shoot" / "readme.md");
  touch(dir.path / "shoot" / "sub" / "deep.png");
  const std::string d = dir.path.string();
  const std::vector<std::string> args = {d + "/mug.JPG", d + "/notes.txt", d + "/missing.png", "--flag", d + "/shoot"};
  EXPECT_EQ(commands::launch_photos(args),
            (std::vector<std::string>{d + "/mug.JPG", d + "/shoot/a.heic", d + "/shoot/b.webp"}));
  EXPECT_TRUE(commands::launch_photos({}).empty());

  // Relative names become absolute against the working folder.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  const auto relative = commands::launch_photos(std::vector<std::string>{"mug.JPG"});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative, std::vector<std::string>{(dir.path / "mug.JPG").string()});
}

TEST(WindowGeometry, RestoreSaturatesEachPair) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::optional<double> w, h, x, y;
    WindowGeometry expected;
  };
  const Row rows[] = {
      {1280, 720, 100, 50, {std::pair(1280u, 720u), std::pair(100, 50)}},
      {1279.9, 719.99, -1919.5, -0.5, {std::pair(1279u, 719u), std::pair(-1919, 0)}},
      {-5, 1e12, 3e9, -3e9, {std::pair(0u, 4294967295u), std::pair(2147483647, -2147483647 - 1)}},
      {nan, 10, nan, 7, {std::pair(0u, 10u), std::pair(0, 7)}},
      // A pair with one key missing is not restored; the other pair still is.
      {1280, std::nullopt, 100, 50, {std::nullopt, std::pair(100, 50)}},
      {1280, 720, std::nullopt, 50, {std::pair(1280u, 720u), std::nullopt}},
  };
  for (const auto& r : rows) {
    AppSettings s;
    s.windowWidth = r.w, s.windowHeight = r.h, s.windowX = r.x, s.windowY = r.y;
    EXPECT_EQ(commands::geometry_to_restore(s), r.expected) << r.w.value_or(-1) << " " << r.x.value_or(-1);
  }
}

TEST(WindowGeometry, CloseSavesOnlyReadPairsAndKeepsOtherKeys) {
  test::CommandHarness h;
  ASSERT_EQ(h.call("save_settings", R"({"settings": {"lastOutputDir": "/out", "windowX": 5, "windowY": 6}})"), "null");
  commands::save_window_geometry(*h.app, {std::pair(1280u, 720u), std::nullopt});
  auto s = *json::parse(*h.call("load_settings"));
  EXPECT_EQ(s["windowWidth"], 1280.0);
  EXPECT_EQ(s["windowHeight"], 720.0);
  EXPECT_EQ(s["windowX"], 5.0);  // the position could not be read: the stored one stays
  EXPECT_EQ(s["lastOutputDir"], "/out");

  // A monitor left of the primary one: negative positions go through unchanged.
  commands::save_window_geometry(*h.app, {std::pair(800u, 600u), std::pair(-1600, -20)});
  AppSettings stored = *app_settings_from_json_ref(*json::parse(*h.call("load_settings")));
  EXPECT_EQ(commands::geometry_to_restore(stored), (WindowGeometry{std::pair(800u, 600u), std::pair(-1600, -20)}));

  // An unwritable data folder loses the geometry silently.
  h.app->data_dir = std::unexpected(std::string("no home"));
  commands::save_window_geometry(*h.app, {std::pair(1u, 1u), std::nullopt});
}

TEST(Setup, RestoresFromSettingsAndStopsOnUpdaterError) {
  test::CommandHarness h;
  ASSERT_EQ(h.call("save_settings", R"({"settings": {"windowWidth": 1024.7, "windowHeight": 700}})"), "null");
  std::vector<std::string> steps;
  commands::SetupHooks hooks;
  hooks.add_updater = [&]() -> std::expected<void, std::string> {
    steps.push_back("updater");
    return {};
  };
  hooks.restore_window = [&](const WindowGeometry& g) {
    steps.push_back("restore");
    EXPECT_EQ(g, (WindowGeometry{std::pair(1024u, 700u), std::nullopt}));
  };
  ASSERT_TRUE(commands::setup(*h.app, hooks).has_value());
  EXPECT_EQ(steps, (std::vector<std::string>{"updater", "restore"}));

  steps.clear();
  hooks.add_updater = [&]() -> std::expected<void, std::string> { return std::unexpected(std::string("no key")); };
  EXPECT_EQ(commands::setup(*h.app, hooks), std::unexpected(std::string("no key")));
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace brisquel
