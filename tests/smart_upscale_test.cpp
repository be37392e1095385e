// Smart upscaling of an export: upscaled only where a canvas needs more pixels than the photo has and the cut-out
// fits the upscaler; otherwise exported without it and said so, never a failed photo.
#include "pipeline/smart_upscale.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/json.hpp"
#include "commands/state.hpp"
#include "models/upscaler.hpp"
#include "pipeline/preview.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"
#include "support/product_photos.hpp"

using namespace brisquel;
namespace fs = std::filesystem;
using testing::StartsWith;

namespace {

// A w x h mask with a product of pw x ph in its middle.
imaging::GrayImage product_mask(uint32_t w, uint32_t h, uint32_t pw, uint32_t ph) {
  // Zero is background and 255 is product. Both sizes must be no larger than the mask's, because
  // the unsigned subtraction below would wrap. With an odd difference the spare row or column
  // falls below or to the right.
  imaging::GrayImage m(w, h, 0);
  for (uint32_t y = (h - ph) / 2; y < (h - ph) / 2 + ph; ++y)
    for (uint32_t x = (w - pw) / 2; x < (w - pw) / 2 + pw; ++x) m.data[static_cast<size_t>(y) * w + x] = 255;
  return m;
}

// Asks for the upscale on top of the shared cut-out settings, so a case that expects none has to
// switch off or outgrow something itself.
ProcessingConfig upscale_config(std::vector<std::string> presets) {
  ProcessingConfig c = test::cut_out_config();
  c.smart_upscale = true;
  c.crop_presets = std::move(presets);
  return c;
}

TEST(SmartUpscale, FitFollowsTheTileLimit) {
  struct Row {
    uint32_t w, h;
    bool fits;
  };
  // The limit is neither a plain pixel count nor a length per side: 4096x1024 has as many pixels
  // as 2048x2048 and fits, while 1x16385 has far fewer and is refused.
  const Row rows[] = {{2048, 2048, true}, {4096, 1024, true}, {2049, 2048, false}, {1, 16385, false}, {1, 1, true}};
  for (const Row& r : rows) {
    const auto fit = pipeline::smart_upscale::fit_of(r.w, r.h);
    EXPECT_EQ(fit.fits, r.fits) << r.w << "x" << r.h;
    EXPECT_EQ(models::upscaler::fits_limit(r.w, r.h), r.fits);
    // A reason is present exactly when the size is refused, so callers can rely on either field.
    EXPECT_EQ(fit.reason.has_value(), !r.fits);
  }
  // The whole sentence is checked here; the tests of the decision and the export compare only its
  // beginning.
  EXPECT_EQ(pipeline::smart_upscale::fit_of(2100, 2100).reason,
            "The product is 2100x2100 pixels; Upscale 4x takes at most about 2048x2048.");
  EXPECT_TRUE(pipeline::smart_upscale::fit_of(2100, 1500).fits);  // 9 x 6 tiles
  // The cut-out is the product's box with its margin, not the photo.
  const auto cut = pipeline::smart_upscale::cut_out_fit(product_mask(4000, 3000, 1000, 800));
  // The margin adds 5% of the product's size on each side: 1000 + 2 x 50 = 1100 and 800 + 2 x 40 =
  // 880. The 4000x3000 photo itself plays no part.
  EXPECT_EQ(cut.width, 1100u);
  EXPECT_EQ(cut.height, 880u);
  EXPECT_TRUE(cut.fits);
}

TEST(SmartUpscale, DecidesByTheCanvasAndTheLimit) {
  struct Row {
    const char* what;
    imaging::GrayImage mask;
    ProcessingConfig config;
    bool upscale;
    std::string note_start;  // empty: no note
  };
  // The canvas size comes from custom_preset. At 85% fill the product should span 0.85 x 3000 =
  // 2550 pixels, more than the 2100 the mask offers, so this case wants an upscale and only the
  // limit stops it.
  ProcessingConfig big_custom = upscale_config({"custom"});
  big_custom.custom_preset = CustomPreset{3000, 3000};
  big_custom.product_fill_percent = 85;
  ProcessingConfig off = upscale_config({"amazon-main"});
  off.smart_upscale = false;
  ProcessingConfig keep_background = upscale_config({"amazon-main"});
  keep_background.background.bg_type = BgType::None;
  std::vector<Row> rows;
  rows.push_back(
      {"small product on Amazon", product_mask(400, 300, 200, 150), upscale_config({"amazon-main"}), true, ""});
  // This product is past the upscaler's limit as well, yet no note is expected: a note is due only
  // when an upscale was wanted and could not be made.
  rows.push_back({"product larger than the canvas needs", product_mask(2600, 2600, 2400, 2400),
                  upscale_config({"amazon-main"}), false, ""});
  // 2100 + 2 x 105 = 2310 on each side, so the note gives the size with the margin, not the
  // product's own 2100.
  rows.push_back({"canvas needs more but the cut-out is too large", product_mask(2400, 2400, 2100, 2100), big_custom,
                  false, "Exported without Smart Upscale: The product is 2310x2310 pixels;"});
  // The decision is made once for the photo, so a single preset that needs more pixels is enough.
  rows.push_back({"one of two presets needs more", product_mask(1400, 1400, 1200, 1200),
                  upscale_config({"depop", "amazon-main"}), true, ""});
  // This row and the next two reuse the mask of the first row, which is upscaled, and each changes
  // one setting. That setting alone must account for the different result.
  rows.push_back({"smart upscale off", product_mask(400, 300, 200, 150), off, false, ""});
  rows.push_back({"no preset", product_mask(400, 300, 200, 150), upscale_config({}), false, ""});
  rows.push_back({"background kept", product_mask(400, 300, 200, 150), keep_background, false, ""});
  for (const Row& r : rows) {
    const auto d = pipeline::smart_upscale::decide(r.mask, r.config);
    EXPECT_EQ(d.upscale, r.upscale) << r.what;
    // An empty note_start is a check of its own: the decision must carry no note, and an
    // unexpected one is printed.
    if (r.note_start.empty()) {
      EXPECT_FALSE(d.note.has_value()) << r.what << ": " << d.note.value_or("");
    } else {
      ASSERT_TRUE(d.note.has_value()) << r.what;
      EXPECT_THAT(*d.note, StartsWith(r.note_start)) << r.what;
    }
  }
}

// Counts the upscales logged so far, recognised by the words "upscaled to" in the message, which
// must stay in step with the pipeline's wording. The capture keeps growing, so callers compare the
// count before and after a call.
std::size_t upscales(const test::LogCapture& log) {
  const auto lines = log.messages("brisquel_lib::pipeline::smart_upscale");
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [](const std::string& l) { return l.find("upscaled to") != std::string::npos; }));
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Through the export command with the stand-in models (the upscaler is nearest-neighbour, so an export built from
// the upscaled cut-out differs from one scaled up from the photo): the small photo is upscaled, the large one is
// exported without the upscale and says why; both are written, neither fails, and on the CPU the background model
// stays loaded.
TEST(SmartUpscale, ExportUpscalesOnlyWhereItCanHelp) {
  // The capture starts before the first command, so the counts cover both exports of each photo.
  test::LogCapture log("info");
  test::CommandHarness h(true);
  const fs::path small = test::write_png(h.dir.path / "small.png", test::product_photo(400, 300, 100, 75, 300, 225));
  const fs::path large =
      test::write_png(h.dir.path / "large.png", test::product_photo(2400, 2400, 150, 150, 2250, 2250));
  struct Row {
    fs::path photo;
    std::vector<std::string> presets;
    std::optional<std::pair<uint32_t, uint32_t>> custom;
    bool upscaled;
    std::string note_start;
  };
  const Row rows[] = {
      {small, {"amazon-main"}, std::nullopt, true, ""},
      {large,
       {"custom"},
       std::pair<uint32_t, uint32_t>{3000, 3000},
       false,
       "Exported without Smart Upscale: The product is 2310x2310 pixels"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.photo.filename().string());
    // Parsed afresh for each row, so the customPreset of one row cannot leak into another. The
    // presets and the smartUpscale value are filled in below.
    json::Value config = *json::parse(R"({
      "removeBg": true, "bgModelId": "birefnet-lite", "background": {"bgType": "white"},
      "shadow": {"enabled": false, "opacity": 0.5, "shadowType": "off"},
      "lightingEnabled": false, "lightingIntensity": 50, "autoExposure": false, "smartUpscale": true,
      "productFillPercent": 85, "exportFormat": "png", "jpegQuality": 90, "outputDir": ""})");
    config["cropPresets"] = r.presets;
    if (r.custom) config["customPreset"] = json::Value{{"width", r.custom->first}, {"height", r.custom->second}};
    std::string outputs[2];
    // Exports the same photo twice, first with Smart Upscale and then without. The flag is also
    // the index into outputs, so outputs[1] is the export with it. Separate folders keep the
    // second export from replacing the first.
    for (int with = 1; with >= 0; --with) {
      config["smartUpscale"] = with == 1;
      const fs::path out = h.dir.path / (with == 1 ? "with" : "without");
      fs::create_directories(out);
      const std::size_t upscales_before = upscales(log);
      auto reply = h.call("export_single",
                          json::to_compact(json::Value{
                              {"imagePath", r.photo.string()}, {"config", config}, {"outputDir", out.string()}}));
      ASSERT_TRUE(reply.has_value()) << reply.error();
      const auto result = *json::parse(*reply);
      ASSERT_EQ(result["paths"].size(), 1u);
      outputs[with] = read_bytes(result["paths"][0].get<std::string>());
      const bool upscaled = upscales(log) > upscales_before;
      // The export with the setting off must never log an upscale, whatever the row says.
      EXPECT_EQ(upscaled, with == 1 && r.upscaled);
      if (with == 1 && !r.note_start.empty()) {
        ASSERT_TRUE(result.contains("notes")) << *reply;
        EXPECT_THAT(result["notes"][0].get<std::string>(), StartsWith(r.note_start));
      } else {
        // Without anything to report the reply has no "notes" key at all, not an empty list.
        EXPECT_FALSE(result.contains("notes")) << *reply;
      }
    }
    // Two empty files would compare equal and let the large photo's row pass, so this rules them
    // out before the comparison.
    EXPECT_FALSE(outputs[1].empty());
    // The upscale changes the file; where it was not done the file is what the export without it writes.
    EXPECT_EQ(outputs[1] != outputs[0], r.upscaled);
  }
  // Looks for the message by its text, so a change to that wording has to be made here too.
  EXPECT_EQ(log.count("brisquel_lib", "[app] Dropping BG model to free VRAM for upscaler"), 0u);
  // Declared after the harness, so it is released before the harness is destroyed.
  auto state = commands::lock_state(h.app->state);
  EXPECT_TRUE(state->models.bg_remover.has_value());
  // Exporting leaves no preview cache behind, even though it cuts the product out.
  EXPECT_TRUE(state->preview_caches.empty());
}

