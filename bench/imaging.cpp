// Photo pipeline benchmark against Pillow: decode a 24-megapixel JPEG, Lanczos3 down to 1024 x 1024 and back up,
// triple box blur of a full-size mask, then JPEG, PNG and WebP files. Prints each step's time, our peak memory,
// and our time as a share of Pillow's.
//
//   bench_imaging [--width W] [--height H] [--runs N] [--no-pillow]
#include <malloc.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "blur.hpp"
#include "image_loader.hpp"
#include "imaging.hpp"
#include "pipeline/encoding.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace brisquel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSmall = 1024;
constexpr float kBlurSize = 30.0f;
constexpr int kQuality = 90;

struct Step {
  std::string name;
  double ms = 0;
  long peak_kb = 0;  // our process's peak resident memory when the step ended
  long rss_kb = 0;   // and its resident memory then
};

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long rss_kb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}


// A photo-like test image: smooth light falloff, a few hard-edged shapes and fine sensor-like noise, so that the
// JPEG has a realistic size and every encoder has real work.
imaging::RgbImage synthetic_photo(uint32_t w, uint32_t h) {
  imaging::RgbImage img(w, h);
#pragma omp parallel for schedule(static)
  for (int64_t yy = 0; yy < static_cast<int64_t>(h); ++yy) {
    const auto y = static_cast<uint32_t>(yy);
    uint32_t seed = y * 2654435761u + 12345u;
    uint8_t* row = img.row(y);
    for (uint32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const float noise = static_cast<float>(seed >> 24) / 255.0f * 12.0f - 6.0f;
      const float fx = static_cast<float>(x) / static_cast<float>(w), fy = static_cast<float>(y) / static_cast<float>(h);
      const float light = 0.55f + 0.45f * std::cos(3.0f * (fx - 0.4f)) * std::cos(2.0f * (fy - 0.3f));
      const float dx = fx - 0.5f, dy = fy - 0.55f;
      const bool product = dx * dx / 0.06f + dy * dy / 0.1f < 1.0f;
      const bool stripe = product && static_cast<uint32_t>(fy * 40.0f) % 2 == 0;
      const float base[3] = {product ? (stripe ? 190.0f : 60.0f) : 235.0f, product ? 80.0f : 232.0f,
                             product ? (stripe ? 40.0f : 150.0f) : 225.0f};
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = imaging::saturate_u8(base[c] * light + noise);
    }
  }
  return img;
}

imaging::GrayImage ellipse_mask(uint32_t w, uint32_t h) {
  imaging::GrayImage mask(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const float dx = static_cast<float>(x) / static_cast<float>(w) - 0.5f;
      const float dy = static_cast<float>(y) / static_cast<float>(h) - 0.55f;
      mask.row(y)[x] = dx * dx / 0.06f + dy * dy / 0.1f < 1.0f ? 255 : 0;
    }
  }
  return mask;
}

