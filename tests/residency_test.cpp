/*
 * Exercises the state that keeps background, depth and upscaling models loaded between requests,
 * and the retry that rebuilds a model after GPU memory runs out. A test places model files in a
 * temporary folder under the ids to be looked up, calls the loading functions on a ResidentModels
 * value, then checks that value and the captured log lines. The last execution provider lives
 * outside both the fixture and that value, so tests that load models clear it before they end. A
 * retry starts from a model that is already loaded, which is why those tests load one first.
 */
#include "models/residency.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "pipeline/cache.hpp"

#include "support/log_capture.hpp"
#include "support/paths.hpp"

using namespace brisquel;
using namespace brisquel::models;
using namespace brisquel::models::residency;
using brisquel::test::LogCapture;
using brisquel::test::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

namespace fs = std::filesystem;
// Log targets used as filters: load, switch and drop decisions are logged under the first, session
// creation under the second. Silence under the second therefore shows that no session was created.
constexpr const char* kApp = "brisquel_lib";
constexpr const char* kSession = "brisquel_lib::models::session";

// A private models folder with a resolver that counts its calls. The resolver captures this, so a
// Fixture must stay where it was built: the resolver of a copy would still read the original's
// folder and counter.
struct Fixture {
  TempDir dir;
  int resolver_calls = 0;
  ModelsDirResolver models_dir = [this]() -> std::expected<fs::path, std::string> {
    ++resolver_calls;
    return dir.path;
  };

  // Copies a model under the file name its id maps to, so any usable file can play any id:
  // "birefnet-lite.onnx" installed as "birefnet-full" becomes birefnet-full.onnx. A file already
  // there is replaced instead of making copy_file throw.
  void install(const char* stand_in, const std::string& id) {
    fs::copy_file(test::test_models_dir() / stand_in, dir.path / (id + ".onnx"), fs::copy_options::overwrite_existing);
  }
};

// Builds an upscaler on a CPU-only session, which leaves the last execution provider untouched. It
// throws on failure because ASSERT macros cannot be used in a function that returns a value;
// GoogleTest reports the exception as a failed test.
upscaler::Upscaler an_upscaler() {
  auto created = session::create_session(test::test_models_dir() / "realesrgan-x4.onnx",
                                         session::SessionOptions{session::kGpuMemLimit, 1, false});
  if (!created) throw std::runtime_error(created.error());
  return upscaler::Upscaler{std::move(created->session)};
}

using Result = std::expected<int, std::string>;

}  // namespace

TEST(Residency, SecondRequestForTheSameModelReusesIt) {
  Fixture f;
  f.install("birefnet-lite.onnx", "birefnet-lite");
  ResidentModels state;
  ASSERT_TRUE(ensure_bg_model(state, f.models_dir, "birefnet-lite").has_value());
  auto* first = &*state.bg_remover;
  state.upscaler = an_upscaler();  // stays: a reuse drops nothing

  // Capture starts after the first load, so the single line expected below belongs to the second
  // request alone.
  LogCapture cap("trace");
  ASSERT_TRUE(ensure_bg_model(state, f.models_dir, "birefnet-lite").has_value());
  EXPECT_THAT(cap.messages(kApp), ElementsAre("[app] BG model 'birefnet-lite' already loaded, reusing"));
  EXPECT_TRUE(cap.messages(kSession).empty());
  EXPECT_EQ(&*state.bg_remover, first);
  EXPECT_TRUE(state.upscaler.has_value());
  // The first load wrote to the shared provider record. Without this reset, a later test in the
  // same process would start with a leftover value.
  session::set_last_execution_provider(std::nullopt);
}

