/*
 * Drives export_photo on a small photo with one dark product and checks the files, pixels, cache
 * entries, log lines and error texts that come out. Each test builds a Fixture, which keeps the
 * photo, the output folder, the remover and the preview caches together, so successive runs on one
 * Fixture share the cached photo and mask. Several tests depend on that order: a first run fills
 * the caches and a later one must reuse, extend or drop what they hold. Expected positions follow
 * from the product's box, its margin, the scale for the frame and centring, with a small tolerance
 * where resampling blurs edges. The last tests go beyond the export itself, to the retry after GPU
 * memory runs out and to the desktop batch, whose pixels must match.
 */
#include "pipeline/export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "imaging/image_loader.hpp"
#include "models/residency.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/batch.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/preview.hpp"
#include "support/log_capture.hpp"
#include "support/product_photos.hpp"

using namespace brisquel;
using brisquel::pipeline::exporting::export_photo;
using brisquel::test::DarkBox;
using testing::ElementsAre;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// The log target the captures count under. A count expected to be 1 drops to 0 if the export logs
// under another name.
constexpr const char* kExport = "brisquel_lib::pipeline::export";

// 200 x 150 photo, product [40, 100) x [30, 110): a 60 x 80 box, cut with its 5 % margin to 66 x 88.
struct Fixture {
  // Members are initialised in the order they are declared, and `photo` and `out` are both built
  // from `dir.path`, so `dir` has to stay first.
  test::TempDir dir;
  fs::path photo = test::write_png(dir.path / "shot.png", test::product_photo(200, 150, 40, 30, 100, 110));
  fs::path out = dir.path / "out";
  models::background::BackgroundRemover remover = test::stand_in_remover();
  pipeline::cache::PreviewCaches caches;

  // A null `bg` selects the fixture's own remover and never reaches export_photo as null. A test
  // that needs an export without a remover has to call export_photo itself.
  std::expected<ExportResult, std::string> run(const ProcessingConfig& config,
                                               std::optional<std::string> output_path = std::nullopt,
                                               models::background::BackgroundRemover* bg = nullptr) {
    return export_photo(bg != nullptr ? bg : &remover, nullptr, caches, photo.string(), config, out.string(),
                        output_path, std::nullopt);
  }
};

// Throws where a test body would assert, because the fatal ASSERT macros only work in functions
// returning void. GoogleTest reports the exception as a failure of the running test.
imaging::RgbImage load_rgb(const fs::path& path) {
  auto loaded = image_loader::load_image(path);
  if (!loaded) throw std::runtime_error(loaded.error());
  return imaging::to_rgb8(*loaded);
}

// The pixel's colour, each channel within one level of `want` (resampling truncates).
void expect_colour(const imaging::RgbImage& img, uint32_t x, uint32_t y, std::array<int, 3> want) {
  const uint8_t* p = img.pixel(x, y);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], want[c], 1) << "channel " << c << " at " << x << "," << y;
}

// DarkBox is given as x0, y0, x1, y1, with x1 and y1 just past the product. The edges are
// unsigned, so the smaller is subtracted from the larger; a plain 143 - 144 would wrap to a huge
// value and fail a tolerance of 1.
void expect_box_near(const DarkBox& got, const DarkBox& want, uint32_t tolerance) {
  auto near = [&](uint32_t a, uint32_t b) { return (a > b ? a - b : b - a) <= tolerance; };
  EXPECT_TRUE(near(got.x0, want.x0) && near(got.x1, want.x1) && near(got.y0, want.y0) && near(got.y1, want.y1))
      << "got [" << got.x0 << ", " << got.x1 << ") x [" << got.y0 << ", " << got.y1 << "), want [" << want.x0 << ", "
      << want.x1 << ") x [" << want.y0 << ", " << want.y1 << ")";
}

