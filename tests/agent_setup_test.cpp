/*
 * Checks the set-up texts that tell an agent how to call the program: the chosen paths, the shell
 * snippet, the JSON configuration and two flags. Most cases pass made-up paths to
 * agent_setup_info_for and need no installation. The launcher test creates real files, because the
 * choice depends on what lies beside the executable.
 */
#include "headless/agent_setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/paths.hpp"

using namespace brisquel;
using namespace brisquel::headless;
namespace fs = std::filesystem;

TEST(AgentSetup, LauncherBesideTheProgram) {
  test::TempDir dir;
  // A shell would split this path at the space and misread the apostrophe unless it is quoted.
  fs::create_directories(dir.path / "opt" / "it's here");
  fs::path exe = dir.path / "opt" / "it's here" / "Brisquel";
  std::ofstream(exe) << "";
  std::ofstream(exe.parent_path() / "brisquel-cli") << "";

  auto info = agent_setup_info_for(exe, std::nullopt, "/tmp");
  const std::string cli = (exe.parent_path() / "brisquel-cli").string();
  EXPECT_EQ(info.cliPath, cli);
  EXPECT_EQ(info.mcpPath, exe.string());
  const std::string q = shell_quote(cli);
  // Within single quotes an apostrophe is written by closing the quote, adding an escaped one and
  // opening the quote again.
  EXPECT_NE(q.find("'\\''s here"), std::string::npos) << q;
  EXPECT_EQ(info.claudeCodeSnippet,
            "## Brisquel (product photo editor on this computer)\n"
            "Process product photos: " +
                q +
                " batch <files or folders> --json\n"
                "Options: " +
                q + " --help \xC2\xB7 Marketplace sizes: " + q +
                " presets\n"
                "Check it's ready (GPU, models): " +
                q + " status\n");
  EXPECT_FALSE(info.isAppimage);
  EXPECT_FALSE(info.isDevBuild);

  const std::string expected_json =
      "{\n  \"mcpServers\": {\n    \"brisquel\": {\n      \"args\": [\n        \"mcp\"\n"
      "      ],\n      \"command\": \"" +
      exe.string() + "\"\n    }\n  }\n}";
  EXPECT_EQ(info.claudeDesktopJson, expected_json);
  EXPECT_EQ(std::count(expected_json.begin(), expected_json.end(), '\n'), 9);

  // Without the launcher the command-line path falls back to the program itself, and the snippet
  // must follow.
  fs::remove(exe.parent_path() / "brisquel-cli");
  info = agent_setup_info_for(exe, std::nullopt, "/tmp");
  EXPECT_EQ(info.cliPath, exe.string());
  EXPECT_NE(info.claudeCodeSnippet.find(shell_quote(exe.string()) + " status\n"), std::string::npos);
}

TEST(AgentSetup, AppImageAndDevBuild) {
  // An AppImage runs from a temporary mount that goes away with it, so both paths must name the
  // AppImage file instead.
  auto mounted =
      agent_setup_info_for("/tmp/.mount_BrisqXY/usr/bin/Brisquel", std::string("/home/u/Brisquel.AppImage"), "/tmp");
  EXPECT_TRUE(mounted.isAppimage);
  EXPECT_EQ(mounted.cliPath, "/home/u/Brisquel.AppImage");
  EXPECT_EQ(mounted.mcpPath, "/home/u/Brisquel.AppImage");

  // An AppImage path alone is not enough: this executable lies outside the temporary folder, so
  // its own path is kept.
  auto elsewhere = agent_setup_info_for("/opt/brisquel/Brisquel", std::string("/home/u/Brisquel.AppImage"), "/tmp/");
  EXPECT_FALSE(elsewhere.isAppimage);
  EXPECT_EQ(elsewhere.mcpPath, "/opt/brisquel/Brisquel");

  EXPECT_TRUE(agent_setup_info_for("/src/brisquel/target/release/Brisquel", std::nullopt, "/tmp").isDevBuild);
  EXPECT_TRUE(agent_setup_info_for("/src/brisquel/build/bin/Brisquel", std::nullopt, "/tmp").isDevBuild);
  // Neither targets nor Target counts as a build folder: the name must match whole and in case.
  EXPECT_FALSE(agent_setup_info_for("/src/targets/Target/Brisquel", std::nullopt, "/tmp").isDevBuild);
}

TEST(AgentSetup, SerialisedInDeclaredOrder) {
  // The two flags differ, so swapping them would show in the JSON.
  AgentSetupInfo info{"/a b/brisquel-cli", "/a b/Brisquel", "s\n", "{}", true, false};
  EXPECT_EQ(
      serialize_agent_setup_info(info),
      R"({"cliPath":"/a b/brisquel-cli","mcpPath":"/a b/Brisquel","claudeCodeSnippet":"s\n","claudeDesktopJson":"{}","isDevBuild":true,"isAppimage":false})");
  auto real = build_agent_setup_info();
  ASSERT_TRUE(real.has_value());
  EXPECT_TRUE(real->isDevBuild);  // tests run from the build folder
}
