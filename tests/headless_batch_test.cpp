// Batches that process photos with the real executable and stand-in models: results, progress, Ctrl+C and a
// killed run followed by --skip-existing.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "imaging/image_loader.hpp"
#include "support/console.hpp"
#include "support/product_photos.hpp"

using namespace brisquel;
using brisquel::test::ConsoleHome;
using brisquel::test::ConsoleOutcome;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// `count` copies of a sample photo in `folder`, named p01.jpg, p02.jpg, ...
std::vector<std::string> sample_photos(const fs::path& folder, int count) {
  fs::create_directories(folder);
  std::vector<std::string> inputs;
  for (int i = 1; i <= count; ++i) {
    const fs::path p = folder / fmt::format("p{:02}.jpg", i);
    fs::copy_file(brisquel::test::source_dir() / "samples" / "mug.jpg", p, fs::copy_options::overwrite_existing);
    inputs.push_back(p.string());
  }
  return inputs;
}

// A console home with a model this machine can run.
struct Batch : ConsoleHome {
  Batch() { install_model("birefnet-lite-fp32"); }
};

struct Streamed {
  process::Result result;
  std::vector<std::string> err_lines;
};

// Runs the command, handing every line of standard error to `on_line` while the child runs.
Streamed run_streaming(const ConsoleHome& c, const std::vector<std::string>& args,
                       const std::function<void(process::Child&, const std::string&)>& on_line) {
  Streamed s;
  auto child = process::spawn(c.command(args));
  EXPECT_TRUE(child.has_value());
  if (!child) return s;
  process::RunOptions opts;
  opts.timeout = 120s;
  opts.on_stderr_line = [&](std::string_view line) {
    s.err_lines.emplace_back(line);
    on_line(*child, s.err_lines.back());
  };
  auto r = process::finish(*child, opts);
  EXPECT_TRUE(r.has_value());
  if (r) s.result = std::move(*r);
  return s;
}

bool is_event(const std::string& line, std::string_view event, std::uint64_t index) {
  auto v = json::parse(line);
  return v && v->is_object() && (*v)["event"] == event && (*v)["index"] == index;
}

}  // namespace

