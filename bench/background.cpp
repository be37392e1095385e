// One background-removal pass on a 24-megapixel photo: end to end, the model run alone, and our own pre- and
// post-processing, against the same two Lanczos resamplings done by Pillow (Debian python3-pil).
//
//   bench_background [model.onnx]   (default: the stand-in model of the build's test-models folder)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "models/background.hpp"

namespace {

using namespace brisquel;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 6000;
constexpr uint32_t kHeight = 4000;
constexpr int kRuns = 5;

double best_ms(const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    auto t = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return best;
}

std::filesystem::path default_model() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "test-models" /
         "birefnet-lite.onnx";
}

// A photo with smooth shapes and some noise, so resampling is not fed a constant.
imaging::RgbImage synthetic_photo() {
  imaging::RgbImage img(kWidth, kHeight);
#pragma omp parallel for schedule(static)
  for (int64_t y = 0; y < kHeight; ++y) {
    std::minstd_rand rng(static_cast<uint32_t>(y) + 1);
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = img.pixel(x, static_cast<uint32_t>(y));
      const bool product = (x - 3000.0) * (x - 3000.0) / 4.0e6 + (y - 2000.0) * (y - 2000.0) / 2.25e6 < 1.0;
      const uint8_t base = product ? 60 : 240;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(base + static_cast<int>(rng() % 16) - 8 + c * 4);
    }
  }
  return img;
}

// Times Pillow's LANCZOS resize of a 6000 x 4000 RGB photo to 1024 x 1024 and of a 1024 x 1024 mask back to
// 6000 x 4000, best of kRuns each. Returns {down_ms, up_ms}, or negative values when Python or Pillow is missing.
std::pair<double, double> pillow_ms() {
  const std::string script =
      "import time\n"
      "from PIL import Image\n"
      "photo = Image.effect_noise((6000, 4000), 40).convert('RGB')\n"
      "mask = Image.effect_noise((1024, 1024), 60)\n"
      "def best(f):\n"
      "    b = 1e300\n"
      "    for _ in range(5):\n"
      "        t = time.perf_counter(); f(); b = min(b, time.perf_counter() - t)\n"
      "    return b * 1000\n"
      "down = best(lambda: photo.resize((1024, 1024), Image.LANCZOS))\n"
      "up = best(lambda: mask.resize((6000, 4000), Image.LANCZOS))\n"
      "print(down, up)\n";
  std::string path = (std::filesystem::temp_directory_path() / "bench-pillow-XXXXXX").string();
  int fd = mkstemp(path.data());
  if (fd < 0) return {-1, -1};
  if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
    close(fd);
    unlink(path.c_str());
    return {-1, -1};
  }
  close(fd);
  const std::string cmd = std::string(BRISQUEL_PYTHON " ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  double down = -1, up = -1;
  if (p != nullptr) {
    if (std::fscanf(p, "%lf %lf", &down, &up) != 2) down = up = -1;
    pclose(p);
  }
  unlink(path.c_str());
  return {down, up};
}

}  // namespace

int main(int argc, char** argv) {
  logging::configure("off");
  const std::filesystem::path model = argc > 1 ? std::filesystem::path(argv[1]) : default_model();
  auto created =
      models::background::create_background_remover(model, "birefnet-lite", models::session::SessionOptions{});
  if (!created) {
    std::fprintf(stderr, "cannot load %s: %s\n", model.c_str(), created.error().c_str());
    return 1;
  }
  auto& remover = *created;
  const imaging::Photo photo(synthetic_photo());

  // The model alone: a prepared 1024 x 1024 tensor in, the output plane out.
  auto names = models::session::first_io_names(remover.session);
  std::vector<float> input(3u * 1024 * 1024, 0.1f);
  const int64_t shape[] = {1, 3, 1024, 1024};
  const double model_ms = best_ms([&] {
    auto out = models::session::run_single(remover.session, *names, input, shape);
    if (!out) std::fprintf(stderr, "run failed: %s\n", out.error().c_str());
  });

  const double total_ms = best_ms([&] {
    auto mask = models::background::remove_background(remover, photo);
    if (!mask) std::fprintf(stderr, "remove_background failed: %s\n", mask.error().c_str());
  });

  // Our pre-processing: Lanczos3 to 1024 x 1024, 8-bit RGB, normalised planes.
  const double pre_ms = best_ms([&] {
    auto small = imaging::into_rgb8(imaging::resize(photo, 1024, 1024, imaging::Filter::Lanczos3));
    std::vector<float> planes(3u * 1024 * 1024);
    models::session::fill_planes(small, 0, 0, 1024, 1024, models::session::unit_scale_lut(), planes.data());
  });
  // Our post-processing: the sigmoid mask and Lanczos3 back to the photo's size.
  std::vector<float> plane(1024u * 1024);
  std::mt19937 rng(7);
  for (float& v : plane) v = static_cast<float>(static_cast<int>(rng() % 41) - 20);
  const double post_ms = best_ms([&] {
    auto small = models::background::postprocess_mask("birefnet-lite", plane, 1024, 1024);
    auto full = imaging::resize(small, kWidth, kHeight, imaging::Filter::Lanczos3);
  });
  // The two resamplings alone, as Pillow is timed.
  const double down_ms = best_ms([&] { auto s = imaging::resize(photo, 1024, 1024, imaging::Filter::Lanczos3); });
  const imaging::GrayImage mask1024(1024, 1024, 128);
  const double up_ms = best_ms([&] { auto s = imaging::resize(mask1024, kWidth, kHeight, imaging::Filter::Lanczos3); });

  const auto [pil_down, pil_up] = pillow_ms();

  std::printf("background removal, %ux%u RGB photo, best of %d runs\n", kWidth, kHeight, kRuns);
  std::printf("  end to end (remove_background)      %9.1f ms\n", total_ms);
  std::printf("  model run alone (1024x1024 tensor)  %9.1f ms\n", model_ms);
  std::printf("  our pre-processing                  %9.1f ms  (resize down %.1f ms)\n", pre_ms, down_ms);
  std::printf("  our post-processing                 %9.1f ms  (resize up %.1f ms)\n", post_ms, up_ms);
  std::printf("  our pre + post                      %9.1f ms\n", pre_ms + post_ms);
  if (pil_down >= 0) {
    std::printf("  Pillow LANCZOS down 6000x4000->1024 %9.1f ms\n", pil_down);
    std::printf("  Pillow LANCZOS up 1024->6000x4000   %9.1f ms\n", pil_up);
    std::printf("  Pillow resampling total             %9.1f ms\n", pil_down + pil_up);
    std::printf("  speed-up of our pre + post          %9.2fx\n", (pil_down + pil_up) / (pre_ms + post_ms));
  } else {
    std::printf("  Pillow: not available (" BRISQUEL_PYTHON " with python3-pil)\n");
  }
  return 0;
}
