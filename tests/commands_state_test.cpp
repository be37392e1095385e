// Commands on the shared desktop state: the order in which the lock is granted, the model gates of the preview
// and the export with their GPU-memory handling, the mask touch-ups, the export's cache clean-up, the desktop
// batch and the residency commands. Stand-in models and small photo files throughout.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/dispatch.hpp"
#include "imaging/image_loader.hpp"
#include "pipeline/compositing.hpp"
#include "pipeline/layer_store.hpp"
#include "pipeline/preview.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"
#include "support/photos.hpp"
#include "support/product_photos.hpp"

namespace brisquel {
namespace {

using test::CommandHarness;
namespace fs = std::filesystem;

constexpr const char* kOom = "Failed to allocate memory for requested buffer of size 1024 (BFCArena)";
const std::string kAdvicePrefix =
    "Not enough GPU memory to process this photo. Close other apps that use the GPU (for example Chrome) and try "
    "again. (";

json::Value config_json(std::string_view bg, std::string_view shadow, bool remove_bg, const fs::path& out = {}) {
  json::Value c = *json::parse(R"({
    "bgModelId": "birefnet-lite", "lightingEnabled": false, "lightingIntensity": 50, "autoExposure": false,
    "smartUpscale": false, "productFillPercent": 85, "cropPresets": [], "exportFormat": "png", "jpegQuality": 90})");
  c["removeBg"] = remove_bg;
  c["background"] = {{"bgType", bg}};
  c["shadow"] = {{"enabled", shadow != "off"}, {"opacity", 0.5}, {"shadowType", shadow}};
  c["outputDir"] = out.string();
  return c;
}

std::string preview_args(const fs::path& photo, const json::Value& config, bool force) {
  return json::to_compact(json::Value{{"imagePath", photo.string()}, {"config", config}, {"forceBgRemoval", force}});
}

std::string path_args(const fs::path& photo) { return json::to_compact(json::Value{{"imagePath", photo.string()}}); }

// A 40 x 30 photo whose product [10, 30) x [8, 22) is opaque and dark; elsewhere light and fully transparent.
fs::path transparent_photo(const fs::path& dir) {
  imaging::RgbaImage img(40, 30);
  for (uint32_t y = 0; y < 30; ++y)
    for (uint32_t x = 0; x < 40; ++x) {
      bool product = x >= 10 && x < 30 && y >= 8 && y < 22;
      uint8_t* p = img.pixel(x, y);
      p[0] = p[1] = p[2] = product ? 20 : 235;
      p[3] = product ? 255 : 0;
    }
  return test::write_png(dir / "Cut.png", img);
}

fs::path opaque_photo(const fs::path& dir, const std::string& name = "Shoe.png") {
  return test::write_png(dir / name, test::product_photo(40, 30, 10, 8, 30, 22));
}

TEST(StateLock, GrantsInRequestOrder) {
  for (bool load_first : {true, false}) {
    CommandHarness h;
    auto photo = opaque_photo(h.dir.path);
    const std::string key = pipeline::cache_key(photo.string());
    std::future<std::expected<std::string, std::string>> first, second;
    {
      // Both requests queue behind a holder; the order in which they were sent decides.
      commands::StateGuard holder = commands::lock_state(h.app->state);
      auto send = [&](const char* name) {
        auto p = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
        auto f = p->get_future();
        EXPECT_TRUE(
            commands::invoke_handler(name, path_args(photo), h.app, [p](auto r) { p->set_value(std::move(r)); }));
        return f;
      };
      first = send(load_first ? "load_original_preview" : "evict_preview_cache");
      second = send(load_first ? "evict_preview_cache" : "load_original_preview");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    ASSERT_TRUE(first.get().has_value());
    ASSERT_TRUE(second.get().has_value());
    EXPECT_EQ(commands::lock_state(h.app->state)->preview_caches.contains(key), !load_first);
  }
}

TEST(PreviewCommand, RemovalDepthAndRetryGates) {
  struct Row {
    const char* name;
    std::string bg;
    std::string shadow;
    bool remove_bg;
    bool force;
    std::vector<std::string> seam_results;  // "" succeeds, anything else is the failure text
    bool expect_remover;                    // a remover was handed to the pipeline (and stays resident)
    bool expect_depth;
    size_t expect_calls;
    std::string expect_error;  // empty: success
  };
  const Row rows[] = {
      {"none background never loads a model and never retries",
       "none",
       "off",
       true,
       true,
       {kOom},
       false,
       false,
       1,
       kAdvicePrefix + kOom + ")"},
      {"white without removeBg still loads and retries once",
       "white",
       "off",
       false,
       true,
       {kOom, ""},
       true,
       false,
       2,
       ""},
      {"second out-of-memory is the one reported",
       "white",
       "off",
       true,
       true,
       {kOom, std::string("again ") + kOom},
       true,
       false,
       2,
       kAdvicePrefix + "again " + kOom + ")"},
      {"not forced: no background model, depth for hyperRealistic",
       "white",
       "hyperRealistic",
       true,
       false,
       {""},
       false,
       true,
       1,
       ""},
      {"direct path rewrites a bfcarena text in any case",
       "transparent",
       "off",
       true,
       false,
       {"oops BfcArena"},
       false,
       false,
       1,
       kAdvicePrefix + "oops BfcArena)"},
      {"other failures pass unchanged",
       "white",
       "off",
       true,
       true,
       {"Failed to decode x: bad"},
       true,
       false,
       1,
       "Failed to decode x: bad"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    CommandHarness h(true);
    size_t calls = 0;
    bool saw_remover = false, saw_depth = false, saw_force = false;
    h.app->seam.preview = [&](models::background::BackgroundRemover* remover, models::depth::DepthEstimator* depth,
                              auto&, std::string_view, const ProcessingConfig&, bool force,
                              const pipeline::PipelineHost*) -> std::expected<PreviewResult, std::string> {
      const std::string& out = r.seam_results[std::min(calls, r.seam_results.size() - 1)];
      ++calls;
      saw_remover = remover != nullptr;
      saw_depth = depth != nullptr;
      saw_force = force;
      if (!out.empty()) return std::unexpected(out);
      return PreviewResult{};
    };
    auto reply = h.call("process_single_preview",
                        preview_args(h.dir.path / "p.png", config_json(r.bg, r.shadow, r.remove_bg), r.force));
    if (r.expect_error.empty())
      EXPECT_TRUE(reply.has_value()) << reply.error();
    else
      EXPECT_EQ(reply, std::unexpected(r.expect_error));
    EXPECT_EQ(calls, r.expect_calls);
    EXPECT_EQ(saw_remover, r.expect_remover);
    EXPECT_EQ(saw_depth, r.expect_depth);
    EXPECT_EQ(saw_force, r.force);
    auto state = commands::lock_state(h.app->state);
    EXPECT_EQ(state->models.bg_remover.has_value(), r.expect_remover);
  }
}

TEST(PreviewCommand, ModelFailuresComeBackUnchanged) {
  CommandHarness h(true);
  bool called = false;
  h.app->seam.preview = [&](auto&&...) -> std::expected<PreviewResult, std::string> {
    called = true;
    return PreviewResult{};
  };
  // A model file that is no model: the loader's text, not the GPU-memory advice, and no pipeline run.
  fs::remove(h.data_dir / "models" / "birefnet-full.onnx");
  std::ofstream(h.data_dir / "models" / "birefnet-full.onnx") << "failed to allocate: not a model";
  auto cfg = config_json("white", "off", true);
  cfg["bgModelId"] = "birefnet-full";
  auto reply = h.call("process_single_preview", preview_args(h.dir.path / "p.png", cfg, true));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().rfind("Background model 'birefnet-full' could not be loaded ", 0), 0u) << reply.error();
  fs::remove(h.data_dir / "models" / "ben2.onnx");
  cfg["bgModelId"] = "ben2";
  EXPECT_EQ(h.call("process_single_preview", preview_args(h.dir.path / "p.png", cfg, true)),
            std::unexpected(std::string("Model ben2 not downloaded")));
  EXPECT_FALSE(called);

  // The reload between the two attempts fails: both texts, inside the advice.
  h.app->seam.preview = [&](auto&&...) -> std::expected<PreviewResult, std::string> {
    fs::remove(h.data_dir / "models" / "birefnet-lite.onnx");
    return std::unexpected(std::string(kOom));
  };
  EXPECT_EQ(
      h.call("process_single_preview", preview_args(h.dir.path / "p.png", config_json("white", "off", true), true)),
      std::unexpected(kAdvicePrefix + kOom +
                      "; reloading the model to retry also failed: Model birefnet-lite not downloaded)"));
}

TEST(ExportCommand, GatesAndCacheKeysAfterSuccessAndFailure) {
  CommandHarness h(true);
  auto cached = opaque_photo(h.dir.path, "Cached.png");
  auto uncached = opaque_photo(h.dir.path, "Uncached.png");
  ASSERT_TRUE(h.call("load_original_preview", path_args(cached)).has_value());
  const std::string cached_key = pipeline::cache_key(cached.string());
  {
    auto state = commands::lock_state(h.app->state);
    auto& e = state->preview_caches.at(cached_key);
    e.upscaled_prod = imaging::RgbImage(4, 4);
    e.upscaled_mask = imaging::GrayImage(4, 4);
  }
  const fs::path out = h.dir.path / "out";
  auto export_args = [&](const fs::path& photo, const json::Value& cfg) {
    return json::to_compact(json::Value{{"imagePath", photo.string()}, {"config", cfg}, {"outputDir", out.string()}});
  };
  // "none" with removeBg on: no model, one attempt, the failure still reworded; the entry keeps all but the upscale.
  int calls = 0;
  h.app->seam.export_photo = [&](auto* remover, auto*, pipeline::cache::PreviewCaches& caches, std::string_view path,
                                 auto&&...) -> std::expected<ExportResult, std::string> {
    ++calls;
    EXPECT_EQ(remover, nullptr);
    // The export makes an entry for an uncached photo, as the real one does.
    caches.try_emplace(pipeline::cache_key(path));
    return std::unexpected(std::string(kOom));
  };
  for (const auto& photo : {cached, uncached})
    EXPECT_EQ(h.call("export_single", export_args(photo, config_json("none", "off", true))),
              std::unexpected(kAdvicePrefix + kOom + ")"));
  EXPECT_EQ(calls, 2);
  {
    auto state = commands::lock_state(h.app->state);
    EXPECT_EQ(state->preview_caches.size(), 1u);
    auto& e = state->preview_caches.at(cached_key);
    EXPECT_FALSE(e.upscaled_prod.has_value());
    EXPECT_FALSE(e.upscaled_mask.has_value());
    EXPECT_FALSE(e.orig_b64.empty());
    EXPECT_FALSE(state->models.bg_remover.has_value());
  }

  // The real export: a missing model rejects before anything is written; then files for both photos.
  h.app->seam.export_photo = nullptr;
  auto white = config_json("white", "hyperRealistic", false);
  white["bgModelId"] = "ben2";
  fs::remove(h.data_dir / "models" / "ben2.onnx");
  EXPECT_EQ(h.call("export_single", export_args(uncached, white)),
            std::unexpected(std::string("Model ben2 not downloaded")));
  EXPECT_FALSE(fs::exists(out));
  fs::remove(h.data_dir / "models" / "depth-anything-v2-small.onnx");  // realistic shadows go ahead without it
  white["bgModelId"] = "birefnet-lite";
  for (const auto& photo : {cached, uncached}) {
    auto reply = h.call("export_single", export_args(photo, white));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    auto paths = (*json::parse(*reply))["paths"];
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(fs::exists(paths[0].get<std::string>()));
  }
  auto state = commands::lock_state(h.app->state);
  EXPECT_EQ(state->preview_caches.size(), 1u);
  EXPECT_TRUE(state->preview_caches.contains(cached_key));
  EXPECT_TRUE(state->models.bg_remover.has_value());
}

// A re-run with skipExisting passes over a photo only when every file it would write is there; nothing is exported.
TEST(ExportCommands, SkipExistingPassesOverOnlyPhotosWithEveryFile) {
  CommandHarness h;
  const fs::path photo = test::write_png(h.dir.path / "p.png", test::product_photo(64, 48, 16, 12, 48, 36));
  const fs::path out = h.dir.path / "out";
  int exports = 0;
  h.app->seam.export_photo = [&](auto&&...) -> std::expected<ExportResult, std::string> {
    ++exports;
    return ExportResult{};
  };
  struct Case {
    std::vector<std::string> presets;
    std::vector<std::string> present;
    bool skip;
    bool exported;
  };
  const Case cases[] = {
      {{"etsy"}, {}, true, true},
      {{"etsy"}, {"p_etsy.png"}, true, false},
      {{"etsy"}, {"p_etsy.png"}, false, true},
      {{"etsy"}, {"p_ebay.png"}, true, true},
      {{"etsy", "ebay"}, {"etsy/p.png"}, true, true},
      {{"etsy", "ebay"}, {"etsy/p.png", "ebay/p.png"}, true, false},
      {{}, {"p_export.png"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} present, skip {}", fmt::join(c.present, " "), c.skip));
    fs::remove_all(out);
    for (const std::string& name : c.present) {
      fs::create_directories((out / name).parent_path());
      std::ofstream(out / name) << "kept";
    }
    auto cfg = config_json("none", "off", false);
    cfg["cropPresets"] = c.presets;
    const int before = exports;
    auto reply = h.call(
        "export_single",
        json::to_compact(json::Value{
            {"imagePath", photo.string()}, {"config", cfg}, {"outputDir", out.string()}, {"skipExisting", c.skip}}));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const json::Value r = *json::parse(*reply);
    EXPECT_EQ(exports - before, c.exported ? 1 : 0);
    EXPECT_EQ(r.contains("skipped"), !c.exported);
    if (!c.exported) {
      std::vector<std::string> expected;
      for (const std::string& name : c.present) expected.push_back((out / name).string());
      EXPECT_EQ(r["paths"].get<std::vector<std::string>>(), expected);
      EXPECT_EQ(r["skipped"], true);
    }
  }
}

// The page sends the sample in the product layer's pixels; the product starts at the crop origin (9, 7).
TEST(MaskCommands, SelectionSampleIsShiftedByTheCropOrigin) {
  CommandHarness h;
  auto photo = transparent_photo(h.dir.path);
  const std::string key = pipeline::cache_key(photo.string());
  ASSERT_TRUE(h.call("load_original_preview", path_args(photo)).has_value());
  // Product pixel (2, 2) is photo pixel (11, 9), inside the dark product; photo pixel (2, 2) is background.
  const auto cfg = config_json("white", "off", true);
  const json::Value selection = {{"sampleX", 2}, {"sampleY", 2}, {"tolerance", 10}, {"value", 0}};
  auto reply =
      h.call("apply_smart_selection",
             json::to_compact(json::Value{{"imagePath", photo.string()}, {"selection", selection}, {"config", cfg}}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  auto state = commands::lock_state(h.app->state);
  const auto& mask = *state->preview_caches.at(key).mask;
  EXPECT_EQ(mask.pixel(11, 9)[0], 0);
  EXPECT_EQ(mask.pixel(20, 15)[0], 0);
}

TEST(MaskCommands, StrokesSelectionAndResetOnATransparentPhoto) {
  CommandHarness h;
  auto photo = transparent_photo(h.dir.path);
  const std::string key = pipeline::cache_key(photo.string());
  auto cfg = config_json("white", "off", true);
  auto edit_args = [&](const char* member, const json::Value& v) {
    return json::to_compact(json::Value{{"imagePath", photo.string()}, {member, v}, {"config", cfg}});
  };
  const json::Value stroke = {{"pixels", {{-1000, -1000}, {1000, 1000}}}, {"value", 255}, {"radius", 0}};

  EXPECT_EQ(h.call("apply_brush_stroke", edit_args("stroke", stroke)),
            std::unexpected("No preview cache for this image: " + key));
  EXPECT_EQ(h.call("apply_smart_selection",
                   edit_args("selection", {{"sampleX", 0}, {"sampleY", 0}, {"tolerance", 10}, {"value", 0}})),
            std::unexpected(std::string("No preview cache for this image")));
  EXPECT_EQ(
      h.call("reset_mask_refinement", json::to_compact(json::Value{{"imagePath", photo.string()}, {"config", cfg}})),
      std::unexpected(std::string("No preview cache")));

  // The photo's transparency is its mask; no model is involved.
  ASSERT_TRUE(h.call("load_original_preview", path_args(photo)).has_value());
  imaging::GrayImage before;
  {
    auto state = commands::lock_state(h.app->state);
    ASSERT_TRUE(state->preview_caches.at(key).mask.has_value());
    before = *state->preview_caches.at(key).mask;
  }
  // Far-away points: a one-pixel line through the photo, shifted by the crop origin (9, 7).
  auto reply = h.call("apply_brush_stroke", edit_args("stroke", stroke));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  auto result = *json::parse(*reply);
  EXPECT_FALSE(result["productBase64"].is_null());
  {
    auto state = commands::lock_state(h.app->state);
    auto& e = state->preview_caches.at(key);
    ASSERT_TRUE(e.pre_mask.has_value());
    EXPECT_EQ(e.pre_mask->data, before.data);
    for (uint32_t y = 0; y < 30; ++y)
      for (uint32_t x = 0; x < 40; ++x) {
        uint8_t expected = (x == y + 2) ? 255 : before.pixel(x, y)[0];
        ASSERT_EQ(e.mask->pixel(x, y)[0], expected) << x << "," << y;
      }
  }
  // The stroke widened the product's box to the whole photo, so the crop origin is now (0, 0): product pixel
  // (12, 20) is the dark product (with the old origin it would be light background). The fill erases the product.
  ASSERT_TRUE(h.call("apply_smart_selection",
                     edit_args("selection", {{"sampleX", 12}, {"sampleY", 20}, {"tolerance", 10}, {"value", 0}}))
                  .has_value());
  {
    auto state = commands::lock_state(h.app->state);
    auto& e = state->preview_caches.at(key);
    EXPECT_EQ(e.mask->pixel(20, 15)[0], 0);
    EXPECT_EQ(e.mask->pixel(2, 0)[0], 255);  // the stroke outside the product stays
    EXPECT_EQ(e.pre_mask->data, before.data);
  }
  // A sample that overflows past the photo changes nothing but still rebuilds.
  ASSERT_TRUE(
      h.call("apply_smart_selection",
             edit_args("selection", {{"sampleX", 4294967295u}, {"sampleY", 0}, {"tolerance", 100}, {"value", 255}}))
          .has_value());
  auto reset_args = json::to_compact(json::Value{{"imagePath", photo.string()}, {"config", cfg}});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(h.call("reset_mask_refinement", reset_args).has_value());
    auto state = commands::lock_state(h.app->state);
    auto& e = state->preview_caches.at(key);
    EXPECT_EQ(e.mask->data, before.data);
    EXPECT_FALSE(e.pre_mask.has_value());
  }

  // A photo without transparency and without a preview has no mask: refused, entry untouched.
  auto opaque = opaque_photo(h.dir.path);
  ASSERT_TRUE(h.call("load_original_preview", path_args(opaque)).has_value());
  EXPECT_EQ(h.call("apply_brush_stroke",
                   json::to_compact(json::Value{{"imagePath", opaque.string()}, {"stroke", stroke}, {"config", cfg}})),
            std::unexpected(std::string("No mask available — run background removal first")));
  auto state = commands::lock_state(h.app->state);
  EXPECT_FALSE(state->preview_caches.at(pipeline::cache_key(opaque.string())).pre_mask.has_value());
}

TEST(PreviewCommand, OriginalPreviewAndRotation) {
  CommandHarness h;
  auto photo = opaque_photo(h.dir.path);
  const std::string key = pipeline::cache_key(photo.string());
  EXPECT_EQ(h.call("rotate_source", json::to_compact(json::Value{{"imagePath", photo.string()}, {"clockwise", true}})),
            std::unexpected("No cached image for " + key));
  auto first = *json::parse(*h.call(
      "load_original_preview", json::to_compact(json::Value{{"imagePath", photo.string()}, {"sourceRotation", 90}})));
  EXPECT_EQ(first["previewWidth"], 30);
  EXPECT_EQ(first["previewHeight"], 40);
  EXPECT_EQ(first["previewBase64"], first["originalBase64"]);
  EXPECT_TRUE(first["productBase64"].is_null());
  EXPECT_TRUE(first["cropOffsetX"].is_null());
  // Cached already: another rotation is ignored.
  auto again = *json::parse(*h.call(
      "load_original_preview", json::to_compact(json::Value{{"imagePath", photo.string()}, {"sourceRotation", 0}})));
  EXPECT_EQ(again, first);
  // Four quarter turns bring the cached photo back.
  json::Value turned;
  for (int i = 0; i < 4; ++i) {
    auto r =
        h.call("rotate_source", json::to_compact(json::Value{{"imagePath", photo.string()}, {"clockwise", false}}));
    ASSERT_TRUE(r.has_value()) << r.error();
    turned = *json::parse(*r);
    EXPECT_EQ(turned["previewWidth"], i % 2 == 0 ? 40 : 30);
  }
  EXPECT_EQ(turned["previewBase64"], first["previewBase64"]);
}

}  // namespace
}  // namespace brisquel

namespace brisquel {
namespace {

// The real pipeline with the stand-in models on the sample photos: preview, touch-up, export, batch.
TEST(EndToEnd, SamplePhotosThroughTheCommands) {
  CommandHarness h(true);
  const fs::path samples = test::source_dir() / "samples";
  const fs::path out = h.dir.path / "out";
  auto cfg = config_json("white", "simple", true, out);
  for (const char* name : {"mug.jpg", "bottle.png", "sneaker.webp"}) {
    SCOPED_TRACE(name);
    const fs::path photo = samples / name;
    auto preview = h.call("process_single_preview", preview_args(photo, cfg, true));
    ASSERT_TRUE(preview.has_value()) << preview.error();
    auto result = *json::parse(*preview);
    ASSERT_FALSE(result["productBase64"].is_null());
    const uint32_t pw = result["productWidth"].get<uint32_t>();
    const uint32_t ph = result["productHeight"].get<uint32_t>();
    EXPECT_GT(pw, 0u);
    EXPECT_LT(pw, imaging::width_of(*image_loader::load_image(photo)));
    EXPECT_EQ(h.events_named("preview-progress").empty(), false);

    // Erase the whole product with one stroke across its box: the product layer comes back empty.
    json::Value stroke = {{"pixels", {{0, 0}, {pw, ph}}}, {"value", 0}, {"radius", std::max(pw, ph)}};
    auto edited =
        h.call("apply_brush_stroke",
               json::to_compact(json::Value{{"imagePath", photo.string()}, {"stroke", stroke}, {"config", cfg}}));
    ASSERT_TRUE(edited.has_value()) << edited.error();
    auto reset =
        h.call("reset_mask_refinement", json::to_compact(json::Value{{"imagePath", photo.string()}, {"config", cfg}}));
    ASSERT_TRUE(reset.has_value()) << reset.error();
    EXPECT_EQ((*json::parse(*reset))["productWidth"], pw);

    auto exported = h.call(
        "export_single",
        json::to_compact(json::Value{{"imagePath", photo.string()}, {"config", cfg}, {"outputDir", out.string()}}));
    ASSERT_TRUE(exported.has_value()) << exported.error();
    auto paths = (*json::parse(*exported))["paths"];
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], (out / (photo.stem().string() + "_export.png")).string());
    EXPECT_TRUE(image_loader::load_image(paths[0].get<std::string>()).has_value());
  }
  auto batch = h.call(
      "process_batch",
      json::to_compact(json::Value{{"imagePaths", {(samples / "mug.jpg").string(), (samples / "bottle.png").string()}},
                                   {"config", cfg}}));
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(json::parse(*batch)->get<std::vector<std::string>>(),
            (std::vector<std::string>{(out / "mug_default.png").string(), (out / "bottle_default.png").string()}));
  EXPECT_EQ(commands::lock_state(h.app->state)->preview_caches.size(), 3u);
}

// A run names the photo it exports next: that photo is cut out beside the export and its own export takes it.
// Four photos of a run, each with its product elsewhere.
std::vector<fs::path> run_photos(const fs::path& dir) {
  std::vector<fs::path> photos;
  for (uint32_t i = 0; i < 4; ++i) {
    photos.push_back(test::write_png(dir / fmt::format("p{}.png", i),
                                     test::product_photo(320, 240, 30 + 10 * i, 20, 200 + 15 * i, 220)));
  }
  return photos;
}

// The run's photo `next` is being prepared, turned as its own step turns it; none after the last photo.
void expect_prepared(const AppState& state, const std::vector<fs::path>& photos, const uint32_t* rotation,
                     size_t next) {
  if (next >= photos.size()) {
    EXPECT_FALSE(state.photo_ahead.has_value());
    return;
  }
  ASSERT_TRUE(state.photo_ahead.has_value());
  EXPECT_EQ(state.photo_ahead->key, pipeline::cache_key(photos[next].string()));
  EXPECT_EQ(state.photo_ahead->rotation, rotation[next]);
}

TEST(ExportCommands, NextPhotoIsPreparedBesideTheExportWithTheSameFiles) {
  CommandHarness h(true);
  const std::vector<fs::path> photos = run_photos(h.dir.path);
  // The second photo turned: its export is made turned, and so is its preparation.
  const uint32_t rotation[] = {0, 90, 0, 0};
  auto cfg = config_json("white", "off", true);
  cfg["cropPresets"] = {"etsy"};
  auto export_args = [&](size_t i, const fs::path& out, bool with_next) {
    json::Value c = cfg;
    c["sourceRotation"] = rotation[i];
    json::Value a{{"imagePath", photos[i].string()}, {"config", c}, {"outputDir", out.string()}};
    if (with_next && i + 1 < photos.size()) {
      a["nextImagePath"] = photos[i + 1].string();
      a["nextSourceRotation"] = rotation[i + 1];
    }
    return json::to_compact(a);
  };
  auto files_in = [](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  };
  for (size_t i = 0; i < photos.size(); ++i)
    ASSERT_TRUE(h.call("export_single", export_args(i, h.dir.path / "one", false)).has_value());

  test::LogCapture cap("brisquel_lib::pipeline::export=debug");
  for (size_t i = 0; i < photos.size(); ++i) {
    ASSERT_TRUE(h.call("export_single", export_args(i, h.dir.path / "run", true)).has_value());
    auto state = commands::lock_state(h.app->state);
    EXPECT_TRUE(state->preview_caches.empty());  // entries the exports made go again
    expect_prepared(*state, photos, rotation, i + 1);
  }
  EXPECT_EQ(files_in(h.dir.path / "run"), files_in(h.dir.path / "one"));
  const auto taken = cap.messages("brisquel_lib::pipeline::export");
  EXPECT_EQ(
      std::ranges::count_if(taken, [](const std::string& l) { return l.starts_with("[export] prepared beside"); }), 3);

  // Any other command ends a preparation: nothing keeps the remover busy behind its back.
  ASSERT_TRUE(h.call("export_single", export_args(0, h.dir.path / "run", true)).has_value());
  ASSERT_TRUE(h.call("load_original_preview", path_args(photos[3])).has_value());
  EXPECT_FALSE(commands::lock_state(h.app->state)->photo_ahead.has_value());
}

TEST(PreviewCommands, ProcessAllPreparesTheNextPhotoBesideThePreviewWithTheSameResults) {
  CommandHarness h(true);
  const std::vector<fs::path> photos = run_photos(h.dir.path);
  // The third photo turned: its preparation is turned as its preview is.
  const uint32_t rotation[] = {0, 0, 270, 0};
  const json::Value cfg = config_json("white", "simple", true);
  auto args = [&](size_t i, bool with_next) {
    json::Value c = cfg;
    c["sourceRotation"] = rotation[i];
    json::Value a{{"imagePath", photos[i].string()}, {"config", c}, {"forceBgRemoval", true}};
    if (with_next && i + 1 < photos.size()) {
      a["nextImagePath"] = photos[i + 1].string();
      a["nextSourceRotation"] = rotation[i + 1];
    }
    return json::to_compact(a);
  };
  std::vector<std::string> alone;
  for (size_t i = 0; i < photos.size(); ++i) {
    auto reply = h.call("process_single_preview", args(i, false));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    alone.push_back(*reply);
  }
  ASSERT_TRUE(h.call("clear_all_preview_caches", "{}").has_value());

  test::LogCapture cap("brisquel_lib::pipeline::preview=debug");
  for (size_t i = 0; i < photos.size(); ++i) {
    auto reply = h.call("process_single_preview", args(i, true));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, alone[i]) << "photo " << i;
    auto state = commands::lock_state(h.app->state);
    expect_prepared(*state, photos, rotation, i + 1);
  }
  const auto lines = cap.messages("brisquel_lib::pipeline::preview");
  EXPECT_EQ(
      std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("[preview] prepared beside"); }), 3);

  // A preview of another photo ends the preparation and finds nothing stale.
  ASSERT_TRUE(h.call("process_single_preview", args(0, true)).has_value());
  ASSERT_TRUE(h.call("process_single_preview", args(3, false)).has_value());
  EXPECT_FALSE(commands::lock_state(h.app->state)->photo_ahead.has_value());
}