TEST(Residency, FirstLoadAndSwitchWithTheirLines) {
  Fixture f;
  f.install("birefnet-lite.onnx", "birefnet-full");
  f.install("ben2.onnx", "ben2-fp32");
  ResidentModels state;
  {
    LogCapture cap("debug");
    const pipeline::cache::PreviewCaches caches;
    // The hook is optional, as the second load below shows by omitting it. ensure_bg_model
    // supplies the label, here after_bg_model_load, and the lambda adds the caller's caches, which
    // are empty and so give the zero totals.
    auto snapshot = [&](std::string_view label) { pipeline::cache::log_memory_snapshot(label, caches); };
    ASSERT_TRUE(ensure_bg_model(state, f.models_dir, "birefnet-full", snapshot).has_value());
    EXPECT_THAT(cap.messages(kApp), ElementsAre("[app] Loading BG model 'birefnet-full' (first load)",
                                                "[app] BG model 'birefnet-full' ready (forced_cpu=false)"));
    // The memory checkpoint of a build, with the caller's caches.
    EXPECT_THAT(cap.messages("brisquel_lib::memory_debug"),
                ElementsAre(testing::MatchesRegex(R"(\[mem\] checkpoint=after_bg_model_load: RSS=[0-9]+ MB, caches=0)"),
                            "[mem] cache_total=0 MB"));
  }
  EXPECT_EQ(state.loaded_bg_model_path, f.dir.path / "birefnet-full.onnx");
  // Gives the switch something to drop; on a first load without an upscaler no such line is
  // logged.
  state.upscaler = an_upscaler();

  LogCapture cap("trace");
  ASSERT_TRUE(ensure_bg_model(state, f.models_dir, "ben2-fp32").has_value());
  // A switch names the old model by its path and the new one by its id. The upscaler goes before
  // the new model is built, so that both never need memory at once. forced_cpu follows from the
  // "-fp32" ending of the id, not from where the session ended up running.
  EXPECT_THAT(cap.messages(kApp), ElementsAre(fmt::format("[app] Switching BG model from '{}' to 'ben2-fp32'",
                                                          (f.dir.path / "birefnet-full.onnx").string()),
                                              "[app] Dropping upscaler to free VRAM for BG model",
                                              "[app] BG model 'ben2-fp32' ready (forced_cpu=true)"));
  EXPECT_EQ(cap.count(kSession, "[session] FP32 model 'ben2-fp32' — forcing CPU execution"), 1u);
  EXPECT_EQ(cap.count(kSession, "[session] GPU disabled, using CPU only"), 1u);
  // The upscaler is dropped even though the new model is forced onto the CPU.
  EXPECT_FALSE(state.upscaler.has_value());
  EXPECT_EQ(state.bg_remover->model_id, "ben2-fp32");
  EXPECT_EQ(state.loaded_bg_model_path, f.dir.path / "ben2-fp32.onnx");
  session::set_last_execution_provider(std::nullopt);
}

// Walks through failures at three depths: file absent, file unreadable as a model, folder
// unresolvable. The later the failure, the more has already changed in the state.
TEST(Residency, FailuresKeepTheResidentModel) {
  Fixture f;
  f.install("birefnet-lite.onnx", "birefnet-lite");
  ResidentModels state;
  ASSERT_TRUE(ensure_bg_model(state, f.models_dir, "birefnet-lite").has_value());
  state.upscaler = an_upscaler();

  // Not downloaded: nothing changes, the upscaler included.
  auto missing = ensure_bg_model(state, f.models_dir, "ben2");
  // The check for the file runs before the upscaler is dropped, so asking for a model that was not
  // downloaded costs the user nothing.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Model ben2 not downloaded");
  EXPECT_TRUE(state.upscaler.has_value());

  // A file that is no model: the old remover stays, the upscaler is already gone.
  std::ofstream(f.dir.path / "birefnet-full.onnx") << "garbage";
  auto broken = ensure_bg_model(state, f.models_dir, "birefnet-full");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), StartsWith("Background model 'birefnet-full' could not be loaded "));
  // Remover and path are replaced only once the new model has loaded, so after a failed build they
  // still describe the same, usable model. The upscaler cannot be kept in the same way, since it
  // makes room before the build.
  EXPECT_EQ(state.bg_remover->model_id, "birefnet-lite");
  EXPECT_EQ(state.loaded_bg_model_path, f.dir.path / "birefnet-lite.onnx");
  EXPECT_FALSE(state.upscaler.has_value());

  // The models folder cannot be resolved: its text as it is.
  ModelsDirResolver failing = [] {
    return std::expected<fs::path, std::string>(std::unexpect, "Failed to get app data dir: no home");
  };
  // This model is already resident, yet the call fails: the folder is resolved before the reuse
  // check, which compares paths.
  const auto bg = ensure_bg_model(state, failing, "birefnet-lite");
  ASSERT_FALSE(bg);
  EXPECT_EQ(bg.error(), "Failed to get app data dir: no home");
  const auto depth = ensure_depth_estimator(state, failing);
  ASSERT_FALSE(depth);
  EXPECT_EQ(depth.error(), "Failed to get app data dir: no home");
  session::set_last_execution_provider(std::nullopt);
}

TEST(Residency, UnknownModelIdsAreRefusedBeforeAnyPathIsBuilt) {
  Fixture f;
  ResidentModels state;
  // Near misses of valid ids: parent-folder steps, ids of other kinds of model, wrong case, a bare
  // prefix, and a valid id followed by a path. Only an exact match is accepted, because the id
  // becomes part of a file name.
  for (const char* id :
       {"../../secret", "realesrgan-x4", "depth-anything-v2-small", "BEN2", "birefnet", "", "ben2/../x"}) {
    auto r = ensure_bg_model(state, f.models_dir, id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error(), fmt::format("Unknown background-removal model '{}'", id));
  }
  // A count of zero over the whole loop proves that the refusal comes before the folder is
  // resolved.
  EXPECT_EQ(f.resolver_calls, 0);
  EXPECT_TRUE(is_background_model_id("birefnet-lite-fp32"));
  EXPECT_TRUE(is_background_model_id("ben2"));
}

