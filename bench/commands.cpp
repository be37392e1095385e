// A 24-megapixel product photo through the desktop command layer with the stand-in background remover: the first
// preview, a background change and a shadow change on the cached photo, a brush stroke, and an export; then the
// peak resident memory with five such photos previewed, and what clearing the caches gives back.
// Usage: bench_commands [--threads N] [models folder] (default: ../test-models beside the executable). With
// --threads the process is pinned to the first N processors and the pixel loops use N threads.
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/memory_debug.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "commands/dispatch.hpp"
#include "imaging/image_loader.hpp"
#include "imaging/shadow/shadow.hpp"
#include "imaging/shadow/shadow_render.hpp"
#include "models/background.hpp"
#include "pipeline/canvas.hpp"
#include "pipeline/compositing.hpp"
#include "pipeline/encoding.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/preview.hpp"
#include "support.hpp"

using namespace brisquel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Drives the command layer as a client would, through one AppHandle that every call shares, so
// what one command caches is there for the next. The order in main matters: the model is
// preloaded, the first preview fills the cache, and the background, shadow, stroke and export
// figures then reuse that photo. Memory is measured after that, over five photos. Last, the
// preview picture is compared with one computed at the photo's own size, using a separate remover
// and separate caches outside the command layer.
struct Bench {
  std::shared_ptr<commands::AppHandle> app = std::make_shared<commands::AppHandle>();

  std::string call(std::string_view name, const json::Value& args) { return bench::call(app, name, args); }
  // Milliseconds of one call.
  double timed(std::string_view name, const json::Value& args) {
    auto t = Clock::now();
    call(name, args);
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }
};

// Failures become exceptions here, so a bad picture stops the run instead of entering the
// comparison.
imaging::RgbImage decode_b64(const std::string& b64) {
  auto bytes = text::base64_decode(b64);
  if (!bytes) throw std::runtime_error(bytes.error());
  auto photo = image_loader::decode_image(*bytes);
  if (!photo) throw std::runtime_error(photo.error());
  return imaging::to_rgb8(*photo);
}

// The preview JPEG as the arithmetic at the photo's own size gives it, from what the preview left in the entry.
imaging::RgbImage photo_size_preview(pipeline::cache::PreviewCacheEntry& e, const ProcessingConfig& c) {
  // The entry must already have been through a preview, since its mask is dereferenced below
  // without a test.
  const imaging::Photo& lit = pipeline::cache::full_size_lit(e);
  const imaging::RgbaImage bg =
      pipeline::canvas::render_background(imaging::width_of(lit), imaging::height_of(lit), c, false);
  // Without a shadow the lit photo goes straight over the background. Otherwise the product is cut
  // out to RGBA first, so that the shadow layer can be merged with it and the background.
  const imaging::RgbaImage composite =
      c.shadow.shadow_type == ShadowType::Off
          ? pipeline::compositing::composite_over_background(lit, *e.mask, bg, false)
          : shadow::merge_layers(pipeline::compositing::build_product_rgba(lit, *e.mask),
                                 shadow::render_shadow(*e.mask, nullptr, c, std::nullopt), bg);
  // The JPEG round trip gives this reference compression loss too, so that the comparison is not
  // made against an uncompressed picture.
  auto jpeg = pipeline::encoding::encode_preview_jpeg(composite);
  if (!jpeg) throw std::runtime_error(jpeg.error());
  return decode_b64(*jpeg);
}