TEST(PreviewCommands, LayersThePageHoldsAreNamedAndLeftOut) {
  CommandHarness h(true);
  const fs::path photo = run_photos(h.dir.path)[1];
  json::Value cfg = config_json("white", "simple", true);
  auto call = [&](const char* cmd, json::Value args, const json::Value& known) {
    args["imagePath"] = photo.string();
    if (!known.is_null()) args["knownLayers"] = known;
    auto reply = h.call(cmd, json::to_compact(args));
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply ? *json::parse(*reply) : json::Value();
  };
  const char* kLayers[][2] = {{"productBase64", "productToken"},
                              {"shadowBase64", "shadowToken"},
                              {"backgroundBase64", "backgroundToken"},
                              {"originalBase64", "originalToken"}};
  auto tokens_of = [&](const json::Value& r) {
    json::Value t = json::Value::array();
    for (const auto& layer : kLayers) t.push_back(r[layer[1]]);
    return t;
  };
  // The page's layers after a reply: each text as sent, or the one it held under the same name.
  auto drawn = [&](const json::Value& held, const json::Value& sent) {
    json::Value d = held;
    for (const auto& [text, token] : kLayers) {
      d[token] = sent[token];
      if (!(sent[text].is_null() || sent[text] == "")) d[text] = sent[text];
    }
    return d;
  };
  // A reply to the page holding `held` draws what a full reply draws, and leaves out exactly the layers it holds.
  auto expect_as_full = [&](const json::Value& held, const json::Value& sent, const json::Value& full) {
    const json::Value d = drawn(held, sent);
    for (const auto& [text, token] : kLayers) {
      SCOPED_TRACE(text);
      ASSERT_TRUE(full[token].is_string());
      EXPECT_EQ(sent[token], full[token]);
      EXPECT_EQ(held[token] == full[token], sent[text].is_null() || sent[text] == "");
      EXPECT_EQ(d[text], full[text]);
    }
    EXPECT_EQ(sent["previewBase64"], full["previewBase64"]);
  };
  auto left_out = [](const json::Value& r, const char* text) { return r[text].is_null() || r[text] == ""; };

  const json::Value first = call("process_single_preview", {{"config", cfg}, {"forceBgRemoval", true}}, nullptr);
  // A shadow change: only the shadow is sent again.
  cfg["shadow"]["opacity"] = 0.2;
  const json::Value args{{"config", cfg}, {"forceBgRemoval", true}};
  const json::Value shadowed = call("process_single_preview", args, tokens_of(first));
  const json::Value full = call("process_single_preview", args, nullptr);
  expect_as_full(first, shadowed, full);
  EXPECT_FALSE(left_out(shadowed, "shadowBase64"));
  for (const char* text : {"productBase64", "backgroundBase64", "originalBase64"})
    EXPECT_TRUE(left_out(shadowed, text));

  // A stroke: the cut-out is sent, the background and the original are not; the reset brings back the first
  // cut-out, which the page no longer holds.
  const json::Value stroke = {{"pixels", {{5, 5}, {60, 40}}}, {"value", 0}, {"radius", 6}};
  const json::Value stroked = call("apply_brush_stroke", {{"config", cfg}, {"stroke", stroke}}, tokens_of(full));
  EXPECT_FALSE(left_out(stroked, "productBase64"));
  EXPECT_NE(stroked["productToken"], full["productToken"]);
  EXPECT_TRUE(left_out(stroked, "backgroundBase64") && left_out(stroked, "originalBase64"));
  const json::Value page = drawn(full, stroked);
  const json::Value reset = call("reset_mask_refinement", {{"config", cfg}}, tokens_of(page));
  expect_as_full(page, reset, full);
  EXPECT_FALSE(left_out(reset, "productBase64"));

  // "composite": false leaves the composed preview out and nothing else, for previews and mask commands alike.
  const json::Value bare =
      call("process_single_preview", {{"config", cfg}, {"forceBgRemoval", false}, {"composite", false}}, nullptr);
  json::Value with_it = bare;
  with_it["previewBase64"] = full["previewBase64"];
  EXPECT_EQ(bare["previewBase64"], "");
  EXPECT_EQ(with_it, full);
  const json::Value bare_stroke =
      call("apply_brush_stroke", {{"config", cfg}, {"stroke", stroke}, {"composite", false}}, nullptr);
  EXPECT_EQ(bare_stroke["previewBase64"], "");
  EXPECT_EQ(bare_stroke["productToken"], stroked["productToken"]);
  EXPECT_NE(call("process_single_preview", {{"config", cfg}, {"forceBgRemoval", false}}, nullptr)["previewBase64"], "");
}