TEST(Residency, DepthEstimatorLoadsOnceItsFileIsThere) {
  Fixture f;
  ResidentModels state;
  {
    LogCapture cap("trace");
    // A missing depth file counts as success with no estimator and no log line, whereas a missing
    // background model is an error. Callers must therefore check depth_estimator before using it.
    ASSERT_TRUE(ensure_depth_estimator(state, f.models_dir).has_value());
    EXPECT_FALSE(state.depth_estimator.has_value());
    EXPECT_TRUE(cap.all.empty());
  }
  f.install("depth-anything-v2-small.onnx", "depth-anything-v2-small");
  ASSERT_TRUE(ensure_depth_estimator(state, f.models_dir).has_value());
  EXPECT_TRUE(state.depth_estimator.has_value());
  EXPECT_EQ(session::last_execution_provider(), session::ExecutionProvider::Cpu);

  // Present: the folder is not even consulted.
  const int calls = f.resolver_calls;
  // The depth check looks only at whether an estimator exists, so it can return early;
  // ensure_bg_model has to resolve the folder first to compare paths.
  ASSERT_TRUE(ensure_depth_estimator(state, f.models_dir).has_value());
  EXPECT_EQ(f.resolver_calls, calls);

  std::ofstream(f.dir.path / "depth-anything-v2-small.onnx") << "garbage";
  // A fresh state is needed to reach the damaged file: the old one holds an estimator and would
  // return success without opening it.
  ResidentModels other;
  auto broken = ensure_depth_estimator(other, f.models_dir);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), StartsWith("The depth model (depth-anything-v2-small) could not be loaded (the file is "
                                         "damaged, incomplete or not a model): "));
  session::set_last_execution_provider(std::nullopt);
}

TEST(Residency, UnloadDropsEverything) {
  Fixture f;
  f.install("birefnet-lite.onnx", "birefnet-lite");
  f.install("depth-anything-v2-small.onnx", "depth-anything-v2-small");
  ResidentModels state;
  ASSERT_TRUE(ensure_depth_estimator(state, f.models_dir).has_value());
  ASSERT_TRUE(ensure_bg_model(state, f.models_dir, "birefnet-lite").has_value());
  state.upscaler = an_upscaler();
  // Makes sure there is a provider record to clear, otherwise the check after unloading would
  // prove nothing.
  ASSERT_TRUE(session::last_execution_provider().has_value());
  unload_models(state);
  EXPECT_FALSE(state.bg_remover || state.depth_estimator || state.upscaler);
  EXPECT_TRUE(state.loaded_bg_model_path.empty());
  EXPECT_FALSE(session::last_execution_provider().has_value());

  ResidentModels empty;
  // Set by hand, with no model loaded, to show that unloading clears the record even when there is
  // nothing to drop.
  session::set_last_execution_provider(session::ExecutionProvider::Cuda);
  unload_models(empty);
  EXPECT_FALSE(session::last_execution_provider().has_value());
}