// Largest and mean absolute channel difference between the preview sent to the page and the photo-size route.
void report_preview_difference(const fs::path& models, const fs::path& photo, const json::Value& config) {
  auto parsed = processing_config_from_json(config);
  if (!parsed) throw std::runtime_error(parsed.error());
  const ProcessingConfig& c = *parsed;
  auto remover = models::background::create_background_remover(
      models / "birefnet-lite.onnx", "birefnet-lite",
      models::session::SessionOptions{models::session::kGpuMemLimit, 4, false});
  if (!remover) throw std::runtime_error(remover.error());
  // These caches start empty and see a single preview, which is why begin() below is the entry of
  // this photo.
  pipeline::cache::PreviewCaches caches;
  auto shown = pipeline::preview::process_single_preview(&*remover, nullptr, caches, photo.string(), c, true, nullptr);
  if (!shown) throw std::runtime_error(shown.error());
  const imaging::RgbImage view = decode_b64(shown->preview_base64);
  const imaging::RgbImage full = photo_size_preview(caches.begin()->second, c);
  // The loop below indexes both buffers by the length of the first, so different sizes would read
  // past the end of the other.
  if (view.width != full.width || view.height != full.height) throw std::runtime_error("preview sizes differ");
  int worst = 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < view.data.size(); ++i) {
    // Widening to int keeps the sign: 10 against 250 gives -240, counted as 240.
    const int d = std::abs(int{view.data[i]} - int{full.data[i]});
    worst = std::max(worst, d);
    sum += static_cast<uint64_t>(d);
  }
  std::printf("preview against the photo-size route, %s (%u x %u): max %d, mean %.3f per channel\n",
              photo.filename().c_str(), view.width, view.height, worst,
              static_cast<double>(sum) / static_cast<double>(view.data.size()));
}