// Asked for raw layers, the preview names the cut-out and the canvas shadow by token and size instead of sending
// their PNGs, and preview_layer serves exactly the pixels the PNG form's layers decode to (channel order, rows,
// straight alpha); the background stays the PNG form's. A stroke's new cut-out is held beside the one the page may
// still be fetching; a held cut-out is named again, not sent.
TEST(PreviewCommands, RawLayersServeThePngsPixels) {
  CommandHarness h(true);
  const fs::path photo = run_photos(h.dir.path)[1];
  auto call = [&](const char* cmd, json::Value args, bool raw) {
    args["imagePath"] = photo.string();
    if (raw) args["rawLayers"] = true;
    auto reply = h.call(cmd, json::to_compact(args));
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply ? *json::parse(*reply) : json::Value();
  };
  // The bytes the page gets for a token, or none.
  const auto served = [&](const json::Value& token) -> std::optional<test::Bytes> {
    if (!token.is_string()) return std::nullopt;
    auto reply = h.call("preview_layer", json::to_compact(json::Value{{"token", token}}));
    if (!reply) return std::nullopt;
    return test::base64_decode(json::parse(*reply)->get<std::string>());
  };
  // The cut-out and the canvas shadow: raw pixels equal to the PNG form's.
  const auto expect_same_pixels = [&](const json::Value& png, const json::Value& raw) {
    for (const std::string layer : {"product", "shadow"}) {
      SCOPED_TRACE(layer);
      const std::string text = layer + "Base64", token = layer + "Token", size = layer + "Raw";
      EXPECT_TRUE(png[size].is_null());
      EXPECT_TRUE(raw[text].is_null());
      const auto decoded =
          image_loader::decode_image(test::base64_decode(png[text].is_string() ? png[text].get<std::string>() : ""));
      const std::optional<test::Bytes> bytes = served(raw[token]);
      if (!decoded || !bytes) {
        ADD_FAILURE() << "no PNG layer or none served under " << raw[token];
        continue;
      }
      const imaging::RgbaImage expected = imaging::to_rgba8(*decoded);
      EXPECT_EQ(raw[size], (json::Value{{"width", expected.width}, {"height", expected.height}}));
      EXPECT_TRUE(*bytes == expected.data);
    }
    for (const char* same : {"backgroundBase64", "previewBase64", "productWidth", "cropOffsetX", "shadowWidth"}) {
      EXPECT_TRUE(png[same].is_string() || png[same].is_number()) << same;
      EXPECT_EQ(raw[same], png[same]) << same;
    }
  };

  const json::Value cfg = config_json("white", "simple", true);
  const json::Value args{{"config", cfg}, {"forceBgRemoval", true}};
  const json::Value png = call("process_single_preview", args, false);
  const json::Value raw = call("process_single_preview", args, true);
  expect_same_pixels(png, raw);
  // With the cut-out held: named again, the same name and size, no text.
  json::Value again_args = args;
  again_args["knownLayers"] = json::Value::array({raw["productToken"], raw["shadowToken"]});
  const json::Value again = call("process_single_preview", again_args, true);
  EXPECT_EQ(again["productToken"], raw["productToken"]);
  EXPECT_EQ(again["productRaw"], raw["productRaw"]);
  EXPECT_EQ(again["shadowToken"], raw["shadowToken"]);
  EXPECT_EQ(again["shadowRaw"], raw["shadowRaw"]);
  EXPECT_TRUE(again["productBase64"].is_null());
  EXPECT_TRUE(again["shadowBase64"].is_null());

  // A stroke: a new cut-out, equal to the PNG form's; the one before stays fetchable.
  const json::Value stroke = {{"pixels", {{5, 5}, {60, 40}}}, {"value", 0}, {"radius", 6}};
  const json::Value stroked_raw = call("apply_brush_stroke", {{"config", cfg}, {"stroke", stroke}}, true);
  const json::Value stroked_png = call("process_single_preview", {{"config", cfg}, {"forceBgRemoval", false}}, false);
  expect_same_pixels(stroked_png, stroked_raw);
  EXPECT_NE(stroked_raw["productToken"], raw["productToken"]);
  EXPECT_TRUE(served(raw["productToken"]));
  // In bands of rows: each band is its rows of the whole; rows outside the layer are refused.
  const std::optional<test::Bytes> whole = served(stroked_raw["productToken"]);
  const uint32_t width = stroked_raw["productRaw"]["width"].get<uint32_t>();
  const uint32_t height = stroked_raw["productRaw"]["height"].get<uint32_t>();
  ASSERT_TRUE(whole && height >= 3);
  const auto band = [&](json::Value first, json::Value count) {
    json::Value args{{"token", stroked_raw["productToken"]}, {"firstRow", first}};
    if (!count.is_null()) args["rowCount"] = count;
    return h.call("preview_layer", json::to_compact(args));
  };
  test::Bytes joined;
  for (const auto& [first, count] : {std::pair{0u, 1u}, std::pair{1u, height / 2}, std::pair{1u + height / 2, 0u}}) {
    auto reply = band(first, count ? json::Value(count) : json::Value());
    ASSERT_TRUE(reply) << reply.error();
    const test::Bytes bytes = test::base64_decode(json::parse(*reply)->get<std::string>());
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  EXPECT_TRUE(joined == *whole);
  EXPECT_EQ(joined.size(), size_t{width} * height * 4);
  for (const auto& [first, count] : {std::pair{height, 1u}, std::pair{0u, 0u}, std::pair{height - 1, 2u}})
    EXPECT_EQ(band(first, count), std::unexpected(fmt::format("Rows {}..{} lie outside the layer of {} rows", first,
                                                              first + count, height)));
  for (const char* token : {"0123456789abcdef-1x1", "../../etc/passwd", ""})
    EXPECT_EQ(h.call("preview_layer", json::to_compact(json::Value{{"token", token}})),
              std::unexpected(std::string("The preview layer is no longer held")))
        << token;

  // The only photo evicted: none of its cut-outs is held any more.
  EXPECT_TRUE(h.call("evict_preview_cache", json::to_compact(json::Value{{"imagePath", photo.string()}})));
  EXPECT_FALSE(served(stroked_raw["productToken"]));
  EXPECT_EQ(pipeline::layer_store::held_bytes(*h.app->layers), 0u);
}

TEST(PreviewCommands, PlacementFollowsEveryMaskChange) {
  CommandHarness h(true);
  const fs::path photo = run_photos(h.dir.path)[0];
  const std::string key = pipeline::cache_key(photo.string());
  const json::Value cfg = config_json("white", "simple", true);
  auto call = [&](const char* cmd, json::Value args) {
    args["imagePath"] = photo.string();
    args["config"] = cfg;
    auto reply = h.call(cmd, json::to_compact(args));
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply ? *json::parse(*reply) : json::Value();
  };
  // The reply places the cut-out where the mask now puts it.
  auto expect_placed = [&](const json::Value& r, const char* after) {
    SCOPED_TRACE(after);
    pipeline::compositing::CutGeometry g;
    {
      auto state = commands::lock_state(h.app->state);
      g = pipeline::compositing::cut_geometry(*state->preview_caches.at(key).mask);
    }
    EXPECT_EQ(r["cropOffsetX"], g.box.x);
    EXPECT_EQ(r["cropOffsetY"], g.box.y);
    EXPECT_EQ(r["productWidth"], g.box.width);
    EXPECT_EQ(r["productHeight"], g.box.height);
    EXPECT_EQ(r["tightBoxWidth"], g.tight.width);
    EXPECT_EQ(r["tightBoxHeight"], g.tight.height);
  };
  const json::Value first = call("process_single_preview", {{"forceBgRemoval", true}});
  expect_placed(first, "the first preview");
  // Painted product far outside the cut-out's box (points are relative to its corner): the box grows.
  const int64_t x0 = first["cropOffsetX"].get<int64_t>(), y0 = first["cropOffsetY"].get<int64_t>();
  const json::Value grown =
      call("apply_brush_stroke",
           {{"stroke", {{"pixels", {{5 - x0, 5 - y0}, {12 - x0, 5 - y0}}}, {"value", 255}, {"radius", 3}}}});
  EXPECT_NE(grown["productWidth"], first["productWidth"]);
  expect_placed(grown, "a stroke");
  expect_placed(call("process_single_preview", {{"forceBgRemoval", true}}), "a preview after the stroke");
  expect_placed(call("reset_mask_refinement", json::Value::object()), "the reset");
  ASSERT_TRUE(h.call("rotate_source", json::to_compact(json::Value{{"imagePath", photo.string()}, {"clockwise", true}}))
                  .has_value());
  expect_placed(call("process_single_preview", {{"forceBgRemoval", true}}), "a preview after the turn");
}

}  // namespace
}  // namespace brisquel