// Paths are relative to `root` and sorted by the set, so a whole tree compares with one literal.
// The directory iterator throws when `root` does not exist, so a caller that may have no output
// folder has to test for it first.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// 200000 x 200000 is 40,000 megapixels, far over the limit of 134. The sensible preset is listed
// first on purpose: the sizes of all presets must be checked before the first file is written, or
// "image-size" would already be on disk when "custom" is refused.
TEST(ExportPhoto, AbsurdCustomPresetIsRefusedForThePhotoAlone) {
  Fixture f;
  ProcessingConfig config = test::cut_out_config();
  config.crop_presets = {"image-size", "custom"};
  config.custom_preset = CustomPreset{200000, 200000};
  auto refused = f.run(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Preset 'custom' of 200000x200000 pixels is too large to export (at most 134 megapixels)");
  EXPECT_TRUE(!fs::exists(f.out) || files_under(f.out).empty());  // nothing written, not even the preset before it

  // The cached photo is intact: a sensible size right after exports as usual.
  config.custom_preset = CustomPreset{400, 300};
  // Runs on the same Fixture, so it starts from whatever the refused export left in the caches.
  auto r = f.run(config);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->paths.size(), 2u);
}

// With two presets each gets a folder of its own and the file keeps the photo's name. The returned
// paths follow the order of crop_presets, not the alphabet.
TEST(ExportPhoto, TwoPresetsGoToTheirFoldersWithTheProductWhereTheMaskPutIt) {
  Fixture f;
  ProcessingConfig config = test::cut_out_config();
  config.crop_presets = {"custom", "image-size"};
  config.custom_preset = CustomPreset{400, 300};

  auto r = f.run(config);
  ASSERT_TRUE(r.has_value()) << r.error();
  const fs::path custom = f.out / "custom" / "shot.png", image_size = f.out / "image-size" / "shot.png";
  EXPECT_THAT(r->paths, ElementsAre(custom.string(), image_size.string()));
  EXPECT_TRUE(r->amazon_warnings.empty());
  EXPECT_EQ(files_under(f.out), (std::set<std::string>{"custom/shot.png", "image-size/shot.png"}));

  // 400 x 300 at fill 0.5: s = min(3.33, 1.875); the 66 x 88 cut becomes 124 x 165 at (138, 67), so the product's
  // 60 x 80 box spans [143.6, 256.1) x [74.5, 224.5).
  const imaging::RgbImage a = load_rgb(custom);
  ASSERT_EQ(a.width, 400u);
  ASSERT_EQ(a.height, 300u);
  // 138 + 3 * 1.875 = 143.6 and 67 + 4 * 1.875 = 74.5 give the left and top edges, 3 and 4 being
  // the margin on each side of the 60 x 80 box. Rounding and resampling may move an edge by one
  // pixel.
  expect_box_near(test::dark_box(a), {144, 75, 256, 225}, 1);
  expect_colour(a, 5, 5, {255, 255, 255});
  expect_colour(a, 200, 150, {20, 30, 40});

  // "image-size" is the corrected photo's own size, 200 x 150: s = 0.9375, the cut becomes 62 x 83 at (69, 33).
  const imaging::RgbImage b = load_rgb(image_size);
  ASSERT_EQ(b.width, 200u);
  ASSERT_EQ(b.height, 150u);
  // The same steps with s = 0.9375: 69 + 2.8 = 71.8 on the left and 33 + 3.75 = 36.75 at the top,
  // then 56.25 x 75 for the product itself.
  expect_box_near(test::dark_box(b), {72, 37, 128, 112}, 1);

  // The photo's entry stays in the caches under its key, with the model's mask.
  ASSERT_EQ(f.caches.count(f.photo.string()), 1u);
  EXPECT_EQ(f.caches.at(f.photo.string()).mask_model_id, "birefnet-lite");
}

// Height gives the smaller scale, 0.85 * 2000 / 80 = 21.25, and that too is above 4, so the cap
// decides. Had the 20 % fill been applied, the scale would be 0.2 * 2000 / 80 = 5, also capped, so
// the box alone does not tell the two fills apart.
TEST(ExportPhoto, WhiteBackgroundPresetIsCheckedAndTheScaleIsCappedAtFour) {
  Fixture f;
  ProcessingConfig config = test::cut_out_config();
  config.crop_presets = {"amazon-main"};
  config.export_format = ExportFormat::Jpeg;
  config.product_fill_percent = 20;  // amazon-main always fills 0.85

  auto r = f.run(config);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_THAT(r->paths, ElementsAre((f.out / "shot_amazon-main.jpg").string()));
  // The list holds an entry for a check that passed as well, so a non-empty list does not mean a
  // problem; `passed` has to be read.
  ASSERT_EQ(r->amazon_warnings.size(), 1u);
  EXPECT_EQ(r->amazon_warnings[0].preset_id, "amazon-main");
  EXPECT_TRUE(r->amazon_warnings[0].passed);

  // 0.85 * 2000 / 60 = 28.3 is capped to 4: the 264 x 352 cut sits at (868, 824), its product at 880..1120 x
  // 840..1160.
  const imaging::RgbImage img = load_rgb(f.out / "shot_amazon-main.jpg");
  ASSERT_EQ(img.width, 2000u);
  ASSERT_EQ(img.height, 2000u);
  expect_box_near(test::dark_box(img), {880, 840, 1120, 1160}, 2);
}