TEST(GpuRetry, OutOfMemoryIsRetriedOnceAfterARebuild) {
  Fixture f;
  f.install("birefnet-lite.onnx", "birefnet-lite");
  f.install("depth-anything-v2-small.onnx", "depth-anything-v2-small");
  ResidentModels state;
  ASSERT_TRUE(ensure_bg_model(state, f.models_dir, "birefnet-lite").has_value());
  ASSERT_TRUE(ensure_depth_estimator(state, f.models_dir).has_value());
  const auto* depth_before = &*state.depth_estimator;

  std::vector<const background::BackgroundRemover*> seen;
  // Stands in for the work on the GPU: it fails on its first call with a text that counts as out
  // of memory, then succeeds. The remover pointer is good for one call only, since a retry
  // rebuilds the remover, while the depth estimator must be the same object both times.
  auto step = [&](background::BackgroundRemover* bg, depth::DepthEstimator* depth) -> Result {
    seen.push_back(bg);
    EXPECT_EQ(depth, depth_before);
    if (seen.size() == 1) return std::unexpected("Failed to allocate memory for requested buffer of size 4194304");
    return 42;
  };
  LogCapture cap("info");
  Result r = run_with_gpu_retry(state, f.models_dir, "birefnet-lite", step);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 42);
  ASSERT_EQ(seen.size(), 2u);
  // Checked for null only: the rebuilt remover may sit at the same address as the old one, so
  // comparing the two pointers would tell nothing.
  EXPECT_NE(seen[1], nullptr);
  // A recovered condition: the console, logging warnings only, prints its own retry line instead.
  EXPECT_EQ(cap.level_of("reloading the model session to defragment GPU memory and retrying once"), "INFO");
  // The retry drops the remover before asking for it again, so the rebuild is logged as a first
  // load although the model id has not changed.
  EXPECT_EQ(cap.count(kApp, "[app] Loading BG model 'birefnet-lite' (first load)"), 1u);

  // The hook before a retry runs while the first remover is still there (a worker may be using it), and the
  // rebuild is the caller's: here one counted.
  seen.clear();
  std::vector<std::string> order;
  auto counted = retry_after_gpu_oom(
      state, step,
      [&]() -> std::expected<void, std::string> {
        order.push_back(state.bg_remover ? "reload with a remover" : "reload");
        return ensure_bg_model(state, f.models_dir, "birefnet-lite");
      },
      [&] { order.push_back(state.bg_remover ? "hook with the remover" : "hook without"); });
  ASSERT_TRUE(counted.has_value());
  // Traced: step fails, the hook still sees the remover, the remover is dropped, the reload finds
  // none, and step runs again. Dropping before the hook would pull the model from under a worker
  // still using it.
  EXPECT_THAT(order, ElementsAre("hook with the remover", "reload"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1], nullptr);
  EXPECT_THAT(cap.messages(kSession),
              testing::Contains("GPU out of memory (Failed to allocate memory for requested buffer of size 4194304); "
                                "reloading the model session to defragment GPU memory and retrying once"));
  EXPECT_EQ(&*state.depth_estimator, depth_before);
  session::set_last_execution_provider(std::nullopt);
}

TEST(GpuRetry, SecondFailureAndFailedRebuild) {
  Fixture f;
  f.install("birefnet-lite.onnx", "birefnet-lite");
  ResidentModels state;
  ASSERT_TRUE(ensure_bg_model(state, f.models_dir, "birefnet-lite").has_value());

  // Out of memory twice: the second error comes back as it is, with no third attempt.
  int calls = 0;
  // Numbers its errors, so "run 2" below proves that the second error is returned and not the
  // first. Its value type is a string where the other steps return an int, so the retry must work
  // for both.
  auto always_oom = [&](background::BackgroundRemover*, depth::DepthEstimator*) {
    ++calls;
    return std::expected<std::string, std::string>(std::unexpect, fmt::format("BFCArena exhausted, run {}", calls));
  };
  auto twice = run_with_gpu_retry(state, f.models_dir, "birefnet-lite", always_oom);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "BFCArena exhausted, run 2");
  EXPECT_EQ(calls, 2);
  // The remover rebuilt for the retry stays loaded after the second failure, ready for the next
  // request.
  EXPECT_TRUE(state.bg_remover.has_value());

  // Another failure: returned at once, nothing reloaded.
  calls = 0;
  LogCapture cap("trace");
  auto decode = [&](background::BackgroundRemover*, depth::DepthEstimator*) -> Result {
    ++calls;
    return std::unexpected("Failed to decode x.jpg: bad marker");
  };
  auto other = run_with_gpu_retry(state, f.models_dir, "birefnet-lite", decode);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Failed to decode x.jpg: bad marker");
  EXPECT_EQ(calls, 1);
  // Even the "already loaded, reusing" line is absent at trace level, so the retry helper does not
  // load the model before the first attempt. Callers must do that themselves.
  EXPECT_TRUE(cap.all.empty());

  // The model file vanished: the rebuild fails, the combined text holds both errors, no remover is left.
  fs::remove(f.dir.path / "birefnet-lite.onnx");
  calls = 0;
  auto oom_once = [&](background::BackgroundRemover*, depth::DepthEstimator*) -> Result {
    ++calls;
    return std::unexpected("Failed to allocate memory for requested buffer of size 1");
  };
  auto lost = run_with_gpu_retry(state, f.models_dir, "birefnet-lite", oom_once);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(),
            "Failed to allocate memory for requested buffer of size 1; reloading the model to retry also failed: "
            "Model birefnet-lite not downloaded");
  // With no rebuilt model there is nothing to run on, so step is not called a second time.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(state.bg_remover.has_value());
  // The path outlives the remover here, so a recorded path alone does not mean that a model is
  // loaded.
  EXPECT_EQ(state.loaded_bg_model_path, f.dir.path / "birefnet-lite.onnx");

  // The next command builds it again although the old path is still recorded.
  f.install("birefnet-lite.onnx", "birefnet-lite");
  LogCapture again("info");
  ASSERT_TRUE(ensure_bg_model(state, f.models_dir, "birefnet-lite").has_value());
  EXPECT_EQ(again.count(kApp, "[app] Loading BG model 'birefnet-lite' (first load)"), 1u);
  session::set_last_execution_provider(std::nullopt);
}
