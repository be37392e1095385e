#include "pipeline/preview.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "imaging/image_loader.hpp"
#include "models/lighting.hpp"
#include "models/residency.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/export.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"
#include "support/product_photos.hpp"

using namespace brisquel;
using namespace brisquel::pipeline;
using testing::ElementsAre;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// The log target under which cap.count looks for the preview's messages; the export's messages are
// counted under a target of their own.
constexpr const char* kPreview = "brisquel_lib::pipeline::preview";

// Records what the pipeline reports, in order of arrival. The callback captures this, so an Events
// object has to stay at the address where it was built; a copy would go on writing into the first
// one's list.
struct Events {
  std::vector<std::pair<std::string, std::string>> sent;
  PipelineHost app{[this](std::string_view event, std::string_view payload) {
                     sent.emplace_back(std::string(event), std::string(payload));
                   },
                   std::nullopt};
  // The percents in order, all of `preview-progress`.
  std::vector<uint32_t> percents() const {
    // Works on the payload's text without a JSON parser: the key with its quotes and colon is 10
    // characters long, so the number starts at + 10 and std::stoul stops at the closing brace. For
    // {"step":"Loading image...","percent":5} this gives 5.
    std::vector<uint32_t> out;
    for (const auto& [event, payload] : sent) {
      EXPECT_EQ(event, "preview-progress");
      const auto at = payload.find("\"percent\":");
      out.push_back(static_cast<uint32_t>(std::stoul(payload.substr(at + 10))));
    }
    return out;
  }
};

// 200 x 150 photo, product [40, 100) x [30, 110); its mask box with margin is (37, 26) 66 x 88.
struct Fixture {
  test::TempDir dir;
  fs::path photo = test::write_png(dir.path / "shot.png", test::product_photo(200, 150, 40, 30, 100, 110));
  models::background::BackgroundRemover remover = test::stand_in_remover();
  cache::PreviewCaches caches;
  Events events;
  // Simple shadow at half opacity as the common starting point: it needs no depth estimator, so
  // preview() can pass null for that one. Tests change this config in place between calls.
  ProcessingConfig config = [] {
    ProcessingConfig c = test::cut_out_config();
    c.shadow.shadow_type = ShadowType::Simple;
    c.shadow.opacity = 0.5f;
    return c;
  }();

  // Runs one preview with the current config and the shared caches, so a second call sees what the
  // first one stored. A null path means the fixture's own photo. The events pile up over calls
  // until a test clears them.
  std::expected<PreviewResult, std::string> preview(bool force = true, const fs::path* path = nullptr) {
    return preview::process_single_preview(&remover, nullptr, caches, (path ? *path : photo).string(), config, force,
                                           &events.app);
  }
  // Throws when no preview has created the entry yet. The reference leads to the live entry, which
  // is how tests watch a later preview change it.
  cache::PreviewCacheEntry& entry() { return caches.at(photo.string()); }
};

// Throws instead of using ASSERT_*, because those macros return without a value and so do not
// compile in a function that returns an image.
imaging::RgbImage decode(const std::string& base64) {
  const auto bytes = test::base64_decode(base64);
  auto img = image_loader::decode_image(bytes);
  if (!img) throw std::runtime_error(img.error());
  return imaging::to_rgb8(*img);
}

// Reads the size from the encoded image itself, so that a test can compare the layer really sent
// with the sizes the result reports, which may differ on purpose.
std::pair<uint32_t, uint32_t> decoded_size(const std::string& base64) {
  const auto bytes = test::base64_decode(base64);
  auto img = image_loader::decode_image(bytes);
  if (!img) throw std::runtime_error(img.error());
  return {imaging::width_of(*img), imaging::height_of(*img)};
}

TEST(Preview, ProgressEventsFollowTheStagesThatRun) {
  Fixture f;
  ASSERT_TRUE(f.preview().has_value());
  // A first preview passes through the whole sequence: 10 is the background removal and 80 the
  // canvas shadow. The later lists in this test are this one with the stages that were skipped
  // taken out.
  EXPECT_THAT(f.events.percents(), ElementsAre(5, 10, 65, 75, 80, 85, 92));
  EXPECT_EQ(f.events.sent[0].second, R"({"step":"Loading image...","percent":5})");
  EXPECT_EQ(f.events.sent[1].second, R"({"step":"Removing background...","percent":10})");
  EXPECT_EQ(f.events.sent[4].second, R"({"step":"Generating canvas shadow...","percent":80})");

  // The same request again: the mask is reused and nothing behind the sliders is rebuilt.
  f.events.sent.clear();
  // Has to exist before the second preview, and at trace level, to catch the message about the
  // reused mask.
  test::LogCapture cap("trace");
  ASSERT_TRUE(f.preview().has_value());
  // Against the first run 10 and 80 are gone: the mask comes from the cache and the canvas shadow
  // still fits the settings.
  EXPECT_THAT(f.events.percents(), ElementsAre(5, 65, 75, 85, 92));
  EXPECT_EQ(cap.count(kPreview, "[preview] Mask already cached for model 'birefnet-lite'"), 1u);

  // Shadow changes below the tolerances change nothing; beyond them the canvas shadow is redone.
  struct Change {
    const char* name;
    void (*apply)(ShadowSettings&);
    bool redone;
  };
  const std::vector<Change> changes = {
      {"opacity +0.0005", [](ShadowSettings& s) { s.opacity += 0.0005f; }, false},
      {"azimuth +0.05", [](ShadowSettings& s) { s.light_azimuth += 0.05f; }, false},
      {"azimuth +0.2", [](ShadowSettings& s) { s.light_azimuth += 0.2f; }, true},
      {"blur +0.2", [](ShadowSettings& s) { s.blur_radius += 0.2f; }, true},
      {"drop shadow", [](ShadowSettings& s) { s.shadow_type = ShadowType::DropShadow; }, true},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const ShadowSettings before = f.config.shadow;
    c.apply(f.config.shadow);
    f.events.sent.clear();
    ASSERT_TRUE(f.preview().has_value());
    const auto p = f.events.percents();
    // 80 is the percent of the canvas shadow stage, so its presence tells whether the shadow was
    // drawn again.
    EXPECT_EQ(std::ranges::count(p, 80), c.redone ? 1 : 0);
    // A skipped change leaves the recorded settings as they were, so without this step small
    // changes would add up: azimuth +0.05 followed by +0.2 would be measured as +0.25. After a
    // redone shadow the new values are the recorded ones, and the config keeps them.
    if (!c.redone) f.config.shadow = before;  // keep measuring from the recorded values
  }

  // Without a handle nothing is sent and the preview still works.
  f.events.sent.clear();
  auto quiet =
      preview::process_single_preview(&f.remover, nullptr, f.caches, f.photo.string(), f.config, true, nullptr);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(f.events.sent.empty());
}