// The page asks whether Upscale 4x can take a previewed photo's cut-out, and shows why not.
TEST(SmartUpscale, FitOfAPreviewedPhoto) {
  test::CommandHarness h(true);
  const fs::path small = test::write_png(h.dir.path / "small.png", test::product_photo(400, 300, 100, 75, 300, 225));
  const fs::path large =
      test::write_png(h.dir.path / "large.png", test::product_photo(2400, 2400, 150, 150, 2250, 2250));
  // Smart Upscale is off and no preset is chosen, yet the fit is still answered below: it depends
  // on the cut-out, not on these settings.
  const json::Value config = *json::parse(R"({
    "removeBg": true, "bgModelId": "birefnet-lite", "background": {"bgType": "white"},
    "shadow": {"enabled": false, "opacity": 0.5, "shadowType": "off"},
    "lightingEnabled": false, "lightingIntensity": 50, "autoExposure": false, "smartUpscale": false,
    "productFillPercent": 85, "cropPresets": [], "exportFormat": "png", "jpegQuality": 90, "outputDir": ""})");
  // Has to run before the loop, whose previews create the cache this call must not find.
  EXPECT_EQ(h.call("upscale_fit", json::to_compact(json::Value{{"imagePath", small.string()}})),
            std::unexpected(std::string("No preview cache for this image")));
  struct Row {
    fs::path photo;
    const char* expected;
  };
  // The small product is 200x150, and 5% of each side is 10 and 7.5. The latter becomes 8 whole
  // pixels, which gives 220x166 and not 165. The large one is 2100 + 2 x 105 = 2310.
  const Row rows[] = {
      {small, R"({"fits":true,"width":220,"height":166,"reason":null})"},
      {large, R"({"fits":false,"width":2310,"height":2310,"reason":"The product is 2310x2310 pixels; Upscale 4x takes )"
              R"(at most about 2048x2048."})"},
  };
  for (const Row& r : rows) {
    auto preview = h.call(
        "process_single_preview",
        json::to_compact(json::Value{{"imagePath", r.photo.string()}, {"config", config}, {"forceBgRemoval", true}}));
    ASSERT_TRUE(preview.has_value()) << preview.error();
    auto fit = h.call("upscale_fit", json::to_compact(json::Value{{"imagePath", r.photo.string()}}));
    ASSERT_TRUE(fit.has_value()) << fit.error();
    // The reply is compared as text, so the order of the keys and the explicit null reason are
    // part of what the page gets.
    EXPECT_EQ(*fit, r.expected);
  }
}

}  // namespace

