// The console modes as a user meets them: the real executable, run as a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "headless/cli.hpp"
#include "headless/mod.hpp"
#include "headless/status.hpp"
#include "support/console.hpp"
#include "support/fake_gpu_tool.hpp"
#include "support/paths.hpp"

using namespace brisquel;
namespace fs = std::filesystem;

using Console = brisquel::test::ConsoleHome;
using Outcome = brisquel::test::ConsoleOutcome;
using brisquel::test::read_text;
using brisquel::test::touch;

// Each case starts the real program and checks exit status, standard output and standard error
// separately. The expected help comes from the same `usage_text()` the test links, plus the one
// newline the console adds, so rewording the help does not break this test. The extra word
// "ignored" shows that arguments behind a help word change nothing.
TEST(HeadlessConsole, HelpVersionAndUnknownWords) {
  Console c;
  const std::string usage = std::string(headless::usage_text()) + "\n";
  for (const char* word : {"--help", "help", "-h"}) {
    const Outcome r = c.run({word, "ignored"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, usage) << word;
    EXPECT_EQ(r.err, "") << word;
  }
  const Outcome bh = c.run({"batch", "--help"});
  EXPECT_EQ(bh.status, 0);
  EXPECT_EQ(bh.out, headless::batch_help_text() + "\n");
  // The version is written out here and again in the status tests below, so raising it means
  // editing all of these strings together.
  for (const char* word : {"--version", "-V"}) {
    const Outcome r = c.run({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Brisquel 0.3.6\n");
  }
  // `word` is what the child receives and `shown` is how the error must print it. They differ for
  // the third row: the byte 0xFF is not valid UTF-8, so it comes out as U+FFFD, the three bytes EF
  // BF BD. "Batch" and "--Help" show that command words are matched with their exact case.
  struct Row {
    std::string word;
    std::string shown;
  };
  for (const Row& w : {Row{"Batch", "Batch"}, Row{"--Help", "--Help"}, Row{"nope\xff", "nope\xEF\xBF\xBD"}}) {
    // `--json` has no effect on an unknown command: the message stays plain text on standard error
    // and standard output stays empty, because no command was recognised that could own the
    // option.
    const Outcome r = c.run({w.word, "--json"});
    EXPECT_EQ(r.status, 64) << w.shown;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Brisquel: unknown command '" + w.shown + "'\nRun 'Brisquel --help' for usage.\n");
  }
  // An existing path opens the window; with no display that ends with status 1 and nothing on standard output.
  touch(c.home.path / "batch");
  // The full path is passed, so the argument differs from the command word although the file
  // itself is called "batch". The same file serves the last check of this test.
  process::Command open_window = c.command({(c.home.path / "batch").string()});
  // Both variables have to go: with either one left, a developer's desktop session could open a
  // real window, and the child would then run until the timeout instead of exiting with 1.
  open_window.env_remove.insert(open_window.env_remove.end(), {"DISPLAY", "WAYLAND_DISPLAY"});
  const auto window = process::run(open_window, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(window);
  EXPECT_EQ(window->exit_code, 1);
  EXPECT_EQ(window->stdout_text, "");
  // A command word wins over a file of that name in the working folder.
  EXPECT_EQ(c.run({"batch", "--help"}).status, 0);
}

// Command lines that fail to parse: a report holding the error, human or JSON, exit 64.
TEST(HeadlessConsole, CommandLineErrors) {
  Console c;
  struct Row {
    // The command word must come first in `args`, because the JSON run below inserts its flag at
    // position 1.
    std::vector<std::string> args;
    std::string code;
    std::string message;
  };
  // The two `--fill` rows fix the order of the checks. With `x` then `y`, the first value is
  // rejected before the repetition is seen; with `5` then `y`, the first value is good and the
  // second is refused as a repetition before its own value is looked at.
  const std::vector<Row> rows = {
      {{"batch"}, "usage_error", "batch needs at least one photo or folder"},
      {{"batch", "a.jpg", "--out"}, "usage_error", "--out needs a value"},
      {{"batch", "a.jpg", "--out="}, "usage_error", "--out needs a non-empty value"},
      {{"batch", "a.jpg", "--bogus"}, "usage_error", "unknown option '--bogus'"},
      {{"batch", "a.jpg", "--fill", "x", "--fill", "y"}, "invalid_option", "--fill needs a whole number, got 'x'"},
      {{"batch", "a.jpg", "--fill", "5", "--fill", "y"}, "invalid_option", "--fill given twice"},
      {{"batch", "a.jpg", "--format", "tif"}, "invalid_option", "--format must be jpg, png or webp, got 'tif'"},
      {{"batch", "a.jpg", "--time-budget", "0"}, "invalid_option", "--time-budget must be at least 1 second"},
      {{"status", "--pretty"}, "usage_error", "only --json is accepted here"},
      {{"presets", "--json=1"}, "usage_error", "only --json is accepted here"},
      {{"mcp", "--debug"}, "usage_error", "mcp takes no options"},
  };
  for (const auto& r : rows) {
    const Outcome human = c.run(r.args);
    EXPECT_EQ(human.status, 64) << r.message;
    EXPECT_EQ(human.out, "") << r.message;
    // The human form goes wholly to standard error and the JSON form below wholly to standard
    // output, so a script reading standard output gets either a full document or nothing.
    EXPECT_TRUE(human.err.starts_with("Error (" + r.code + "): " + r.message + "\nHint: ")) << human.err;

    // --json right after the command word, so that it is never taken as an option's value.
    std::vector<std::string> with_json = r.args;
    // For example, `batch a.jpg --out` becomes `batch --json a.jpg --out`. Appended at the end,
    // the flag would fill the missing value of `--out` and the expected error would not appear.
    with_json.insert(with_json.begin() + 1, "--json");
    const Outcome js = c.run(with_json);
    EXPECT_EQ(js.status, 64);
    EXPECT_EQ(js.err, "") << js.err;
    auto doc = json::parse(js.out);
    ASSERT_TRUE(doc.has_value()) << js.out;
    EXPECT_EQ((*doc)["ok"], false);
    ASSERT_EQ((*doc)["errors"].size(), 1u);
    EXPECT_EQ((*doc)["errors"][0].size(), 3u);  // a run-wide error has no input
    // Parsing failed before any settings were put together, so the report has the member but holds
    // null in it.
    EXPECT_EQ((*doc)["config"], nullptr);
  }
}

// A caller that watches only the report file must learn about a bad command line too. The bad
// `--quality` stands before `--report-file` here, so the path has to be found even though an
// earlier option has already failed.
TEST(HeadlessConsole, CommandLineErrorReachesTheReportFile) {
  Console c;
  const fs::path report = c.home.path / "r.json";
  const Outcome r = c.run({"batch", "--quality", "0", "a.jpg", "--json", "--report-file", report.string()});
  EXPECT_EQ(r.status, 64);
  // The file holds the same text as standard output without the final newline, which only the
  // console adds.
  EXPECT_EQ(read_text(report) + "\n", r.out);
  EXPECT_NE(r.out.find("\"message\": \"--quality must be 1-100, got 0\""), std::string::npos);
  // --json behind "--" still selects JSON for an error report; the report file is found in the "=" form too.
  const fs::path second = c.home.path / "s.json";
  // `--bogus` is what makes this command line fail.
  const Outcome behind = c.run({"batch", "--report-file=" + second.string(), "--bogus", "--", "--json"});
  EXPECT_EQ(behind.status, 64);
  EXPECT_TRUE(behind.out.starts_with("{\n  \"ok\": false,"));
  EXPECT_EQ(read_text(second) + "\n", behind.out);
}

// Checks the preset list in both forms. The text form is a table of padded columns, and the
// padding stays when the last column is empty: the Amazon Secondary row ends in three spaces
// before its newline. An editor that strips trailing blanks from these strings would break the
// test.
TEST(HeadlessConsole, Presets) {
  Console c;
  const Outcome text = c.run({"presets"});
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(
      text.out.starts_with("amazon-main        Amazon Main            2000x2000   jpeg-only,white-bg\n"
                           "amazon-secondary   Amazon Secondary       2000x2000   \n"
                           "etsy               Etsy                   2000x2000   jpeg-only\n"))
      << text.out;
  // The leading newline ties the match to the start of a row. As one unbroken string it also fixes
  // that image-size is the last row and that an empty line parts the table from the rules.
  EXPECT_NE(
      text.out.find("\nfb-marketplace     Facebook Marketplace   1200x1200   \n"
                    "image-size         Image Size             photo size  keep the photo's own size (no crop)\n\n"
                    "Rules: jpeg-only"),
      std::string::npos);
  EXPECT_NE(text.out.find("instagram-post     Instagram Post         1080x1350   \n"), std::string::npos);
  EXPECT_TRUE(text.out.ends_with("photo's own size and names files _image-size.\n"));

  const Outcome js = c.run({"presets", "--json"});
  EXPECT_EQ(js.status, 0);
  EXPECT_EQ(js.err, "");
  auto doc = json::parse(js.out);
  ASSERT_TRUE(doc.has_value());
  // Eleven presets with a fixed size come first and image-size follows at index 11. Adding a
  // preset shifts the indexes used below.
  ASSERT_EQ(doc->size(), 12u);
  EXPECT_EQ((*doc)[0]["id"], "amazon-main");
  EXPECT_EQ((*doc)[0]["forces_jpeg"], true);
  EXPECT_EQ((*doc)[0]["white_background"], true);
  // The first three entries cover three combinations: amazon-main has both flags, amazon-secondary
  // has neither, and etsy forces JPEG without asking for a white background.
  EXPECT_EQ((*doc)[1]["forces_jpeg"], false);
  EXPECT_EQ((*doc)[1]["white_background"], false);
  EXPECT_EQ((*doc)[2]["id"], "etsy");
  EXPECT_EQ((*doc)[2]["forces_jpeg"], true);
  EXPECT_EQ((*doc)[2]["white_background"], false);
  // A preset without a description leaves the member out altogether, which is stricter than
  // holding null.
  EXPECT_FALSE((*doc)[10].contains("description"));
  EXPECT_EQ((*doc)[11]["id"], "image-size");
  EXPECT_EQ((*doc)[11]["description"], "keep the photo's own size (no crop)");
  // The raw text is compared because the indentation cannot be seen in the parsed document.
  EXPECT_TRUE(js.out.starts_with(
      "[\n  {\n    \"id\": \"amazon-main\",\n    \"name\": \"Amazon Main\",\n    \"width\": 2000,\n"));
  EXPECT_EQ(js.out, headless::presets_json() + "\n");
}

// Failures before any photo: a report with one run-wide error and the code's exit status.
TEST(HeadlessConsole, BatchStopsBeforeThePhotos) {
  // All rows share one home folder, so what an early row creates is still there for the later
  // ones. No model is installed, which the last two rows depend on.
  Console c;
  touch(c.home.path / "shots" / "a.jpg");
  fs::create_directories(c.home.path / "empty");
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string code;
    std::string message_start;
  };
  // Status 64 marks a wrong command line and status 2 a problem with files or models. The three
  // model rows show the difference: `birefnet` is no known id and gives 64, `ben2` is known but
  // not downloaded and gives 2, and with no `--model` the search for a usable default ends with 2.
  const std::vector<Row> rows = {
      {{"batch", "missing.jpg"}, 2, "file_not_found", "No such file or folder: missing.jpg"},
      {{"batch", "empty"}, 2, "no_inputs", "No supported images in the given inputs"},
      {{"batch", "shots", "--out", "shots"},
       64,
       "invalid_option",
       "--out " + (c.home.path / "shots").string() + " is also"},
      {{"batch", "shots", "--preset", "nope"}, 64, "invalid_preset", "Unknown preset 'nope'"},
      {{"batch", "shots", "--model", "birefnet"}, 64, "invalid_option", "Unknown model 'birefnet'."},
      {{"batch", "shots", "--model", "ben2"}, 2, "model_missing", "Model 'ben2' isn't downloaded. Downloaded: none"},
      {{"batch", "shots"}, 2, "model_missing", "No compatible background-removal model is downloaded"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> args = r.args;
    args.push_back("--json");
    const Outcome run = c.run(args);
    EXPECT_EQ(run.status, r.status) << r.message_start;
    auto doc = json::parse(run.out);
    ASSERT_TRUE(doc.has_value()) << run.out << run.err;
    ASSERT_EQ((*doc)["errors"].size(), 1u);
    EXPECT_EQ((*doc)["errors"][0]["code"], r.code);
    EXPECT_TRUE((*doc)["errors"][0]["message"].get<std::string>().starts_with(r.message_start))
        << (*doc)["errors"][0]["message"];
    // This holds for the last two rows as well, although they get as far as creating the
    // `processed` folder.
    EXPECT_EQ((*doc)["out_dir"], nullptr);
  }
  // The model check runs after the output folder was tested and created.
  EXPECT_TRUE(fs::is_directory(c.home.path / "shots" / "processed"));
  // An empty folder also shows that testing whether it can be written to left no file behind.
  EXPECT_TRUE(fs::is_empty(c.home.path / "shots" / "processed"));
}

// No model is installed here either, yet the settings error is the one reported: the settings are
// read before the model is chosen, and damaged ones are not quietly replaced by defaults in a
// batch.
TEST(HeadlessConsole, DamagedSettingsStopTheBatch) {
  Console c;
  touch(c.home.path / "a.jpg");
  c.write_settings("{not json");
  const Outcome r = c.run({"batch", "a.jpg"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error (settings_unreadable): ")) << r.err;
  EXPECT_NE(r.err.find("settings.json is not valid JSON"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Hint: settings.json in the Brisquel data folder is damaged."), std::string::npos);
  // The file is left as it was.
  EXPECT_EQ(read_text(c.data_dir() / "settings.json"), "{not json");
}

// No model is installed, so any attempt to load one would end with model_missing; status 0
// therefore shows that the skip is decided first. The outputs are named after the photo and the
// preset, and `b.png` maps to `b_etsy.jpg` because etsy forces JPEG. The count stays at 2, so the
// files in `processed` are not picked up as inputs.
TEST(HeadlessConsole, SkipExistingWithEveryOutputPresentLoadsNothing) {
  Console c;
  touch(c.home.path / "shots" / "a.jpg");
  touch(c.home.path / "shots" / "b.png");
  touch(c.home.path / "shots" / "processed" / "a_etsy.jpg");
  touch(c.home.path / "shots" / "processed" / "b_etsy.jpg");
  const Outcome r = c.run({"batch", "shots", "--preset", "etsy", "--skip-existing"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "[1/2] a.jpg … skipped (output exists)\n[2/2] b.png … skipped (output exists)\n");
  // The elapsed time differs from run to run, so this check stops just before the number and the
  // next one resumes at the unit behind it.
  EXPECT_TRUE(r.out.starts_with("Processed 0 of 2 photos in ")) << r.out;
  EXPECT_NE(r.out.find(" s (no model needed, model: none)\nOutput folder: " +
                       (c.home.path / "shots" / "processed").string() + "\nSkipped 2 (output already exists)\n"),
            std::string::npos)
      << r.out;

  const Outcome js = c.run({"batch", "shots", "--preset", "etsy", "--skip-existing", "--json"});
  EXPECT_EQ(js.status, 0);
  // With `--json`, progress on standard error is one compact JSON object per line, with its
  // members in alphabetical order and the index counted from 1. The final report stays alone on
  // standard output.
  EXPECT_EQ(js.err, "{\"event\":\"photo_skipped\",\"index\":1,\"input\":\"" +
                        (c.home.path / "shots" / "a.jpg").string() +
                        "\",\"total\":2}\n{\"event\":\"photo_skipped\",\"index\":2,\"input\":\"" +
                        (c.home.path / "shots" / "b.png").string() + "\",\"total\":2}\n");
  auto doc = json::parse(js.out);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["ok"], true);
  EXPECT_EQ((*doc)["skipped"], 2);
  EXPECT_EQ((*doc)["model"], nullptr);
  EXPECT_EQ((*doc)["provider"], nullptr);
  EXPECT_EQ((*doc)["config"]["cropPresets"][0], "etsy");
}

// One installed model is compatible and the other is not. `ben2` counts as downloaded but must not
// be chosen as the default, and its presence must not make the status less than ready.
TEST(HeadlessConsole, StatusWithAGpuToolAndAModel) {
  brisquel::test::FakeGpuTool gpu;
  Console c;
  c.install_model("birefnet-lite-fp32");
  c.install_model("ben2");
  const Outcome js = c.run({"status", "--json"});
  EXPECT_EQ(js.status, 0) << js.out << js.err;
  EXPECT_EQ(js.err, "");
  auto doc = json::parse(js.out);
  ASSERT_TRUE(doc.has_value()) << js.out;
  const auto& d = *doc;
  EXPECT_EQ(d["ready"], true);
  EXPECT_EQ(d["app_version"], "0.3.6");
  EXPECT_TRUE(d["problems"].empty());
  EXPECT_EQ(d["gpu"]["gpuName"], "NVIDIA GeForce RTX 4070");
  EXPECT_TRUE(d["gpu_setup"]["type"].is_string());
  // This build of the model runtime has no GPU provider, so the FP32 models are the compatible ones.
  EXPECT_EQ(d["supports_fp16"], false);
  ASSERT_EQ(d["models"].size(), 6u);
  // The listing order is fixed. Indexes 1 and 4 are the two models installed above, so only these
  // may be marked as downloaded, whereas compatibility follows the name ending alone: index 4 is
  // both, index 1 is downloaded but not compatible.
  const char* ids[] = {"birefnet-full",      "ben2",     "birefnet-lite", "birefnet-full-fp32",
                       "birefnet-lite-fp32", "ben2-fp32"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(d["models"][i]["id"], ids[i]);
    EXPECT_EQ(d["models"][i]["downloaded"], i == 1 || i == 4) << ids[i];
    EXPECT_EQ(d["models"][i]["compatible"], std::string(ids[i]).ends_with("-fp32")) << ids[i];
  }
  EXPECT_EQ(d["default_model"], "birefnet-lite-fp32");
  EXPECT_EQ(d["iat_model"], true);
  EXPECT_EQ(d["default_config"]["bgModelId"], "birefnet-lite-fp32");
  EXPECT_EQ(d["data_dir"], c.data_dir().string());
  // Member order is part of the contract.
  EXPECT_TRUE(js.out.starts_with(
      "{\n  \"ready\": true,\n  \"app_version\": \"0.3.6\",\n  \"problems\": [],\n  \"gpu_setup\": {"));

  const Outcome text = c.run({"status"});
  EXPECT_EQ(text.status, 0);
  // The expected text stops at the provider, whose value is left open here.
  EXPECT_TRUE(text.out.starts_with("Brisquel 0.3.6\nReady: yes\nGPU: NVIDIA GeForce RTX 4070 (provider: ")) << text.out;
  // The downloaded models appear in listing order and not in the order of installation:
  // `birefnet-lite-fp32` was installed first but is printed second.
  EXPECT_NE(text.out.find("\nModels downloaded: ben2, birefnet-lite-fp32\nDefault model: birefnet-lite-fp32\n"
                          "Default preset: none\nData dir: " +
                          c.data_dir().string() + "\n"),
            std::string::npos)
      << text.out;
}

// Two problems at once: status exits with 2 but still prints the whole report, with the settings
// problem ahead of the model problem.
TEST(HeadlessConsole, StatusProblems) {
  brisquel::test::NoGpuTool no_gpu;
  Console c;
  c.install_model("birefnet-lite");  // not compatible here
  c.write_settings("[1,2");
  const Outcome text = c.run({"status"});
  EXPECT_EQ(text.status, 2);
  EXPECT_TRUE(text.out.starts_with("Brisquel 0.3.6\nReady: no\n  problem [settings_unreadable]: ")) << text.out;
  EXPECT_NE(text.out.find("\n    hint: settings.json in the Brisquel data folder is damaged."), std::string::npos);
  EXPECT_NE(text.out.find("\n  problem [model_missing]: No compatible background-removal model is downloaded\n"),
            std::string::npos);
  EXPECT_NE(text.out.find("\nGPU: none detected (provider: "), std::string::npos) << text.out;
  // A model that does not fit this machine is still listed as downloaded, but it is not offered as
  // the default.
  EXPECT_NE(text.out.find("\nModels downloaded: birefnet-lite\nDefault model: none\n"), std::string::npos);
  // The strict read reports the damage once; the lenient loads behind it stay quiet, and the file is left alone.
  EXPECT_EQ(text.err.find("using defaults"), std::string::npos) << text.err;
  EXPECT_EQ(read_text(c.data_dir() / "settings.json"), "[1,2");

  // A realistic shadow without the depth model and auto-exposure off: the depth problem comes last.
  c.write_settings(R"({"shadow":{"enabled":true,"opacity":0.4,"shadowType":"realistic"},"autoExposure":false,
                       "background":{"bgType":"none"}})");
  const Outcome js = c.run({"status", "--json"});
  EXPECT_EQ(js.status, 2);
  auto doc = json::parse(js.out);
  ASSERT_TRUE(doc.has_value());
  // A default look that keeps the photo's background needs no background model.
  ASSERT_EQ((*doc)["problems"].size(), 1u) << js.out;
  EXPECT_EQ((*doc)["problems"][0]["code"], "model_missing");
  EXPECT_TRUE((*doc)["problems"][0]["message"].get<std::string>().starts_with(
      "The depth model for Realistic shadows (depth-anything-v2-small) isn't downloaded."));
  // The only installed model is still the incompatible one, so there is no default. That alone is
  // no problem here, which is why the list above holds just the depth model.
  EXPECT_EQ((*doc)["default_model"], nullptr);
  EXPECT_EQ((*doc)["default_config"]["shadow"]["shadowType"], "realistic");
}

// A model file that is there but cannot be loaded is the model's problem in every console mode: status is not
// ready, the batch stops before any photo with model_missing, and both name the file and ONNX Runtime's cause.
TEST(HeadlessConsole, DamagedModelIsAModelProblem) {
  brisquel::test::NoGpuTool no_gpu;
  struct Row {
    std::string name;
    // Changes the installed model file in place, after a good copy has been put there.
    std::function<void(const fs::path&)> damage;
  };
  // Three ways for a file to exist and still be useless: cut to half its length, replaced by a web
  // page, and emptied. A check that only looks for the file would accept all three.
  const std::vector<Row> rows = {
      {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"not a model",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << "<html>404</html>"; }},
      {"empty", [](const fs::path& p) { fs::resize_file(p, 0); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new home for each row keeps the damage of one row away from the next.
    Console c;
    c.install_model("birefnet-lite-fp32");
    // The path has to match where `install_model` puts the file: `resize_file` throws if nothing
    // is there.
    const fs::path model = c.data_dir() / "models" / "birefnet-lite-fp32.onnx";
    r.damage(model);
    touch(c.home.path / "shots" / "a.jpg");

    const Outcome st = c.run({"status", "--json"});
    EXPECT_EQ(st.status, 2);
    auto doc = json::parse(st.out);
    ASSERT_TRUE(doc.has_value()) << st.out << st.err;
    EXPECT_EQ((*doc)["ready"], false);
    ASSERT_EQ((*doc)["problems"].size(), 1u) << st.out;
    EXPECT_EQ((*doc)["problems"][0]["code"], "model_missing");
    // Kept for the comparison with the batch report below, which must carry exactly the same text.
    const std::string status_message = (*doc)["problems"][0]["message"].get<std::string>();
    EXPECT_TRUE(
        status_message.starts_with("Background model 'birefnet-lite-fp32' could not be loaded (the file is "
                                   "damaged, incomplete or not a model): "))
        << status_message;
    EXPECT_NE(status_message.find(model.string()), std::string::npos) << status_message;
    const Outcome text = c.run({"status"});
    EXPECT_TRUE(text.out.starts_with("Brisquel 0.3.6\nReady: no\n  problem [model_missing]: Background model"))
        << text.out;

    const Outcome batch = c.run({"batch", "shots", "--json"});
    EXPECT_EQ(batch.status, 2);
    auto report = json::parse(batch.out);
    ASSERT_TRUE(report.has_value()) << batch.out << batch.err;
    ASSERT_EQ((*report)["errors"].size(), 1u);
    EXPECT_EQ((*report)["errors"][0]["code"], "model_missing");
    EXPECT_EQ((*report)["errors"][0]["message"], status_message);
    EXPECT_EQ((*report)["processed"], 0);
    const Outcome human = c.run({"batch", "shots"});
    EXPECT_EQ(human.status, 2);
    EXPECT_TRUE(
        human.err.starts_with("Error (model_missing): Background model 'birefnet-lite-fp32' could not be "
                              "loaded"))
        << human.err;
    // "Diagnostics" belongs to the hint for gpu_init_failed. Finding it here would mean that the
    // damaged file had been taken for a GPU failure.
    EXPECT_EQ(human.err.find("Diagnostics"), std::string::npos) << human.err;
  }
}

// The program without its resource folder's exposure model.
TEST(HeadlessConsole, MissingExposureModel) {
  brisquel::test::NoGpuTool no_gpu;
  Console c;
  brisquel::test::TempDir bare;
  // The new folder gets the program and its two libraries but not the exposure model. Hard links
  // give each file a genuine path in that folder, while a symbolic link could be resolved back to
  // the original one. They need both folders on the same file system; otherwise the call throws.
  for (const char* name : {"Brisquel", "libonnxruntime.so.1", "libbrisquel_startup.so"})
    fs::create_hard_link(brisquel::test::bin_dir() / name, bare.path / name);
  c.program = bare.path / "Brisquel";
  touch(c.home.path / "a.jpg");

  // No background model is installed either, so this also fixes the order in a batch: the exposure
  // model is checked before the background model.
  const Outcome r = c.run({"batch", "a.jpg"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(
      r.err.starts_with("Error (iat_missing): The bundled exposure model (iat_exposure.onnx) wasn't found\n"
                        "Hint: This installation is incomplete."))
      << r.err;
  // With the lighting off the exposure model is not needed and the run goes on to the model choice.
  const Outcome off = c.run({"batch", "a.jpg", "--lighting", "off"});
  EXPECT_TRUE(off.err.starts_with("Error (model_missing): ")) << off.err;

  const Outcome st = c.run({"status", "--json"});
  auto doc = json::parse(st.out);
  ASSERT_TRUE(doc.has_value()) << st.out;
  EXPECT_EQ((*doc)["iat_model"], false);
  // Status collects both problems where the batch stops at the first, and it lists them the other
  // way round, with the background model ahead of the exposure model.
  ASSERT_EQ((*doc)["problems"].size(), 2u);
  EXPECT_EQ((*doc)["problems"][0]["code"], "model_missing");
  EXPECT_EQ((*doc)["problems"][1]["code"], "iat_missing");
  EXPECT_EQ((*doc)["problems"][1]["message"], "iat_exposure.onnx wasn't found");
  EXPECT_EQ(st.status, 2);
}

// Builds the report in this process from an error in place of the data folder, and checks that
// every part of it still has a defined value.
TEST(HeadlessStatus, WithoutADataFolder) {
  const headless::StatusReport r = headless::build_status_report(std::unexpected(
      headless::HeadlessError::make(headless::ErrorCode::SettingsUnreadable, "Could not find the user data folder")));
  // The text form drops the GPU and default preset lines completely when there is nothing to say,
  // while the JSON form below keeps `gpu` and `default_config` as null. Only the settings problem
  // is listed; no missing model is added to it.
  EXPECT_EQ(
      headless::status_text(r),
      "Brisquel 0.3.6\nReady: no\n  problem [settings_unreadable]: Could not find the user data folder\n"
      "    hint: settings.json in the Brisquel data folder is damaged. Restore it from a backup, or open the app to "
      "see its state.\nModels downloaded: none\nDefault model: none\nData dir: \n");
  const std::string js = headless::status_report_json(r);
  auto doc = json::parse(js);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["ready"], false);
  EXPECT_EQ((*doc)["gpu"], nullptr);
  EXPECT_EQ((*doc)["gpu_setup"], nullptr);
  EXPECT_EQ((*doc)["default_config"], nullptr);
  EXPECT_TRUE((*doc)["models"].empty());
  // An unknown folder is an empty string and not null, which is also why the last text line ends
  // right after its label.
  EXPECT_EQ((*doc)["data_dir"], "");
  EXPECT_EQ((*doc)["supports_fp16"], false);
  EXPECT_EQ((*doc)["iat_model"], false);
}
