// Hostile calls from the page to the command layer, each run in a child whose address space is limited: every call
// gets its one reply (the refusal or the result below) within its time, and the child's peak resident memory stays
// under the case's bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "support/command_harness.hpp"
#include "support/console.hpp"
#include "support/log_capture.hpp"
#include "support/photos.hpp"
#include "support/product_photos.hpp"

namespace brisquel {
namespace {

using test::CommandHarness;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child may map this much address space.
constexpr uint64_t kAddressSpaceKiB = uint64_t{4} << 20;

json::Value config(const fs::path& out, std::vector<std::string> presets, std::string model = "birefnet-lite") {
  json::Value c = *json::parse(R"({
    "removeBg": true, "background": {"bgType": "white"},
    "shadow": {"enabled": false, "opacity": 0.5, "shadowType": "off"},
    "lightingEnabled": false, "lightingIntensity": 50, "autoExposure": false, "smartUpscale": false,
    "productFillPercent": 85, "exportFormat": "jpeg", "jpegQuality": 80})");
  c["bgModelId"] = model;
  c["cropPresets"] = presets;
  c["outputDir"] = out.string();
  return c;
}

std::string batch_args(const std::vector<std::string>& paths, const json::Value& cfg) {
  return json::to_compact(json::Value{{"imagePaths", paths}, {"config", cfg}});
}

std::string export_args(const std::string& photo, const json::Value& cfg, const std::string& out) {
  return json::to_compact(json::Value{{"imagePath", photo}, {"config", cfg}, {"outputDir", out}});
}

// A small product photo in `dir`.
fs::path product(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  return test::write_png(dir / name, test::product_photo(24, 18, 6, 4, 18, 14));
}

// The shared fixture folder the parent fills once: a 24 MP background photo and a 24 MP product photo.
fs::path fixtures() { return std::getenv("BRISQUEL_HOSTILE_FIXTURES"); }

// An export on Amazon's 2000 x 2000 canvas over the 24 MP background photo zoomed to `scale`.
void zoomed_export(CommandHarness& h, float scale) {
  json::Value cfg = config(h.dir.path / "out", {"amazon-main"});
  cfg["background"] = {{"bgType", "image"},
                       {"imagePath", (fixtures() / "background.jpg").string()},
                       {"imageTransform", {{"scale", scale}, {"rotation", 0}, {"offsetX", 120}, {"offsetY", -80}}}};
  const fs::path photo = product(h.dir.path / "in", "mug.png");
  auto reply = h.call("export_single", export_args(photo.string(), cfg, (h.dir.path / "out").string()));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(fs::is_regular_file(h.dir.path / "out" / "mug_amazon-main.jpg"));
}

// The preview of the 24 MP product photo, ready for mask edits.
fs::path previewed(CommandHarness& h) {
  const fs::path photo = fixtures() / "product.png";
  json::Value cfg = config(h.dir.path / "out", {});
  auto reply =
      h.call("process_single_preview",
             json::to_compact(json::Value{{"imagePath", photo.string()}, {"config", cfg}, {"forceBgRemoval", true}}));
  EXPECT_TRUE(reply.has_value()) << reply.error();
  return photo;
}

std::string stroke_args(const fs::path& photo, const std::vector<std::array<int64_t, 2>>& points, uint32_t radius) {
  json::Value pixels = json::Value::array();
  for (const auto& p : points) pixels.push_back({p[0], p[1]});
  json::Value cfg = config("/tmp", {});
  return json::to_compact(json::Value{{"imagePath", photo.string()},
                                      {"stroke", {{"pixels", pixels}, {"value", 0}, {"radius", radius}}},
                                      {"config", cfg}});
}

// Processor time of the whole process: what a call costs, on every thread, however busy the machine is.
std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Case {
  std::string name;
  uint64_t peak_mib;  // bound on the child's peak resident memory
  std::chrono::seconds time;
  std::function<void(CommandHarness&)> run;  // makes the call and checks its reply
};

// The refusal text of a call expected to fail.
std::string refusal(const std::expected<std::string, std::string>& reply) {
  EXPECT_FALSE(reply.has_value()) << *reply;
  return reply ? std::string() : reply.error();
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"export over a background photo at 100 %", 400, 60s, [](CommandHarness& h) { zoomed_export(h, 1.0f); }},
      {"export over a background photo at 400 %", 400, 60s, [](CommandHarness& h) { zoomed_export(h, 4.0f); }},
      {"export over a background photo at 1000 %", 400, 60s, [](CommandHarness& h) { zoomed_export(h, 10.0f); }},
      {"export path holding a NUL", 200, 30s,
       [](CommandHarness& h) {
         const fs::path photo = product(h.dir.path / "in", "chelsea.jpg");
         const auto before = test::read_file(photo);
         const std::string nul_path = photo.string() + std::string(1, '\0') + ".png";
         EXPECT_THAT(refusal(h.call("export_single", export_args(nul_path, config(h.dir.path / "in", {}),
                                                                 (h.dir.path / "in").string()))),
                     ::testing::HasSubstr("a path holding a NUL character"));
         EXPECT_EQ(test::read_file(photo), before);
         EXPECT_EQ(std::distance(fs::directory_iterator(h.dir.path / "in"), fs::directory_iterator()), 1);
       }},
      {"export into a relative output folder", 200, 30s,
       [](CommandHarness& h) {
         const fs::path photo = product(h.dir.path / "in", "mug.png");
         EXPECT_THAT(refusal(h.call("export_single", export_args(photo.string(), config("out", {}), "out"))),
                     ::testing::HasSubstr("must be an absolute path"));
       }},
      {"batch with a name too long in the middle", 200, 30s,
       [](CommandHarness& h) {
         const fs::path a = product(h.dir.path / "in", "a.png"), b = product(h.dir.path / "in", "b.png");
         const std::string too_long = (h.dir.path / "in" / (std::string(300, 'n') + ".png")).string();
         const std::string error = refusal(
             h.call("process_batch", batch_args({a.string(), too_long, b.string()}, config(h.dir.path / "out", {}))));
         EXPECT_EQ(error.rfind("Failed to open " + too_long + ": File name too long", 0), 0u) << error;
         EXPECT_TRUE(fs::exists(h.dir.path / "out" / "a_default.jpg"));
         EXPECT_FALSE(fs::exists(h.dir.path / "out" / "b_default.jpg"));
       }},
      {"batch with a loop of links in the middle", 200, 30s,
       [](CommandHarness& h) {
         const fs::path a = product(h.dir.path / "in", "a.png");
         fs::create_symlink(h.dir.path / "in" / "loop2", h.dir.path / "in" / "loop1");
         fs::create_symlink(h.dir.path / "in" / "loop1", h.dir.path / "in" / "loop2");
         const std::string looped = (h.dir.path / "in" / "loop1" / "x.png").string();
         const std::string error =
             refusal(h.call("process_batch", batch_args({a.string(), looped}, config(h.dir.path / "out", {}))));
         EXPECT_EQ(error.rfind("Failed to open " + looped + ": Too many levels of symbolic links", 0), 0u) << error;
         EXPECT_TRUE(fs::exists(h.dir.path / "out" / "a_default.jpg"));
       }},
      {"batch writing into an input folder", 200, 30s,
       [](CommandHarness& h) {
         const fs::path a = product(h.dir.path / "in", "a.png");
         EXPECT_THAT(refusal(h.call("process_batch", batch_args({a.string()}, config(h.dir.path / "in", {})))),
                     ::testing::HasSubstr("holds input photos"));
         EXPECT_FALSE(fs::exists(h.dir.path / "in" / "a_default.jpg"));
       }},
      {"batch whose preset folder is an input folder", 200, 30s,
       [](CommandHarness& h) {
         const fs::path a = product(h.dir.path / "etsy", "a.png");
         EXPECT_THAT(
             refusal(h.call("process_batch", batch_args({a.string()}, config(h.dir.path, {"amazon-main", "etsy"})))),
             ::testing::HasSubstr("holds input photos"));
         EXPECT_FALSE(fs::exists(h.dir.path / "amazon-main"));
       }},
      {"batch into a relative output folder", 200, 30s,
       [](CommandHarness& h) {
         const fs::path a = product(h.dir.path / "in", "a.png");
         EXPECT_THAT(refusal(h.call("process_batch", batch_args({a.string()}, config("out", {})))),
                     ::testing::HasSubstr("must be an absolute path"));
       }},
      {"batch with a thousand copies of one preset", 200, 30s,
       [](CommandHarness& h) {
         const fs::path a = product(h.dir.path / "in", "a.png");
         auto reply =
             h.call("process_batch",
                    batch_args({a.string()}, config(h.dir.path / "out", std::vector<std::string>(1000, "etsy"))));
         ASSERT_TRUE(reply.has_value()) << reply.error();
         EXPECT_EQ(json::parse(*reply)->get<std::vector<std::string>>(),
                   std::vector<std::string>{(h.dir.path / "out" / "a_etsy.jpg").string()});
       }},
      {"batch with the FP32 model logs its CPU line once", 200, 30s,
       [](CommandHarness& h) {
         test::LogCapture log;
         const fs::path a = product(h.dir.path / "in", "a.png");
         auto reply =
             h.call("process_batch", batch_args({a.string()}, config(h.dir.path / "out", {}, "birefnet-lite-fp32")));
         ASSERT_TRUE(reply.has_value()) << reply.error();
         size_t lines = 0;
         for (const auto& m : log.messages("brisquel_lib::models::session"))
           if (m.find("forcing CPU execution") != std::string::npos) ++lines;
         EXPECT_EQ(lines, 1u);
       }},
      {"export leaves no stale temporary files of a killed run", 200, 30s,
       [](CommandHarness& h) {
         const fs::path photo = product(h.dir.path / "in", "mug.png");
         fs::create_directories(h.dir.path / "out");
         auto dead = process::spawn(process::Command{.program = "/bin/true"});
         ASSERT_TRUE(dead.has_value());
         const pid_t pid = dead->pid;
         (void)process::finish(*dead, {});
         const fs::path stale = h.dir.path / "out" / fmt::format(".mug_export.jpg.{}-3.tmp", pid);
         test::touch(stale);
         auto reply = h.call("export_single", export_args(photo.string(), config(h.dir.path / "out", {}),
                                                          (h.dir.path / "out").string()));
         ASSERT_TRUE(reply.has_value()) << reply.error();
         EXPECT_FALSE(fs::exists(stale));
       }},
      {"brush zigzag across a 24 MP photo", 500, 90s,
       [](CommandHarness& h) {
         const fs::path photo = previewed(h);
         std::vector<std::array<int64_t, 2>> zigzag;
         for (int i = 0; i < 40; ++i)
           zigzag.push_back(i % 2 == 0 ? std::array<int64_t, 2>{-50, -50} : std::array<int64_t, 2>{6050, 4050});
         const auto t0 = process_cpu_time();
         auto reply = h.call("apply_brush_stroke", stroke_args(photo, zigzag, 100));
         EXPECT_TRUE(reply.has_value()) << reply.error();
         EXPECT_LT(process_cpu_time() - t0, 1s);
       }},
      {"brush of 20 far points with a huge radius on a 24 MP photo", 500, 90s,
       [](CommandHarness& h) {
         const fs::path photo = previewed(h);
         std::vector<std::array<int64_t, 2>> rays;
         for (int i = 0; i < 20; ++i)
           rays.push_back({(i % 2 == 0 ? -1 : 1) * (int64_t{1} << 40), (i % 3 - 1) * (int64_t{1} << 39)});
         const auto t0 = process_cpu_time();
         EXPECT_THAT(refusal(h.call("apply_brush_stroke", stroke_args(photo, rays, 2'000'000'000))),
                     ::testing::HasSubstr("too large to paint at once"));
         EXPECT_LT(process_cpu_time() - t0, 1s);
       }},
      {"brush of 100000 points on a 24 MP photo", 500, 90s,
       [](CommandHarness& h) {
         const fs::path photo = previewed(h);
         std::vector<std::array<int64_t, 2>> many(100000, std::array<int64_t, 2>{3000, 2000});
         const auto t0 = process_cpu_time();
         EXPECT_THAT(refusal(h.call("apply_brush_stroke", stroke_args(photo, many, 10))),
                     ::testing::HasSubstr("at most 20000 points"));
         EXPECT_LT(process_cpu_time() - t0, 1s);
       }},
  };
  return all;
}

uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

}  // namespace

// One case of the table below, in a process of its own.
TEST(HostileCommands, OneCase) {
  const char* index = std::getenv("BRISQUEL_HOSTILE_CASE");
  if (index == nullptr) GTEST_SKIP() << "run by EachAnsweredWithinBoundedMemoryAndTime";
  CommandHarness h(true);
  cases().at(std::stoul(index)).run(h);
  std::printf("peak_kib %llu\n", static_cast<unsigned long long>(peak_resident_kib()));
}

TEST(HostileCommands, EachAnsweredWithinBoundedMemoryAndTime) {
  test::TempDir shared;
  test::write_file(shared.path / "background.jpg",
                   pipeline::encoding::encode_jpeg(test::block_image(60, 40, 100), 90).value());
  test::write_png(shared.path / "product.png", test::product_photo(6000, 4000, 1500, 1000, 4500, 3000));
  std::map<std::string, uint64_t> peak_kib;
  for (size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    SCOPED_TRACE(c.name);
    process::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", fmt::format("ulimit -v {} && exec \"$0\" \"$@\"", kAddressSpaceKiB),
                fs::read_symlink("/proc/self/exe").native(), "--gtest_filter=HostileCommands.OneCase"};
    cmd.env = {{"BRISQUEL_HOSTILE_CASE", std::to_string(i)}, {"BRISQUEL_HOSTILE_FIXTURES", shared.path.native()}};
    process::RunOptions options;
    options.timeout = c.time + 30s;
    const auto t0 = std::chrono::steady_clock::now();
    auto run = process::run(cmd, options);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->stdout_text << run->stderr_text;
    EXPECT_LT(took, c.time);
    const auto at = run->stdout_text.find("peak_kib ");
    ASSERT_NE(at, std::string::npos) << run->stdout_text;
    peak_kib[c.name] = std::stoull(run->stdout_text.substr(at + 9));
    EXPECT_LT(peak_kib[c.name], c.peak_mib << 10);
    std::printf("%-62s peak %5llu MiB  %6lld ms\n", c.name.c_str(),
                static_cast<unsigned long long>(peak_kib[c.name] >> 10),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  // Zooming the background costs no more than showing it at its own size.
  const uint64_t at_100 = peak_kib["export over a background photo at 100 %"];
  EXPECT_LE(peak_kib["export over a background photo at 400 %"], at_100 * 12 / 10);
  EXPECT_LE(peak_kib["export over a background photo at 1000 %"], at_100 * 12 / 10);
}

}  // namespace brisquel