// The fit of a previewed photo comes from the geometry its preview keeps: after strokes that move the product's
// edges and after a colour fill it is the fit of a full scan of the mask.
TEST(SmartUpscale, FitOfAnEditedMaskIsTheFitOfItsScan) {
  test::TempDir dir;
  const fs::path photo = test::write_png(dir.path / "p.png", test::product_photo(900, 700, 200, 150, 700, 550));
  models::background::BackgroundRemover remover = test::stand_in_remover();
  pipeline::cache::PreviewCaches caches;
  const ProcessingConfig config = test::cut_out_config();
  ASSERT_TRUE(
      pipeline::preview::process_single_preview(&remover, nullptr, caches, photo.string(), config, true, nullptr));
  // A reference to the cached entry: the strokes and the fill below edit it in place, each
  // starting from the result of the one before.
  pipeline::cache::PreviewCacheEntry& e = caches.at(photo.string());
  // Compares the two overloads: the entry gives the fit from its kept geometry, the mask from a
  // scan of its pixels. The mask is looked up at each call, so every step sees the current one.
  const auto same = [&](const char* step) {
    SCOPED_TRACE(step);
    const auto kept = pipeline::smart_upscale::cut_out_fit(e);
    const auto scanned = pipeline::smart_upscale::cut_out_fit(*e.mask);
    EXPECT_EQ(std::pair(kept.width, kept.height), std::pair(scanned.width, scanned.height));
  };
  // Checks the geometry as the preview made it, so a later mismatch can be put down to an edit.
  same("previewed");
  // The product's box runs from (200, 150) to (700, 550). Erasing with value 0 along x = 200 over
  // its full height moves the left edge inwards, the case where a box that can only grow would be
  // wrong.
  const StrokePoint left_edge[] = {{200, 150}, {200, 400}, {200, 700}};
  ASSERT_TRUE(pipeline::cache::paint_brush_stroke(e, left_edge, 0, 120));
  same("left edge erased");
  // A single dab of 255 at (850, 650), right of and below the box, so the box has to grow on two
  // sides.
  const StrokePoint outside{850, 650};
  ASSERT_TRUE(pipeline::cache::paint_brush_stroke(e, std::span(&outside, 1), 255, 30));
  same("restored outside the box");
  // Starts at (5, 5), in the background corner, and writes 255, so the product's area grows by a
  // fill and not by a stroke.
  pipeline::cache::apply_selection_fill(e, 5, 5, 10.0f, 255);
  same("background filled");
}
