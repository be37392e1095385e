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

#include "base/process.hpp"
#include "imaging/blur.hpp"
#include "imaging/image_loader.hpp"
#include "imaging/imaging.hpp"
#include "pipeline/encoding.hpp"

namespace fs = std::filesystem;
using namespace brisquel;
using Clock = std::chrono::steady_clock;

namespace {

// The Pillow script writes this size out as 1024, and so do two step names, so a change here must
// be made there too or the two sides do different work.
constexpr uint32_t kSmall = 1024;
// Pillow receives this cast to int, so a fractional size such as 30.5 would blur with 30 there and
// with 30.5 here.
constexpr float kBlurSize = 30.0f;
constexpr int kQuality = 90;

// StepTimer::done fills this by position, so the field order matters. Steps read from Pillow carry
// just the two times; their name stays empty and their memory fields stay 0.
struct Step {
  std::string name;
  double ms = 0;      // wall-clock time
  double cpu_ms = 0;  // processor time of all threads
  long peak_kb = 0;   // our process's peak resident memory when the step ended
  long rss_kb = 0;    // and its resident memory then
};

// Linux gives ru_maxrss in KiB as a high-water mark for the whole life of the process. It never
// falls, so a later step's peak includes what earlier steps needed.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The second number in statm is resident pages. With 4096-byte pages each counts as 4 KiB, so 1000
// pages give 4000. An unreadable file gives 0.
long rss_kb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Adds user and system time over all threads, so a step that keeps eight cores busy for 10 ms
// shows about 80 ms here.
double cpu_ms_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Times one step from its construction to `done`.
struct StepTimer {
  // Both start values are taken by these initialisers when the object is built, which is why
  // assigning a fresh StepTimer restarts the measurement.
  Clock::time_point wall = Clock::now();
  double cpu = cpu_ms_now();
  Step done(std::string name) const {
    // Braced initialisers are evaluated from left to right: the wall clock is read first, so the
    // cost of reading processor time and memory stays out of the step's wall time.
    return {std::move(name), std::chrono::duration<double, std::milli>(Clock::now() - wall).count(), cpu_ms_now() - cpu,
            peak_rss_kb(), rss_kb()};
  }
};

// A photo-like test image: smooth light falloff, a few hard-edged shapes and fine sensor-like noise, so that the
// JPEG has a realistic size and every encoder has real work.
imaging::RgbImage synthetic_photo(uint32_t w, uint32_t h) {
  imaging::RgbImage img(w, h);
#pragma omp parallel for schedule(static)
  for (int64_t yy = 0; yy < static_cast<int64_t>(h); ++yy) {
    const auto y = static_cast<uint32_t>(yy);
    // Each row derives its own seed from y, so rows can be filled in parallel and the picture is
    // the same for any number of threads. The unsigned arithmetic wraps by design.
    uint32_t seed = y * 2654435761u + 12345u;
    uint8_t* row = img.row(y);
    for (uint32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // The top byte is used because the low bits of a generator modulo a power of two repeat
      // quickly. Byte 0 gives -6 and byte 255 gives +6.
      const float noise = static_cast<float>(seed >> 24) / 255.0f * 12.0f - 6.0f;
      const float fx = static_cast<float>(x) / static_cast<float>(w),
                  fy = static_cast<float>(y) / static_cast<float>(h);
      // The factor peaks at 1.0 where fx is 0.4 and fy is 0.3, and falls to about 0.45 at the
      // right edge.
      const float light = 0.55f + 0.45f * std::cos(3.0f * (fx - 0.4f)) * std::cos(2.0f * (fy - 0.3f));
      const float dx = fx - 0.5f, dy = fy - 0.55f;
      // An ellipse centred at 50% of the width and 55% of the height, with half-axes sqrt(0.06) =
      // 0.245 of the width and sqrt(0.1) = 0.316 of the height. ellipse_mask and the Pillow script
      // use the same numbers.
      const bool product = dx * dx / 0.06f + dy * dy / 0.1f < 1.0f;
      // Cuts the height into 40 bands and colours the even ones: at 4000 rows a band is 100 rows,
      // so row 2050 falls in band 20 and is striped.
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
  // This must run before the parent starts any OpenMP threads: GNU OpenMP can hang in a child
  // forked after its parent has run a parallel region, and synthetic_photo uses one.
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
  // A child killed by a signal, for instance for lack of memory, counts as a failure just like a
  // non-zero exit status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns seven steps in a fixed order. main pairs them with Pillow's by index, so a step added,
// dropped or moved here needs the same change in kPillowScript and in the counts in run_pillow.
std::vector<Step> run_ours(const fs::path& photo_path, const fs::path& out_dir, uint32_t w, uint32_t h) {
  std::vector<Step> steps;
  StepTimer t;
  auto loaded = image_loader::load_image(photo_path);
  if (!loaded) {
    fmt::print(stderr, "load failed: {}\n", loaded.error());
    std::exit(1);
  }
  auto photo = imaging::into_rgb8(std::move(*loaded));
  steps.push_back(t.done("decode JPEG"));

  t = StepTimer();
  auto small = imaging::resize(photo, kSmall, kSmall, imaging::Filter::Lanczos3);
  steps.push_back(t.done("Lanczos3 down to 1024x1024"));
  photo = imaging::RgbImage();  // the full-size original is not needed any more

  t = StepTimer();
  auto big = imaging::resize(small, w, h, imaging::Filter::Lanczos3);
  steps.push_back(t.done("Lanczos3 back up to full size"));

  {
    // The mask is drawn before the timer restarts, so its cost is not measured. The enclosing
    // block frees both masks before the files are written.
    const auto mask = ellipse_mask(w, h);
    t = StepTimer();
    const auto blurred = blur::triple_box_blur(mask, kBlurSize);
    steps.push_back(t.done("triple box blur of the mask"));
    if (blurred.width != w) std::exit(1);
  }

  ProcessingConfig config;
  config.jpeg_quality = kQuality;
  // Same order as the three save calls in the Pillow script.
  const std::pair<ExportFormat, const char*> formats[] = {
      {ExportFormat::Jpeg, "ours.jpg"}, {ExportFormat::Png, "ours.png"}, {ExportFormat::Webp, "ours.webp"}};
  for (const auto& [format, name] : formats) {
    config.export_format = format;
    t = StepTimer();
    auto written = pipeline::encoding::save_output_image(big, (out_dir / name).string(), config);
    if (!written) {
      fmt::print(stderr, "save failed: {}\n", written.error());
      std::exit(1);
    }
    // Skips the five characters of "ours." so that "ours.jpg" is reported as "write jpg"; a file
    // name with a prefix of another length would break the label.
    steps.push_back(t.done(fmt::format("write {}", name + 5)));
  }
  return steps;
}

// Prints one line: seven wall times, the seven processor times in the same order, then the peak
// memory in KiB. The mask is drawn outside step(), as on our side.
constexpr const char* kPillowScript = R"PY(
import resource, sys, time
from PIL import Image, ImageDraw, ImageFilter
path, out, w, h, blur, q = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
walls, cpus = [], []
def step(work):
    t, c = time.perf_counter(), time.process_time()
    result = work()
    walls.append(time.perf_counter() - t)
    cpus.append(time.process_time() - c)
    return result
def decode():
    im = Image.open(path)
    im.load()
    return im
im = step(decode)
small = step(lambda: im.resize((1024, 1024), Image.LANCZOS))
del im
big = step(lambda: small.resize((w, h), Image.LANCZOS))
mask = Image.new("L", (w, h), 0)
ImageDraw.Draw(mask).ellipse([w * (0.5 - 0.06 ** 0.5), h * (0.55 - 0.1 ** 0.5), w * (0.5 + 0.06 ** 0.5), h * (0.55 + 0.1 ** 0.5)], fill=255)
def triple_blur():
    m = mask
    for _ in range(3):
        m = m.filter(ImageFilter.BoxBlur(blur))
    return m
step(triple_blur)
step(lambda: big.save(out + "/pil.jpg", quality=q))
step(lambda: big.save(out + "/pil.png", compress_level=1))
step(lambda: big.save(out + "/pil.webp", quality=q, method=4))
print(" ".join("%.3f" % (s * 1000) for s in walls + cpus), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
)PY";

// Pillow's steps (wall and processor times in milliseconds) and its peak memory in KiB, or nothing when Pillow cannot
// run.
std::optional<std::pair<std::vector<Step>, long>> run_pillow(const fs::path& photo_path, const fs::path& out_dir,
                                                             uint32_t w, uint32_t h) {
  process::Command cmd;
  cmd.program = BRISQUEL_PYTHON;
  // With -c Python puts "-c" in sys.argv[0], so the photo's path is argv[1]. The order here must
  // match the script's unpacking line.
  cmd.args = {"-c",
              kPillowScript,
              photo_path.string(),
              out_dir.string(),
              std::to_string(w),
              std::to_string(h),
              std::to_string(static_cast<int>(kBlurSize)),
              std::to_string(kQuality)};
  auto result = process::run(cmd);
  if (!result || !result->success()) {
    fmt::print(stderr, "Pillow run failed: {}\n", result ? result->stderr_text : result.error());
    return std::nullopt;
  }
  std::vector<double> values;
  std::istringstream in(result->stdout_text);
  double v;
  // The count is tested before the read, so the loop stops after 14 numbers and leaves the
  // fifteenth, the memory figure, for the next read.
  for (int i = 0; i < 14 && in >> v; ++i) values.push_back(v);
  long rss = 0;
  in >> rss;
  if (values.size() != 14) return std::nullopt;
  std::vector<Step> steps(7);
  for (size_t i = 0; i < 7; ++i) {
    steps[i].ms = values[i];
    // Processor times follow the seven wall times: the blur, step 3, takes values[3] and
    // values[10].
    steps[i].cpu_ms = values[7 + i];
  }
  return std::make_pair(steps, rss);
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
    // An option given last without its value fails this test and falls through to the usage
    // message.
    if (a == "--width" && i + 1 < argc)
      w = static_cast<uint32_t>(std::stoul(argv[++i]));
    else if (a == "--height" && i + 1 < argc)
      h = static_cast<uint32_t>(std::stoul(argv[++i]));
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::stoi(argv[++i]));
    else if (a == "--no-pillow")
      pillow = false;
    else {
      fmt::print(stderr, "usage: bench_imaging [--width W] [--height H] [--runs N] [--no-pillow]\n");
      return 2;
    }
  }
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and the path
  // can be taken from it only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "brisquel-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path photo = dir / "photo.jpg";
  if (!make_photo_file(photo, w, h)) {
    fmt::print(stderr, "could not write the test photo\n");
    return 1;
  }
  fmt::print("photo {}x{} ({:.1f} MP), JPEG {:.1f} MB, {} run(s), best of each step; {} OpenMP threads\n", w, h,
             w * double(h) / 1e6, fs::file_size(photo) / 1e6, runs, omp_get_max_threads());
  fmt::print("peak memory before the first step: {:.1f} MB\n", peak_rss_kb() * 1024 / 1e6);

  // Best of each step over the runs, for both.
  auto keep_best = [](std::vector<Step>& best, const std::vector<Step>& run) {
    // The first run is copied whole, names and memory included. Later runs lower just the times,
    // so the memory columns show the first run, and a step's two times may come from different
    // runs.
    if (best.empty()) {
      best = run;
      return;
    }
    for (size_t i = 0; i < run.size(); ++i) {
      best[i].ms = std::min(best[i].ms, run[i].ms);
      best[i].cpu_ms = std::min(best[i].cpu_ms, run[i].cpu_ms);
    }
  };
  std::vector<Step> ours, theirs;
  long pillow_rss = 0;
  for (int r = 0; r < runs; ++r) {
    keep_best(ours, run_ours(photo, dir, w, h));
    if (!pillow) continue;
    auto p = run_pillow(photo, dir, w, h);
    // One failed run switches Pillow off for good; results from earlier runs are then ignored and
    // its columns print as 0.
    if (!p) {
      pillow = false;
      continue;
    }
    keep_best(theirs, p->first);
    pillow_rss = std::max(pillow_rss, p->second);
  }
  const long peak_kb = peak_rss_kb();

  Step our_total{"whole sequence"}, their_total{"whole sequence"};
  fmt::print("{:<30} {:>9} {:>9} {:>8} {:>9} {:>9} {:>9} {:>7}\n", "step", "ours ms", "Pillow ms", "ours/Pil",
             "ours CPU", "Pil CPU", "peak MB", "RSS MB");
  for (size_t i = 0; i < ours.size(); ++i) {
    // The total adds up the best time of each step, so it can be lower than any single run took.
    our_total.ms += ours[i].ms;
    our_total.cpu_ms += ours[i].cpu_ms;
    const Step none;
    const Step& p = pillow ? theirs[i] : none;
    their_total.ms += p.ms;
    their_total.cpu_ms += p.cpu_ms;
    fmt::print("{:<30} {:>9.1f} {:>9.1f} {:>8.3f} {:>9.1f} {:>9.1f} {:>9.1f} {:>7.1f}\n", ours[i].name, ours[i].ms,
               p.ms, pillow ? ours[i].ms / p.ms : 0.0, ours[i].cpu_ms, p.cpu_ms, ours[i].peak_kb * 1024 / 1e6,
               ours[i].rss_kb * 1024 / 1e6);
  }
  fmt::print("{:<30} {:>9.1f} {:>9.1f} {:>8.3f} {:>9.1f} {:>9.1f}\n", our_total.name, our_total.ms, their_total.ms,
             pillow ? our_total.ms / their_total.ms : 0.0, our_total.cpu_ms, their_total.cpu_ms);
  // The inverse of the table's ratio: 500 ms against Pillow's 1500 ms shows 0.333 there and 3.00x
  // here.
  if (pillow) fmt::print("ours is {:.2f}x as fast as Pillow over the whole sequence\n", their_total.ms / our_total.ms);
  double load[3] = {};
  if (getloadavg(load, 3) == 3) fmt::print("machine load average at the end: {:.1f}\n", load[0]);
  // Three bytes per pixel, with the product taken in double so that large sizes do not overflow 32
  // bits: 6000 x 4000 gives 72 MB.
  const double decoded_mb = w * double(h) * 3 / 1e6;
  fmt::print("peak memory: ours {:.1f} MB = {:.2f}x the decoded photo ({:.1f} MB)", peak_kb * 1024 / 1e6,
             peak_kb * 1024 / 1e6 / decoded_mb, decoded_mb);
  if (pillow) fmt::print("; Pillow {:.1f} MB", pillow_rss * 1024 / 1e6);
  fmt::print("\n");
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  fs::remove_all(dir, ec);
  return 0;
}
