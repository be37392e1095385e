/*
 * Runs session creation and inference through the real ONNX Runtime on small model files, checking
 * results, error texts and log lines. A session is created first, its input and output names are
 * read from it, and both go into run_single. The expected fallbacks assume a setup where neither
 * CUDA nor DirectML can be used. The last execution provider is shared by the tests, so those that
 * depend on it set it first.
 */
#include "models/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fstream>

#include "support/log_capture.hpp"
#include "support/paths.hpp"

using namespace brisquel::models::session;
using brisquel::test::LogCapture;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

constexpr const char* kT = "brisquel_lib::models::session";

std::filesystem::path model(const char* name) { return brisquel::test::test_models_dir() / name; }

}  // namespace

TEST(Session, GpuRequestFallsThroughToCpuWithItsLogLines) {
  // Starts from an empty record, so the Cpu value read below must have been written by
  // create_session.
  set_last_execution_provider(std::nullopt);
  LogCapture cap;
  auto created = create_session(model("birefnet-lite.onnx"), SessionOptions{kGpuMemLimit, 2, true});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->provider, ExecutionProvider::Cpu);
  EXPECT_EQ(last_execution_provider(), ExecutionProvider::Cpu);
  EXPECT_THAT(created->session.input_names, ElementsAre("input_image"));
  EXPECT_THAT(created->session.output_names, ElementsAre("output_image"));

  auto lines = cap.messages(kT);
  // Asserted, not merely expected, because the checks below index up to lines[8].
  ASSERT_EQ(lines.size(), 9u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "[session] Creating session for 'birefnet-lite.onnx' (use_gpu=true, threads=2, mem_limit=4096MB)");
  EXPECT_EQ(lines[1], "[session] CUDA available: false");
  EXPECT_EQ(lines[2], "[session] DirectML available: false");
  EXPECT_EQ(lines[3], "[session] Requesting providers: [CUDA]");
  // The text between the parentheses comes from the failed attempt and can vary, so only the start
  // and the end of the line are pinned.
  EXPECT_THAT(lines[4], StartsWith("[session] CUDA unavailable ("));
  EXPECT_THAT(lines[4], HasSubstr("), falling back to DirectML"));
  EXPECT_EQ(lines[5], "[session] Requesting providers: [DirectML]");
  EXPECT_THAT(lines[6], StartsWith("[session] DirectML unavailable ("));
  EXPECT_THAT(lines[6], HasSubstr("), falling back to CPU"));
  EXPECT_THAT(lines[7], testing::MatchesRegex(R"(\[session\] 'birefnet-lite\.onnx' loaded in [0-9]+ms)"));
  EXPECT_THAT(lines[8], testing::MatchesRegex(R"(\[session\] 'birefnet-lite\.onnx' ready on cpu \([0-9]+ms\))"));
  // Falling back is normal on machines without a GPU, so it is logged as INFO and not as a
  // warning.
  EXPECT_EQ(cap.level_of(lines[4]), "INFO");
  EXPECT_EQ(cap.level_of(lines[6]), "INFO");
  EXPECT_EQ(cap.level_of(lines[8]), "INFO");
  EXPECT_EQ(cap.level_of(lines[3]), "TRACE");

  // ONNX Runtime's own messages arrive as one-line records of their own target.
  auto ort = cap.messages("onnxruntime");
  ASSERT_FALSE(ort.empty());
  for (const auto& l : ort) {
    EXPECT_THAT(l, StartsWith("[onnxruntime] "));
    EXPECT_EQ(l.find('\n'), std::string::npos);
  }
}

TEST(Session, CpuOnlyLeavesTheRecordAlone) {
  // Cuda is a value this CPU-only run could not produce, so finding it afterwards shows that the
  // record was not written. The provider of this session is reported in the result instead.
  set_last_execution_provider(ExecutionProvider::Cuda);
  LogCapture cap;
  auto created = create_session(model("ben2.onnx"), SessionOptions{kGpuMemLimit, 1, false});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->provider, ExecutionProvider::Cpu);
  EXPECT_EQ(last_execution_provider(), ExecutionProvider::Cuda);
  auto lines = cap.messages(kT);
  EXPECT_THAT(lines, testing::Contains("[session] GPU disabled, using CPU only"));
  EXPECT_THAT(lines, testing::Not(testing::Contains(StartsWith("[session] Requesting providers"))));
  set_last_execution_provider(std::nullopt);
}

