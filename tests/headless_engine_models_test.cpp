/*
 * Drives the headless engine inside the test process: loading, replacing and reloading models,
 * sorting load failures into error codes, and running a whole batch on one and on two lanes. Model
 * files are copied into a temporary folder under the id a test needs, and the engine finds them
 * there as `<id>.onnx`. The last execution provider is kept outside the engine and outlives a
 * test, so tests that set it or may change it through a load clear it at their end. The batch test
 * compares the exported files byte for byte.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "headless/engine.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"
#include "support/product_photos.hpp"

using namespace brisquel::headless;
using brisquel::models::session::ExecutionProvider;
using brisquel::test::LogCapture;
using brisquel::test::TempDir;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

namespace fs = std::filesystem;

// `stand_in` names the file in the test model folder and `id` the name it gets, so the same
// content can pose as different models: `birefnet-lite.onnx` installed as `birefnet-lite-fp32` is
// treated as an FP32 model. An existing copy is replaced instead of making the call throw.
void install(const fs::path& folder, const char* stand_in, const std::string& id) {
  fs::create_directories(folder);
  fs::copy_file(brisquel::test::test_models_dir() / stand_in, folder / (id + ".onnx"),
                fs::copy_options::overwrite_existing);
}

// Only the folder is set and nothing is loaded. The folder need not exist; the missing depth model
// test relies on that.
HeadlessEngine engine_for(const fs::path& folder) {
  HeadlessEngine engine;
  engine.models_folder = folder;
  return engine;
}

}  // namespace

TEST(HeadlessEngineModels, Fp32ModelLoadsOnTheCpuAndLeavesTheRecordAlone) {
  TempDir dir;
  install(dir.path, "birefnet-lite.onnx", "birefnet-lite-fp32");
  // A value that a CPU load would not produce, so any write to the record during the load shows up
  // in the comparison below.
  brisquel::models::session::set_last_execution_provider(ExecutionProvider::Cuda);
  HeadlessEngine engine = engine_for(dir.path);
  // The capture has to exist before the load, since the messages are counted afterwards.
  LogCapture cap;
  auto loaded = engine_load_bg_remover(engine, "birefnet-lite-fp32");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_TRUE(engine.models.bg_remover.has_value());
  EXPECT_EQ(engine.models.bg_remover->model_id, "birefnet-lite-fp32");
  EXPECT_EQ(engine.bg_provider, ExecutionProvider::Cpu);
  EXPECT_EQ(engine.model_id, "birefnet-lite-fp32");
  EXPECT_EQ(brisquel::models::session::last_execution_provider(), ExecutionProvider::Cuda);
  EXPECT_EQ(
      cap.count("brisquel_lib::models::session", "[session] FP32 model 'birefnet-lite-fp32' — forcing CPU execution"),
      1u);
  EXPECT_EQ(cap.count("brisquel_lib::models::background",
                      "[bg-removal] Creating BackgroundRemover for model 'birefnet-lite-fp32'"),
            1u);
  // The record is shared by the whole process, so the value set above must not reach later tests.
  brisquel::models::session::set_last_execution_provider(std::nullopt);
}

TEST(HeadlessEngineModels, LoadFailuresAreClassifiedAndLeaveTheEngineAlone) {
  TempDir dir;
  install(dir.path, "ben2.onnx", "ben2");
  HeadlessEngine engine = engine_for(dir.path);
  // A working model is loaded first, so that the loop can show a failed load leaving it in place.
  ASSERT_TRUE(engine_load_bg_remover(engine, "ben2").has_value());

  struct Row {
    std::string id;
    ErrorCode code;
  };
  // A file that cannot be loaded is the model's problem; the message carries the id, so an id that reads like the
  // arena's complaint is classified as one.
  const Row rows[] = {{"birefnet-full", ErrorCode::ModelMissing},
                      {"x-Failed to Allocate", ErrorCode::GpuOutOfMemory},
                      {"BFCArena", ErrorCode::GpuOutOfMemory}};
  // None of these ids has a file in the folder, so each load fails for the same reason. Only the
  // wording of the message, which contains the id, leads to a different code.
  for (const auto& r : rows) {
    auto loaded = engine_load_bg_remover(engine, r.id);
    ASSERT_FALSE(loaded.has_value()) << r.id;
    const HeadlessError& e = loaded.error();
    EXPECT_EQ(e.code, r.code) << r.id;
    EXPECT_EQ(e.hint, error_hint(r.code));
    // A load failure concerns the whole run and is not tied to a photo.
    EXPECT_FALSE(e.input.has_value());
    EXPECT_THAT(e.message, StartsWith("Background model '" + r.id + "' could not be loaded "));
    EXPECT_THAT(e.message, HasSubstr(r.id + ".onnx"));
    // Unchanged: the first model is still the one loaded.
    ASSERT_TRUE(engine.models.bg_remover.has_value());
    EXPECT_EQ(engine.models.bg_remover->model_id, "ben2");
    EXPECT_EQ(engine.model_id, "ben2");
  }
  EXPECT_EQ(error_hint(ErrorCode::GpuInitFailed), "Open the Brisquel app and check Diagnostics.");
}

// The first model is FP32 and goes straight to the CPU; the second is not, so it tries the chain
// of providers. Both the loaded model and the recorded id must follow the second load.
TEST(HeadlessEngineModels, SecondModelReplacesTheFirst) {
  TempDir dir;
  install(dir.path, "ben2.onnx", "ben2-fp32");
  install(dir.path, "birefnet-lite.onnx", "birefnet-lite");
  HeadlessEngine engine = engine_for(dir.path);
  ASSERT_TRUE(engine_load_bg_remover(engine, "ben2-fp32").has_value());
  ASSERT_TRUE(engine_load_bg_remover(engine, "birefnet-lite").has_value());
  EXPECT_EQ(engine.models.bg_remover->model_id, "birefnet-lite");
  EXPECT_EQ(engine.model_id, "birefnet-lite");
  EXPECT_EQ(engine.bg_provider, ExecutionProvider::Cpu);  // the chain fell through on this machine
  brisquel::models::session::set_last_execution_provider(std::nullopt);
}

TEST(HeadlessEngineModels, DepthModelMissingIsReportedBeforeAnySession) {
  TempDir dir;
  // The `models` folder is never created, so a missing folder has to be reported like a missing
  // file and not as a file system error.
  HeadlessEngine engine = engine_for(dir.path / "models");
  LogCapture cap;
  auto loaded = engine_load_depth_estimator(engine);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, ErrorCode::ModelMissing);
  EXPECT_EQ(loaded.error().message,
            "The depth model for Realistic shadows (depth-anything-v2-small) isn't downloaded. Pick a Realistic shadow "
            "once in the Brisquel app to download it, or pass --shadow off.");
  EXPECT_EQ(loaded.error().hint, "Open the Brisquel app once to download a background-removal model.");
  EXPECT_FALSE(loaded.error().input.has_value());
  // No session message at all shows that the file check comes before any attempt to build a
  // session.
  EXPECT_TRUE(cap.messages("brisquel_lib::models::session").empty());
  EXPECT_FALSE(engine.models.depth_estimator.has_value());

  // The path lookup reports the same code by itself, so a caller can check for the model without
  // loading it.
  auto path = depth_model_path(engine);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().code, ErrorCode::ModelMissing);
}

TEST(HeadlessEngineModels, DepthModelLoadsWithoutTouchingTheBackgroundProvider) {
  TempDir dir;
  install(dir.path, "depth-anything-v2-small.onnx", "depth-anything-v2-small");
  HeadlessEngine engine = engine_for(dir.path);
  auto path = depth_model_path(engine);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir.path / "depth-anything-v2-small.onnx");
  ASSERT_TRUE(engine_load_depth_estimator(engine).has_value());
  EXPECT_TRUE(engine.models.depth_estimator.has_value());
  // `bg_provider` describes the background model only; a depth model loaded alone must leave it
  // empty.
  EXPECT_FALSE(engine.bg_provider.has_value());

  // A file that is not a model: the session error, not the missing-model one.
  TempDir broken;
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // load reads it.
  std::ofstream(broken.path / "depth-anything-v2-small.onnx") << "not a model";
  HeadlessEngine other = engine_for(broken.path);
  auto failed = engine_load_depth_estimator(other);
  ASSERT_FALSE(failed.has_value());
  // Both cases share this code and only the message tells them apart: "could not be loaded" here,
  // "isn't downloaded" when there is no file.
  EXPECT_EQ(failed.error().code, ErrorCode::ModelMissing);
  EXPECT_THAT(failed.error().message, StartsWith("The depth model (depth-anything-v2-small) could not be loaded "));
  EXPECT_THAT(failed.error().message, HasSubstr("depth-anything-v2-small.onnx"));
  brisquel::models::session::set_last_execution_provider(std::nullopt);
}

TEST(HeadlessEngineModels, ReloadRebuildsOrLeavesTheEngineWithoutARemover) {
  TempDir dir;
  HeadlessEngine engine = engine_for(dir.path);
  // Reloading works from the recorded model id. With none recorded there is nothing to rebuild,
  // and the call fails without setting one.
  auto none = engine_reload_bg_remover(engine);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "no background model loaded");
  EXPECT_FALSE(engine.model_id.has_value());

  install(dir.path, "birefnet-lite.onnx", "birefnet-lite-fp32");
  ASSERT_TRUE(engine_load_bg_remover(engine, "birefnet-lite-fp32").has_value());
  ASSERT_TRUE(engine_reload_bg_remover(engine).has_value());
  EXPECT_TRUE(engine.models.bg_remover.has_value());

  fs::remove(dir.path / "birefnet-lite-fp32.onnx");
  auto failed = engine_reload_bg_remover(engine);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), StartsWith("Background model 'birefnet-lite-fp32' could not be loaded "));
  // Unlike a failed `engine_load_bg_remover`, a failed reload does not keep the earlier remover.
  // The id stays, and the later reload needs it to know which model to build.
  EXPECT_FALSE(engine.models.bg_remover.has_value());
  EXPECT_EQ(engine.model_id, "birefnet-lite-fp32");

  // The file is back: a later reload succeeds.
  install(dir.path, "birefnet-lite.onnx", "birefnet-lite-fp32");
  ASSERT_TRUE(engine_reload_bg_remover(engine).has_value());
  EXPECT_TRUE(engine.models.bg_remover.has_value());
}

// Names and exit statuses are what scripts see, so this table pins them. Only the three codes for
// a wrong command line give 64; the others give 2. A new code needs its own row here, as nothing
// adds one by itself.
TEST(HeadlessErrors, CodesNamesHintsAndStatuses) {
  struct Row {
    ErrorCode code;
    const char* name;
    int status;
  };
  const Row rows[] = {
      {ErrorCode::ModelMissing, "model_missing", 2},
      {ErrorCode::IatMissing, "iat_missing", 2},
      {ErrorCode::SettingsUnreadable, "settings_unreadable", 2},
      {ErrorCode::GpuOutOfMemory, "gpu_out_of_memory", 2},
      {ErrorCode::GpuInitFailed, "gpu_init_failed", 2},
      {ErrorCode::FileNotFound, "file_not_found", 2},
      {ErrorCode::InvalidPath, "invalid_path", 2},
      {ErrorCode::DecodeFailed, "decode_failed", 2},
      {ErrorCode::OutputNotWritable, "output_not_writable", 2},
      {ErrorCode::NameCollision, "name_collision", 2},
      {ErrorCode::NoInputs, "no_inputs", 2},
      {ErrorCode::InvalidPreset, "invalid_preset", 64},
      {ErrorCode::InvalidOption, "invalid_option", 64},
      {ErrorCode::UsageError, "usage_error", 64},
      {ErrorCode::ExportFailed, "export_failed", 2},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(error_code_name(r.code), r.name);
    EXPECT_EQ(exit_status_for_code(r.code), r.status) << r.name;
    EXPECT_FALSE(error_hint(r.code).empty()) << r.name;
  }
  EXPECT_EQ(error_hint(ErrorCode::GpuOutOfMemory),
            "GPU memory is full. Close the Brisquel window and other GPU-heavy apps (browsers, games), then run them "
            "again (with --skip-existing, or the photos listed in `remaining`).");
  EXPECT_EQ(error_hint(ErrorCode::UsageError), "Run `Brisquel --help`.");
  // `for_input` takes the hint from the code and ties the error to one photo, in contrast to the
  // run-wide errors above.
  auto e = HeadlessError::for_input(ErrorCode::DecodeFailed, "bad", "/a/b.jpg");
  EXPECT_EQ(e.hint, error_hint(ErrorCode::DecodeFailed));
  EXPECT_EQ(e.input, "/a/b.jpg");
}

namespace {

// Maps each file name to its raw bytes, so that two folders can be compared with one `==` whatever
// order the directory is read in. The empty braces below stand for the end-of-stream iterator.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace

TEST(HeadlessBatchLanes, TwoCutOutsAtOnceGiveTheSameFilesAndFailuresAsOne) {
  TempDir dir;
  install(dir.path / "models", "birefnet-lite.onnx", "birefnet-lite-fp32");
  BatchPlan plan;
  // Photo 3 is text under a PNG name and must fail to decode. The others get different arguments,
  // for example 60 and 400 for photo 0 but 160 and 450 for photo 5, so outputs swapped between
  // lanes would not go unnoticed.
  for (uint32_t i = 0; i < 6; ++i) {
    const fs::path path = dir.path / fmt::format("p{}.png", i);
    if (i == 3) {
      std::ofstream(path) << "not a photo";
    } else {
      brisquel::test::write_png(path, brisquel::test::product_photo(640, 480, 60 + 20 * i, 50, 400 + 10 * i, 420));
    }
    plan.inputs.push_back(path.string());
  }
  plan.config = brisquel::test::cut_out_config();
  // One preset gives one file per photo, so five good photos must leave exactly five files.
  plan.config.crop_presets = {"etsy"};
  plan.config.export_format = brisquel::ExportFormat::Jpeg;

  std::vector<BatchReport> reports;
  std::vector<std::map<std::string, std::string>> files;
  for (const std::size_t lanes : {1u, 2u}) {
    // Every pass needs its own engine because the run takes it over by move.
    HeadlessEngine engine = engine_for(dir.path / "models");
    ASSERT_TRUE(engine_load_bg_remover(engine, "birefnet-lite-fp32").has_value());
    // Separate output folders keep the second pass from meeting the files of the first.
    plan.out_dir = dir.path / fmt::format("out{}", lanes);
    LogCapture cap("brisquel_lib::headless::engine=debug");
    std::atomic<bool> cancel{false};
    reports.push_back(run_batch_blocking(std::move(engine), plan, "birefnet-lite-fp32",
                                         std::chrono::steady_clock::now(), cancel, true, {}, lanes));
    files.push_back(files_in(plan.out_dir));
    const auto lines = cap.messages("brisquel_lib::headless::engine");
    // Lanes are numbered from 0, so "lane 1" is the second one and must not appear in a run with a
    // single lane.
    const auto on_second = std::ranges::count_if(lines, [](const std::string& l) { return l.ends_with("on lane 1"); });
    if (lanes == 1) {
      EXPECT_EQ(on_second, 0);
    } else {
      EXPECT_GE(on_second, 2);  // photos 2, 4 or 5 at least: the lanes take turns
    }
  }
  EXPECT_EQ(reports[0].processed, 5u);
  EXPECT_EQ(reports[1].processed, 5u);
  ASSERT_EQ(reports[1].errors.size(), 1u);
  EXPECT_EQ(reports[1].errors[0].input, plan.inputs[3]);
  EXPECT_EQ(reports[1].errors[0].message, reports[0].errors[0].message);
  EXPECT_EQ(files[0].size(), 5u);
  // Names and contents must both match, so neither the number of lanes nor the order in which
  // photos finish may influence an exported file.
  EXPECT_EQ(files[1], files[0]);
}