TEST(HeadlessBatch, ProcessesPhotosWithProgressAndReport) {
  Batch c;
  auto inputs = sample_photos(c.home.path / "shots", 2);
  brisquel::test::touch(c.home.path / "shots" / "broken.png");  // not an image
  const ConsoleOutcome r = c.run({"batch", "shots", "--preset", "none", "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc.has_value()) << r.out << r.err;
  const auto& d = *doc;
  EXPECT_EQ(d["processed"], 2);
  EXPECT_EQ(d["failed"], 1);
  EXPECT_EQ(d["ok"], false);
  EXPECT_EQ(d["provider"], "cpu");
  EXPECT_EQ(d["model"], "birefnet-lite-fp32");
  ASSERT_EQ(d["errors"].size(), 1u);
  EXPECT_EQ(d["errors"][0]["code"], "decode_failed");
  EXPECT_EQ(d["errors"][0]["input"], (c.home.path / "shots" / "broken.png").string());
  const fs::path out = c.home.path / "shots" / "processed";
  EXPECT_EQ(d["out_dir"], out.string());
  for (const char* name : {"p01_export.jpg", "p02_export.jpg"}) {
    EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
    EXPECT_TRUE(image_loader::load_image((out / name).string()).has_value()) << name;
  }
  // Progress: three photos, each started and done, in order; stderr holds nothing but JSON lines.
  std::vector<std::string> events;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    auto v = json::parse(line);
    ASSERT_TRUE(v.has_value()) << line;
    events.push_back(fmt::format("{}{}", (*v)["event"].get<std::string>(), (*v)["index"].get<int>()));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"photo_started1", "photo_done1", "photo_started2", "photo_done2",
                                              "photo_started3", "photo_done3"}));

  // Again with --skip-existing: the two done photos are skipped, the broken one fails again.
  const ConsoleOutcome again = c.run({"batch", "shots", "--preset", "none", "--skip-existing"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("Processed 0 of 3 photos in "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Skipped 2 (output already exists)\nFailed: broken.png — "), std::string::npos) << again.out;
}

// A first Ctrl+C lets the photo in progress finish and leaves the rest for later.
TEST(HeadlessBatch, FirstCtrlCStopsAfterTheCurrentPhoto) {
  Batch c;
  sample_photos(c.home.path / "shots", 6);
  bool sent = false;
  const Streamed s = run_streaming(c, {"batch", "shots", "--preset", "none", "--json"},
                                   [&](process::Child& child, const std::string& line) {
                                     if (!sent && is_event(line, "photo_started", 2)) {
                                       process::send_signal(child, SIGINT);
                                       sent = true;
                                     }
                                   });
  ASSERT_TRUE(sent);
  EXPECT_EQ(s.result.exit_code, 130);
  auto doc = json::parse(s.result.stdout_text);
  ASSERT_TRUE(doc.has_value()) << s.result.stdout_text;
  EXPECT_EQ((*doc)["cancelled"], true);
  EXPECT_EQ((*doc)["stop_reason"], "cancelled");
  const std::uint64_t processed = (*doc)["processed"].get<std::uint64_t>();
  EXPECT_GE(processed, 2u);  // photo 2 was running and finished
  EXPECT_EQ((*doc)["remaining"].size(), 6 - processed);
  int stopping = 0;
  std::uint64_t last_done = 0;
  for (const auto& line : s.err_lines) {
    if (line == R"({"event":"stopping","message":"Stopping after the current photo; Ctrl+C again to quit now"})")
      ++stopping;
    for (std::uint64_t i = 1; i <= 6; ++i)
      if (is_event(line, "photo_done", i)) last_done = i;
  }
  EXPECT_EQ(stopping, 1);
  EXPECT_EQ(last_done, processed);
}

// The second Ctrl+C ends the run at once: no report, no report file.
TEST(HeadlessBatch, SecondCtrlCQuitsAtOnce) {
  Batch c;
  sample_photos(c.home.path / "shots", 6);
  // From the second photo on, 24 MP: the photo in progress is still running when the second Ctrl+C comes.
  const fs::path big = brisquel::test::write_png(c.home.path / "big.png",
                                                 brisquel::test::product_photo(6000, 4000, 2000, 1000, 4000, 3000));
  for (int i = 2; i <= 6; ++i) {
    fs::remove(c.home.path / "shots" / fmt::format("p{:02}.jpg", i));
    fs::copy_file(big, c.home.path / "shots" / fmt::format("p{:02}.png", i));
  }
  const fs::path report = c.home.path / "report.json";
  int sent = 0;
  const Streamed s =
      run_streaming(c, {"batch", "shots", "--preset", "none", "--report-file", report.string()},
                    [&](process::Child& child, const std::string& line) {
                      if (sent == 0 && line.starts_with("[1/6] p01.jpg … done")) {
                        process::send_signal(child, SIGINT);
                        sent = 1;
                      } else if (sent == 1 && line.find("Stopping after the current photo…") != std::string::npos) {
                        process::send_signal(child, SIGINT);
                        sent = 2;
                      }
                    });
  ASSERT_EQ(sent, 2) << fmt::format("{}", fmt::join(s.err_lines, "\n"));
  EXPECT_EQ(s.result.exit_code, 130);
  EXPECT_EQ(s.result.stdout_text, "");
  EXPECT_FALSE(fs::exists(report));
}

// A Ctrl+C before the photo loop watches gets the usual effect: the process ends by the signal, without a report.
TEST(HeadlessBatch, CtrlCWhileLoadingEndsTheProcess) {
  Batch c;
  sample_photos(c.home.path / "shots", 2);
  auto child = process::spawn(c.command({"batch", "shots", "--json"}));
  ASSERT_TRUE(child.has_value());
  process::send_signal(*child, SIGINT);
  auto r = process::finish(*child, process::RunOptions{.timeout = 60s});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->term_signal, SIGINT);
  EXPECT_EQ(r->stdout_text, "");
}

// Killed at random moments while it writes photos, a batch never leaves a partial file under a final name, and a
// run with --skip-existing then completes the rest.
TEST(HeadlessBatch, KilledRunsLeaveNoPartialOutputs) {
  Batch c;
  sample_photos(c.home.path / "shots", 3);
  const fs::path out = c.home.path / "out";
  const std::vector<std::string> args = {"batch", "shots", "--preset",   "none",  "--lighting",
                                         "off",   "--out", out.string(), "--json"};
  // How long the photos take here, to spread the kills over them.
  std::uint64_t photos_ms = 0;
  {
    const ConsoleOutcome timing = c.run(args);
    ASSERT_EQ(timing.status, 0) << timing.err;
    std::istringstream lines(timing.err);
    for (std::string line; std::getline(lines, line);) {
      auto v = json::parse(line);
      if (v && (*v)["event"] == "photo_done") photos_ms += (*v)["ms"].get<std::uint64_t>();
    }
    fs::remove_all(out);
  }
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::uint64_t> when(0, photos_ms);
  for (int round = 0; round < 20; ++round) {
    const auto delay = std::chrono::milliseconds(when(rng));
    bool killed = false;
    const Streamed s = run_streaming(c, args, [&](process::Child& child, const std::string& line) {
      if (killed || !is_event(line, "photo_started", 1)) return;
      std::this_thread::sleep_for(delay);  // the random moment, counted from the first photo
      process::send_signal(child, SIGKILL);
      killed = true;
    });
    ASSERT_TRUE(killed);
    if (!fs::exists(out)) continue;
    for (const auto& e : fs::directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with("_export.jpg")) continue;
      EXPECT_TRUE(image_loader::load_image(e.path()).has_value()) << "round " << round << ": " << name;
    }
  }
  std::vector<std::string> again = args;
  again.push_back("--skip-existing");
  const ConsoleOutcome finish = c.run(again);
  EXPECT_EQ(finish.status, 0) << finish.out << finish.err;
  for (int i = 1; i <= 3; ++i) {
    const fs::path p = out / fmt::format("p{:02}_export.jpg", i);
    EXPECT_TRUE(image_loader::load_image(p).has_value()) << p;
  }
}
