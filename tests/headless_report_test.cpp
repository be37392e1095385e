/*
 * Checks how a finished batch is presented: the JSON report, the exit status, the progress output
 * for programs and for people, and the closing summary. Reports are built by hand, passed through
 * apply_finishing_rule and then rendered, so no batch has to run. That order matters, because the
 * finishing rule sets the `ok` and `cancelled` fields that the output shows. Most results are
 * compared as exact text, which makes wording, key order and line breaks part of what is tested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "headless/core.hpp"
#include "support/paths.hpp"

using namespace brisquel;
using namespace brisquel::headless;

namespace {

// Binary mode keeps line endings as they are on disk, so the result can be compared byte for byte
// with the generated JSON. A file that can't be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds an error tied to one photo. HeadlessError::make gives a run-wide one without an input,
// and exit status, JSON and short messages treat the two kinds differently.
HeadlessError photo_error(ErrorCode code, std::string message, std::string input) {
  return HeadlessError::for_input(code, std::move(message), std::move(input));
}

}  // namespace

TEST(HeadlessReport, ReportFromRunWideErrorIsPrettyWithNulls) {
  BatchReport r =
      BatchReport::from_error(HeadlessError::make(ErrorCode::UsageError, "batch needs at least one photo or folder"));
  r.elapsed_ms = 12;
  apply_finishing_rule(r);
  // Comparing the whole text fixes the key order, the two-space indent, null for missing values,
  // and the absence of a final newline. A run-wide error has no "input" key at all, rather than a
  // null one.
  EXPECT_EQ(batch_report_json(r),
            "{\n"
            "  \"ok\": false,\n"
            "  \"app_version\": \"0.3.6\",\n"
            "  \"processed\": 0,\n"
            "  \"failed\": 0,\n"
            "  \"skipped\": 0,\n"
            "  \"cancelled\": false,\n"
            "  \"stop_reason\": null,\n"
            "  \"remaining\": [],\n"
            "  \"outputs\": [],\n"
            "  \"errors\": [\n"
            "    {\n"
            "      \"code\": \"usage_error\",\n"
            "      \"message\": \"batch needs at least one photo or folder\",\n"
            "      \"hint\": \"Run `Brisquel --help`.\"\n"
            "    }\n"
            "  ],\n"
            "  \"provider\": null,\n"
            "  \"model\": null,\n"
            "  \"config\": null,\n"
            "  \"out_dir\": null,\n"
            "  \"suggestion\": null,\n"
            "  \"elapsed_ms\": 12\n"
            "}");
  EXPECT_EQ(batch_exit_status(r), 64);
}

TEST(HeadlessReport, PhotoResultsAndPerPhotoErrors) {
  BatchReport r;
  r.processed = 1;
  r.failed = 1;
  r.stop_reason = StopReason::TimeBudget;
  r.remaining = {"/p/c.jpg"};
  // The quote in the path checks JSON escaping, as the tab does in the error message below.
  r.outputs.push_back(
      PhotoResult{"/p/a\"b.jpg", {"/o/a_amazon-main.jpg"}, 1234, {AmazonCheck{"amazon-main", true, "ok", 99.5f}}});
  r.outputs.push_back(PhotoResult{"/p/d.jpg", {"/o/d.jpg"}, 5, {}});
  r.errors.push_back(photo_error(ErrorCode::DecodeFailed, "Failed to decode /p/b.jpg: bad\tdata", "/p/b.jpg"));
  r.provider = "cpu";
  r.model = "birefnet-lite";
  r.out_dir = "/o";
  apply_finishing_rule(r);
  const std::string text = batch_report_json(r);
  EXPECT_NE(text.find("  \"ok\": false,\n"), std::string::npos);
  EXPECT_NE(text.find("\"stop_reason\": \"time_budget\",\n  \"remaining\": [\n    \"/p/c.jpg\"\n  ],"),
            std::string::npos);
  EXPECT_NE(
      text.find(
          "      \"input\": \"/p/a\\\"b.jpg\",\n      \"files\": [\n        \"/o/a_amazon-main.jpg\"\n      ],\n"
          "      \"ms\": 1234,\n      \"amazon_checks\": [\n        {\n          \"presetId\": \"amazon-main\",\n"),
      std::string::npos)
      << text;
  // The second photo has no checks: the key is still written, with an empty list. The missing
  // comma shows that it is the last key of the entry.
  EXPECT_NE(text.find("      \"amazon_checks\": []\n"), std::string::npos);
  // A per-photo error has its input last.
  EXPECT_NE(
      text.find("      \"message\": \"Failed to decode /p/b.jpg: bad\\tdata\",\n      \"hint\": \"This file isn't a "
                "readable image. Supported: jpg, jpeg, jfif, png, webp, heic, heif, avif.\",\n      \"input\": "
                "\"/p/b.jpg\"\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"provider\": \"cpu\",\n  \"model\": \"birefnet-lite\",\n"), std::string::npos);
}

TEST(HeadlessReport, ExitStatusAndFinishingRule) {
  struct Row {
    const char* name;
    BatchReport report;
    int status;
    bool ok;
  };
  // Lets a table row build its report in place: it makes an empty report, lets the given function
  // change it, and returns it.
  auto with = [](auto f) {
    BatchReport r;
    f(r);
    return r;
  };
  // The rows fix the precedence. Cancellation gives 130 whatever else went wrong; next the first
  // run-wide error decides, with 2 for a missing model and 64 for an invalid preset; then failed
  // or remaining photos give 1, and otherwise the status is 0. In "first run-wide decides" the
  // per-photo error comes first but is passed over.
  const Row rows[] = {
      {"clean", with([](BatchReport& r) { r.processed = 2; }), 0, true},
      {"only skipped", with([](BatchReport& r) { r.skipped = 3; }), 0, true},
      {"photo failed oom", with([](BatchReport& r) {
         r.failed = 1;
         r.errors.push_back(photo_error(ErrorCode::GpuOutOfMemory, "failed to allocate", "/a.jpg"));
         r.remaining = {"/a.jpg"};
       }),
       1, false},
      {"remaining only", with([](BatchReport& r) { r.remaining = {"/a.jpg"}; }), 1, false},
      {"model missing",
       with([](BatchReport& r) { r.errors.push_back(HeadlessError::make(ErrorCode::ModelMissing, "x")); }), 2, false},
      {"first run-wide decides", with([](BatchReport& r) {
         r.errors.push_back(photo_error(ErrorCode::DecodeFailed, "x", "/a.jpg"));
         r.errors.push_back(HeadlessError::make(ErrorCode::InvalidPreset, "x"));
         r.errors.push_back(HeadlessError::make(ErrorCode::ModelMissing, "y"));
       }),
       64, false},
      {"cancelled beats run-wide", with([](BatchReport& r) {
         r.stop_reason = StopReason::Cancelled;
         r.errors.push_back(HeadlessError::make(ErrorCode::ModelMissing, "x"));
       }),
       130, false},
  };
  // Each row is copied, because the finishing rule changes the report and the table is const.
  for (auto row : rows) {
    apply_finishing_rule(row.report);
    EXPECT_EQ(batch_exit_status(row.report), row.status) << row.name;
    EXPECT_EQ(row.report.ok, row.ok) << row.name;
    EXPECT_EQ(row.report.cancelled, row.report.stop_reason == StopReason::Cancelled) << row.name;
  }
}

TEST(HeadlessReport, ProgressJsonLines) {
  // Each event is one compact line with its keys in alphabetical order and a newline at the end.
  // `ms` and `ok` appear for a finished photo and are left out of the other kinds; a retry adds
  // `reason`.
  EXPECT_EQ(progress_event_json({ProgressKind::PhotoDone, 1, 3, "C:\\photos\\a.jpg", true, 1234}),
            "{\"event\":\"photo_done\",\"index\":1,\"input\":\"C:\\\\photos\\\\a.jpg\",\"ms\":1234,\"ok\":true,"
            "\"total\":3}\n");
  EXPECT_EQ(progress_event_json({ProgressKind::PhotoStarted, 2, 3, "/a.jpg"}),
            "{\"event\":\"photo_started\",\"index\":2,\"input\":\"/a.jpg\",\"total\":3}\n");
  EXPECT_EQ(progress_event_json({ProgressKind::PhotoSkipped, 2, 3, "/a.jpg"}),
            "{\"event\":\"photo_skipped\",\"index\":2,\"input\":\"/a.jpg\",\"total\":3}\n");
  EXPECT_EQ(
      progress_event_json({ProgressKind::PhotoRetry, 2, 3, "/a.jpg"}),
      "{\"event\":\"photo_retry\",\"index\":2,\"input\":\"/a.jpg\",\"reason\":\"gpu_out_of_memory\",\"total\":3}\n");
}

TEST(HeadlessReport, HumanProgressLines) {
  // Carries the open line from one call to the next, so the calls have to be made in event order
  // with the same object.
  ProgressLineState st;
  std::string out;
  // A started photo prints its prefix without a newline, so that the result can follow on the same
  // line.
  out += human_progress_text(st, {ProgressKind::PhotoStarted, 1, 3, "/shots/a.jpg"});
  // A skipped photo leaves the open line of another photo alone.
  out += human_progress_text(st, {ProgressKind::PhotoSkipped, 2, 3, "/shots/b.jpg"});
  EXPECT_EQ(st.pending, "[1/3] a.jpg … ");
  // The message first ends the open line with a newline. From then on the line counts as
  // interrupted, so the stopping text that follows adds no second newline.
  out += human_progress_text(st, {ProgressKind::PhotoRetry, 1, 3, "/shots/a.jpg"});
  out += human_stopping_text(st);
  // As the line was interrupted, the prefix is printed again before the result. 1250 ms appears as
  // 1.2 s, the exact tie going to the even digit.
  out += human_progress_text(st, {ProgressKind::PhotoDone, 1, 3, "/shots/a.jpg", true, 1250});
  out += human_progress_text(st, {ProgressKind::PhotoStarted, 3, 3, "/shots/c.jpg"});
  // A failed photo shows no time; here the line is still open, so just the result is added.
  out += human_progress_text(st, {ProgressKind::PhotoDone, 3, 3, "/shots/c.jpg", false, 10});
  EXPECT_EQ(out,
            "[1/3] a.jpg … [2/3] b.jpg … skipped (output exists)\n"
            "\n"
            "GPU out of memory on a.jpg; reloading the model and retrying once\n"
            "Stopping after the current photo… (Ctrl+C again to quit now)\n"
            "[1/3] a.jpg … done (1.2 s)\n"
            "[3/3] c.jpg … failed\n");
  EXPECT_FALSE(st.pending.has_value());
  EXPECT_FALSE(st.interrupted);
  // Without an open line the stopping message is a line of its own.
  EXPECT_EQ(human_stopping_text(st), "Stopping after the current photo… (Ctrl+C again to quit now)\n");
}

TEST(HeadlessReport, NamesAndShortMessages) {
  struct NameRow {
    const char* input;
    const char* name;
  };
  // A trailing slash or "/." is dropped before the last part is taken. Paths with no usable last
  // part, such as "/" and "/a/..", are shown whole, and a byte that is not valid UTF-8 becomes the
  // replacement character.
  const NameRow names[] = {{"/a/b.jpg", "b.jpg"},
                           {"/a/b/", "b"},
                           {"/a/b/.", "b"},
                           {"/a/..", "/a/.."},
                           {"/", "/"},
                           {"x", "x"},
                           {"/a/\xff.jpg", "\xEF\xBF\xBD.jpg"}};
  for (const auto& r : names) EXPECT_EQ(input_display_name(r.input), r.name) << r.input;

  // Only the last extension is removed, and a leading dot does not start one: ".a.b" gives ".a"
  // and ".hidden" stays whole. A path ending in ".." has no stem.
  EXPECT_EQ(path_file_stem("/a/photo.jpg"), "photo");
  EXPECT_EQ(path_file_stem("/a/.hidden"), ".hidden");
  EXPECT_EQ(path_file_stem("/a/.a.b"), ".a");
  EXPECT_EQ(path_file_stem("/a/arch.tar.gz"), "arch.tar");
  EXPECT_EQ(path_file_stem("/a/noext"), "noext");
  EXPECT_EQ(path_file_stem("/a/.."), std::nullopt);

  const std::string long_line(250, 'x');
  struct MsgRow {
    HeadlessError error;
    std::string shown;
  };
  // The message is cut to its first line and to 200 characters, with an ellipsis if text was lost;
  // blank text after the line break doesn't count as lost. The limit counts characters, not bytes:
  // 199 x and two é make 201, so one é stays whole before the ellipsis. Memory errors get a fixed
  // text that depends on whether a photo is attached.
  const MsgRow msgs[] = {
      {HeadlessError::make(ErrorCode::ExportFailed, "short"), "short"},
      {HeadlessError::make(ErrorCode::ExportFailed, "first\r\nsecond"), "first…"},
      {HeadlessError::make(ErrorCode::ExportFailed, "trailing  \n "), "trailing  "},
      {HeadlessError::make(ErrorCode::ExportFailed, long_line), std::string(200, 'x') + "…"},
      {HeadlessError::make(ErrorCode::ExportFailed, std::string(199, 'x') + "éé"), std::string(199, 'x') + "é…"},
      {HeadlessError::make(ErrorCode::ExportFailed, "   "), "   "},
      {HeadlessError::make(ErrorCode::GpuOutOfMemory, "failed to allocate"),
       "GPU out of memory while loading the model"},
      {photo_error(ErrorCode::GpuOutOfMemory, "failed to allocate", "/a.jpg"),
       "GPU out of memory (also after reloading the model)"},
  };
  for (const auto& r : msgs) EXPECT_EQ(short_error_message(r.error), r.shown) << r.error.message;
}

TEST(HeadlessReport, HumanSummary) {
  BatchReport r;
  r.processed = 1;
  r.failed = 1;
  r.skipped = 2;
  r.elapsed_ms = 3456;
  r.provider = "cpu";
  r.model = "ben2";
  r.stop_reason = StopReason::GpuMemoryFull;
  r.outputs.push_back(PhotoResult{"/p/a.jpg", {"/o/a.jpg"}, 100, {AmazonCheck{"amazon-main", false, "m", 94.6f}}});
  r.errors.push_back(photo_error(ErrorCode::GpuOutOfMemory, "failed to allocate 2 GB", "/p/b.jpg"));
  // b is both failed and remaining. The total of 5 counts it once (1 processed, 1 failed, 2
  // skipped, and c), "Not processed" counts just c, and "photos left" counts both b and c.
  r.remaining = {"/p/b.jpg", "/p/c.jpg"};
  r.suggestion = "Use a lighter model.";
  apply_finishing_rule(r);
  // The arguments after the report are the JSON switch, the report file and the output folder.
  // Without a report file nothing is written to disk.
  const SummaryText t = compose_batch_summary(r, false, std::nullopt, "/o");
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(
      t.out,
      "Processed 1 of 5 photos in 3.5 s (cpu, model: ben2)\n"
      "Output folder: /o\n"
      "Skipped 2 (output already exists)\n"
      "Failed: b.jpg — GPU out of memory (also after reloading the model)\n"
      "  Hint: GPU memory is full. Close the Brisquel window and other GPU-heavy apps (browsers, games), then run "
      "them again (with --skip-existing, or the photos listed in `remaining`).\n"
      "Amazon: a.jpg — background may not pass (95% white, needs 95%+)\n"
      "Not processed (stopped, GPU memory is full): 1 photos.\n"
      "Run again with --skip-existing to continue (2 photos left).\n"
      "Tip: Use a lighter model.\n");

  BatchReport skipped_only;
  skipped_only.skipped = 2;
  apply_finishing_rule(skipped_only);
  // Without a provider and a model the header says so in words, and the lines for output folder,
  // failures and continuation are left out.
  EXPECT_EQ(compose_batch_summary(skipped_only, false, std::nullopt, std::nullopt).out,
            "Processed 0 of 2 photos in 0.0 s (no model needed, model: none)\nSkipped 2 (output already exists)\n");
}

TEST(HeadlessReport, RunWideErrorSummaryAndReportFile) {
  brisquel::test::TempDir dir;
  BatchReport r =
      BatchReport::from_error(HeadlessError::make(ErrorCode::InvalidOption, "--quality must be 1-100, got 0\nmore"));
  r.suggestion = "tip text";
  apply_finishing_rule(r);
  const std::string file = (dir.path / "report.json").string();

  // In human mode a run-wide error goes to the error text and leaves the normal output empty. The
  // same call also writes the report file, which is read back below.
  const SummaryText human = compose_batch_summary(r, false, file, std::nullopt);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err,
            "Error (invalid_option): --quality must be 1-100, got 0…\nHint: Run `Brisquel batch --help` for the valid "
            "options.\nTip: tip text\n");
  EXPECT_EQ(read_file(file), batch_report_json(r));

  // In JSON mode the suggestion goes to the error text as an event line, which keeps the normal
  // output pure JSON.
  const SummaryText json = compose_batch_summary(r, true, file, std::nullopt);
  EXPECT_EQ(json.err, "{\"event\":\"suggestion\",\"message\":\"tip text\"}\n");
  // The printed report ends in a newline; the one in the file does not.
  EXPECT_EQ(json.out, batch_report_json(r) + "\n");

  // A report file in a missing folder warns and changes nothing else; no temporary file is left behind.
  const std::string bad = (dir.path / "missing" / "r.json").string();
  const SummaryText warned = compose_batch_summary(r, true, bad, std::nullopt);
  EXPECT_TRUE(
      warned.err.starts_with("{\"event\":\"warning\",\"message\":\"Could not write the report file " + bad + ": "))
      << warned.err;
  // 2 is the system's error number for a missing file or folder.
  EXPECT_NE(warned.err.find("(os error 2)"), std::string::npos);
  EXPECT_EQ(warned.out, json.out);
  const SummaryText warned_human = compose_batch_summary(r, false, bad, std::nullopt);
  EXPECT_TRUE(warned_human.err.starts_with("Could not write the report file " + bad + ": ")) << warned_human.err;
  // Counts whatever lies in the folder besides report.json, which would include a temporary file
  // left over from writing the report.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    entries += e.path().filename() == "report.json" ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}