TEST(Preview, ResultDescribesTheLayers) {
  Fixture f;
  auto r = f.preview();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->preview_width, 200u);
  EXPECT_EQ(r->preview_height, 150u);
  EXPECT_EQ(r->original_base64, f.entry().orig_b64);
  EXPECT_EQ(r->product_width, 66u);
  EXPECT_EQ(r->product_height, 88u);
  EXPECT_EQ(r->crop_offset_x, 37u);
  EXPECT_EQ(r->crop_offset_y, 26u);
  EXPECT_EQ(r->export_canvas_width, 200u);
  EXPECT_EQ(r->export_canvas_height, 150u);
  EXPECT_EQ(r->original_width, 200u);
  EXPECT_EQ(r->original_height, 150u);
  // The shadow layer is a fixed square of 1200 x 1200, whatever the product's size, while the
  // product layer has the size of its 66 x 88 box.
  EXPECT_EQ(r->shadow_width, 1200u);
  EXPECT_EQ(r->shadow_height, 1200u);
  EXPECT_FALSE(r->preset_name.has_value());
  EXPECT_FALSE(r->background_native_width.has_value());
  ASSERT_TRUE(r->product_base64 && r->shadow_base64 && r->background_base64);
  EXPECT_EQ(decoded_size(*r->product_base64), (std::pair<uint32_t, uint32_t>{66, 88}));
  EXPECT_EQ(decoded_size(*r->shadow_base64), (std::pair<uint32_t, uint32_t>{1200, 1200}));
  EXPECT_EQ(decoded_size(*r->background_base64), (std::pair<uint32_t, uint32_t>{200, 150}));

  // The composed preview: the product on white, with the shadow only outside the product.
  const imaging::RgbImage composed = decode(r->preview_base64);
  // (70, 70) lies inside the product and (5, 5) far outside it. The limits leave room for the loss
  // of the JPEG encoding.
  EXPECT_LT(composed.pixel(70, 70)[0], 40);
  EXPECT_GT(composed.pixel(5, 5)[0], 245);
}

TEST(Preview, WithoutForceAPhotoWithoutAlphaIsNotCutOut) {
  Fixture f;
  auto r = f.preview(false);
  ASSERT_TRUE(r.has_value()) << r.error();
  // With no alpha in the photo and force off there is no mask, so the run ends after the loading
  // stage and the whole 200 x 150 photo counts as the product.
  EXPECT_THAT(f.events.percents(), ElementsAre(5));
  EXPECT_FALSE(f.entry().mask.has_value());
  EXPECT_EQ(r->product_width, 200u);
  EXPECT_EQ(r->product_height, 150u);
  // The optional layers and their sizes stay unset as a group, which is how a caller can tell a
  // plain preview from a cut-out one.
  EXPECT_FALSE(r->shadow_base64 || r->background_base64 || r->export_canvas_width || r->crop_offset_x ||
               r->original_width);
  // The corrected photo alone: its light background is not replaced.
  EXPECT_NEAR(decode(r->preview_base64).pixel(5, 5)[0], test::kLightBackground, 2);
}

TEST(Preview, PhotoAlphaIsTheMaskUntilTheModelIsAsked) {
  Fixture f;
  // A transparent photo whose opaque part is the 50 x 20 box at (10, 10): light, so the model would not keep it.
  imaging::RgbaImage cut(120, 80);
  for (uint32_t y = 10; y < 30; ++y)
    for (uint32_t x = 10; x < 60; ++x) {
      uint8_t* p = cut.pixel(x, y);
      p[0] = p[1] = p[2] = 230;
      p[3] = 255;
    }
  const fs::path png = test::write_png(f.dir.path / "cut.png", cut);
  auto first = f.preview(false, &png);
  ASSERT_TRUE(first.has_value()) << first.error();
  // A reference, not a copy: it is read again after the forced preview to see the mask replaced in
  // the same entry.
  const auto& e = f.caches.at(png.string());
  ASSERT_TRUE(e.mask.has_value());
  // An empty model id marks a mask that no model made. It differs from the id of the model asked
  // for, so the forced preview below runs the model instead of reusing the alpha mask.
  EXPECT_EQ(e.mask_model_id, "");
  // The margin is 5 percent of the box, rounded up: 50 pixels give 2.5, so 3 on either side, and
  // the left edge moves from 10 to 7.
  EXPECT_EQ(first->product_width, 56u);  // 50 + 3 + 3
  EXPECT_EQ(first->crop_offset_x, 7u);

  auto forced = f.preview(true, &png);
  ASSERT_TRUE(forced.has_value()) << forced.error();
  EXPECT_EQ(e.mask_model_id, "birefnet-lite");
  // The model calls the dark (transparent black) surroundings product, not the light box.
  EXPECT_EQ(forced->product_width, 120u);
  EXPECT_EQ(forced->crop_offset_x, 0u);
  EXPECT_FALSE(imaging::is_product(e.mask->pixel(30, 20)[0]));
}

TEST(Preview, PlainBranchDrawsThePhotoOverTheBackground) {
  Fixture f;
  imaging::RgbaImage half(40, 20);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 20; ++x) std::fill_n(half.pixel(x, y), 4, 255);  // left half opaque white
  const fs::path png = test::write_png(f.dir.path / "half.png", half);
  // This switch wins over force: although preview() is called with true, no mask is made and the
  // loading stage is the only one reported.
  f.config.remove_bg = false;
  f.config.background.bg_type = BgType::Custom;
  f.config.background.custom_color = Rgb{0, 0, 200};
  auto r = f.preview(true, &png);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_THAT(f.events.percents(), ElementsAre(5));
  const imaging::RgbImage img = decode(r->preview_base64);
  EXPECT_GT(img.pixel(5, 10)[0], 240);  // the photo
  EXPECT_LT(img.pixel(35, 10)[0], 20);  // the background shows through its transparency
  EXPECT_GT(img.pixel(35, 10)[2], 180);
}

// Detects a rebuild by marking the cached pixels: a mark that survives shows that the product was
// kept, a lost one that it was made again. This sees more than comparing images, since a needless
// rebuild would give the same picture.
TEST(Preview, LightingChangesBeyondTheToleranceRebuildTheProduct) {
  Fixture f;
  f.config.lighting_enabled = true;
  ASSERT_TRUE(f.preview().has_value());
  auto& e = f.entry();
  auto mark = [](imaging::RgbaImage& img) { img.data[0] = 1, img.data[1] = 2; };
  auto marked = [](const imaging::RgbaImage& img) { return img.data[0] == 1 && img.data[1] == 2; };
  mark(*e.rgba);
  // Tiny placeholders are enough here, because the test asks whether the enlarged pair is kept or
  // dropped and not what it shows.
  e.upscaled_prod = imaging::Photo(imaging::RgbImage(4, 4));
  e.upscaled_mask = imaging::GrayImage(4, 4);

  // Intensity is a percentage and the recorded strength a fraction: 50.5 is 0.505, which is 0.005
  // away from the recorded 0.5 and within the tolerance.
  f.config.lighting_intensity = 50.5f;
  ASSERT_TRUE(f.preview().has_value());
  EXPECT_TRUE(marked(*e.rgba));
  EXPECT_TRUE(e.upscaled_prod.has_value());
  // The recorded strength stays at the value the product was built with, not the one last asked
  // for. Otherwise a slider moved in small steps would never get beyond the tolerance.
  EXPECT_EQ(e.last_strength, 0.5f);

  // 0.52 is 0.02 away from the recorded 0.5, beyond the tolerance. The enlarged pair must go
  // together with the product, because it was made from the product in its old lighting.
  f.config.lighting_intensity = 52.0f;
  ASSERT_TRUE(f.preview().has_value());
  EXPECT_FALSE(marked(*e.rgba));
  EXPECT_FALSE(e.upscaled_prod || e.upscaled_mask);
  EXPECT_EQ(e.last_strength, 0.52f);
}

