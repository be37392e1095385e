// The reference MCP client (npm @modelcontextprotocol/sdk) drives the real `Brisquel mcp`.
#include <gtest/gtest.h>

#include "json.hpp"
#include "process.hpp"
#include "support/paths.hpp"

using namespace brisquel;
namespace fs = std::filesystem;

TEST(McpInterop, ReferenceClientListsCallsAndGetsProgress) {
  const fs::path sdk = test::source_dir() / "third_party" / "mcp-sdk" / "node_modules";
  auto node = process::find_in_path("node");
  ASSERT_TRUE(node.has_value()) << "node is installed by scripts/install-deps.sh";
  ASSERT_TRUE(fs::exists(sdk / "@modelcontextprotocol" / "sdk")) << "run scripts/install-deps.sh";

  test::TempDir home;
  fs::create_directories(home.path / "photos");
  for (const char* name : {"mug.jpg", "bottle.png"}) {
    fs::copy_file(test::source_dir() / "samples" / name, home.path / "photos" / name);
  }
  process::Command cmd;
  cmd.program = *node;
  cmd.args = {(test::source_dir() / "tests" / "mcp" / "client.cjs").string(), (test::bin_dir() / "Brisquel").string(),
              (home.path / "photos").string(), (home.path / "out").string()};
  cmd.env = {{"NODE_PATH", sdk.string()}, {"HOME", home.path.string()}, {"XDG_DATA_HOME", (home.path / "data").string()},
             {"PATH", (home.path / "nobin").string() + ":/usr/bin:/bin"}};
  auto run = process::run(cmd, {.timeout = std::chrono::minutes(5)});
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
  auto seen = json::parse(run->stdout_text);
  ASSERT_TRUE(seen.has_value()) << run->stdout_text;
  const json::Value& s = *seen;

  EXPECT_EQ(s["server"]["name"], "brisquel");
  EXPECT_TRUE(s["instructions"].get<std::string>().starts_with("Brisquel edits product photos"));
  ASSERT_EQ(s["tools"].size(), 3u);
  EXPECT_EQ(s["tools"][1]["name"], "process_photos");
  EXPECT_EQ(s["tools"][1]["inputSchema"]["required"], json::Value::array({"paths"}));

  EXPECT_EQ(s["presets"]["isError"], false);
  auto presets = json::parse(s["presets"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(presets.has_value());

  EXPECT_EQ(s["status"]["isError"], false);
  auto status = json::parse(s["status"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(status.has_value()) << s["status"].dump();
  EXPECT_TRUE(status->contains("ready"));

  const auto& photos = s["photos"];
  ASSERT_EQ(photos["content"].size(), 1u) << photos.dump();
  auto report = json::parse(photos["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(report.has_value()) << photos.dump();
  EXPECT_EQ(photos["isError"], false) << photos.dump();
  EXPECT_EQ((*report)["processed"], 2) << photos.dump();
  ASSERT_EQ(s["progress"].size(), 2u) << s["progress"].dump();
  EXPECT_EQ(s["progress"][1]["progress"], 2);
  EXPECT_EQ(s["progress"][1]["total"], 2);
  EXPECT_TRUE(fs::exists(home.path / "out"));

  EXPECT_EQ(s["badArgs"]["isError"], true);
  EXPECT_TRUE(s["badArgs"]["content"][0]["text"].get<std::string>().starts_with("failed to deserialize parameters: "));
  EXPECT_NE(s["unknownTool"].get<std::string>().find("tool not found"), std::string::npos) << s["unknownTool"];
}
