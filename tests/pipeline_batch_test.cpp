/*
 * Runs the batch pipeline on small synthetic photos with small test models and checks labels,
 * sizes and single pixels of the results. The photos are a dark rectangle on a light ground, so
 * the place of the product in each output can be worked out by hand. Three routes are covered: no
 * model at all, cut-out, and cut-out with upscaling; captured log lines show whether a model ran.
 * Other tests cover the loading of models and the heap set-up, the latter in child processes
 * because it changes the whole process.
 */
#include "pipeline/batch.hpp"

#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest-death-test.h>
#include <gtest/gtest.h>

#include "base/memory_debug.hpp"
#include "pipeline/mod.hpp"
#include "support/log_capture.hpp"
#include "support/product_photos.hpp"

using namespace brisquel;
using namespace brisquel::pipeline;
using testing::ElementsAre;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Log target of the background model. It has to match exactly, because a check that no message
// arrived would also hold for a misspelt name.
constexpr const char* kBackground = "brisquel_lib::models::background";

const models::session::SessionOptions kCpu{models::session::kGpuMemLimit, 2, false};

// Throws on failure because it returns a value and so cannot use ASSERT, which needs a void
// function.
models::upscaler::Upscaler stand_in_upscaler() {
  auto s = models::session::create_session(test::test_models_dir() / "realesrgan-x4.onnx", kCpu);
  if (!s) throw std::runtime_error(s.error());
  return models::upscaler::Upscaler{std::move(s->session)};
}

// Keeps the output order, so ElementsAre can check the order of the presets as well.
std::vector<std::string> labels(const batch::BatchOutput& out) {
  std::vector<std::string> l;
  for (const auto& [label, picture] : out) l.push_back(label);
  return l;
}

std::pair<uint32_t, uint32_t> size_of(const imaging::Photo& p) { return {imaging::width_of(p), imaging::height_of(p)}; }

// Flags of the mapping that holds `address`, from /proc/self/smaps ("" when none does).
std::string mapping_flags(const void* address, std::string* name) {
  std::ifstream smaps("/proc/self/smaps");
  // A plain integer, so that it compares with the bounds parsed from the text.
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t lo = 0, hi = 0;
    // A mapping starts with a line such as "7f00-7f10 rw-p 0000 08:01 ...", where the first colon
    // follows the first space. Field lines such as "Size: 4 kB" have the colon first, so they
    // leave `inside` as it is.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
      inside = lo <= at && at < hi;
      // The text after the last space is the mapping's name, such as "[heap]".
      if (inside) *name = line.substr(line.find_last_of(' ') + 1);
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      // VmFlags belongs to the last mapping header read, so `inside` still tells whether this is
      // the one asked for.
      return line;
    }
  }
  return "";
}

// The kernel puts brackets around the mode in force, as in "always [madvise] never". A file that
// cannot be read leaves the line empty and gives false.
bool huge_pages_available() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(f, modes);
  return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
}