TEST(Preview, ShadowOffDropsTheShadowLayers) {
  Fixture f;
  // The realistic shadow is the type that fills the depth field, so the first preview runs with an
  // estimator to give the switch to Off something to drop.
  f.config.shadow.shadow_type = ShadowType::Realistic;
  models::depth::DepthEstimator estimator;
  {
    auto s = models::session::create_session(test::test_models_dir() / "depth-anything-v2-small.onnx",
                                             {models::session::kGpuMemLimit, 2, false});
    ASSERT_TRUE(s.has_value()) << s.error();
    estimator.session = std::move(s->session);
  }
  auto first =
      preview::process_single_preview(&f.remover, &estimator, f.caches, f.photo.string(), f.config, true, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(f.entry().depth && f.entry().canvas_shadow);

  f.config.shadow.shadow_type = ShadowType::Off;
  // fixture preview() passes no estimator, which is enough once the shadow is off. Depth, shadow
  // and canvas shadow are removed from the entry, so a stale layer cannot be sent again.
  auto r = f.preview();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(f.entry().depth || f.entry().shadow || f.entry().canvas_shadow);
  EXPECT_FALSE(r->shadow_base64 || r->shadow_width || r->shadow_height);
  EXPECT_EQ(f.entry().last_shadow_type, ShadowType::Off);
}

TEST(Preview, BackgroundIsRenderedAgainOnlyWhenItsSettingChanges) {
  Fixture f;
  ASSERT_TRUE(f.preview().has_value());
  auto& e = f.entry();
  // A mark in the first byte: it stays 7 as long as the cached background is kept and takes the
  // red value of the colour once it is drawn again.
  e.bg_img->data[0] = 7;

  // The transform is for an image background. This config shows none, so changing it must not cost
  // a new rendering.
  f.config.background.image_transform = ImageTransform{2.0f, 10.0f, 0.1f, 0.1f};
  ASSERT_TRUE(f.preview().has_value());
  EXPECT_EQ(e.bg_img->data[0], 7);

  f.config.background.bg_type = BgType::Custom;
  f.config.background.custom_color = Rgb{10, 20, 30};
  ASSERT_TRUE(f.preview().has_value());
  EXPECT_EQ(e.bg_img->data[0], 10);
  // The whole setting is recorded after a rendering, colour included. The next step depends on
  // this, as it changes the colour while the type stays Custom.
  EXPECT_EQ(e.last_background, f.config.background);

  // Only the colour changes.
  f.config.background.custom_color = Rgb{40, 50, 60};
  ASSERT_TRUE(f.preview().has_value());
  EXPECT_EQ(e.bg_img->data[0], 40);
}

TEST(Preview, TransparentBackgroundShowsACheckerboardAndNoBackgroundLayer) {
  Fixture f;
  f.config.background.bg_type = BgType::Transparent;
  auto r = f.preview();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->background_base64.has_value());
  // Cells of max(8, 200 / 40) = 8 pixels; the top-left cell is white.
  const imaging::RgbImage img = decode(r->preview_base64);
  EXPECT_NEAR(img.pixel(3, 3)[0], 255, 4);
  EXPECT_NEAR(img.pixel(11, 3)[0], 204, 4);
  EXPECT_NEAR(img.pixel(11, 11)[0], 255, 4);
}

TEST(Preview, ImageBackgroundSendsTheFittedPhotoAndKeepsItWhenTheNextOneFails) {
  Fixture f;
  const fs::path bg = test::write_png(f.dir.path / "bg.png", imaging::RgbImage(100, 50, 90));
  f.config.background.bg_type = BgType::Image;
  f.config.background.image_path = bg.string();
  auto r = f.preview();
  ASSERT_TRUE(r.has_value()) << r.error();
  // The native size is that of the file, 100 x 50, although the cached copy and the layer sent are
  // both larger.
  EXPECT_EQ(r->background_native_width, 100u);
  EXPECT_EQ(r->background_native_height, 50u);
  ASSERT_TRUE(r->background_base64.has_value());
  EXPECT_EQ(f.entry().bg_orig->width, 2048u);  // small photos are enlarged into 2048 x 2048
  EXPECT_EQ(f.entry().bg_orig->height, 1024u);
  // The layer is the same picture fitted into 1200 pixels: 100 x 50 times 12 is 1200 x 600, so its
  // sides keep the proportion of the file.
  EXPECT_EQ(decoded_size(*r->background_base64), (std::pair<uint32_t, uint32_t>{1200, 600}));

  // A background that cannot be read does not fail the preview. The last one that loaded stays in
  // use, with its layer and its native size unchanged.
  f.config.background.image_path = (f.dir.path / "missing.png").string();
  auto again = f.preview();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->background_base64, r->background_base64);
  EXPECT_EQ(again->background_native_width, 100u);

  // Another photo replaces it.
  const fs::path other = test::write_png(f.dir.path / "other.png", imaging::RgbImage(60, 80, 200));
  f.config.background.image_path = other.string();
  auto replaced = f.preview();
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(replaced->background_native_width, 60u);
  EXPECT_EQ(replaced->background_native_height, 80u);
  ASSERT_TRUE(replaced->background_base64.has_value());
  EXPECT_NEAR(decode(*replaced->background_base64).pixel(0, 0)[0], 200, 2);
  // Goes back to the first photo so that a loaded background is in the entry again. Clearing the
  // path must then drop it, unlike a path that fails to load.
  f.config.background.image_path = bg.string();
  ASSERT_TRUE(f.preview().has_value());

  f.config.background.image_path.reset();
  auto without = f.preview();
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->background_base64.has_value());
}

TEST(Preview, LargePhotosArePreviewedWithin1200Pixels) {
  Fixture f;
  const fs::path wide = test::write_png(f.dir.path / "wide.png", test::product_photo(1300, 100, 100, 20, 300, 80));
  auto r = f.preview(true, &wide);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->preview_width, 1200u);
  // 1300 x 100 is scaled by 1200 / 1300, which makes the height 92.3 and, rounded, 92. The
  // original width is still reported as 1300.
  EXPECT_EQ(r->preview_height, 92u);
  EXPECT_EQ(r->original_width, 1300u);
  EXPECT_EQ(decoded_size(r->original_base64), (std::pair<uint32_t, uint32_t>{1200, 92}));
}

// A photo whose product is small next to it: the view copy is cut to 8 megapixels, not kept at full size.
TEST(Preview, ViewCopyStaysWithinEightMegapixels) {
  Fixture f;
  const fs::path big = test::write_png(f.dir.path / "big.png", test::product_photo(4000, 2500, 1800, 1000, 2300, 1500));
  auto r = f.preview(true, &big);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& view = f.caches.at(big.string()).view;
  ASSERT_TRUE(view.original);
  const double pixels = double(imaging::width_of(*view.original)) * imaging::height_of(*view.original);
  EXPECT_LE(pixels, 8.01e6);  // each side rounded up
  // 4000 x 2500 is 10 megapixels, so each side shrinks by the root of 0.8 to 3578 x 2237, or
  // 8,003,986 pixels. The lower limit makes sure that the copy is not cut further than needed.
  EXPECT_GT(pixels, 7.9e6);
}