// One row of the naming table. Rows are initialised by position, so a new field has to be added to
// each of them in the same place.
struct NamingCase {
  const char* name;
  std::vector<std::string> presets;
  BgType bg;
  ExportFormat format;
  std::optional<std::string> output_path;  // relative to the test folder
  std::vector<std::string> want;           // relative to the test folder
};

// The rules the rows pin down: the format's extension replaces the one in the output path, one
// preset adds its id to the name, and an unknown id falls back to "export". Ids are
// case-sensitive, so "Custom" counts as unknown. A repeated preset still counts as two, which
// selects the folder layout and returns the same path twice.
TEST(ExportPhoto, FileNamesAndFolders) {
  const std::vector<NamingCase> cases = {
      {"photo route with an output path", {}, BgType::None, ExportFormat::Webp, "x/chosen.png", {"x/chosen.webp"}},
      {"composition without presets", {}, BgType::White, ExportFormat::Png, std::nullopt, {"out/shot_export.png"}},
      {"composition with an output path", {}, BgType::White, ExportFormat::Jpeg, "x/chosen.png", {"x/chosen.jpg"}},
      {"one preset", {"custom"}, BgType::White, ExportFormat::Png, std::nullopt, {"out/shot_custom.png"}},
      {"unknown preset", {"nope"}, BgType::White, ExportFormat::Png, std::nullopt, {"out/shot_export.png"}},
      {"unknown preset with an output path",
       {"Custom"},
       BgType::White,
       ExportFormat::Png,
       "x/chosen.png",
       {"x/chosen_export.png"}},
      {"repeated preset",
       {"custom", "custom"},
       BgType::White,
       ExportFormat::Png,
       std::nullopt,
       {"out/custom/shot.png", "out/custom/shot.png"}},
  };
  for (const NamingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture for each row gives it an empty folder and empty caches, so a file from an
    // earlier row cannot satisfy a later one.
    Fixture f;
    ProcessingConfig config = test::cut_out_config();
    config.crop_presets = c.presets;
    // Set for all rows, though only those naming "custom" use it.
    config.custom_preset = CustomPreset{120, 90};
    config.background.bg_type = c.bg;
    config.export_format = c.format;
    std::optional<std::string> output_path;
    if (c.output_path) output_path = (f.dir.path / *c.output_path).string();
    auto r = f.run(config, output_path);
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back((f.dir.path / w).string());
    EXPECT_EQ(r->paths, want);
    for (const auto& p : want) EXPECT_TRUE(image_loader::load_image(p).has_value()) << p;
  }
}

// The bytes can be compared exactly because both the input and the output are PNG, which is
// lossless.
TEST(ExportPhoto, PhotoRouteWritesTheCorrectedPhotoUntouched) {
  Fixture f;
  ProcessingConfig config = test::cut_out_config();
  config.background.bg_type = BgType::None;
  auto r = f.run(config, (f.dir.path / "plain.png").string());
  ASSERT_TRUE(r.has_value()) << r.error();
  const imaging::RgbImage img = load_rgb(f.dir.path / "plain.png");
  EXPECT_EQ(img.data, test::product_photo(200, 150, 40, 30, 100, 110).data);
}