// Sorts its own copy, so the caller's list stays in run order and main can still print the strokes
// as they happened. Five values give index 2 and eleven give index 5; an even count gives the
// upper of the middle two. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // BRISQUEL_LOG=brisquel_lib::pipeline::preview=trace shows the preview's stages
  pipeline::tune_heap_for_window();  // the heap the window process runs with
  logging::init("off");
  int threads = 0;
  fs::path models;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // The bound check keeps the number from being read past the end of argv. Text that is not a
    // number makes atoi return 0, which leaves the process unpinned.
    if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else
      models = a;
  }
  if (threads > 0) {
    // Must come before the model session is created: on Linux a new thread inherits the affinity
    // of the thread that starts it, while threads already running would keep theirs.
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < threads; ++c) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
    omp_set_num_threads(threads);
  }
  if (models.empty()) models = paths::resource_dir().value_or(".") / ".." / "test-models";

  std::string tmpl = (fs::temp_directory_path() / "bench-commands-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only after this
  // call.
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path work = tmpl;
  fs::create_directories(work / "data");
  // A symlink target that is relative is resolved from the link's own folder, so the models path
  // has to be made absolute.
  fs::create_symlink(fs::absolute(models), work / "data" / "models");
  std::vector<fs::path> photos;
  for (uint32_t i = 0; i < 5; ++i) {
    photos.push_back(work / fmt::format("product{}.jpg", i));
    bench::write_product_photo(photos.back(), i);
  }

  Bench b;
  b.app->data_dir = work / "data";
  b.app->resource_dir = paths::resource_dir().value_or(fs::path());
  json::Value config = bench::editing_config(work / "out");
  const std::string path = photos[0].string();
  auto preview = [&](const json::Value& c, bool force) {
    return b.timed("process_single_preview", {{"imagePath", path}, {"config", c}, {"forceBgRemoval", force}});
  };

  std::printf("bench_commands: 6000 x 4000 JPEG, %d processors for the pixel loops\n", omp_get_max_threads());
  // Loads the model ahead of time, which keeps that cost out of the first preview figure.
  b.call("preload_bg_model", {{"bgModelId", "birefnet-lite"}});
  std::printf("first preview (decode, cut-out, all layers)   %8.1f ms\n", preview(config, true));

  std::vector<double> background, shadow, stroke;
  for (int i = 0; i < 5; ++i) {
    json::Value c = config;
    // Alternates custom and white, so no preview asks for the same background as the one before
    // it.
    c["background"] = i % 2 == 0 ? json::Value{{"bgType", "custom"}, {"customColor", {200, 220, 240}}}
                                 : json::Value{{"bgType", "white"}};
    background.push_back(preview(c, true));
  }
  for (int i = 0; i < 5; ++i) {
    json::Value c = config;
    // Runs through 0.3, 0.4, 0.5, 0.6 and 0.7, a new opacity on each call.
    c["shadow"]["opacity"] = 0.3 + 0.1 * i;
    shadow.push_back(preview(c, true));
  }
  // An untimed preview that returns to the base config after the last shadow change and supplies
  // the product size the strokes are scaled to.
  json::Value result = *json::parse(
      b.call("process_single_preview", {{"imagePath", path}, {"config", config}, {"forceBgRemoval", true}}));
  const int64_t pw = result["productWidth"].get<int64_t>(), ph = result["productHeight"].get<int64_t>();
  for (int i = 0; i < 11; ++i) {
    json::Value points = json::Value::array();
    // For a product 3000 pixels wide, x runs from 300 to 2300 in steps of 100, while y cycles
    // through four heights. The i * 10 term moves each stroke 10 pixels down from the previous
    // one.
    for (int k = 0; k <= 20; ++k) points.push_back({pw / 10 + k * pw / 30, ph / 5 + (k % 4) * ph / 40 + i * 10});
    // The value alternates between 0 and 255, starting with 0, so neighbouring strokes write
    // opposite values into the mask.
    stroke.push_back(
        b.timed("apply_brush_stroke", {{"imagePath", path},
                                       {"stroke", {{"pixels", points}, {"value", i % 2 ? 255 : 0}, {"radius", 40}}},
                                       {"config", config}}));
  }
  std::printf("background change on the cached photo (median) %8.1f ms  (target 100)\n", median(background));
  std::printf("shadow change on the cached photo (median)     %8.1f ms  (target 100)\n", median(shadow));
  std::printf("brush stroke, 21 points, radius 40 (median)    %8.1f ms  (target 150) [", median(stroke));
  for (size_t i = 0; i < stroke.size(); ++i) std::printf(i ? " %.0f" : "%.0f", stroke[i]);
  std::printf("]\n");
  std::printf(
      "export, one 2000 x 2000 preset                 %8.1f ms\n",
      b.timed("export_single", {{"imagePath", path}, {"config", config}, {"outputDir", (work / "out").string()}}));

  // Resets the kernel's peak counter to the current resident size, so the earlier timings do not
  // set the peak. The temporary stream is flushed and closed at the end of the statement.
  std::ofstream("/proc/self/clear_refs") << "5";
  for (const auto& p : photos)
    b.call("process_single_preview", {{"imagePath", p.string()}, {"config", config}, {"forceBgRemoval", true}});
  // Both figures have to be read before the caches are cleared; the third reading, inside the
  // printf below, comes after.
  const uint64_t peak = bench::status_mb("VmHWM:");
  const uint64_t held = bench::status_mb("VmRSS:");
  b.call("clear_all_preview_caches", json::Value::object());
  std::printf(
      "five photos previewed: peak %llu MB, resident %llu MB; after clearing the caches %llu MB (target < 2048)\n",
      static_cast<unsigned long long>(peak), static_cast<unsigned long long>(held),
      static_cast<unsigned long long>(bench::status_mb("VmRSS:")));
  // Runs after the memory readings because it loads a second remover and fills caches of its own,
  // which would otherwise be counted.
  report_preview_difference(work / "data" / "models", photos[0], config);
  // The samples folder is optional. Every entry found in it is treated as a photo.
  if (const auto samples = paths::resource_dir().value_or(".") / ".." / ".." / "samples"; fs::is_directory(samples)) {
    for (const auto& sample : fs::directory_iterator(samples))
      report_preview_difference(work / "data" / "models", sample, config);
  }
  // Removes the models symlink itself and not the folder it points to.
  fs::remove_all(work);
  return 0;
}