TEST(Preview, Failures) {
  Fixture f;
  const fs::path missing = f.dir.path / "none.jpg";
  auto unreadable = f.preview(true, &missing);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error(), testing::StartsWith("Failed to open "));
  // A photo that cannot be opened must not leave an entry behind, or a later call would find a
  // cached photo without pixels.
  EXPECT_TRUE(f.caches.empty());

  auto r = preview::process_single_preview(nullptr, nullptr, f.caches, f.photo.string(), f.config, true, &f.events.app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Background remover not available");
  // The events were not cleared after the unreadable photo, so this list also shows that the
  // failed load reported nothing. Here the run announces the background removal and stops there
  // for lack of a remover.
  EXPECT_THAT(f.events.percents(), ElementsAre(5, 10));
  // The photo itself was loaded, so its entry exists, but without a mask. That is the state the
  // next call needs to reach its own error.
  EXPECT_FALSE(f.entry().mask.has_value());

  auto no_mask = preview::rebuild_and_encode(f.entry(), nullptr, f.config, nullptr);
  ASSERT_FALSE(no_mask);
  EXPECT_EQ(no_mask.error(), "No mask available — run background removal first");
}

TEST(Preview, PathsThatDifferOnlyByABackslashAreTwoPhotos) {
  // "a\\b.png" is a file of its own beside the folder "a" holding "b.png": each keeps its own cache entry, and
  // exporting one writes that photo, never the other.
  Fixture f;
  fs::create_directories(f.dir.path / "a");
  const fs::path slash = test::write_png(f.dir.path / "a" / "b.png", test::product_photo(200, 150, 40, 30, 100, 110));
  imaging::RgbImage blue = test::product_photo(200, 150, 40, 30, 100, 110);
  // Repaints exactly the product's rectangle, so the two photos have the same shape and the same
  // mask box and differ in colour alone.
  for (uint32_t y = 30; y < 110; ++y)
    for (uint32_t x = 40; x < 100; ++x) blue.pixel(x, y)[0] = 0, blue.pixel(x, y)[1] = 0, blue.pixel(x, y)[2] = 200;
  const fs::path backslash = test::write_png(f.dir.path / "a\\b.png", blue);
  f.config.shadow.shadow_type = ShadowType::Off;
  ASSERT_TRUE(f.preview(true, &slash).has_value());
  ASSERT_TRUE(f.preview(true, &backslash).has_value());
  EXPECT_EQ(f.caches.size(), 2u);
  // The key is the path as given. If backslashes were turned into slashes, both photos would share
  // one key and the second preview would find the first one's pixels.
  EXPECT_EQ(cache_key(backslash.string()), backslash.string());
  for (const fs::path& photo : {slash, backslash}) {
    auto r = exporting::export_photo(&f.remover, nullptr, f.caches, photo.string(), f.config,
                                     (f.dir.path / "out").string(), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto file = image_loader::load_image(r->paths.at(0));
    ASSERT_TRUE(file.has_value());
    const uint8_t* centre = imaging::to_rgb8(*file).pixel(70, 70);
    EXPECT_EQ(centre[2] > 150, photo == backslash) << photo;
  }
}

TEST(Preview, OutOfMemoryIsRetriedWithAReloadedModel) {
  test::TempDir models;
  // The resolver below points at a folder of its own that holds this one model, and it is asked
  // again when the model is loaded for the second attempt.
  fs::copy_file(test::test_models_dir() / "birefnet-lite.onnx", models.path / "birefnet-lite.onnx");
  models::residency::ModelsDirResolver models_dir = [&]() -> std::expected<fs::path, std::string> {
    return models.path;
  };
  Fixture f;
  AppState state;
  ASSERT_TRUE(models::residency::ensure_bg_model(state.models, models_dir, "birefnet-lite").has_value());
  int calls = 0;
  // Uses the pointers it is handed and not a remover kept from outside, because the retry passes
  // the reloaded model on the second call.
  auto step = [&](models::background::BackgroundRemover* bg,
                  models::depth::DepthEstimator* depth) -> std::expected<PreviewResult, std::string> {
    auto r = preview::process_single_preview(bg, depth, state.preview_caches, f.photo.string(), f.config, true,
                                             &f.events.app);
    // The first call runs the whole preview and then reports an error worded like an exhausted
    // GPU, which is what makes the helper try again. The cache is therefore already filled when
    // the second call starts, and the test can check that it still ends with one entry.
    if (++calls == 1) return std::unexpected(std::string("CUDA failure 2: out of memory; BFCArena::Extend failed"));
    return r;
  };
  auto r = models::residency::run_with_gpu_retry(state.models, models_dir, "birefnet-lite", step);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r->crop_offset_x, 37u);
  ASSERT_EQ(state.preview_caches.size(), 1u);
  EXPECT_EQ(state.preview_caches.begin()->second.mask_model_id, "birefnet-lite");
}

// 2600 x 1600 photo whose product box (200, 140) 2200 x 1320 is wider than its 1200-pixel layer: the preview works
// on a smaller copy while every size it reports is the photo's.
struct LargeFixture {
  test::TempDir dir;
  fs::path photo = test::write_png(dir.path / "large.png", test::product_photo(2600, 1600, 300, 200, 2300, 1400));
  models::background::BackgroundRemover remover = test::stand_in_remover();
  cache::PreviewCaches caches;
  ProcessingConfig config = test::cut_out_config();

  std::expected<PreviewResult, std::string> preview() {
    return preview::process_single_preview(&remover, nullptr, caches, photo.string(), config, true, nullptr);
  }
  cache::PreviewCacheEntry& entry() { return caches.at(photo.string()); }
};

// Like decode, but keeps the alpha channel, which the tests of the product and shadow layers read.
imaging::RgbaImage decode_rgba(const std::string& base64) {
  auto img = image_loader::decode_image(test::base64_decode(base64));
  if (!img) throw std::runtime_error(img.error());
  return imaging::to_rgba8(*img);
}

TEST(Preview, LargeProductKeepsThePhotoSizesAndLayerSizes) {
  LargeFixture f;
  f.config.shadow.shadow_type = ShadowType::Simple;
  f.config.shadow.opacity = 0.5f;
  auto r = f.preview();
  ASSERT_TRUE(r.has_value()) << r.error();
  // Confirms that this photo really takes the path with a reduced view; otherwise the size checks
  // below would prove little.
  EXPECT_LT(f.entry().view.scale, 1.0);
  // 1600 x 1200 / 2600 is 738.5, cut to 738. The product layer is scaled by its own factor, 1200 /
  // 2200, which turns 1320 into 720.
  EXPECT_EQ(std::pair(r->preview_width, r->preview_height), (std::pair<uint32_t, uint32_t>{1200, 738}));
  EXPECT_EQ(decoded_size(r->preview_base64), (std::pair<uint32_t, uint32_t>{1200, 738}));
  EXPECT_EQ(std::pair(*r->product_width, *r->product_height), (std::pair<uint32_t, uint32_t>{2200, 1320}));
  EXPECT_EQ(decoded_size(*r->product_base64), (std::pair<uint32_t, uint32_t>{1200, 720}));
  EXPECT_EQ(std::pair(*r->crop_offset_x, *r->crop_offset_y), (std::pair<uint32_t, uint32_t>{200, 140}));
  EXPECT_EQ(std::pair(*r->export_canvas_width, *r->export_canvas_height), (std::pair<uint32_t, uint32_t>{2600, 1600}));
  EXPECT_EQ(decoded_size(*r->background_base64), (std::pair<uint32_t, uint32_t>{1200, 738}));
  EXPECT_EQ(decoded_size(*r->shadow_base64), (std::pair<uint32_t, uint32_t>{1200, 1200}));
  // The product is dark in the middle of the preview and opaque in its layer; the background is white.
  const imaging::RgbImage shown = decode(r->preview_base64);
  // (600, 369) is the middle of the 1200 x 738 preview and (600, 360) the middle of the 1200 x 720
  // product layer. Both stand for the photo's point (1300, 800).
  EXPECT_LT(shown.pixel(600, 369)[0], 60);
  EXPECT_GT(shown.pixel(20, 20)[0], 240);
  EXPECT_GE(decode_rgba(*r->product_base64).pixel(600, 360)[3], 250);
}

