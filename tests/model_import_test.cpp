// A model file the user already has: checked by loading it, installed under its catalogue id, atomically.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.hpp"
#include "commands/state.hpp"
#include "support/command_harness.hpp"
#include "support/paths.hpp"

using namespace brisquel;
namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Reads in binary so that two model files can be compared byte for byte.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the argument text through the JSON writer, which escapes whatever characters the
// temporary path contains.
std::string call_args(const std::string& id, const fs::path& path) {
  return json::to_compact(json::Value{{"modelId", id}, {"path", path.string()}});
}

// Sends a series of good and bad files through the use_model_file command and looks at the models
// folder after each one, then checks that the installed model is loaded, and that installing again
// drops the loaded copy.
TEST(UseModelFile, InstallsOnlyAFileThatLoads) {
  test::CommandHarness h;
  const fs::path models = h.data_dir / "models";
  const fs::path good = h.dir.path / "Downloads" / "model_fp16.onnx";
  fs::create_directories(good.parent_path());
  fs::copy_file(test::test_models_dir() / "birefnet-lite.onnx", good);
  const std::string good_bytes = read_bytes(good);
  const fs::path truncated = h.dir.path / "Downloads" / "half.onnx";
  // The unnamed stream is closed at the end of the statement, so the half file is complete on disk
  // before a row uses it.
  std::ofstream(truncated, std::ios::binary) << good_bytes.substr(0, good_bytes.size() / 2);
  const fs::path empty = h.dir.path / "Downloads" / "empty.onnx";
  std::ofstream(empty, std::ios::binary).flush();

  struct Row {
    std::string id;
    fs::path source;
    std::string error_start;  // empty: installed
  };
  // The order of the rows matters: the first five are refused while nothing is installed, the
  // sixth installs the good file, and the last is refused with that file in place.
  const Row rows[] = {
      {"birefnet-lite", truncated,
       "half.onnx could not be loaded as the birefnet-lite model (the file is damaged, incomplete or not a model): "},
      {"birefnet-lite", empty, "empty.onnx is empty: it is not a model."},
      {"birefnet-lite", h.dir.path / "Downloads", "Downloads is not a file."},
      {"birefnet-lite", h.dir.path / "nowhere.onnx", "nowhere.onnx could not be opened: No such file or directory"},
      {"../birefnet-lite", good, "Unknown model '../birefnet-lite'"},
      {"birefnet-lite", good, ""},
      // A damaged file never replaces the installed one.
      {"birefnet-lite", truncated, "half.onnx could not be loaded as the birefnet-lite model"},
  };
  // Walking the models folder throws when it is missing, so the folder has to exist after a
  // refused row too.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.source.filename().string() + " as " + r.id);
    // Must be read before the call, which may itself create the file.
    const bool installed_before = fs::exists(models / "birefnet-lite.onnx");
    auto reply = h.call("use_model_file", call_args(r.id, r.source));
    if (r.error_start.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(json::parse(*reply)->get<std::string>(), (models / "birefnet-lite.onnx").string());
    } else {
      ASSERT_FALSE(reply.has_value()) << *reply;
      EXPECT_THAT(reply.error(), StartsWith(r.error_start));
    }
    // The good bytes are expected after the row that installs them and after a refused row that
    // follows it; otherwise no file may exist.
    if (r.error_start.empty() || installed_before) {
      EXPECT_EQ(read_bytes(models / "birefnet-lite.onnx"), good_bytes);
    } else {
      EXPECT_FALSE(fs::exists(models / "birefnet-lite.onnx"));
    }
    // Nothing half-written stays in the models folder, and nothing escapes it.
    for (const auto& e : fs::directory_iterator(models)) EXPECT_EQ(e.path().filename(), "birefnet-lite.onnx");
    // This is where the id "../birefnet-lite" would land if it were joined to the models folder
    // unchecked.
    EXPECT_FALSE(fs::exists(h.data_dir / "birefnet-lite.onnx"));
  }
  // The installed file is the model the window uses from now on.
  auto preload = h.call("preload_bg_model", R"({"bgModelId": "birefnet-lite"})");
  ASSERT_TRUE(preload.has_value());
  ASSERT_EQ(h.call("clear_all_preview_caches"), "null");
  {
    // The block gives the state back before the next command, which has to change it.
    auto state = commands::lock_state(h.app->state);
    EXPECT_TRUE(state->models.bg_remover.has_value());
  }
  // Replacing the file the resident remover came from drops that remover.
  ASSERT_TRUE(h.call("use_model_file", call_args("birefnet-lite", good)).has_value());
  auto state = commands::lock_state(h.app->state);
  EXPECT_FALSE(state->models.bg_remover.has_value());
}

}  // namespace