// An image-sized block after the console's heap set-up comes from the heap, and the heap asks for huge pages.
TEST(HeapSetUp, ImageBuffersComeFromAHugePageHeap) {
  if (!huge_pages_available()) GTEST_SKIP() << "transparent huge pages are off";
  // The block runs in a child process, so the heap settings do not reach the other tests, and
  // _Exit reports the result as the exit code. An address in the middle of the 64 MB buffer is
  // looked up. The name "[heap]" excludes a block mapped on its own, and the flag "hg" shows that
  // huge pages were asked for. The printed line helps when the check fails.
  EXPECT_EXIT(
      {
        keep_freed_image_memory();
        std::vector<uint8_t> image(64u << 20, 1);
        std::string name;
        const std::string flags = mapping_flags(image.data() + image.size() / 2, &name);
        std::fprintf(stderr, "%s %s\n", name.c_str(), flags.c_str());
        std::_Exit(name == "[heap]" && flags.find(" hg") != std::string::npos ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Whole megabytes as a signed number, so that a difference between two readings may be negative.
long resident_mib() { return static_cast<long>(memory_debug::resident_bytes() >> 20); }

// Freed image memory stays with the process for the next photo, until the session hands it back.
TEST(HeapSetUp, FreedImagesStayUntilHandedBack) {
  // The child fills 96 MB, which makes the pages resident, and takes four readings: before,
  // holding, after delete and after handing back. The first three conditions of the cycle are a
  // rise of at least 90, still there after delete, and a fall of at least 90. The 6 MB of slack
  // absorb rounding and other small changes.
  EXPECT_EXIT(
      {
        tune_heap_for_window();
        const long before = resident_mib();
        auto* image = new std::vector<uint8_t>(96u << 20, 7);
        const long holding = resident_mib();
        delete image;
        const long kept = resident_mib();
        return_freed_memory();
        const long returned = resident_mib();
        std::fprintf(stderr, "%ld %ld %ld %ld\n", before, holding, kept, returned);
        std::_Exit(holding - before >= 90 && kept - before >= 90 && kept - returned >= 90 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Checks how large a product may be on its canvas, first as a fraction, then as the scale that
// reaches it.
TEST(FillFraction, AmazonMainWinsOtherwiseThePercentClamped) {
  struct Case {
    std::vector<std::string> presets;
    uint32_t percent;
    float want;
  };
  // "amazon-main" gives 0.85 whatever the percent says, and only in this spelling: "Amazon-Main"
  // leaves 70 percent in force. Otherwise the percent is held between 5 and 100, so 0 and 2 both
  // give 0.05 and 150 gives 1.
  for (const Case& c : std::vector<Case>{{{"etsy", "amazon-main"}, 50, 0.85f},
                                         {{"etsy"}, 50, 0.5f},
                                         {{"etsy"}, 2, 0.05f},
                                         {{"etsy"}, 0, 0.05f},
                                         {{"etsy"}, 150, 1.0f},
                                         {{"Amazon-Main"}, 70, 0.7f}}) {
    ProcessingConfig config;
    config.crop_presets = c.presets;
    config.product_fill_percent = c.percent;
    EXPECT_EQ(fill_fraction(config), c.want) << c.percent;
  }
  // The scale is the smaller ratio, capped at four.
  EXPECT_FLOAT_EQ(fit_scale(0.65f, 2000, 2000, 500, 500), 2.6f);
  // 0.65 * 2000 / 100 is 13, cut down to 4.
  EXPECT_EQ(fit_scale(0.65f, 2000, 2000, 100, 100), 4.0f);
  // The width allows 0.85 * 2000 / 1000 = 1.7 and the height 3.4, so the width decides.
  EXPECT_FLOAT_EQ(fit_scale(0.85f, 2000, 2000, 1000, 500), 1.7f);
}

TEST(BatchPipeline, PlainRouteRunsNoModelAndFitsThePhotoToThePreset) {
  auto remover = test::stand_in_remover();
  ProcessingConfig config = test::cut_out_config();
  config.background.bg_type = BgType::None;  // removal on, but nothing to cut onto
  // "image-size" has no row of its own and adds no output beside "depop".
  config.crop_presets = {"depop", "image-size"};
  const imaging::Photo photo(test::product_photo(400, 300, 0, 0, 200, 300));  // left half dark
  // Starts before the call and at the lowest level, so that any message from the background model
  // would be caught.
  test::LogCapture cap("trace");
  auto out = batch::process_photo_for_batch(remover, nullptr, nullptr, photo, config, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_THAT(labels(*out), ElementsAre("depop"));
  EXPECT_EQ(size_of((*out)[0].second), (std::pair<uint32_t, uint32_t>{1080, 1080}));
  EXPECT_TRUE(cap.messages(kBackground).empty());
  // The whole photo is the product: 400 x 300 fitted to 65 % of 1080 wide (702 x 526.5), centred on white.
  const imaging::RgbImage rgb = imaging::to_rgb8((*out)[0].second);
  // The fitted photo spans about 189..891 across and 277..803 down, with its dark half ending at
  // 540. So x = 300 is dark, x = 780 is light, and y = 200 lies above the photo on the white
  // canvas.
  EXPECT_NEAR(rgb.pixel(300, 540)[0], test::kDarkProduct[0], 1);
  EXPECT_NEAR(rgb.pixel(780, 540)[0], test::kLightBackground, 1);
  EXPECT_EQ(rgb.pixel(540, 200)[0], 255);

  // No preset with a row: the photo-sized composition, which is the lit photo itself, labelled "default".
  config.remove_bg = false;
  config.background.bg_type = BgType::White;
  config.crop_presets = {"image-size"};
  auto single = batch::process_photo_for_batch(remover, nullptr, nullptr, photo, config, std::nullopt);
  ASSERT_TRUE(single.has_value());
  EXPECT_THAT(labels(*single), ElementsAre("default"));
  // Equal bytes show that the photo was neither scaled nor recoloured.
  EXPECT_EQ(imaging::to_rgb8((*single)[0].second).data, std::get<imaging::RgbImage>(photo).data);
}

TEST(BatchPipeline, CutOutRouteComposesAtThePhotoSizeOrFitsEachPreset) {
  auto remover = test::stand_in_remover();
  ProcessingConfig config = test::cut_out_config();
  config.background.bg_type = BgType::Custom;
  config.background.custom_color = Rgb{0, 0, 250};
  // The product covers x 40..100 and y 30..110, so (70, 70) lies inside it and (5, 5) well
  // outside.
  const imaging::Photo photo(test::product_photo(200, 150, 40, 30, 100, 110));

  // No presets: the composite at the photo's size, product kept, background replaced.
  auto whole = batch::process_photo_for_batch(remover, nullptr, nullptr, photo, config, std::nullopt);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_THAT(labels(*whole), ElementsAre("default"));
  // std::get throws for another pixel type, so this line also checks that the composite is 8-bit
  // RGBA.
  const imaging::RgbaImage& composite = std::get<imaging::RgbaImage>((*whole)[0].second);
  EXPECT_EQ(composite.width, 200u);
  // Allows two levels either way, for the product pixels only; the background must match exactly.
  auto near = [](int want) { return testing::AllOf(testing::Ge(want - 2), testing::Le(want + 2)); };
  // Copies the four channel bytes into ints, which the matchers compare and print as numbers.
  EXPECT_THAT(std::vector<int>(composite.pixel(70, 70), composite.pixel(70, 70) + 4),
              ElementsAre(near(20), near(30), near(40), 255));
  EXPECT_THAT(std::vector<int>(composite.pixel(5, 5), composite.pixel(5, 5) + 4), ElementsAre(0, 0, 250, 255));

  // Transparent: the mask becomes the alpha.
  config.background.bg_type = BgType::Transparent;
  auto clear = batch::process_photo_for_batch(remover, nullptr, nullptr, photo, config, std::nullopt);
  ASSERT_TRUE(clear.has_value());
  const imaging::RgbaImage& cut = std::get<imaging::RgbaImage>((*clear)[0].second);
  // Outside the product the alpha must be exactly 0; inside, nearly opaque is enough.
  EXPECT_EQ(cut.pixel(5, 5)[3], 0);
  EXPECT_GT(cut.pixel(70, 70)[3], 250);

  // Presets: the product fitted to each preset's canvas, in request order.
  config.background.bg_type = BgType::White;
  config.shadow.shadow_type = ShadowType::Simple;
  config.shadow.opacity = 0.6f;
  // "nope" is no known preset: it is left out without an error, and the others keep their order.
  config.crop_presets = {"instagram-post", "nope", "depop"};
  auto cropped = batch::process_photo_for_batch(remover, nullptr, nullptr, photo, config, std::nullopt);
  ASSERT_TRUE(cropped.has_value()) << cropped.error();
  EXPECT_THAT(labels(*cropped), ElementsAre("instagram-post", "depop"));
  EXPECT_EQ(size_of((*cropped)[0].second), (std::pair<uint32_t, uint32_t>{1080, 1350}));
  EXPECT_EQ(size_of((*cropped)[1].second), (std::pair<uint32_t, uint32_t>{1080, 1080}));
  // The product is fitted to the centre of the canvas, so the middle pixel must be dark.
  EXPECT_LT(imaging::to_rgb8((*cropped)[1].second).pixel(540, 540)[0], 40);
}

// Two presets need the same enlargement, and the model must run once for both.
TEST(BatchPipeline, UpscaleRouteEnlargesOnceFromTheModelsOutput) {
  auto remover = test::stand_in_remover();
  auto upscaler = stand_in_upscaler();
  ProcessingConfig config = test::cut_out_config();
  config.smart_upscale = true;
  config.product_fill_percent = 65;
  config.crop_presets = {"depop", "fb-marketplace"};
  // A 20 x 20 product: s = min(0.65 * 1080 / 20, 4) = 4 for both rows.
  imaging::RgbImage img = test::product_photo(100, 80, 40, 30, 60, 50);
  // Set before the photo is built, because `photo` is made from `img` as it is then.
  img.pixel(45, 35)[0] = 200;  // a detail that Lanczos alone would smear but the stand-in model keeps sharp
  const imaging::Photo photo(img);

  test::LogCapture cap("info");
  auto out = batch::process_photo_for_batch(remover, &upscaler, nullptr, photo, config, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_THAT(labels(*out), ElementsAre("depop", "fb-marketplace"));
  // The product is cut with one pixel of margin on each side, 20 + 2 = 22. The count of 1 with two
  // presets shows that they share a single model run.
  EXPECT_EQ(
      cap.count("brisquel_lib::models::upscaler", "[upscaler] Starting 22x22 image (4x tiles, 1x1 tiles = 1 total)"),
      1u);
  const imaging::RgbImage depop = imaging::to_rgb8((*out)[0].second);
  ASSERT_EQ(depop.width, 1080u);
  // The 22 x 22 cut becomes 88 x 88 centred at 540: the product's 80 x 80 spans 500..580.
  const auto box = test::dark_box(depop);
  // One pixel of tolerance, because resampling softens the edge of the product.
  EXPECT_NEAR(box.x0, 500, 1);
  EXPECT_NEAR(box.x1, 580, 1);
  EXPECT_EQ(imaging::to_rgb8((*out)[1].second).width, 1200u);

  // Without an upscaler the same rows are enlarged with Lanczos alone.
  auto plain = batch::process_photo_for_batch(remover, nullptr, nullptr, photo, config, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  // Different pixels prove that the model's output reached the first picture; equal ones would
  // mean that Lanczos alone had made both.
  EXPECT_NE(imaging::to_rgb8((*plain)[0].second).data, depop.data);
}

TEST(BatchPipeline, UpscaleRouteSkipsTheModelWhenNoPresetEnlarges) {
  auto remover = test::stand_in_remover();
  auto upscaler = stand_in_upscaler();
  ProcessingConfig config = test::cut_out_config();
  config.smart_upscale = true;
  // The product fills the photo, so the scale is 0.10 * 1080 / 300 = 0.36. That shrinks the
  // picture and leaves nothing for the model to do.
  config.product_fill_percent = 10;
  config.crop_presets = {"depop"};
  const imaging::Photo photo(test::product_photo(300, 300, 0, 0, 300, 300));  // product everywhere
  test::LogCapture cap("info");
  auto out = batch::process_photo_for_batch(remover, &upscaler, nullptr, photo, config, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(cap.messages("brisquel_lib::models::upscaler").empty());
  EXPECT_EQ(size_of((*out)[0].second), (std::pair<uint32_t, uint32_t>{1080, 1080}));

  // No preset row at all: the cut, lit product alone.
  config.crop_presets = {"custom"};
  auto lone = batch::process_photo_for_batch(remover, &upscaler, nullptr, photo, config, std::nullopt);
  ASSERT_TRUE(lone.has_value());
  EXPECT_THAT(labels(*lone), ElementsAre("default"));
  // With no canvas to fit, the size stays 300 x 300 although an upscaler is at hand.
  EXPECT_EQ(size_of((*lone)[0].second), (std::pair<uint32_t, uint32_t>{300, 300}));
}

// Goes through init_batch_models with one folder that gains files step by step. The config is
// changed along the way, so each step builds on the settings and files left by the ones before it.
TEST(BatchModels, LoadOnlyWhatTheStateLacks) {
  test::TempDir models;
  const fs::path folder = models.path;
  ProcessingConfig config = test::cut_out_config();

  auto none = batch::init_batch_models(config, folder, kCpu, false, false, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Model birefnet-lite not downloaded");
  // An id outside the catalogue gets its own message, not the "not downloaded" one. The valid id
  // is put back afterwards for the remaining steps.
  config.bg_model_id = "../../etc/passwd";
  const auto unknown = batch::init_batch_models(config, folder, kCpu, false, false, false);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error(), HasSubstr("Unknown background-removal model"));
  config.bg_model_id = "birefnet-lite";

  // The state holds a remover: nothing is needed, even without any file.
  auto held = batch::init_batch_models(config, folder, kCpu, true, false, false);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->bg_remover || held->upscaler || held->depth_estimator);

  fs::copy_file(test::test_models_dir() / "birefnet-lite.onnx", folder / "birefnet-lite.onnx");
  // These settings ask for both the upscaler and the depth model, whose files are still missing
  // from the folder.
  config.smart_upscale = true;
  config.crop_presets = {"etsy"};
  config.shadow.shadow_type = ShadowType::HyperRealistic;
  // Optional models without their files: no error, nothing built.
  auto bare = batch::init_batch_models(config, folder, kCpu, false, false, false);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE(bare->bg_remover.has_value());
  EXPECT_FALSE(bare->upscaler || bare->depth_estimator);

  fs::copy_file(test::test_models_dir() / "realesrgan-x4.onnx", folder / batch::kUpscalerFile);
  fs::copy_file(test::test_models_dir() / "depth-anything-v2-small.onnx", folder / batch::kDepthFile);
  auto all = batch::init_batch_models(config, folder, kCpu, false, false, false);
  ASSERT_TRUE(all.has_value()) << all.error();
  // The same config as in the step before; only the two added files make the difference.
  EXPECT_TRUE(all->bg_remover && all->upscaler && all->depth_estimator);

  // Upscaler only for smart upscaling with presets, depth only for the realistic shadows.
  config.crop_presets.clear();
  config.shadow.shadow_type = ShadowType::DropShadow;
  // All three files are present now, so an empty result comes from the settings and the first
  // flag, not from missing files.
  auto fewer = batch::init_batch_models(config, folder, kCpu, true, false, false);
  ASSERT_TRUE(fewer.has_value());
  EXPECT_FALSE(fewer->bg_remover || fewer->upscaler || fewer->depth_estimator);

  // A file that is no model.
  test::write_file(folder / "birefnet-lite.onnx", std::vector<uint8_t>{1, 2, 3});
  const auto no_model = batch::init_batch_models(config, folder, kCpu, false, false, false);
  ASSERT_FALSE(no_model);
  EXPECT_THAT(no_model.error(), testing::StartsWith("Background model 'birefnet-lite' could not be loaded "));
  test::write_file(folder / batch::kUpscalerFile, std::vector<uint8_t>{1, 2, 3});
  // Having a preset again makes the upscaler wanted, since smart_upscale is still on from above.
  config.crop_presets = {"etsy"};
  // The first flag is true, so the broken remover file is not the one reported. A missing upscaler
  // file is passed over, but one that exists and cannot be loaded is an error.
  const auto no_upscaler = batch::init_batch_models(config, folder, kCpu, true, false, false);
  ASSERT_FALSE(no_upscaler);
  EXPECT_THAT(no_upscaler.error(), testing::StartsWith("Failed to init upscaler: "));
}

}  // namespace