TEST(Preview, BrushStrokeOnALargeProductShowsWhereItWasPainted) {
  LargeFixture f;
  ASSERT_TRUE(f.preview().has_value());
  cache::PreviewCacheEntry& e = f.entry();
  // A copy of the pixels, because the stroke paints into the entry's mask in place.
  const imaging::GrayImage before = *e.mask;
  // Erase a disc of radius 150 around the photo's (1300, 800): product pixel (1100, 660).
  const StrokePoint centre{1300, 800};
  // The stroke is given in the photo's coordinates and paints the value 0, which erases. It
  // changes just the full-size mask; the invalidation that follows is what makes the next rebuild
  // derive the reduced mask and the layers again.
  cache::paint_brush_stroke(e, std::span(&centre, 1), 0, 150);
  cache::invalidate_after_mask(e);
  auto r = preview::rebuild_and_encode(e, nullptr, f.config, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*e.mask->pixel(1300, 800), 0);
  // 160 pixels above the centre is just outside the radius of 150, so the mask has to be untouched
  // there.
  EXPECT_GE(*e.mask->pixel(1300, 800 - 160), 250);
  const imaging::RgbImage shown = decode(r->preview_base64);
  EXPECT_GT(shown.pixel(600, 369)[0], 240);  // the white background shows through the hole
  // In the preview the radius shrinks to 150 x 1200 / 2600 = 69 pixels and in the product layer to
  // 150 x 1200 / 2200 = 82. A point 100 pixels above the centre is outside the hole in both, yet
  // still on the product.
  EXPECT_LT(shown.pixel(600, 369 - 100)[0], 60);
  const imaging::RgbaImage product = decode_rgba(*r->product_base64);
  EXPECT_EQ(product.pixel(600, 360)[3], 0);
  EXPECT_GE(product.pixel(600, 360 - 100)[3], 250);

  // Restoring the mask (as a reset does) takes the view's mask from the whole mask again: the hole is gone.
  e.mask = before;
  cache::invalidate_after_mask(e);
  r = preview::rebuild_and_encode(e, nullptr, f.config, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_LT(decode(r->preview_base64).pixel(600, 369)[0], 60);
  EXPECT_GE(decode_rgba(*r->product_base64).pixel(600, 360)[3], 250);
}

// Previews without the composed JPEG carry the same layers; the composite asked for afterwards, from what the
// entry holds, is the one a preview with it would have sent, also after a stroke.
TEST(Preview, TheCompositeIsMadeOnlyWhenAskedAndIsTheSameThen) {
  // Two fixtures with the same photo and settings go through the same steps, one asking for the
  // composite each time and the other leaving it out at first. Separate caches keep one from
  // reusing what the other made.
  LargeFixture with, without;
  for (LargeFixture* f : {&with, &without}) {
    f->config.shadow.shadow_type = ShadowType::Simple;
    f->config.shadow.opacity = 0.5f;
  }
  const auto run = [](LargeFixture& f, bool composite) {
    return preview::process_single_preview(&f.remover, nullptr, f.caches, f.photo.string(), f.config, true, nullptr,
                                           composite);
  };
  // Takes its argument by value, so blanking the composite leaves the full result intact for the
  // second comparison in the loop.
  const auto layers_of = [](PreviewResult r) {
    r.preview_base64.clear();
    return r;
  };
  const auto stroke = [](LargeFixture& f, bool composite) {
    const StrokePoint centre{1300, 800};
    cache::paint_brush_stroke(f.entry(), std::span(&centre, 1), 0, 150);
    cache::invalidate_after_mask(f.entry());
    return preview::rebuild_and_encode(f.entry(), nullptr, f.config, nullptr, composite);
  };
  // The order matters: the stroke needs the entry that the first preview creates, and the slider
  // step then works on the painted mask.
  const struct {
    const char* name;
    std::function<std::expected<PreviewResult, std::string>(LargeFixture&, bool)> step;
  } steps[] = {{"first preview", run}, {"stroke", stroke}, {"slider", [&](LargeFixture& f, bool composite) {
                                                              f.config.shadow.opacity = 0.8f;
                                                              return run(f, composite);
                                                            }}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto full = s.step(with, true);
    auto bare = s.step(without, false);
    ASSERT_TRUE(full.has_value() && bare.has_value());
    ASSERT_FALSE(full->preview_base64.empty());
    EXPECT_TRUE(bare->preview_base64.empty());
    EXPECT_EQ(*bare, layers_of(*full));
    EXPECT_EQ(std::pair(bare->preview_width, bare->preview_height), (std::pair<uint32_t, uint32_t>{1200, 738}));
    // Asked for now, without any change: the same bytes and layers as the preview that made it in one go.
    auto asked = run(without, true);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(*asked, *full);
  }
}

// After a stroke the view is corrected inside the product's box only, with the pixels the whole view's correction
// has there (the exposure model included); a depth shadow, whose estimate reads the whole view, has it all corrected.
TEST(Preview, TheViewIsCorrectedInTheProductsBoxAsTheWholeView) {
  LargeFixture f;
  f.config.lighting_enabled = true;
  f.config.auto_exposure = true;
  f.config.shadow.shadow_type = ShadowType::Simple;
  // An empty callback keeps the run silent. The directory is the one from which the reference
  // below takes the exposure model, so both corrections use the same network.
  const PipelineHost host{{}, test::bin_dir()};
  ASSERT_TRUE(preview::process_single_preview(&f.remover, nullptr, f.caches, f.photo.string(), f.config, true, &host)
                  .has_value());
  cache::PreviewCacheEntry& e = f.entry();
  const StrokePoint centre{1300, 800};
  cache::paint_brush_stroke(e, std::span(&centre, 1), 0, 150);
  cache::invalidate_after_mask(e);
  ASSERT_TRUE(preview::rebuild_and_encode(e, nullptr, f.config, &host).has_value());
  // The reference: the whole reduced view corrected in one call with the mask as it stands after
  // the stroke and the slider's percentage turned into a fraction.
  const auto whole_view = [&] {
    return models::lighting::apply_lighting(*e.view.original, &*e.view.mask, f.config.lighting_intensity / 100.0f,
                                            test::bin_dir() / "models" / "iat_exposure.onnx");
  };
  const imaging::RgbImage whole = whole_view();
  const imaging::RgbImage& lit = std::get<imaging::RgbImage>(*e.view.lit);
  ASSERT_TRUE(e.view.lit_within.has_value());
  const crop::CropBox b = *e.view.lit_within;
  // Makes sure that the box is a real part of the view. 2200 x 1320 out of 2600 x 1600 is about 70
  // percent, below the limit of 75; a box covering the whole view would make the comparison below
  // say nothing about partial correction.
  EXPECT_LT(uint64_t{b.width} * b.height, lit.pixel_count() * 3 / 4);
  size_t differing = 0;
  for (uint32_t y = b.y; y < b.y + b.height; ++y)
    differing += std::memcmp(lit.pixel(b.x, y), whole.pixel(b.x, y), size_t{b.width} * 3) != 0;
  EXPECT_EQ(differing, 0u);

  // The mask has not changed since the reference was made, so the same image serves again, now for
  // every byte of the view. An unset lit_within stands for a view that is corrected completely.
  f.config.shadow.shadow_type = ShadowType::Realistic;
  ASSERT_TRUE(preview::rebuild_and_encode(e, nullptr, f.config, &host).has_value());
  EXPECT_FALSE(e.view.lit_within.has_value());
  EXPECT_EQ(std::get<imaging::RgbImage>(*e.view.lit).data, whole.data);
}

// The canvas shadow after each change is the one drawn from a silhouette placed afresh: a kept silhouette serves
// the light's and the opacity's changes, never a changed mask; a kept drop shadow blur serves the opacity's only.
TEST(Preview, TheCanvasShadowIsTheOneAFreshPlacementDraws) {
  for (const ShadowType type : {ShadowType::Simple, ShadowType::DropShadow}) {
    SCOPED_TRACE(shadow_type_name(type));
    LargeFixture f;
    f.config.shadow.shadow_type = type;
    f.config.shadow.opacity = 0.5f;
    ASSERT_TRUE(f.preview().has_value());
    cache::PreviewCacheEntry& e = f.entry();
    const imaging::GrayImage before = *e.mask;
    // The page gets the shadow just drawn: its PNG (made beside the lighting) holds the canvas shadow's pixels.
    const auto rebuild = [&] {
      const auto r = preview::rebuild_and_encode(e, nullptr, f.config, nullptr);
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_TRUE(r->shadow_base64 && e.canvas_shadow);
      EXPECT_TRUE(decode_rgba(*r->shadow_base64).data == e.canvas_shadow->data);
    };
    const auto mask_changed = [&] {
      cache::invalidate_after_mask(e);
      rebuild();
    };
    // The steps build on one another, since neither the config nor the mask is put back between
    // them. The second opacity step thus comes after a new blur radius, and a blur kept from
    // before that change would show in it.
    const struct {
      const char* name;
      std::function<void()> change;
    } changes[] = {
        {"opacity",
         [&] {
           f.config.shadow.opacity = 0.8f;
           rebuild();
         }},
        {"light",
         [&] {
           f.config.shadow.light_azimuth += 40.0f;
           rebuild();
         }},
        {"distance",
         [&] {
           f.config.shadow.shadow_distance += 20.0f;
           rebuild();
         }},
        {"blur",
         [&] {
           f.config.shadow.blur_radius += 6.0f;
           rebuild();
         }},
        {"opacity again",
         [&] {
           f.config.shadow.opacity = 0.3f;
           rebuild();
         }},
        {"stroke",
         [&] {
           // Takes a bite of radius 400 out of the product's lower right corner. The right edge
           // remains above y = 1000 and the lower edge left of x = 1900, so the mask's bounds stay
           // the same and a silhouette checked by its bounds alone would go unnoticed as stale.
           const StrokePoint at{2300, 1400};
           cache::paint_brush_stroke(e, std::span(&at, 1), 0, 400);
           mask_changed();
         }},
        {"turn",
         [&] {
           f.config.product_transform = ImageTransform{.rotation = 30.0f};
           rebuild();
         }},
        {"mask reset",
         [&] {
           // Brings back the full product while the turn of 30 degrees stays in the config, so the
           // silhouette must follow the mask and the placement together.
           e.mask = before;
           mask_changed();
         }},
    };
    for (const auto& c : changes) {
      SCOPED_TRACE(c.name);
      c.change();
      ASSERT_TRUE(e.canvas_shadow.has_value());
      // Copied first, because the shadow is removed from the entry next. Dropping the silhouette
      // too forces the rebuild to place the mask afresh, and its result is what the shadow drawn
      // from kept parts has to equal byte for byte.
      const imaging::RgbaImage shown = *e.canvas_shadow;
      e.view.silhouette.reset();
      e.canvas_shadow.reset();
      rebuild();
      EXPECT_TRUE(shown.data == e.canvas_shadow->data);
    }
  }
}

// Exports one photo and returns the file's bytes, so that two exports can be compared exactly. It
// insists on a single file, since the bytes of the first of several would hide differences in the
// rest.
std::vector<uint8_t> exported_bytes(cache::PreviewCaches& caches, models::background::BackgroundRemover& remover,
                                    const fs::path& photo, const ProcessingConfig& config, const fs::path& folder) {
  auto r = exporting::export_photo(&remover, nullptr, caches, photo.string(), config, folder.string(), std::nullopt,
                                   std::nullopt);
  if (!r || r->paths.size() != 1) throw std::runtime_error(r ? "no single file" : r.error());
  std::ifstream in(r->paths[0], std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Preview, ExportAfterAPreviewIsTheExportOfAFreshCache) {
  // The preview's lighting differs from the export's in the last two cases, so the corrected
  // pixels the preview cached must not be used for the file.
  struct Case {
    const char* name;
    bool preview_lighting;
    float preview_intensity;
    float export_intensity;
  };
  for (const Case c : {Case{"same lighting", true, 80, 80}, Case{"other strength", true, 80, 20},
                       Case{"lighting off in the preview", false, 80, 80}}) {
    SCOPED_TRACE(c.name);
    LargeFixture f;
    f.config.crop_presets = {"custom"};
    f.config.custom_preset = CustomPreset{600, 400};
    ProcessingConfig exported = f.config;
    exported.lighting_enabled = true;
    exported.lighting_intensity = c.export_intensity;
    cache::PreviewCaches fresh;
    // Made from an empty cache and into its own folder, before any preview: this is the file every
    // later export in the loop has to reproduce. The photo is large, so pixels taken from the
    // preview's reduced view would show as a difference.
    const auto expected = exported_bytes(fresh, f.remover, f.photo, exported, f.dir.path / "fresh");

    f.config.lighting_enabled = c.preview_lighting;
    f.config.lighting_intensity = c.preview_intensity;
    ASSERT_TRUE(f.preview().has_value());
    EXPECT_EQ(exported_bytes(f.caches, f.remover, f.photo, exported, f.dir.path / "after"), expected);
    // Also after a second preview with the export's options, and an export that reuses what it made.
    f.config = exported;
    ASSERT_TRUE(f.preview().has_value());
    EXPECT_EQ(exported_bytes(f.caches, f.remover, f.photo, exported, f.dir.path / "again"), expected);
  }
  // The strengths give different files, so a stale corrected photo would be seen.
  LargeFixture f;
  f.config.crop_presets = {"custom"};
  f.config.custom_preset = CustomPreset{600, 400};
  f.config.lighting_enabled = true;
  f.config.lighting_intensity = 80;
  // Two caches, so that the weak export cannot pick up the corrected photo of the strong one.
  cache::PreviewCaches a, b;
  const auto strong = exported_bytes(a, f.remover, f.photo, f.config, f.dir.path / "strong");
  f.config.lighting_intensity = 20;
  EXPECT_NE(exported_bytes(b, f.remover, f.photo, f.config, f.dir.path / "weak"), strong);
}

TEST(CenterOnShadowCanvas, OffsetsRoundTowardZero) {
  struct Case {
    uint32_t w, h, x, y;
  };
  // (1200 - 960) / 2 = 120 and (1200 - 320) / 2 = 440 come out even. For 3 x 1 the halves are
  // 598.5 and 599.5, which become 598 and 599.
  for (const Case c : {Case{960, 320, 120, 440}, Case{400, 200, 400, 500}, Case{3, 1, 598, 599}}) {
    const imaging::GrayImage placed = preview::center_on_shadow_canvas(imaging::GrayImage(c.w, c.h, 9));
    ASSERT_EQ(placed.width, 1200u);
    const auto b = imaging::product_bounds(placed);
    // The count together with the two corners shows that the image was placed whole, without being
    // scaled or cut.
    EXPECT_EQ(std::ranges::count(placed.data, 9), int64_t{c.w} * c.h);
    EXPECT_EQ(placed.pixel(c.x, c.y)[0], 9);
    EXPECT_EQ(placed.pixel(c.x + c.w - 1, c.y + c.h - 1)[0], 9);
    EXPECT_FALSE(b.has_value());  // 9 is no product value
  }
  // Too large: the middle part is kept.
  const imaging::GrayImage wide = preview::center_on_shadow_canvas(imaging::GrayImage(1300, 10, 200));
  // 50 columns are cut from either side of the 1300, so the 10 rows fill the full width. They
  // start at (1200 - 10) / 2 = 595.
  EXPECT_EQ(std::ranges::count(wide.data, 200), 1200 * 10);
  EXPECT_EQ(wide.pixel(0, 595)[0], 200);
}

// ---- Upscaling ----

TEST(UpscalePreview, FourTimesTheCutWithTheLayerFitted) {
  // In the first case four times the photo is just 1200 x 800 and fits the layer unchanged. In the
  // second the enlargement is 2000 x 1600 and only the layer is reduced, to 1200 x 960, while the
  // cached pair keeps the full size.
  struct Case {
    uint32_t w, h;
    uint32_t layer_w, layer_h;
  };
  for (const Case c : {Case{300, 200, 1200, 800}, Case{500, 400, 1200, 960}}) {
    SCOPED_TRACE(c.w);
    test::TempDir dir;
    const fs::path photo = test::write_png(dir.path / "p.png", test::product_photo(c.w, c.h, 10, 10, 20, 20));
    cache::PreviewCaches caches;
    ProcessingConfig config = test::cut_out_config();
    // No cut-out, so the entry has no mask when the upscaler is called and the call has to supply
    // one.
    config.remove_bg = false;
    ASSERT_TRUE(
        preview::process_single_preview(nullptr, nullptr, caches, photo.string(), config, false, nullptr).has_value());
    std::optional<models::upscaler::Upscaler> slot;
    auto r = preview::upscale_preview(caches, slot, photo.string(), test::test_models_dir() / "realesrgan-x4.onnx");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->width, 4 * c.w);
    EXPECT_EQ(r->height, 4 * c.h);
    EXPECT_EQ(decoded_size(r->base64), (std::pair<uint32_t, uint32_t>{c.layer_w, c.layer_h}));
    const auto& e = caches.at(photo.string());
    // No mask before: the whole photo became the product, with an opaque mask.
    ASSERT_TRUE(e.mask.has_value());
    EXPECT_EQ(std::ranges::count(e.mask->data, 255), int64_t{c.w} * c.h);
    EXPECT_EQ(imaging::width_of(*e.upscaled_prod), 4 * c.w);
    EXPECT_EQ(e.upscaled_mask->width, 4 * c.w);
    // The stand-in enlarges by repeating pixels: the product corner lands four times further out.
    EXPECT_EQ(std::get<imaging::RgbImage>(*e.upscaled_prod).pixel(40, 40)[0], test::kDarkProduct[0]);
    // Enlarged column 39 comes from source column 39 / 4 = 9, the last one before the product, and
    // column 40 from source column 10, its first.
    EXPECT_EQ(std::get<imaging::RgbImage>(*e.upscaled_prod).pixel(39, 40)[0], test::kLightBackground);
    ASSERT_TRUE(slot.has_value());

    // A second call replaces the pair and keeps the upscaler.
    const OrtSession* session = slot->session.ort.get();
    // The path leads nowhere, yet the call succeeds: a filled slot is used as it is and the path
    // is not opened. The equal session pointer confirms that no new session was made.
    ASSERT_TRUE(preview::upscale_preview(caches, slot, photo.string(), "/nonexistent.onnx").has_value());
    EXPECT_EQ(slot->session.ort.get(), session);
  }
}

TEST(UpscalePreview, UpscaledCutIsWhatTheNextExportPlaces) {
  Fixture f;
  ASSERT_TRUE(f.preview().has_value());
  std::optional<models::upscaler::Upscaler> slot;
  auto r = preview::upscale_preview(f.caches, slot, f.photo.string(), test::test_models_dir() / "realesrgan-x4.onnx");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->width, 264u);  // the 66 x 88 cut
  EXPECT_EQ(r->height, 352u);

  f.config.smart_upscale = true;
  f.config.crop_presets = {"custom"};
  f.config.custom_preset = CustomPreset{400, 300};
  test::LogCapture cap("info");
  // The export gets no remover and relies on the mask the preview cached. The log line with 264 x
  // 352, four times 66 x 88, shows that it found the enlarged pair in the entry.
  auto exported = exporting::export_photo(nullptr, nullptr, f.caches, f.photo.string(), f.config,
                                          (f.dir.path / "out").string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(exported.has_value()) << exported.error();
  EXPECT_EQ(cap.count("brisquel_lib::pipeline::export", "[export] upscaled product available: 264x352"), 1u);
}

TEST(UpscalePreview, WithoutACutOutTheCorrectedPhotoIsEnlargedAndExported) {
  for (const bool remove_bg : {false, true}) {  // plain preview, and a cut-out preview that found no mask
    SCOPED_TRACE(remove_bg);
    test::TempDir dir;
    const imaging::RgbImage shot = test::product_photo(40, 30, 8, 6, 16, 12);
    const fs::path photo = test::write_png(dir.path / "p.png", shot);
    cache::PreviewCaches caches;
    ProcessingConfig config = test::cut_out_config();
    config.remove_bg = remove_bg;
    config.background.bg_type = BgType::None;
    config.lighting_enabled = true;
    // Full intensity, strength 1.0, to move the pixels far enough that the corrected photo can be
    // told from the uncorrected one.
    config.lighting_intensity = 100.0f;
    ASSERT_TRUE(
        preview::process_single_preview(nullptr, nullptr, caches, photo.string(), config, false, nullptr).has_value());
    std::optional<models::upscaler::Upscaler> slot;
    ASSERT_TRUE(preview::upscale_preview(caches, slot, photo.string(), test::test_models_dir() / "realesrgan-x4.onnx")
                    .has_value());

    // Corrected here independently of the cache, without a mask or an exposure model, as the
    // reference for the enlargement.
    const imaging::RgbImage lit = models::lighting::apply_lighting(shot, nullptr, 1.0f, std::nullopt);
    ASSERT_NE(lit.data, shot.data);  // the correction shows
    const auto& up = std::get<imaging::RgbImage>(*caches.at(photo.string()).upscaled_prod);
    std::optional<std::pair<uint32_t, uint32_t>> changed;  // a pixel the correction moved
    for (uint32_t y = 0; y < shot.height; ++y) {
      for (uint32_t x = 0; x < shot.width; ++x) {
        for (uint32_t ch = 0; ch < 3; ++ch) ASSERT_EQ(up.pixel(4 * x, 4 * y)[ch], lit.pixel(x, y)[ch]) << x << "," << y;
        // Keeps the first pixel whose red value the correction changed. The check of the written
        // file needs such a place, as elsewhere both versions look alike.
        if (!changed && lit.pixel(x, y)[0] != shot.pixel(x, y)[0]) changed = {x, y};
      }
    }
    ASSERT_TRUE(changed.has_value());

    // The export keeps that enlargement and writes it.
    config.smart_upscale = true;
    auto exported = exporting::export_photo(nullptr, nullptr, caches, photo.string(), config,
                                            (dir.path / "out").string(), std::nullopt, std::nullopt);
    ASSERT_TRUE(exported.has_value()) << exported.error();
    auto written = image_loader::load_image(exported->paths.at(0));
    ASSERT_TRUE(written.has_value()) << written.error();
    const imaging::RgbImage out = imaging::to_rgb8(*written);
    // 40 x 4 = 160: the file has the size of the enlargement and not that of the photo.
    ASSERT_EQ(out.width, 160u);
    const auto [cx, cy] = *changed;
    EXPECT_EQ(out.pixel(4 * cx, 4 * cy)[0], lit.pixel(cx, cy)[0]);
  }
}

TEST(UpscalePreview, Failures) {
  cache::PreviewCaches caches;
  std::optional<models::upscaler::Upscaler> slot;
  const auto uncached = preview::upscale_preview(caches, slot, "a.png", "m.onnx");
  ASSERT_FALSE(uncached);
  // The cache is looked up before the model is loaded, so the error names the missing entry
  // although the model path does not exist either.
  EXPECT_EQ(uncached.error(), "No preview cache for this image");

  Fixture f;
  ASSERT_TRUE(f.preview().has_value());
  auto missing = preview::upscale_preview(f.caches, slot, f.photo.string(), f.dir.path / "none.onnx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), testing::StartsWith("Failed to init upscaler: "));
  // A failed start leaves the slot empty, so a later call with a working path can still fill it.
  // The next step relies on this too: a filled slot would ignore the path of the odd model.
  EXPECT_FALSE(slot.has_value());
  EXPECT_FALSE(f.entry().upscaled_prod.has_value());

  // A model run that fails: its text comes back and nothing is stored.
  auto odd = preview::upscale_preview(f.caches, slot, f.photo.string(),
                                      test::test_models_dir() / "odd-upscaler-fixed-tile.onnx");
  ASSERT_FALSE(odd.has_value());
  EXPECT_FALSE(f.entry().upscaled_prod.has_value());
}

}  // namespace

TEST(Preview, PlacesTheProductAsTheExportDoes) {
  // For each frame, turn and fill: the product's box drawn from the reported placement (as the page draws the
  // layer) and the box in the preview's composite both match the exported file's, scaled to the same size.
  struct Case {
    std::vector<std::string> presets;
    float rotation;
    uint32_t fill;
  };
  // Three frames, two turns and two fills make 12 cases. The empty preset list stands for the
  // frame used when no preset is chosen, and then no frame id is reported.
  std::vector<Case> cases;
  for (const auto& presets :
       {std::vector<std::string>{"amazon-main"}, std::vector<std::string>{"etsy"}, std::vector<std::string>{}})
    for (float rotation : {0.0f, 30.0f})
      for (uint32_t fill : {50u, 80u}) cases.push_back({presets, rotation, fill});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.presets.empty() ? "no preset" : c.presets[0]) << ", " << c.rotation
                                    << " degrees, fill " << c.fill);
    Fixture f;
    // A shadow could add dark pixels beside the product and widen the boxes that are measured
    // below.
    f.config.shadow.shadow_type = ShadowType::Off;
    f.config.crop_presets = c.presets;
    f.config.product_fill_percent = c.fill;
    f.config.product_transform = ImageTransform{1.1f, c.rotation, 0.05f, -0.04f};
    auto r = f.preview();
    ASSERT_TRUE(r.has_value()) << r.error();
    auto exported = exporting::export_photo(&f.remover, nullptr, f.caches, f.photo.string(), f.config,
                                            (f.dir.path / "out").string(), std::nullopt, std::nullopt);
    ASSERT_TRUE(exported.has_value()) << exported.error();
    auto file = image_loader::load_image(exported->paths.at(0));
    ASSERT_TRUE(file.has_value());
    const imaging::RgbImage written = imaging::to_rgb8(*file);
    ASSERT_EQ(r->frame_width, written.width);
    ASSERT_EQ(r->frame_height, written.height);
    EXPECT_EQ(r->frame_id.has_value(), !c.presets.empty());
    const test::DarkBox want = test::dark_box(written);
    const double side = std::max(written.width, written.height);

    // The reported placement: the tight box inside the layer, scaled and turned about the layer's centre.
    const double fit = *r->product_fit * 1.1, a = c.rotation * std::numbers::pi / 180.0;
    const double cx = *r->product_center_x + 0.05 * written.width, cy = *r->product_center_y - 0.04 * written.height;
    // The corner of the tight box relative to the layer's centre, as this is the point the turn
    // goes about. The tight box need not be centred in the layer, so its own centre would give a
    // wrong result.
    const double lx = (*r->tight_box_x - *r->product_width / 2.0) * fit,
                 ly = (*r->tight_box_y - *r->product_height / 2.0) * fit;
    const double bw = *r->tight_box_width * fit, bh = *r->tight_box_height * fit;
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
    for (auto [px, py] :
         {std::pair{lx, ly}, std::pair{lx + bw, ly}, std::pair{lx, ly + bh}, std::pair{lx + bw, ly + bh}}) {
      // An ordinary rotation, which is clockwise on screen because y grows downwards. The smallest
      // upright box around the four turned corners is kept: a 60 x 80 product turned by 30 degrees
      // spans about 92 x 99.
      const double x = cx + px * std::cos(a) - py * std::sin(a), y = cy + px * std::sin(a) + py * std::cos(a);
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    EXPECT_NEAR(x0, want.x0, 0.01 * side);
    EXPECT_NEAR(x1, want.x1, 0.01 * side);
    EXPECT_NEAR(y0, want.y0, 0.01 * side);
    EXPECT_NEAR(y1, want.y1, 0.01 * side);

    // The preview's composite is the file at the preview's size.
    const imaging::RgbImage shown = decode(r->preview_base64);
    // File pixels per preview pixel. The preview's height is a whole number, so after scaling back
    // it may be off by up to one preview pixel, which is k file pixels.
    const double k = static_cast<double>(written.width) / shown.width;
    EXPECT_NEAR(static_cast<double>(shown.height) * k, written.height, k);
    const test::DarkBox got = test::dark_box(shown);
    // One percent of the longer side as above, plus k, because an edge in the preview can be read
    // no finer than one of its pixels.
    EXPECT_NEAR(got.x0 * k, want.x0, 0.01 * side + k);
    EXPECT_NEAR(got.x1 * k, want.x1, 0.01 * side + k);
    EXPECT_NEAR(got.y0 * k, want.y0, 0.01 * side + k);
    EXPECT_NEAR(got.y1 * k, want.y1, 0.01 * side + k);
  }
}
