/*
 * Checks the batch loop, the model choice and the out-of-memory retry of the headless engine
 * without processing real photos. The loop tests give run_batch_core a Script, whose processor
 * records inputs, returns queued failures and moves a fake clock, and an Events sink that keeps
 * progress as JSON lines; they then compare report, events and calls. Processor and clock share
 * one time value, so the time-budget cases are repeatable. The engine tests load a model file from
 * a temporary folder and replace the export step with FakeExport. Both helpers hand out lambdas
 * that point back to them, so they must outlive the run.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "headless/config.hpp"
#include "headless/engine.hpp"
#include "models/catalogue.hpp"
#include "support/paths.hpp"

using namespace brisquel;
using namespace brisquel::headless;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A processor that answers from a script keyed by input and advances a fake batch clock per photo.
struct Script {
  // Each call takes one text from the front of its input's queue; an input with no entry or an
  // emptied queue succeeds. One queued text therefore means "fail once, then work".
  std::map<std::string, std::vector<std::string>> failures;  // per input: failure texts of successive calls
  // An input without an entry costs 100 ms.
  std::map<std::string, std::chrono::nanoseconds> cost;      // batch time one call takes
  // Read by clock() and advanced by processor(). A test can start it above zero to stand for time
  // spent before the first photo.
  std::chrono::nanoseconds now = 0ns;
  // Filled before `during` runs, so a call that throws is recorded too.
  std::vector<std::string> calls;
  // Runs before the clock moves and before the outcome is picked, so it can raise the cancel flag
  // in mid-photo or throw in place of a result.
  std::function<void(const std::string&)> during;  // runs inside each call
  bool retry_on_oom = false;                       // call on_retry before a second attempt

  // The lambda captures `this` and changes the script, so copying or destroying the Script while a
  // batch runs would detach the test's view from what the loop does.
  PhotoProcessor processor() {
    return [this](const std::string& input, const ProcessingConfig&, const std::string& out,
                  const std::function<void()>& on_retry) -> std::expected<ExportResult, std::string> {
      calls.push_back(input);
      if (during) during(input);
      // Time advances ahead of the failure check, so a failed photo uses up batch time just like a
      // successful one.
      now += cost.contains(input) ? cost[input] : 100ms;
      // Indexing creates an empty queue for an unscripted input, which then reads as success. The
      // reference matters: the erase below has to change the stored queue, not a copy.
      auto& f = failures[input];
      if (!f.empty()) {
        // Copied out first, because erasing the front element would leave a reference to it
        // dangling.
        std::string text = f.front();
        f.erase(f.begin());
        // The simulated retry succeeds if no text is left in the queue. With another text still
        // queued, the call fails with the first text and leaves the second for the next call.
        if (retry_on_oom && text.find("failed to allocate") != std::string::npos) {
          on_retry();
          if (f.empty()) return ExportResult{{out + "/retried.jpg"}, {}};
        }
        return std::unexpected(text);
      }
      return ExportResult{{out + "/" + fs::path(input).filename().string()},
                          {AmazonCheck{"amazon-main", true, "ok", 99.0f}}};
    };
  }
  BatchClock clock() {
    return [this] { return now; };
  }
};

struct Events {
  std::vector<std::string> lines;
  ProgressSink sink() {
    return [this](const ProgressEvent& e) { lines.push_back(progress_event_json(e)); };
  }
  // Condenses the events into a string such as "started1 done1 ", so one comparison covers kind,
  // order and photo number. Each entry ends in a space, the last one included, and expected
  // strings must have it too.
  std::string kinds() const {
    std::string out;
    for (const auto& l : lines) {
      // 15 is the length of `"event":"photo_`, so the slice from there to the next quote is the
      // bare kind: "photo_done" gives "done".
      const auto start = l.find("\"event\":\"photo_") + 15;
      // 8 is the length of `"index":`. A single character is read after it, so this works for
      // batches of up to nine photos; index 10 would show as 1.
      out += l.substr(start, l.find('"', start) - start) + fmt::format("{} ", l[l.find("\"index\":") + 8]);
    }
    return out;
  }
};

// Sets just the inputs and the output folder and leaves the rest of the plan at its defaults;
// tests that need a budget, presets or skipping change the returned plan.
BatchPlan plan_of(std::vector<std::string> inputs, const fs::path& out = "/out") {
  BatchPlan p;
  p.inputs = std::move(inputs);
  p.out_dir = out;
  return p;
}

}  // namespace

TEST(HeadlessLoop, ProgressAndReportWithOneFailure) {
  Script script;
  script.failures["/p/b.jpg"] = {"Failed to decode /p/b.jpg: not an image"};
  Events ev;
  std::atomic<bool> cancel{false};
  const BatchReport r = run_batch_core(script.processor(), plan_of({"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"}), cancel,
                                       script.clock(), ev.sink());
  // The failed photo gets a done event as well, and the loop goes on to the third photo after it.
  EXPECT_EQ(ev.kinds(), "started1 done1 started2 done2 started3 done3 ");
  // Two events per photo put photo 2's done event at position 3.
  EXPECT_NE(ev.lines[3].find("\"ok\":false"), std::string::npos);
  EXPECT_EQ(r.processed, 2u);
  EXPECT_EQ(r.failed, 1u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].code, ErrorCode::DecodeFailed);
  EXPECT_EQ(r.errors[0].input, "/p/b.jpg");
  EXPECT_EQ(r.errors[0].message, "Failed to decode /p/b.jpg: not an image");
  // Successes and failures go to separate lists, so with b in `errors`, the second output is c,
  // the third input.
  ASSERT_EQ(r.outputs.size(), 2u);
  EXPECT_EQ(r.outputs[1].input, "/p/c.jpg");
  EXPECT_EQ(r.outputs[1].files, (std::vector<std::string>{"/out/c.jpg"}));
  EXPECT_EQ(r.outputs[1].amazon_checks.size(), 1u);
  EXPECT_TRUE(r.remaining.empty());
  EXPECT_FALSE(r.stop_reason.has_value());
  EXPECT_EQ(r.out_dir, "/out");
  ASSERT_TRUE(r.config.has_value());
  // The ms of photo_done and of the result are one number.
  EXPECT_NE(ev.lines[1].find(fmt::format("\"ms\":{},", r.outputs[0].ms)), std::string::npos);
}

TEST(HeadlessLoop, OutOfMemoryStreaksAndRetries) {
  const std::string oom = "BFCArena: failed to allocate 512 MB";
  {
    // Two photos in a row out of memory stop the batch; both are errors and remaining, the rest remain.
    Script s;
    // Each photo has one queued text and the script makes no retry of its own, so b and c each
    // count as one failed photo.
    s.failures["/b.jpg"] = {oom};
    s.failures["/c.jpg"] = {oom};
    Events ev;
    std::atomic<bool> cancel{false};
    const auto r = run_batch_core(s.processor(), plan_of({"/a.jpg", "/b.jpg", "/c.jpg", "/d.jpg", "/e.jpg"}), cancel,
                                  s.clock(), ev.sink());
    EXPECT_EQ(r.stop_reason, StopReason::GpuMemoryFull);
    // Photos that failed for lack of memory are listed for another run along with the untouched
    // ones, in plan order.
    EXPECT_EQ(r.remaining, (std::vector<std::string>{"/b.jpg", "/c.jpg", "/d.jpg", "/e.jpg"}));
    EXPECT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[1].code, ErrorCode::GpuOutOfMemory);
    // a, b and c were tried; d and e never reached the processor.
    EXPECT_EQ(s.calls.size(), 3u);
  }
  {
    // A failure of another kind in between resets the streak.
    Script s;
    // The sequence is out of memory, failed to open, out of memory. Neither memory failure
    // directly follows the other, so the streak never reaches two and d is still processed.
    s.failures["/a.jpg"] = {oom};
    s.failures["/b.jpg"] = {"failed to open /b.jpg: gone"};
    s.failures["/c.jpg"] = {oom};
    Events ev;
    std::atomic<bool> cancel{false};
    const auto r =
        run_batch_core(s.processor(), plan_of({"/a.jpg", "/b.jpg", "/c.jpg", "/d.jpg"}), cancel, s.clock(), ev.sink());
    EXPECT_FALSE(r.stop_reason.has_value());
    EXPECT_EQ(r.processed, 1u);
    // Memory failures stay in `remaining` even when the batch runs to its end, whereas b, whose
    // file could not be opened, is left out.
    EXPECT_EQ(r.remaining, (std::vector<std::string>{"/a.jpg", "/c.jpg"}));
  }
  {
    // The retry event comes between started and done.
    Script s;
    // The single queued text is used up before the script's retry, so the second attempt finds an
    // empty queue and succeeds within the same call.
    s.retry_on_oom = true;
    s.failures["/a.jpg"] = {oom};
    Events ev;
    std::atomic<bool> cancel{false};
    const auto r = run_batch_core(s.processor(), plan_of({"/a.jpg"}), cancel, s.clock(), ev.sink());
    EXPECT_EQ(ev.kinds(), "started1 retry1 done1 ");
    EXPECT_EQ(r.processed, 1u);
  }
}

TEST(HeadlessLoop, TimeBudget) {
  Script s;
  s.now = 3s;  // model loading alone used up the budget: the first photo still runs
  s.cost["/a.jpg"] = 1500ms;
  Events ev;
  std::atomic<bool> cancel{false};
  BatchPlan plan = plan_of({"/a.jpg", "/b.jpg", "/c.jpg"});
  plan.time_budget = 2s;
  const auto r = run_batch_core(s.processor(), plan, cancel, s.clock(), ev.sink());
  EXPECT_EQ(s.calls, (std::vector<std::string>{"/a.jpg"}));
  // After a the clock stands at 4.5 s, and the 1.5 s it took is the estimate for b. The sum of 6 s
  // is over the 2 s budget, so b is not started.
  EXPECT_EQ(r.stop_reason, StopReason::TimeBudget);
  EXPECT_EQ(r.remaining, (std::vector<std::string>{"/b.jpg", "/c.jpg"}));
  EXPECT_EQ(ev.kinds(), "started1 done1 ");

  // The clock plus the last photo's time equal to the budget goes on; a nanosecond more stops.
  struct Row {
    std::chrono::nanoseconds b_cost;
    std::size_t calls;
  };
  // With a 3 s budget, a ends at 1 s and b may start, since 1 s + 1 s fits. If b takes 1 s, the
  // check before c gives 2 s + 1 s = 3 s, which is allowed, so there are 3 calls. If b takes 1 s +
  // 1 ns, the sum is 3 s + 2 ns and the batch stops after 2 calls.
  for (Row row : {Row{1s, 3}, Row{1s + 1ns, 2}}) {
    Script t;
    t.cost["/a.jpg"] = 1s;
    t.cost["/b.jpg"] = row.b_cost;
    BatchPlan plan2 = plan_of({"/a.jpg", "/b.jpg", "/c.jpg"});
    plan2.time_budget = 3s;
    Events ev2;
    const auto r2 = run_batch_core(t.processor(), plan2, cancel, t.clock(), ev2.sink());
    EXPECT_EQ(t.calls.size(), row.calls);
    // A stop reason is expected exactly in the row that ends after two calls; the full run must
    // leave it unset.
    EXPECT_EQ(r2.stop_reason.has_value(), row.calls == 2);
  }
}

// Skipping looks at real files in the output folder, while the scripted processor writes none. The
// outputs that exist are therefore exactly those the test creates.
TEST(HeadlessLoop, CancelAndSkipExisting) {
  brisquel::test::TempDir tmp;
  BatchPlan plan = plan_of({"/p/a.jpg", "/p/b.jpg", "/p/c.jpg", "/p/d.jpg", "/p/e.jpg"}, tmp.path);
  plan.skip_existing = true;
  // d's output already exists.
  std::ofstream(tmp.path / "d_export.jpg") << "x";
  std::atomic<bool> cancel{false};
  Script s;
  // The flag goes up inside b's call, so the test shows that a running photo is finished and
  // counted before the loop reacts.
  s.during = [&](const std::string& input) {
    if (input == "/p/b.jpg") cancel = true;  // Ctrl+C while photo 2 runs
  };
  Events ev;
  EXPECT_TRUE(any_input_needs_processing(plan));
  const auto r = run_batch_core(s.processor(), plan, cancel, s.clock(), ev.sink());
  // Photo 4 is reported as skipped even after the cancellation, because its output is already
  // there. c and e get no event and appear in `remaining` instead.
  EXPECT_EQ(ev.kinds(), "started1 done1 started2 done2 skipped4 ");
  EXPECT_EQ(r.stop_reason, StopReason::Cancelled);
  EXPECT_EQ(r.remaining, (std::vector<std::string>{"/p/c.jpg", "/p/e.jpg"}));
  EXPECT_EQ(r.processed, 2u);
  EXPECT_EQ(r.skipped, 1u);

  // With every output present nothing needs processing and every photo is skipped.
  for (const char* name : {"a", "b", "c", "e"}) std::ofstream(tmp.path / fmt::format("{}_export.jpg", name)) << "x";
  EXPECT_FALSE(any_input_needs_processing(plan));
  // With skipping off, existing outputs no longer count and each input needs work again.
  plan.skip_existing = false;
  EXPECT_TRUE(any_input_needs_processing(plan));
  plan.skip_existing = true;
  // The flag is still set from the first run and would carry over into the next one.
  cancel = false;
  Events ev2;
  Script s2;
  const auto r2 = run_batch_core(s2.processor(), plan, cancel, s2.clock(), ev2.sink());
  EXPECT_TRUE(s2.calls.empty());
  EXPECT_EQ(r2.skipped, 5u);
  EXPECT_EQ(ev2.kinds(), "skipped1 skipped2 skipped3 skipped4 skipped5 ");
}

TEST(HeadlessLoop, SkipExistingNeedsEveryPresetFile) {
  // With two presets each photo writes one file per preset folder; a run killed between them left only one.
  brisquel::test::TempDir tmp;
  BatchPlan plan = plan_of({"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"}, tmp.path);
  plan.skip_existing = true;
  // With two presets the expected files are <preset folder>/<stem>.jpg, not the <stem>_export.jpg
  // of a plan without presets.
  plan.config.crop_presets = {"etsy", "ebay"};
  fs::create_directories(tmp.path / "etsy");
  fs::create_directories(tmp.path / "ebay");
  // Together with the two ebay files below, a is complete, b lacks its ebay file and c its etsy
  // file. Testing both gaps shows that neither folder alone decides.
  for (const char* name : {"a", "b"}) std::ofstream(tmp.path / "etsy" / fmt::format("{}.jpg", name)) << "x";
  std::ofstream(tmp.path / "ebay" / "a.jpg") << "x";
  std::ofstream(tmp.path / "ebay" / "c.jpg") << "x";
  EXPECT_TRUE(any_input_needs_processing(plan));
  std::atomic<bool> cancel{false};
  Script s;
  Events ev;
  const auto r = run_batch_core(s.processor(), plan, cancel, s.clock(), ev.sink());
  // A half-finished photo goes through the processor again as a whole.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"/p/b.jpg", "/p/c.jpg"}));
  EXPECT_EQ(ev.kinds(), "skipped1 started2 done2 started3 done3 ");
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(r.processed, 2u);

  std::ofstream(tmp.path / "ebay" / "b.jpg") << "x";
  EXPECT_TRUE(any_input_needs_processing(plan));  // c has no etsy file yet
  std::ofstream(tmp.path / "etsy" / "c.jpg") << "x";
  EXPECT_FALSE(any_input_needs_processing(plan));
}

// The same cancel signal as in the earlier test, but with no photo left to give up: a batch that
// did all its work counts as complete, not as cancelled.
TEST(HeadlessLoop, CtrlCDuringTheLastPhotoIsNoCancellation) {
  std::atomic<bool> cancel{false};
  Script s;
  s.during = [&](const std::string& input) {
    if (input == "/p/b.jpg") cancel = true;
  };
  Events ev;
  const auto r = run_batch_core(s.processor(), plan_of({"/p/a.jpg", "/p/b.jpg"}), cancel, s.clock(), ev.sink());
  EXPECT_EQ(r.processed, 2u);
  EXPECT_FALSE(r.stop_reason.has_value());
  EXPECT_TRUE(r.remaining.empty());
}

TEST(HeadlessLoop, ClassifyFailures) {
  struct Row {
    const char* text;
    ErrorCode code;
  };
  // The rows fix the matching rules. Case is ignored, the three input failures must stand at the
  // start of the text, and "failed to create output file" also counts further in. A memory failure
  // wins over a decode failure in the same text, and what matches nothing becomes ExportFailed.
  const Row rows[] = {
      {"Failed to open /a.jpg: No such file", ErrorCode::DecodeFailed},
      {"FAILED TO READ x", ErrorCode::DecodeFailed},
      {"failed to decode x", ErrorCode::DecodeFailed},
      {"Something: failed to open later", ErrorCode::ExportFailed},
      {"Failed to save PNG '/o/a.png': disk full", ErrorCode::OutputNotWritable},
      {"x: Failed to create output file '/o': y", ErrorCode::OutputNotWritable},
      {"Failed to create preset folder: z", ErrorCode::OutputNotWritable},
      {"Failed to decode x: failed to allocate 1 GB", ErrorCode::GpuOutOfMemory},
      {"bfcarena ran dry", ErrorCode::GpuOutOfMemory},
      {"Failed to encode", ErrorCode::ExportFailed},
  };
  for (const auto& r : rows) EXPECT_EQ(classify_export_error(r.text), r.code) << r.text;
}

TEST(HeadlessModelChoice, ChooseAndCheck) {
  const std::vector<std::string> none;
  struct Row {
    const char* name;
    // Requested stands for an explicit choice and saved for a stored preference. The first gives
    // an error if it can't be used; the second quietly gives way to another model.
    std::optional<std::string> requested;
    std::optional<std::string> saved;
    std::vector<std::string> downloaded;
    bool fp16;
    std::string want;  // chosen id, or "error:<code>:<message>"
  };
  // A requested id is checked for being known, then downloaded, then suited to the GPU. Ids ending
  // in -fp32 suit a GPU without fp16 and the others one with it. Without a usable request or saved
  // id, the first suitable download in catalogue order wins, so ben2 beats birefnet-lite although
  // it is listed second.
  const std::vector<Row> rows = {
      {"requested unknown",
       "birefnet",
       {},
       {"ben2"},
       true,
       "error:invalid_option:Unknown model 'birefnet'. Background-removal models: birefnet-full, ben2, birefnet-lite, "
       "birefnet-full-fp32, birefnet-lite-fp32, ben2-fp32"},
      {"requested not downloaded",
       "ben2",
       {},
       {},
       true,
       "error:model_missing:Model 'ben2' isn't downloaded. Downloaded: none"},
      {"requested not downloaded, others",
       "ben2",
       {},
       {"birefnet-lite", "ben2-fp32"},
       true,
       "error:model_missing:Model 'ben2' isn't downloaded. Downloaded: birefnet-lite, ben2-fp32"},
      {"requested fp16 without fp16",
       "birefnet-full",
       {},
       {"birefnet-full"},
       false,
       "error:invalid_option:Model 'birefnet-full' doesn't suit this computer's GPU; omit --model to pick a compatible "
       "one"},
      {"requested fp32 with fp16",
       "ben2-fp32",
       {},
       {"ben2-fp32"},
       true,
       "error:invalid_option:Model 'ben2-fp32' doesn't suit this computer's GPU; omit --model to pick a compatible "
       "one"},
      {"requested fine", "ben2", "birefnet-lite", {"ben2", "birefnet-lite"}, true, "ben2"},
      {"saved unsuitable", {}, "birefnet-full", {"birefnet-full", "birefnet-lite-fp32"}, false, "birefnet-lite-fp32"},
      {"saved missing", {}, "birefnet-full", {"birefnet-lite"}, true, "birefnet-lite"},
      {"saved fine", {}, "birefnet-lite", {"birefnet-full", "birefnet-lite"}, true, "birefnet-lite"},
      {"catalogue order", {}, {}, {"birefnet-lite", "ben2"}, true, "ben2"},
      {"nothing suitable",
       {},
       {},
       {"birefnet-full-fp32"},
       true,
       "error:model_missing:No compatible background-removal model is downloaded"},
  };
  for (const auto& r : rows) {
    auto got = choose_model(r.requested, r.saved, r.downloaded, r.fp16);
    // Folds id and error into one string, so a single comparison checks the choice, the error code
    // and the full message.
    const std::string shown =
        got ? *got : fmt::format("error:{}:{}", error_code_name(got.error().code), got.error().message);
    EXPECT_EQ(shown, r.want) << r.name;
  }
}

TEST(HeadlessModelChoice, DownloadedModelsAndSuggestion) {
  brisquel::test::TempDir tmp;
  // The last two ids are models for other jobs and must be left out of the result, although their
  // files are present.
  for (const char* id : {"ben2", "birefnet-lite-fp32", "realesrgan-x4", "depth-anything-v2-small"})
    std::ofstream(tmp.path / fmt::format("{}.onnx", id)) << "x";
  // A name ending in .tmp is not a finished model file, so birefnet-full must not count as
  // downloaded.
  std::ofstream(tmp.path / "birefnet-full.onnx.tmp") << "x";
  EXPECT_EQ(collect_background_models(models::catalogue::model_catalogue(), tmp.path),
            (std::vector<std::string>{"ben2", "birefnet-lite-fp32"}));

  // No suggestion comes without a model, for birefnet-lite, or for ben2-fp32.
  EXPECT_EQ(gpu_memory_suggestion(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(gpu_memory_suggestion("birefnet-lite", {}), std::nullopt);
  EXPECT_EQ(gpu_memory_suggestion("ben2-fp32", {}), std::nullopt);
  // The second argument lists the downloaded models and decides the advice: download the lighter
  // model first, or run again with it right away.
  EXPECT_EQ(
      gpu_memory_suggestion("ben2", {"ben2"}),
      "ben2 ran out of GPU memory. birefnet-lite needs less GPU memory: download it in the Brisquel app, then run "
      "again with --model birefnet-lite.");
  EXPECT_EQ(
      gpu_memory_suggestion("ben2", {"ben2", "birefnet-lite"}),
      "ben2 ran out of GPU memory. birefnet-lite needs less GPU memory: run again with --model birefnet-lite (add "
      "--skip-existing to keep the photos already done).");
}

namespace {

// Puts a file from the test models folder in place under the name <id>.onnx, so that loading by
// that id finds it. The id need not match the source file's own name.
void install_model(const fs::path& folder, const char* stand_in, const std::string& id) {
  fs::create_directories(folder);
  fs::copy_file(brisquel::test::test_models_dir() / stand_in, folder / (id + ".onnx"),
                fs::copy_options::overwrite_existing);
}

// An export step that fails with the queued texts, then succeeds; it records whether a session was there.
struct FakeExport {
  std::vector<std::string> failures;
  // One entry per attempt, added before the outcome is chosen, so its size also tells how often
  // the export step ran.
  std::vector<bool> had_session;
  EngineExport step() {
    return [this](HeadlessEngine& e, const std::string& input, const ProcessingConfig&,
                  const std::string&) -> std::expected<ExportResult, std::string> {
      // Looks at the engine as the export step receives it, which shows whether a reload had
      // finished before this attempt.
      had_session.push_back(e.models.bg_remover.has_value());
      if (!failures.empty()) {
        std::string f = failures.front();
        failures.erase(failures.begin());
        return std::unexpected(f);
      }
      return ExportResult{{input + ".out"}, {}};
    };
  }
};

// Removal has to be on and the background type must not be None for a photo to need the model; the
// lost-model test switches the type to None to get a photo that doesn't.
ProcessingConfig removing_config() {
  ProcessingConfig c;
  c.remove_bg = true;
  c.background.bg_type = BgType::White;
  return c;
}

}  // namespace

TEST(HeadlessEngineRetry, OutOfMemoryReloadsOnceAndRetries) {
  brisquel::test::TempDir tmp;
  install_model(tmp.path, "birefnet-lite.onnx", "birefnet-lite-fp32");
  HeadlessEngine engine;
  engine.models_folder = tmp.path;
  ASSERT_TRUE(engine_load_bg_remover(engine, "birefnet-lite-fp32"));
  const std::string oom = "Failed to run: BFCArena failed to allocate 1 GB";

  int retries = 0;
  FakeExport once{{oom}};
  auto ok = engine_process_photo(
      engine, "/a.jpg", removing_config(), "/o", [&] { ++retries; }, once.step());
  ASSERT_TRUE(ok);
  EXPECT_EQ(retries, 1);
  // The second attempt ran with a session as well, so the reload took place between the two
  // attempts.
  EXPECT_EQ(once.had_session, (std::vector<bool>{true, true}));

  // A second out-of-memory failure of the same photo is returned as it is: no third attempt.
  FakeExport twice{{oom, oom + " again"}};
  auto failed = engine_process_photo(
      engine, "/b.jpg", removing_config(), "/o", [&] { ++retries; }, twice.step());
  ASSERT_FALSE(failed);
  // The caller gets the text of the second attempt, not that of the first.
  EXPECT_EQ(failed.error(), oom + " again");
  EXPECT_EQ(twice.had_session.size(), 2u);
  // The reload itself worked, so the model is not marked as lost although the photo failed.
  EXPECT_FALSE(engine.lost_after.has_value());

  // Another failure is not retried.
  FakeExport decode{{"Failed to decode /c.jpg: x"}};
  EXPECT_FALSE(engine_process_photo(
      engine, "/c.jpg", removing_config(), "/o", [&] { ++retries; }, decode.step()));
  EXPECT_EQ(decode.had_session.size(), 1u);
  // One retry from each of the first two photos and none from the decode failure.
  EXPECT_EQ(retries, 2);
}

TEST(HeadlessEngineRetry, LostModelIsReloadedByTheNextPhotoThatNeedsIt) {
  brisquel::test::TempDir tmp;
  install_model(tmp.path, "birefnet-lite.onnx", "birefnet-lite-fp32");
  HeadlessEngine engine;
  engine.models_folder = tmp.path;
  ASSERT_TRUE(engine_load_bg_remover(engine, "birefnet-lite-fp32"));
  const std::string oom = "failed to allocate 1 GB";

  // The reload after the failure finds no model file: the failure joins both texts and the session is lost.
  fs::rename(tmp.path / "birefnet-lite-fp32.onnx", tmp.path / "aside.onnx");
  FakeExport first{{oom}};
  auto failed = engine_process_photo(
      engine, "/a.jpg", removing_config(), "/o", [] {}, first.step());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(oom + "; reloading the model to retry also failed: Background model "
                                               "'birefnet-lite-fp32' could not be loaded "))
      << failed.error();
  EXPECT_FALSE(engine.models.bg_remover.has_value());
  // The engine keeps the full joined text, since later photos quote it in their own errors.
  EXPECT_EQ(engine.lost_after, failed.error());
  // The original allocation failure is still part of the joined text, so the batch loop can go on
  // counting it as a memory failure.
  EXPECT_EQ(classify_export_error(failed.error()), ErrorCode::GpuOutOfMemory);

  // A photo that keeps its background needs no model: exported without a session, nothing reloaded.
  ProcessingConfig keep = removing_config();
  keep.background.bg_type = BgType::None;
  FakeExport plain;
  EXPECT_TRUE(engine_process_photo(
      engine, "/b.jpg", keep, "/o", [] {}, plain.step()));
  EXPECT_EQ(plain.had_session, (std::vector<bool>{false}));
  // A photo that works without the model leaves the loss on record for the next one that needs it.
  EXPECT_TRUE(engine.lost_after.has_value());

  // While the file is still missing the reload fails again and the photo says so.
  FakeExport blocked;
  auto again = engine_process_photo(
      engine, "/c.jpg", removing_config(), "/o", [] {}, blocked.step());
  ASSERT_FALSE(again);
  EXPECT_TRUE(
      again.error().starts_with("The background model could not be reloaded after an earlier GPU out-of-memory "
                                "error (Background model 'birefnet-lite-fp32' could not be loaded "))
      << again.error();
  EXPECT_TRUE(again.error().ends_with(". Earlier error: " + *engine.lost_after));
  // The failed reload ends the photo before the export step is called.
  EXPECT_TRUE(blocked.had_session.empty());

  // Once the file is back, the next photo reloads first and clears the loss.
  fs::rename(tmp.path / "aside.onnx", tmp.path / "birefnet-lite-fp32.onnx");
  FakeExport back;
  EXPECT_TRUE(engine_process_photo(
      engine, "/d.jpg", removing_config(), "/o", [] {}, back.step()));
  // A single attempt that already had a session: the reload comes before the export, not as a
  // retry after a failure.
  EXPECT_EQ(back.had_session, (std::vector<bool>{true}));
  EXPECT_FALSE(engine.lost_after.has_value());
}

TEST(HeadlessLoop, FullDiskStopsAndThrownFailuresKeepTheReport) {
  {
    // The first photo that cannot be written for lack of space stops the batch; it and the rest remain.
    Script s;
    s.failures["/b.jpg"] = {"Failed to save PNG '/out/b_export.png': No space left on device (os error 28)"};
    Events ev;
    std::atomic<bool> cancel{false};
    const auto r =
        run_batch_core(s.processor(), plan_of({"/a.jpg", "/b.jpg", "/c.jpg", "/d.jpg"}), cancel, s.clock(), ev.sink());
    // One full-disk failure is enough to stop, while memory failures need two in a row.
    EXPECT_EQ(r.stop_reason, StopReason::DiskFull);
    EXPECT_EQ(r.processed, 1u);
    EXPECT_EQ(r.remaining, (std::vector<std::string>{"/b.jpg", "/c.jpg", "/d.jpg"}));
    ASSERT_EQ(r.errors.size(), 1u);
    // The error keeps the general code for unwritable output; the full disk shows in the stop
    // reason.
    EXPECT_EQ(r.errors[0].code, ErrorCode::OutputNotWritable);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"/a.jpg", "/b.jpg"}));
  }
  {
    // A photo whose processing throws (memory exhausted) fails alone; the photos around it stay in the report.
    Script s;
    // The exception leaves the processor instead of an error result, so the loop has to catch it
    // per photo or the results of a would be lost.
    s.during = [](const std::string& input) {
      if (input == "/b.jpg") throw std::bad_alloc();
    };
    Events ev;
    std::atomic<bool> cancel{false};
    const auto r = run_batch_core(s.processor(), plan_of({"/a.jpg", "/b.jpg", "/c.jpg"}), cancel, s.clock(), ev.sink());
    EXPECT_EQ(r.processed, 2u);
    EXPECT_EQ(r.failed, 1u);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].input, "/b.jpg");
    EXPECT_NE(r.errors[0].message.find("out of memory"), std::string::npos);
    EXPECT_FALSE(r.stop_reason.has_value());
  }
}