// Writes the test photo from a child process, so that making it does not count towards our peak memory.
bool make_photo_file(const fs::path& path, uint32_t w, uint32_t h) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const auto bytes = pipeline::encoding::encode_jpeg(synthetic_photo(w, h), 92);
    if (!bytes) _exit(1);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    _exit(f ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<Step> run_ours(const fs::path& photo_path, const fs::path& out_dir, uint32_t w, uint32_t h) {
  std::vector<Step> steps;
  auto t = Clock::now();
  auto loaded = image_loader::load_image(photo_path);
  if (!loaded) {
    fmt::print(stderr, "load failed: {}\n", loaded.error());
    std::exit(1);
  }
  auto photo = imaging::into_rgb8(std::move(*loaded));
  steps.push_back({"decode JPEG", ms_since(t), peak_rss_kb(), rss_kb()});

  t = Clock::now();
  auto small = imaging::resize(photo, kSmall, kSmall, imaging::Filter::Lanczos3);
  steps.push_back({"Lanczos3 down to 1024x1024", ms_since(t), peak_rss_kb(), rss_kb()});
  photo = imaging::RgbImage();  // the full-size original is not needed any more

  t = Clock::now();
  auto big = imaging::resize(small, w, h, imaging::Filter::Lanczos3);
  steps.push_back({"Lanczos3 back up to full size", ms_since(t), peak_rss_kb(), rss_kb()});

  {
    const auto mask = ellipse_mask(w, h);
    t = Clock::now();
    const auto blurred = blur::triple_box_blur(mask, kBlurSize);
    steps.push_back({"triple box blur of the mask", ms_since(t), peak_rss_kb(), rss_kb()});
    if (blurred.width != w) std::exit(1);
  }

  ProcessingConfig config;
  config.jpeg_quality = kQuality;
  const std::pair<ExportFormat, const char*> formats[] = {
      {ExportFormat::Jpeg, "ours.jpg"}, {ExportFormat::Png, "ours.png"}, {ExportFormat::Webp, "ours.webp"}};
  for (const auto& [format, name] : formats) {
    config.export_format = format;
    t = Clock::now();
    auto written = pipeline::encoding::save_output_image(big, (out_dir / name).string(), config);
    if (!written) {
      fmt::print(stderr, "save failed: {}\n", written.error());
      std::exit(1);
    }
    steps.push_back({fmt::format("write {}", name + 5), ms_since(t), peak_rss_kb(), rss_kb()});
  }
  return steps;
}

constexpr const char* kPillowScript = R"PY(
import resource, sys, time
from PIL import Image, ImageDraw, ImageFilter
path, out, w, h, blur, q = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
steps = []
t = time.perf_counter(); im = Image.open(path); im.load(); steps.append(time.perf_counter() - t)
t = time.perf_counter(); small = im.resize((1024, 1024), Image.LANCZOS); steps.append(time.perf_counter() - t)
del im
t = time.perf_counter(); big = small.resize((w, h), Image.LANCZOS); steps.append(time.perf_counter() - t)
mask = Image.new("L", (w, h), 0)
ImageDraw.Draw(mask).ellipse([w * (0.5 - 0.06 ** 0.5), h * (0.55 - 0.1 ** 0.5), w * (0.5 + 0.06 ** 0.5), h * (0.55 + 0.1 ** 0.5)], fill=255)
t = time.perf_counter()
m = mask
for _ in range(3):
    m = m.filter(ImageFilter.BoxBlur(blur))
steps.append(time.perf_counter() - t)
t = time.perf_counter(); big.save(out + "/pil.jpg", quality=q); steps.append(time.perf_counter() - t)
t = time.perf_counter(); big.save(out + "/pil.png", compress_level=1); steps.append(time.perf_counter() - t)
t = time.perf_counter(); big.save(out + "/pil.webp", quality=q, method=4); steps.append(time.perf_counter() - t)
print(" ".join("%.3f" % (s * 1000) for s in steps), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
)PY";

// Pillow's times in milliseconds per step and its peak memory in KiB, or nothing when Pillow cannot run.
std::optional<std::pair<std::vector<double>, long>> run_pillow(const fs::path& photo_path, const fs::path& out_dir,
                                                               uint32_t w, uint32_t h) {
  process::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {"-c", kPillowScript, photo_path.string(), out_dir.string(), std::to_string(w), std::to_string(h),
              std::to_string(static_cast<int>(kBlurSize)), std::to_string(kQuality)};
  auto result = process::run(cmd);
  if (!result || !result->success()) {
    fmt::print(stderr, "Pillow run failed: {}\n", result ? result->stderr_text : result.error());
    return std::nullopt;
  }
  std::vector<double> times;
  std::istringstream in(result->stdout_text);
  double v;
  for (int i = 0; i < 7 && in >> v; ++i) times.push_back(v);
  long rss = 0;
  in >> rss;
  if (times.size() != 7) return std::nullopt;
  return std::make_pair(times, rss);
}

}  // namespace