TEST(ExportPhoto, FailureHalfwayLeavesOnlyWholeFiles) {
  Fixture f;
  ProcessingConfig config = test::cut_out_config();
  config.crop_presets = {"custom", "image-size"};
  config.custom_preset = CustomPreset{400, 300};

  // The second preset's folder cannot be made: the first file is complete, nothing else is written.
  fs::create_directories(f.out);
  // A plain file occupies the name the second preset's folder needs, so creating that folder fails
  // after "custom" has been written.
  test::write_file(f.out / "image-size", std::vector<uint8_t>{1, 2, 3});
  auto r = f.run(config);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("Failed to create preset folder: "));
  EXPECT_THAT(r.error(), HasSubstr("(os error "));
  EXPECT_EQ(files_under(f.out), (std::set<std::string>{"custom/shot.png", "image-size"}));
  EXPECT_EQ(load_rgb(f.out / "custom" / "shot.png").width, 400u);

  // The first file cannot take its name: the writer fails and leaves no temporary file behind.
  fs::remove_all(f.out);
  // The target name is now a folder with something in it, which a file cannot replace. "custom"
  // comes first in the list, so the export stops there and "image-size" is never created.
  fs::create_directories(f.out / "custom" / "shot.png" / "occupied");
  auto blocked = f.run(config);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().empty());
  EXPECT_TRUE(fs::is_empty(f.out / "custom" / "shot.png" / "occupied"));
  std::set<std::string> left;
  // Lists only the direct entries of the folder, where a leftover temporary file next to the
  // target would show up.
  for (const auto& e : fs::directory_iterator(f.out / "custom")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"shot.png"});
  EXPECT_FALSE(fs::exists(f.out / "image-size"));
}

