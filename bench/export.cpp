// Exports one 24-megapixel product photo (made here) with the stand-in background remover:
//  1. to three presets with lighting and a shadow, stage by stage and end to end, with the peak resident memory;
//  2. to one 2000 x 2000 preset at 65 % fill with lighting and shadow off, against a Pillow script doing the same
//     plain route (decode, 1024 x 1024 Lanczos model input, mask back to full size, cut-out on a white canvas,
//     JPEG quality 85).
// Usage: bench_export [models folder] (default: ../test-models beside the executable).
#include <unistd.h>

#include <sys/wait.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/memory_debug.hpp"
#include "base/paths.hpp"
#include "imaging/crop.hpp"
#include "imaging/image_loader.hpp"
#include "imaging/shadow/shadow_render.hpp"
#include "models/background.hpp"
#include "models/lighting.hpp"
#include "pipeline/compositing.hpp"
#include "pipeline/encoding.hpp"
#include "pipeline/export.hpp"
#include "pipeline/mod.hpp"

using namespace brisquel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Measures the photo export in two ways on one generated JPEG. The full export is timed as a
// single call, with its memory peak, and then its steps are called by hand to show where the time
// goes. After that a plainer export is set against a Python script run as a child process. One
// remover serves every run, so loading the model is in none of the figures, and all output goes to
// a temporary folder deleted at the end.
constexpr uint32_t kWidth = 6000, kHeight = 4000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Peak resident memory of this process in MB since the last reset.
uint64_t peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 tests only the start of the line. The six characters of the label are
    // skipped and the kernel's kB figure becomes MB, so 2097152 kB gives 2048. Without such a line
    // the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) / 1024;
  }
  return 0;
}

