// The reference MCP client (npm @modelcontextprotocol/sdk) drives the real `Brisquel mcp`.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "support/paths.hpp"

using namespace brisquel;
namespace fs = std::filesystem;

// Starts the Node client script as a child process, hands it the built program, a folder with two
// sample photos and an output folder, and checks the single JSON object the script prints. That
// object holds one member for each part of the session, and the checks walk through it from the
// handshake to the two error cases. The loop over the process_photos calls carries the photos left
// over by one call into the checks of the next. ASSERT is used where later lines would index or
// dereference the value, EXPECT where the test can go on.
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
  // HOME and XDG_DATA_HOME point into the temporary folder, so the run does not depend on the
  // user's own settings. Node is started by its full path and need not be on this PATH.
  cmd.env = {{"NODE_PATH", sdk.string()},
             {"HOME", home.path.string()},
             {"XDG_DATA_HOME", (home.path / "data").string()},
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

  // The batch's time budget may stop a slow first call early; the client then continues with `remaining`.
  // Either way each photo is processed once, with one progress notification counting up to its call's total.
  const auto& calls = s["calls"];
  ASSERT_TRUE(calls.size() == 1u || calls.size() == 2u) << calls.dump();
  // `photos` is what the current call was asked to do. If the first call stops after one photo, it
  // becomes 1, and the second call must then report a total of 1.
  size_t photos = 2, processed = 0;
  for (size_t c = 0; c < calls.size(); ++c) {
    const auto& call = calls[c];
    ASSERT_EQ(call["result"]["content"].size(), 1u) << call.dump();
    auto report = json::parse(call["result"]["content"][0]["text"].get<std::string>());
    ASSERT_TRUE(report.has_value()) << call.dump();
    EXPECT_EQ(call["result"]["isError"], false) << call.dump();
    const size_t done = (*report)["processed"].get<size_t>();
    const auto& remaining = (*report)["remaining"];
    // A photo is either processed or handed back in `remaining`; one that is lost or counted twice
    // breaks this sum.
    EXPECT_EQ(done + remaining.size(), photos) << call.dump();
    if (c + 1 < calls.size()) {
      EXPECT_EQ((*report)["stop_reason"], "time_budget") << call.dump();
    } else {
      EXPECT_EQ(remaining, json::Value::array()) << call.dump();
    }
    // The server sent one notification per photo, all before the answer.
    const auto& wire = call["wire"];
    ASSERT_EQ(wire.size(), done) << call.dump();
    size_t before_answer_chunk = 0;
    for (size_t i = 0; i < done; ++i) {
      EXPECT_EQ(wire[i]["progress"], i + 1) << call.dump();
      EXPECT_EQ(wire[i]["total"], photos) << call.dump();
      EXPECT_EQ(wire[i]["afterAnswer"], false) << call.dump();
      // Counts the notifications that arrived in an earlier turn than the answer. The loops below
      // index from 0, so these are taken to be the first ones on the wire.
      if (wire[i]["turn"] < call["answerTurn"]) ++before_answer_chunk;
    }
    // The reference client passed on each one it read before the chunk holding the answer.
    ASSERT_EQ(call["progress"].size(), before_answer_chunk) << call.dump();
    for (size_t i = 0; i < before_answer_chunk; ++i) {
      EXPECT_EQ(call["progress"][i]["progress"], wire[i]["progress"]) << call.dump();
      EXPECT_EQ(call["progress"][i]["total"], wire[i]["total"]) << call.dump();
    }
    processed += done;
    photos = remaining.size();
  }
  EXPECT_EQ(processed, 2u);
  EXPECT_TRUE(fs::exists(home.path / "out" / "mug_etsy.jpg"));
  EXPECT_TRUE(fs::exists(home.path / "out" / "bottle_etsy.jpg"));

  EXPECT_EQ(s["badArgs"]["isError"], true);
  EXPECT_TRUE(s["badArgs"]["content"][0]["text"].get<std::string>().starts_with("failed to deserialize parameters: "));
  // An unknown tool reaches the client as an error text, whereas bad arguments come back as a
  // normal result with isError set.
  EXPECT_NE(s["unknownTool"].get<std::string>().find("tool not found"), std::string::npos) << s["unknownTool"];
}