TEST(ExportPhoto, WithoutCutOutAndWithoutMaskTheWholePhotoIsTheProduct) {
  Fixture f;
  ProcessingConfig config = test::cut_out_config();
  config.remove_bg = false;
  config.crop_presets = {"custom"};
  config.custom_preset = CustomPreset{400, 300};
  // The capture has to exist before the run, or the message would be missed.
  test::LogCapture cap("info");
  auto r = f.run(config, std::nullopt, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(cap.count(kExport, "[export] synthesizing full opaque mask"), 1u);
  // An empty id marks a mask that no model produced.
  EXPECT_EQ(f.caches.at(f.photo.string()).mask_model_id, "");

  // Box 200 x 150, s = min(1, 1): the photo unscaled in the middle, its own light background included.
  const imaging::RgbImage img = load_rgb(f.out / "shot_custom.png");
  // The photo sits at (400 - 200) / 2 = 100 and (300 - 150) / 2 = 75 and ends before (300, 225).
  // The four probes lie just outside and just inside its two opposite corners.
  EXPECT_EQ(img.pixel(99, 74)[0], 255);
  EXPECT_EQ(img.pixel(100, 75)[0], test::kLightBackground);
  EXPECT_EQ(img.pixel(299, 224)[0], test::kLightBackground);
  EXPECT_EQ(img.pixel(300, 225)[0], 255);
  // Nothing is resampled at scale 1, so the box must match exactly: 100 + 40 = 140 and 75 + 30 =
  // 105 for its top left corner.
  expect_box_near(test::dark_box(img), {140, 105, 200, 185}, 0);
}

TEST(ExportPhoto, CachedMaskOfTheSameModelNeedsNoRemover) {
  Fixture f;
  ProcessingConfig config = test::cut_out_config();
  config.crop_presets = {"custom"};
  config.custom_preset = CustomPreset{100, 100};

  // This call has to come before the preview, while no mask is cached; afterwards the same call
  // succeeds.
  auto missing =
      export_photo(nullptr, nullptr, f.caches, f.photo.string(), config, f.out.string(), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Background remover not available");

  // Run with a remover, the preview stores its mask in the shared caches, and the export below
  // then manages without one.
  auto preview =
      pipeline::preview::process_single_preview(&f.remover, nullptr, f.caches, f.photo.string(), config, true, nullptr);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  auto r =
      export_photo(nullptr, nullptr, f.caches, f.photo.string(), config, f.out.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();

  // Another model's mask is not reused.
  config.bg_model_id = "ben2";
  auto other =
      export_photo(nullptr, nullptr, f.caches, f.photo.string(), config, f.out.string(), std::nullopt, std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Background remover not available");
}

TEST(ExportPhoto, EntryMadeByTheExportEncodesItsPreviewOnlyWhenAsked) {
  Fixture f;
  ProcessingConfig config = test::cut_out_config();
  config.crop_presets = {"custom"};
  config.custom_preset = CustomPreset{100, 100};
  ASSERT_TRUE(f.run(config).has_value());
  // A reference into the caches, so the checks after the preview see what it stored in this very
  // entry.
  auto& entry = f.caches.at(f.photo.string());
  EXPECT_TRUE(entry.orig_b64.empty());

  // Both model arguments are null, so the preview can only succeed with the mask the export left
  // behind.
  auto preview =
      pipeline::preview::process_single_preview(nullptr, nullptr, f.caches, f.photo.string(), config, true, nullptr);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_FALSE(entry.orig_b64.empty());
  EXPECT_EQ(preview->original_base64, entry.orig_b64);
  // A newly made entry encodes its preview at once. Encoding later from the same original must
  // give the same text.
  auto fresh = pipeline::cache::new_cache_entry(entry.original);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(entry.orig_b64, fresh->orig_b64);
}

TEST(ExportPhoto, UpscaledProductIsUsedOnlyWhileTheLightingIsUnchanged) {
  Fixture f;
  ProcessingConfig config = test::cut_out_config();
  config.crop_presets = {"custom"};
  config.custom_preset = CustomPreset{400, 300};
  config.smart_upscale = true;
  // Creates the cache entry, with its cut and the lighting it was made with, so that an upscaled
  // pair can be planted in it below.
  ASSERT_TRUE(f.run(config).has_value());

  // A recognisable "upscaled" product: red, four times the cut, with the cut's mask enlarged.
  auto& entry = f.caches.at(f.photo.string());
  // 264 x 352 is four times the 66 x 88 cut. Photo and mask must have the same size.
  imaging::RgbImage red(264, 352);
  // Pixels are three bytes each, so stepping by three sets red alone and leaves green and blue at
  // zero.
  for (size_t i = 0; i < red.data.size(); i += 3) red.data[i] = 255;
  entry.upscaled_prod = imaging::Photo(red);
  entry.upscaled_mask = imaging::GrayImage(264, 352, 255);

  ASSERT_TRUE(f.run(config).has_value());
  const imaging::RgbImage used = load_rgb(f.out / "shot_custom.png");
  expect_colour(used, 200, 150, {255, 0, 0});

  // Smart upscaling off: the cut is used and the upscaled pair stays.
  config.smart_upscale = false;
  ASSERT_TRUE(f.run(config).has_value());
  expect_colour(load_rgb(f.out / "shot_custom.png"), 200, 150, {20, 30, 40});
  EXPECT_TRUE(entry.upscaled_prod.has_value());

  // A lighting change drops the upscaled pair before composition.
  config.smart_upscale = true;
  config.lighting_enabled = true;
  test::LogCapture cap("info");
  ASSERT_TRUE(f.run(config).has_value());
  EXPECT_EQ(cap.count(kExport, "[export] lighting params changed — invalidating downstream"), 1u);
  EXPECT_FALSE(entry.upscaled_prod.has_value());
  const imaging::RgbImage relit = load_rgb(f.out / "shot_custom.png");
  // The planted product has red 255 and green 0, while the real one is dark with some green. Loose
  // bounds suffice, since lighting changes the exact values.
  EXPECT_LT(relit.pixel(200, 150)[0], 128);
  EXPECT_GT(relit.pixel(200, 150)[1], 0);  // not the red stand-in
}

TEST(ExportPhoto, OutOfMemoryIsRetriedWithAReloadedModel) {
  test::TempDir models;
  // The retry loads the model from disk again, so the file has to remain in this folder for the
  // whole test.
  fs::copy_file(test::test_models_dir() / "birefnet-lite.onnx", models.path / "birefnet-lite.onnx");
  // The local variable `models` does not hide the namespace here, because a name before `::` is
  // looked up only among namespaces, types and templates. Inside the lambda, `models.path` is the
  // variable.
  models::residency::ModelsDirResolver models_dir = [&]() -> std::expected<fs::path, std::string> {
    return models.path;
  };
  Fixture f;
  AppState state;
  // Loads the model up front, so that there is a session to give up and reload when the step
  // reports that memory ran out.
  ASSERT_TRUE(models::residency::ensure_bg_model(state.models, models_dir, "birefnet-lite").has_value());
  ProcessingConfig config = test::cut_out_config();
  config.crop_presets = {"custom"};
  config.custom_preset = CustomPreset{400, 300};

  int calls = 0;
  // The step may run twice and must use the pointers it is handed each time, since the reload
  // replaces the model. Its first call only returns an allocation failure; the retry recognises it
  // by its text. The second call does the real export.
  auto step = [&](models::background::BackgroundRemover* bg,
                  models::depth::DepthEstimator* depth) -> std::expected<ExportResult, std::string> {
    if (++calls == 1) {
      return std::unexpected(std::string(
          "Failed to remove background: Non-zero status code returned while running Conv node. Name:'conv1' "
          "Status Message: Failed to allocate memory for requested buffer of size 8589934592"));
    }
    return export_photo(bg, depth, state.preview_caches, f.photo.string(), config, f.out.string(), std::nullopt,
                        std::nullopt);
  };
  test::LogCapture cap("info");
  auto r = models::residency::run_with_gpu_retry(state.models, models_dir, "birefnet-lite", step);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(r->paths, ElementsAre((f.out / "shot_custom.png").string()));
  EXPECT_EQ(test::dark_box(load_rgb(f.out / "shot_custom.png")).x0, 144u);
  EXPECT_EQ(state.preview_caches.count(f.photo.string()), 1u);
  // The message quotes the step's error in full. One operand has to be a std::string, as two
  // string literals cannot be joined with +.
  EXPECT_EQ(cap.count("brisquel_lib::models::session",
                      "GPU out of memory (" +
                          std::string("Failed to remove background: Non-zero status code returned "
                                      "while running Conv node. Name:'conv1' Status Message: Failed "
                                      "to allocate memory for requested buffer of size 8589934592") +
                          "); reloading the model session to defragment GPU memory and retrying once"),
            1u);

  // Out of memory again on the retry: the second text is the answer and nothing more is attempted.
  calls = 0;
  // Numbering the attempts shows which error comes back: "attempt 1" would mean the first text was
  // kept, and 3 a further try. The wording also differs from the one above, so both forms must
  // count as running out of memory.
  auto always = [&](models::background::BackgroundRemover*,
                    models::depth::DepthEstimator*) -> std::expected<ExportResult, std::string> {
    ++calls;
    return std::unexpected(fmt::format("BFCArena::AllocateRawInternal failed, attempt {}", calls));
  };
  auto twice = models::residency::run_with_gpu_retry(state.models, models_dir, "birefnet-lite", always);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "BFCArena::AllocateRawInternal failed, attempt 2");
}

}  // namespace

TEST(ExportPhoto, DesktopBatchWritesTheExportsPixels) {
  // Export and desktop batch compose through one function: the same photo and settings give the same pixels, on a
  // marketplace frame and on the photo-sized one, turned and moved, with a shadow.
  Fixture f;
  ProcessingConfig config = test::cut_out_config();
  config.shadow.shadow_type = ShadowType::Simple;
  config.shadow.opacity = 0.6f;
  config.product_transform = ImageTransform{1.2f, 30.0f, 0.05f, -0.1f};
  const imaging::Photo photo(test::product_photo(200, 150, 40, 30, 100, 110));
  for (const std::vector<std::string>& presets : {std::vector<std::string>{"etsy"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(presets.empty() ? "photo-sized" : presets[0]);
    config.crop_presets = presets;
    // The batch call takes no caches, so the export is made to start from nothing as well, and the
    // second round cannot lean on the first.
    f.caches.clear();
    auto exported = f.run(config);
    ASSERT_TRUE(exported.has_value()) << exported.error();
    ASSERT_EQ(exported->paths.size(), 1u);
    auto batched = pipeline::batch::process_photo_for_batch(f.remover, nullptr, nullptr, photo, config, std::nullopt);
    ASSERT_TRUE(batched.has_value()) << batched.error();
    ASSERT_EQ(batched->size(), 1u);
    // The export is read back from a PNG, which loses nothing, so its pixels can be compared
    // exactly with the batch's image in memory.
    EXPECT_EQ(load_rgb(exported->paths[0]).data, imaging::to_rgb8(batched->front().second).data);
  }
}