// Starts a new peak measurement (the kernel resets VmHWM to the current resident size).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A light, slightly noisy backdrop with a dark textured product (an ellipse) in the middle.
void write_photo(const fs::path& path) {
  imaging::RgbImage img(kWidth, kHeight);
#pragma omp parallel for schedule(static)
  for (int64_t y = 0; y < kHeight; ++y) {
    // Each row seeds its own generator from y, so the picture is the same whatever the thread
    // count or the order in which rows are handled.
    uint32_t s = static_cast<uint32_t>(y) * 2654435761u + 1;
    for (uint32_t x = 0; x < kWidth; ++x) {
      // Relies on unsigned arithmetic wrapping at 32 bits, which is well defined.
      s = s * 1664525u + 1013904223u;
      // Takes the top byte, since the low bits of such a generator repeat after short periods. The
      // remainder 0 to 8 becomes a noise of -4 to 4.
      const int noise = static_cast<int>((s >> 24) % 9) - 4;
      // The ellipse covers columns 1500 to 4500 and rows 800 to 3400, so there is backdrop on
      // every side of the product.
      const double dx = (x - 3000.0) / 1500.0, dy = (y - 2100.0) / 1300.0;
      uint8_t* p = img.pixel(x, static_cast<uint32_t>(y));
      if (dx * dx + dy * dy <= 1.0) {
        // A checkerboard of 40-pixel cells with base 40 or 65. With noise and tint the channels
        // stay between 36 and 89, so the casts cannot wrap, and the product stays below the 128
        // threshold the Pillow script uses to find it.
        const int base = 40 + static_cast<int>((x / 40 + y / 40) % 2) * 25;
        p[0] = static_cast<uint8_t>(base + noise + 20);
        p[1] = static_cast<uint8_t>(base + noise + 5);
        p[2] = static_cast<uint8_t>(base + noise);
      } else {
        // Brightens by one level every 800 rows, from 225 to 229. With noise that is 221 to 233,
        // well above the same threshold.
        const int base = 225 + static_cast<int>(y / 800);
        p[0] = p[1] = p[2] = static_cast<uint8_t>(base + noise);
      }
    }
  }
  auto bytes = pipeline::encoding::encode_jpeg(img, 92);
  if (!bytes) throw std::runtime_error(bytes.error());
  // The temporary stream closes at the end of this statement, so the file is complete when main
  // asks for its size.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

// The common starting point: main copies it and changes presets, lighting and shadow, while the
// staged run uses it as it is.
ProcessingConfig base_config() {
  ProcessingConfig c;
  c.remove_bg = true;
  c.bg_model_id = "birefnet-lite";
  c.background.bg_type = BgType::White;
  c.shadow.enabled = true;
  c.shadow.shadow_type = ShadowType::Simple;
  c.shadow.opacity = 0.5f;
  c.lighting_enabled = true;
  c.lighting_intensity = 60.0f;
  c.auto_exposure = false;
  // This 65 and the JPEG quality below also stand as literals in the Pillow script (0.65 and 85).
  // Change them together, or the two routes no longer do the same work.
  c.product_fill_percent = 65;
  c.export_format = ExportFormat::Jpeg;
  c.jpeg_quality = 85;
  return c;
}

// The export's steps called one by one, timed per stage.
void stage_by_stage(const fs::path& photo, models::background::BackgroundRemover& remover, const fs::path& out) {
  const ProcessingConfig config = base_config();
  const std::vector<std::string> presets = {"amazon-main", "etsy", "instagram-post"};
  // The first three are set once per photo; compose, shadow and encode add up over the presets.
  double load = 0, model = 0, lighting = 0, compose = 0, shadow = 0, encode = 0;

  auto t = Clock::now();
  auto loaded = image_loader::load_image(photo);
  if (!loaded) throw std::runtime_error(loaded.error());
  load = ms_since(t);

  t = Clock::now();
  auto mask = models::background::remove_background(remover, *loaded);
  if (!mask) throw std::runtime_error(mask.error());
  model = ms_since(t);

  t = Clock::now();
  // The intensity is stored as a percentage, so 60 is passed as 0.6.
  const imaging::Photo lit(
      models::lighting::apply_lighting(*loaded, &*mask, config.lighting_intensity / 100.0f, std::nullopt));
  lighting = ms_since(t);

  t = Clock::now();
  // Cropping happens once, after lighting, and all presets share the result.
  const auto [cut, cut_mask] = crop::crop_to_product(lit, *mask);
  // The bounds are dereferenced without a test, so the mask must contain a product.
  const auto b = imaging::product_bounds(cut_mask);
  // The bounds are inclusive, hence the + 1: columns 10 to 19 are 10 pixels wide.
  const uint32_t bw = b->max_x - b->min_x + 1, bh = b->max_y - b->min_y + 1;
  compose += ms_since(t);
  for (const auto& id : presets) {
    const auto rows = crop::resolve_batch_presets(std::vector<std::string>{id}, crop::crop_presets());
    const crop::CropPreset& row = rows.front();
    t = Clock::now();
    // The scale is worked out from the product's bounds, but w and h apply it to the whole cut,
    // including whatever margin the crop left around the product.
    const float s = pipeline::fit_scale(pipeline::fill_fraction(config), row.width, row.height, bw, bh);
    const uint32_t w = imaging::round_u32(s * cut_mask.width), h = imaging::round_u32(s * cut_mask.height);
    const imaging::GrayImage sized_mask = imaging::resize(cut_mask, w, h, imaging::Filter::Lanczos3);
    ProcessingConfig flat = config;
    // Keeps the shadow out of the compose figure, as it is timed separately below. The saved
    // canvas therefore has no shadow.
    flat.shadow.shadow_type = ShadowType::Off;
    const imaging::RgbaImage canvas = pipeline::compositing::compose(
        cut, cut_mask, nullptr,
        pipeline::compositing::fit_layout(row.width, row.height, cut_mask.width, cut_mask.height, bw, bh,
                                          pipeline::fill_fraction(config)),
        flat);
    compose += ms_since(t);

    // The shadow layer compose draws under the placed product.
    t = Clock::now();
    // Widening to int64_t before subtracting allows a negative offset: a width of 1100 on a
    // 1000-pixel canvas gives -50, where unsigned arithmetic would wrap to a huge number.
    const imaging::GrayImage placed = pipeline::compositing::place_gray_on_canvas(
        sized_mask, row.width, row.height, (int64_t{row.width} - w) / 2, (int64_t{row.height} - h) / 2);
    const imaging::RgbaImage layer = shadow::render_shadow(placed, nullptr, config, std::max(w, h));
    shadow += ms_since(t);

    t = Clock::now();
    auto written = pipeline::encoding::save_output_image(canvas, (out / (id + ".jpg")).string(), config);
    if (!written) throw std::runtime_error(written.error());
    encode += ms_since(t);
    // The layer is not merged into the canvas; this check is its only use.
    if (layer.empty()) std::printf("empty shadow\n");
  }
  std::printf(
      "  stages: load %.0f ms, model %.0f ms, lighting %.0f ms, compose %.0f ms, shadow %.0f ms, "
      "encode %.0f ms (sum %.0f ms)\n",
      load, model, lighting, compose, shadow, encode, load + model + lighting + compose + shadow + encode);
}

// The clock stops before the result is checked, and a failed export throws, so its time is never
// reported.
double run_export(const fs::path& photo, models::background::BackgroundRemover& remover, const ProcessingConfig& c,
                  const fs::path& out) {
  pipeline::cache::PreviewCaches caches;  // fresh, as the console batch does per photo
  const auto t = Clock::now();
  auto r = pipeline::exporting::export_photo(&remover, nullptr, caches, photo.string(), c, out.string(), std::nullopt,
                                             std::nullopt);
  const double ms = ms_since(t);
  if (!r) throw std::runtime_error(r.error());
  return ms;
}

// The Pillow route, run three times in one process; prints the stages of the fastest run.
const char* kPillowScript = R"PY(
import sys, time
from PIL import Image
src, dst = sys.argv[1], sys.argv[2]

def route():
    t0 = time.perf_counter()
    im = Image.open(src); im.load(); im = im.convert("RGB")
    t1 = time.perf_counter()
    small = im.resize((1024, 1024), Image.LANCZOS)
    # the stand-in model: dark pixels are product
    mask_small = small.convert("L").point(lambda v: 255 if v < 128 else 0)
    mask = mask_small.resize(im.size, Image.LANCZOS)
    t2 = time.perf_counter()
    l, t, r, b = mask.point(lambda v: 255 if v > 128 else 0).getbbox()
    bw, bh = r - l, b - t
    mx, my = -(-bw * 5 // 100), -(-bh * 5 // 100)
    box = (max(0, l - mx), max(0, t - my), min(im.width, r + mx), min(im.height, b + my))
    cut, cut_mask = im.crop(box), mask.crop(box)
    s = min(0.65 * 2000 / bw, 0.65 * 2000 / bh, 4.0)
    size = (round(cut.width * s), round(cut.height * s))
    cut, cut_mask = cut.resize(size, Image.LANCZOS), cut_mask.resize(size, Image.LANCZOS)
    canvas = Image.new("RGB", (2000, 2000), (255, 255, 255))
    canvas.paste(cut, ((2000 - size[0]) // 2, (2000 - size[1]) // 2), cut_mask)
    t3 = time.perf_counter()
    canvas.save(dst, "JPEG", quality=85)
    t4 = time.perf_counter()
    return [(t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3, (t4 - t3) * 1e3, (t4 - t0) * 1e3]

runs = [route() for _ in range(3)]
print("%.0f %.0f %.0f %.0f %.0f %.0f" % tuple(min(runs, key=lambda r: r[4]) + [runs[0][4]]))
)PY";

// Runs the Pillow route in the build's Python; its total milliseconds of the fastest of three runs (its own timer)
// and of the first, or -1.
std::pair<double, double> run_pillow(const fs::path& photo, const fs::path& out, const fs::path& folder) {
  const fs::path script = folder / "pillow_reference.py";
  // The temporary stream is closed here, which puts the whole script on disk before Python opens
  // it.
  std::ofstream(script) << kPillowScript;
  // The single quotes keep a path with spaces together as one shell argument.
  const std::string command =
      fmt::format("{} '{}' '{}' '{}'", BRISQUEL_PYTHON, script.string(), photo.string(), out.string());
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, -1};
  double load = 0, model = 0, compose = 0, encode = 0, total = -1, first = -1;
  // Six numbers are expected. If Python or Pillow is missing, fewer arrive, and total is put back
  // to -1 because a partial read may already have changed it.
  if (std::fscanf(pipe, "%lf %lf %lf %lf %lf %lf", &load, &model, &compose, &encode, &total, &first) != 6) total = -1;
  pclose(pipe);
  if (total >= 0) {
    std::printf(
        "  Pillow (fastest of 3 in one process): decode %.0f ms, model input and mask %.0f ms, cut-out and "
        "canvas %.0f ms, encode %.0f ms\n",
        load, model, compose, encode);
  }
  return {total, first};
}

}  // namespace

int main(int argc, char** argv) {
  pipeline::keep_freed_image_memory();
  fs::path models = argc > 1 ? fs::path(argv[1]) : fs::path();
  if (models.empty()) {
    auto bin = paths::resource_dir();
    if (!bin) return std::fprintf(stderr, "%s\n", bin.error().c_str()), 1;
    models = *bin / ".." / "test-models";
  }
  std::string tmpl = (fs::temp_directory_path() / "bench-export-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path photo = dir / "product.jpg";
  write_photo(photo);
  std::printf("photo %ux%u JPEG (%.1f MB), %ld cores\n", kWidth, kHeight, fs::file_size(photo) / 1048576.0,
              sysconf(_SC_NPROCESSORS_ONLN));

  auto remover = models::background::create_background_remover(
      models / "birefnet-lite.onnx", "birefnet-lite", models::session::session_options_for_model("birefnet-lite"));
  if (!remover) return std::fprintf(stderr, "%s\n", remover.error().c_str()), 1;

  // 1. Three presets, lighting and a simple shadow: end to end first (its memory peak), then stage by stage.
  std::printf("three presets (amazon-main, etsy, instagram-post), lighting and shadow on:\n");
  ProcessingConfig three = base_config();
  three.crop_presets = {"amazon-main", "etsy", "instagram-post"};
  // Reset only now, so that the buffers used to make the photo (72 MB for the pixels alone) do not
  // set the peak. The loaded model still counts, as it stays resident.
  reset_peak_rss();
  const uint64_t rss_before = memory_debug::resident_bytes() / 1048576;
  // The time is stored before the printf because C++ does not fix the order in which arguments are
  // evaluated; the peak could otherwise be read before the export has run.
  const double three_ms = run_export(photo, *remover, three, dir / "three");
  std::printf("  export_photo: %.0f ms, peak resident memory %lu MB (%lu MB before the export)\n", three_ms,
              static_cast<unsigned long>(peak_rss_mb()), static_cast<unsigned long>(rss_before));
  stage_by_stage(photo, *remover, dir / "stages");
  // Repeats the first measurement now that the process has been through several model runs, so the
  // two figures show how much of the first was warm-up.
  std::printf("  export_photo again: %.0f ms\n", run_export(photo, *remover, three, dir / "three"));

  // 2. The plain route against Pillow.
  std::printf("one preset (etsy 2000x2000, fill 65%%), lighting and shadow off, against Pillow:\n");
  // Lighting and shadow are switched off because the Pillow script has neither step.
  ProcessingConfig one = base_config();
  one.lighting_enabled = false;
  one.shadow.shadow_type = ShadowType::Off;
  one.crop_presets = {"etsy"};
  double best = 1e30;
  // Takes the fastest of three, the same rule the script applies to its own runs.
  for (int i = 0; i < 3; ++i) best = std::min(best, run_export(photo, *remover, one, dir / "one"));
  const auto [pillow, pillow_first] = run_pillow(photo, dir / "pillow.jpg", dir);
  // The ratio is Pillow's time over ours, so 900 ms against 300 ms prints 3.00x. A Pillow time of
  // -1 means nothing was measured, and the ratio then has no meaning.
  std::printf("  export_photo: %.0f ms (best of 3); Pillow: %.0f ms (best of 3, first run %.0f ms); speed-up %.2fx\n",
              best, pillow, pillow_first, pillow / best);

  std::error_code ec;
  // The error_code overload does not throw on file system errors, so a folder that cannot be
  // removed does not end the program abnormally after the results are printed.
  fs::remove_all(dir, ec);
  return 0;
}