int main(int argc, char** argv) {
  // Pixel buffers freed by OpenMP workers would otherwise stay in glibc's per-thread arenas: a fixed threshold
  // returns every buffer of 1 MiB or more to the system when it is freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  uint32_t w = 6000, h = 4000;
  int runs = 1;
  bool pillow = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--width" && i + 1 < argc) w = static_cast<uint32_t>(std::stoul(argv[++i]));
    else if (a == "--height" && i + 1 < argc) h = static_cast<uint32_t>(std::stoul(argv[++i]));
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::stoi(argv[++i]));
    else if (a == "--no-pillow") pillow = false;
    else {
      fmt::print(stderr, "usage: bench_imaging [--width W] [--height H] [--runs N] [--no-pillow]\n");
      return 2;
    }
  }
  char tmpl[] = "/tmp/brisquel-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path photo = dir / "photo.jpg";
  if (!make_photo_file(photo, w, h)) {
    fmt::print(stderr, "could not write the test photo\n");
    return 1;
  }
  fmt::print("photo {}x{} ({:.1f} MP), JPEG {:.1f} MB, {} run(s), best of each step; {} OpenMP threads\n", w, h,
             w * double(h) / 1e6, fs::file_size(photo) / 1e6, runs, omp_get_max_threads());
  fmt::print("peak memory before the first step: {:.1f} MB\n", peak_rss_kb() * 1024 / 1e6);

  // Best time of each step over the runs, for both.
  std::vector<Step> ours;
  std::vector<double> theirs;
  long pillow_rss = 0;
  for (int r = 0; r < runs; ++r) {
    auto steps = run_ours(photo, dir, w, h);
    if (ours.empty()) ours = steps;
    for (size_t i = 0; i < steps.size(); ++i) ours[i].ms = std::min(ours[i].ms, steps[i].ms);
    if (pillow) {
      auto p = run_pillow(photo, dir, w, h);
      if (!p) {
        pillow = false;
        continue;
      }
      if (theirs.empty()) theirs = p->first;
      for (size_t i = 0; i < theirs.size(); ++i) theirs[i] = std::min(theirs[i], p->first[i]);
      pillow_rss = std::max(pillow_rss, p->second);
    }
  }
  const long peak_kb = peak_rss_kb();

  double our_total = 0, their_total = 0;
  fmt::print("{:<32} {:>10} {:>10} {:>12} {:>12} {:>8}\n", "step", "ours ms", "Pillow ms", "ours/Pillow", "our peak MB",
             "RSS MB");
  for (size_t i = 0; i < ours.size(); ++i) {
    our_total += ours[i].ms;
    if (pillow) {
      their_total += theirs[i];
      fmt::print("{:<32} {:>10.1f} {:>10.1f} {:>12.3f} {:>12.1f} {:>8.1f}\n", ours[i].name, ours[i].ms, theirs[i],
                 ours[i].ms / theirs[i], ours[i].peak_kb * 1024 / 1e6, ours[i].rss_kb * 1024 / 1e6);
    } else {
      fmt::print("{:<32} {:>10.1f} {:>10} {:>12} {:>12.1f} {:>8.1f}\n", ours[i].name, ours[i].ms, "", "",
                 ours[i].peak_kb * 1024 / 1e6, ours[i].rss_kb * 1024 / 1e6);
    }
  }
  if (pillow) {
    fmt::print("{:<32} {:>10.1f} {:>10.1f} {:>12.3f}  ({:.2f}x faster)\n", "whole sequence", our_total, their_total,
               our_total / their_total, their_total / our_total);
  } else {
    fmt::print("{:<32} {:>10.1f}\n", "whole sequence", our_total);
  }
  const double decoded_mb = w * double(h) * 3 / 1e6;
  fmt::print("peak memory: ours {:.1f} MB = {:.2f}x the decoded photo ({:.1f} MB)", peak_kb * 1024 / 1e6,
             peak_kb * 1024 / 1e6 / decoded_mb, decoded_mb);
  if (pillow) fmt::print("; Pillow {:.1f} MB", pillow_rss * 1024 / 1e6);
  fmt::print("\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
