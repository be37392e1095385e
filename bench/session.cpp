// A long desktop session through the command layer, for the window mode's heap decision: previews of 12 and 24
// megapixel photos with a setting change before each, exports, and cache evictions, then the peak and final
// resident memory and the session's time.
// Usage: bench_session --make DIR          writes the photos into DIR (run once, in its own process)
//        bench_session [--heap MODE] DIR   runs the session; MODE: default (the allocator's own), console (the
//                                          console modes' tuning), window (the window mode's start-up choice) or
//                                          M,T,A (mmap threshold and trim threshold in MiB, arena count)
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "pipeline/mod.hpp"
#include "support.hpp"

using namespace brisquel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPhotos = 8;
constexpr int kPreviews = 36;

fs::path photo_path(const fs::path& dir, int i) { return dir / fmt::format("photo{}.jpg", i); }

}  // namespace

int main(int argc, char** argv) {
  std::string heap = "default";
  fs::path dir;
  bool make = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--make")
      make = true;
    else if (a == "--heap" && i + 1 < argc)
      heap = argv[++i];
    else
      dir = a;
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: bench_session [--make] [--heap default|console|window] DIR\n");
    return 2;
  }
  if (make) {
    fs::create_directories(dir);
    // Alternating 24 MP (6000 x 4000) and 12 MP (4000 x 3000) photos.
    for (int i = 0; i < kPhotos; ++i) {
      if (i % 2 == 0)
        bench::write_product_photo(photo_path(dir, i), static_cast<uint32_t>(i));
      else
        bench::write_product_photo(photo_path(dir, i), static_cast<uint32_t>(i), 4000, 3000);
    }
    return 0;
  }
  if (heap == "console") {
    pipeline::keep_freed_image_memory();
  } else if (heap == "window") {
    pipeline::tune_heap_for_window();
  } else if (heap != "default") {
    unsigned mmap_mb = 0, trim_mb = 0, arenas = 0;
    if (std::sscanf(heap.c_str(), "%u,%u,%u", &mmap_mb, &trim_mb, &arenas) != 3) return 2;
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmap_mb << 20));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_mb << 20));
    if (arenas > 0) mallopt(M_ARENA_MAX, static_cast<int>(arenas));
  }

  const fs::path work = dir / fmt::format("session-{}", ::getpid());
  fs::remove_all(work);
  fs::create_directories(work / "data");
  fs::create_symlink(fs::absolute(paths::resource_dir().value_or(".") / ".." / "test-models"),
                     work / "data" / "models");
  auto app = std::make_shared<commands::AppHandle>();
  app->data_dir = work / "data";
  app->resource_dir = paths::resource_dir().value_or(fs::path());
  json::Value config = bench::editing_config(work / "out");

  const auto start = Clock::now();
  bench::call(app, "preload_bg_model", {{"bgModelId", "birefnet-lite"}});
  int exports = 0, evictions = 0;
  for (int step = 0; step < kPreviews; ++step) {
    // Three photos are worked on at a time; the session moves on by one every third step.
    const std::string path = photo_path(dir, (step / 3 + step % 3) % kPhotos).string();
    json::Value c = config;
    switch (step % 4) {
      case 0:
        c["background"] = {{"bgType", "custom"}, {"customColor", {200, 220, 240}}};
        break;
      case 1:
        c["shadow"]["shadowType"] = "dropShadow";
        break;
      case 2:
        c["lightingIntensity"] = 30 + step;
        break;
      default:
        c["shadow"]["opacity"] = 0.3 + 0.01 * step;
        break;
    }
    bench::call(app, "process_single_preview", {{"imagePath", path}, {"config", c}, {"forceBgRemoval", true}});
    if (step % 6 == 5) {
      bench::call(app, "export_single", {{"imagePath", path}, {"config", c}, {"outputDir", (work / "out").string()}});
      ++exports;
    }
    if (step % 3 == 2) {
      // The photo the session leaves behind.
      bench::call(app, "evict_preview_cache", {{"imagePath", photo_path(dir, (step / 3) % kPhotos).string()}});
      ++evictions;
    }
  }
  const uint64_t peak = bench::status_mb("VmHWM:"), before_clear = bench::status_mb("VmRSS:");
  bench::call(app, "clear_all_preview_caches", json::Value::object());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "heap %-8s previews %d exports %d evictions %d: %.1f s, peak %llu MB, resident at the end %llu MB, "
      "after clearing the caches %llu MB\n",
      heap.c_str(), kPreviews, exports, evictions, seconds, static_cast<unsigned long long>(peak),
      static_cast<unsigned long long>(before_clear), static_cast<unsigned long long>(bench::status_mb("VmRSS:")));
  fs::remove_all(work);
  return 0;
}