TEST(Session, MissingFileFailsEveryAttemptAndReturnsTheCpuError) {
  set_last_execution_provider(std::nullopt);
  brisquel::test::TempDir dir;
  LogCapture cap;
  // Default options ask for the GPU, so the missing file is tried with CUDA, DirectML and CPU in
  // turn. The error of the last attempt is the one returned, which is why it equals the CPU-only
  // error below.
  auto created = create_session(dir.path / "absent.onnx", SessionOptions{});
  ASSERT_FALSE(created.has_value());
  EXPECT_THAT(created.error(), HasSubstr("absent.onnx"));
  // A failed creation records no provider; the record changes only when a session exists.
  EXPECT_FALSE(last_execution_provider().has_value());
  auto lines = cap.messages(kT);
  EXPECT_THAT(lines, testing::Contains(StartsWith("[session] CUDA unavailable (")));
  EXPECT_THAT(lines, testing::Contains(StartsWith("[session] DirectML unavailable (")));
  EXPECT_THAT(lines, testing::Not(testing::Contains(HasSubstr("ready on"))));

  // The CPU-only path gives the same error text.
  auto cpu = create_session(dir.path / "absent.onnx", SessionOptions{kGpuMemLimit, 1, false});
  ASSERT_FALSE(cpu.has_value());
  EXPECT_EQ(cpu.error(), created.error());
}

TEST(Session, PathWithoutFileNameIsShownAsUnknown) {
  brisquel::test::TempDir dir;
  LogCapture cap;
  // Appending an empty name leaves a trailing separator, so the path has no file name to show. The
  // limit is one byte short of a megabyte: 1048575 / 1048576 rounds down to the 0MB in the log
  // line.
  auto created = create_session(dir.path / "", SessionOptions{1048575, 1, false});
  EXPECT_FALSE(created.has_value());
  auto lines = cap.messages(kT);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[session] Creating session for 'unknown' (use_gpu=false, threads=1, mem_limit=0MB)");
}

TEST(Session, OptionsForModelIds) {
  struct Row {
    const char* id;
    bool use_gpu;
  };
  // The rule is an exact, case-sensitive "-fp32" ending: "BEN2-FP32" differs in case and "-fp32x"
  // has a letter after it, so both keep the GPU.
  const Row rows[] = {{"ben2-fp32", false}, {"birefnet-lite-fp32", false}, {"ben2", true},
                      {"BEN2-FP32", true},  {"birefnet-full", true},       {"-fp32x", true}};
  for (const auto& r : rows) {
    LogCapture cap;
    auto o = session_options_for_model(r.id);
    EXPECT_EQ(o.use_gpu, r.use_gpu) << r.id;
    // 4 * 1024 * 1024 * 1024 bytes, shown as 4096MB in the log. The limit and the thread count are
    // the same for CPU-only models.
    EXPECT_EQ(o.mem_limit, 4294967296ull);
    EXPECT_EQ(o.threads, 4u);
    auto lines = cap.messages(kT);
    if (r.use_gpu) {
      EXPECT_TRUE(lines.empty()) << r.id;
    } else {
      EXPECT_THAT(lines, ElementsAre(fmt::format("[session] FP32 model '{}' — forcing CPU execution", r.id)));
      EXPECT_EQ(cap.level_of(lines[0]), "INFO");
    }
  }
}

TEST(Session, GpuOutOfMemoryTexts) {
  struct Row {
    std::string text;
    bool oom;
  };
  // A text counts when it contains "failed to allocate" or "bfcarena", with only A-Z folded to
  // lower case. Spacing must match too, and a plain "out of memory" is not enough. The answer
  // decides whether a failed run is worth a model reload and a second try.
  const Row rows[] = {
      {"Failed to allocate memory for requested buffer of size 123456", true},
      {"[ONNXRuntimeError] : 6 : RUNTIME_EXCEPTION : BFCArena::AllocateRawInternal", true},
      {"bfcarena", true},
      {"FAILED TO ALLOCATE", true},
      {"prefix failed to allocateX", true},
      {"CUDA out of memory", false},
      {"", false},
      {"fa\xC4\xB0led to allocate", false},  // a letter outside A-Z is not folded
      {"failed  to allocate", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_gpu_oom_error(r.text), r.oom) << r.text;
}

TEST(Session, CudaAvailabilityIsAnsweredAndLogged) {
  LogCapture cap;
  EXPECT_FALSE(cuda_provider_available());
  EXPECT_THAT(cap.messages(kT), ElementsAre("[session] CUDA availability check: false"));
}

TEST(Session, RunSingleReportsOnnxRuntimeErrorsUnchanged) {
  auto created = create_session(model("realesrgan-x4.onnx"), SessionOptions{kGpuMemLimit, 1, false});
  ASSERT_TRUE(created.has_value()) << created.error();
  auto names = first_io_names(created->session);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->input, "input");
  EXPECT_EQ(names->output, "output");

  // 3 * 2 * 2 = 12 values, matching the shape 1 x 3 x 2 x 2. The model enlarges four times, so
  // height and width go from 2 to 8.
  std::vector<float> input(3 * 2 * 2, 0.25f);
  const int64_t shape[] = {1, 3, 2, 2};
  auto out = run_single(created->session, *names, input, shape);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_THAT(out->shape, ElementsAre(1, 3, 8, 8));
  EXPECT_EQ(format_shape(out->shape), "[1, 3, 8, 8]");

  // A wrong rank fails inside ONNX Runtime; its text comes back as it is.
  const int64_t bad_shape[] = {3, 2, 2};
  auto bad = run_single(created->session, *names, input, bad_shape);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), HasSubstr("input"));
  // No prefix of our own is put before the runtime's text.
  EXPECT_THAT(bad.error(), testing::Not(StartsWith("Failed")));

  // The output name is valid, so the error can only be about the input.
  IoNames wrong{"no_such_input", "output"};
  auto missing = run_single(created->session, wrong, input, shape);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), HasSubstr("no_such_input"));
}

// A stop requested from another thread ends the runs handed that stop; the session itself stays usable.
TEST(Session, StoppedRunsFailAndTheSessionGoesOn) {
  auto created = create_session(model("realesrgan-x4.onnx"), SessionOptions{kGpuMemLimit, 1, false});
  ASSERT_TRUE(created.has_value()) << created.error();
  auto names = first_io_names(created->session);
  ASSERT_TRUE(names.has_value());
  std::vector<float> input(3 * 2 * 2, 0.25f);
  const int64_t shape[] = {1, 3, 2, 2};

  // The caller owns the stop and run_single gets a plain pointer, so it must outlive the runs it
  // is handed to.
  const auto stop = new_run_stop();
  ASSERT_TRUE(run_single(created->session, *names, input, shape, {}, stop.get()).has_value());
  // Joining before the next run makes the outcome certain: the request is already in place when
  // that run starts, so it does not depend on timing.
  std::thread([&] { request_stop(*stop); }).join();
  auto stopped = run_single(created->session, *names, input, shape, {}, stop.get());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_THAT(stopped.error(), HasSubstr("terminate"));
  // Passing no stop is what lets this run finish; the request belongs to the stop object and not
  // to the session.
  auto again = run_single(created->session, *names, input, shape);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_THAT(again->shape, ElementsAre(1, 3, 8, 8));
}

TEST(ShippedExposureModel, LiftsDarkPhotosTowardMidGreyAndNeverDarkens) {
  auto created = create_session(brisquel::test::bin_dir() / "models" / "iat_exposure.onnx",
                                SessionOptions{kGpuMemLimit, 2, false});
  ASSERT_TRUE(created.has_value()) << created.error();
  auto names = first_io_names(created->session);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->input, "input");
  EXPECT_EQ(names->output, "enhanced");

  // Takes planar data, one full channel after another, so input must hold 3 * h * w values. The
  // output is expected to keep the same size.
  auto run = [&](std::vector<float> input, int64_t h, int64_t w) {
    const int64_t shape[] = {1, 3, h, w};
    auto out = run_single(created->session, *names, input, shape);
    EXPECT_TRUE(out.has_value()) << out.error();
    EXPECT_THAT(out->shape, ElementsAre(1, 3, h, w));
    return out->data;
  };
  auto mean = [](const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += x;
    return s / static_cast<double>(v.size());
  };

  // A dark ramp: brighter afterwards, its mean near mid-grey, no value darker than before.
  std::vector<float> dark(3 * 7 * 11);
  // Rises from 0.02 to just under 0.2, with a mean of about 0.11, so reaching the accepted range
  // of 0.38 to 0.62 takes a clear lift.
  for (size_t i = 0; i < dark.size(); ++i) dark[i] = 0.02f + 0.18f * static_cast<float>(i) / dark.size();
  auto lifted = run(dark, 7, 11);
  EXPECT_NEAR(mean(lifted), 0.5, 0.12);
  for (size_t i = 0; i < dark.size(); ++i) EXPECT_GE(lifted[i], dark[i]) << i;

  // A photo already bright enough comes back as it was.
  std::vector<float> bright(3 * 4 * 5);
  // Cycles through 0.3, 0.4 and so on up to 0.9, with a mean of 0.59, already above mid-grey.
  for (size_t i = 0; i < bright.size(); ++i) bright[i] = 0.3f + 0.6f * static_cast<float>(i % 7) / 6.0f;
  auto same = run(bright, 4, 5);
  for (size_t i = 0; i < bright.size(); ++i) EXPECT_FLOAT_EQ(same[i], bright[i]) << i;

  // Black stays black, white stays white.
  std::vector<float> ends = {0.0f, 1.0f, 0.0f, 0.05f, 0.0f, 0.0f};
  auto kept = run(ends, 1, 2);
  EXPECT_EQ(kept[0], 0.0f);
  EXPECT_EQ(kept[1], 1.0f);
}
