/*
 * Tests the exposure correction from finding the model file to the corrected photo. A photo is
 * shrunk to the network size if needed, the network answers with an enhanced small copy, and
 * transfer_correction() carries the ratio between the two small images back to the full photo. The
 * transfer is tested alone with hand-made images, while the session tests go through
 * apply_iat_exposure() and an IatSlot, which keeps the outcome of the first session creation, good
 * or bad, for later calls. A fresh slot in each of those tests keeps them independent.
 */
#include "models/lighting_iat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/paths.hpp"

namespace brisquel::models::lighting_iat {
namespace {

using imaging::RgbImage;

// Red rises from left to right, green from top to bottom, and blue repeats a pattern, so swapped
// axes or channels would show. For a width of 64 and levels 0 to 60, red at x = 32 is 60 * 32 / 63
// = 30. The caller must keep lo at or below hi, because the difference is used in unsigned
// arithmetic and as a modulus.
RgbImage gradient(uint32_t w, uint32_t h, uint8_t lo, uint8_t hi) {
  RgbImage img(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.pixel(x, y);
      // The lower bound of 1 on the divisor keeps an image one pixel wide or high from dividing by
      // zero.
      p[0] = static_cast<uint8_t>(lo + (hi - lo) * x / std::max<uint32_t>(w - 1, 1));
      p[1] = static_cast<uint8_t>(lo + (hi - lo) * y / std::max<uint32_t>(h - 1, 1));
      p[2] = static_cast<uint8_t>(lo + (x * 7 + y * 3) % (hi - lo + 1));
    }
  }
  return img;
}

std::filesystem::path shipped_model() { return test::bin_dir() / kModelsFolder / kModelFile; }

TEST(IatModel, NetworkSize) {
  struct Row {
    uint32_t w, h, sw, sh;
  };
  // The longer side is limited to 512 and the other follows in proportion, but photos that already
  // fit are not enlarged. For 513x300 the height is 300 * 512 / 513 = 299.4, giving 299. For
  // 1025x1 the result is just under 0.5 and must still give 1, since an image cannot have a side
  // of zero.
  const Row rows[] = {{512, 300, 512, 300},  {513, 300, 512, 299}, {4000, 3000, 512, 384}, {3000, 4000, 384, 512},
                      {1000, 999, 512, 511}, {10000, 10, 512, 1},  {1025, 1, 512, 1},      {1, 1, 1, 1},
                      {512, 512, 512, 512},  {1, 5000, 1, 512}};
  for (const Row& r : rows) {
    EXPECT_EQ(network_size(r.w, r.h), std::make_pair(r.sw, r.sh)) << r.w << "x" << r.h;
  }
}

TEST(IatModel, FindModel) {
  test::TempDir dir;
  EXPECT_EQ(find_iat_model(dir.path), std::nullopt);

  std::filesystem::create_directories(dir.path / "models");
  EXPECT_EQ(find_iat_model(dir.path), std::nullopt);

  // A folder standing at the model's path is enough: the contents are never checked.
  std::filesystem::create_directories(dir.path / "models" / "iat_exposure.onnx");
  EXPECT_EQ(find_iat_model(dir.path), dir.path / "models" / "iat_exposure.onnx");

  test::TempDir other;
  std::filesystem::create_directories(other.path / "models");
  std::ofstream(other.path / "models" / "iat_exposure.onnx") << "not a model";
  EXPECT_EQ(find_iat_model(other.path), other.path / "models" / "iat_exposure.onnx");
}

TEST(IatModel, ResolveWarnsOnlyWhenTheResourceFolderLacksTheModel) {
  test::LogCapture log("trace");
  // Having no resource folder at all is not worth a warning; a folder without the model is, as the
  // next case shows.
  EXPECT_EQ(resolve_iat_model_path(std::nullopt), std::nullopt);
  EXPECT_TRUE(log.all.empty());

  test::TempDir dir;
  EXPECT_EQ(resolve_iat_model_path(dir.path), std::nullopt);
  EXPECT_EQ(log.messages(kLookupTarget), std::vector<std::string>{"IAT model not found under " + dir.path.string()});
  EXPECT_EQ(log.level_of("IAT model not found under " + dir.path.string()), "WARN");

  // Clearing the earlier warning lets the final check prove that the successful lookups log
  // nothing.
  log.clear();
  EXPECT_EQ(resolve_iat_model_path(test::bin_dir()), shipped_model());
  // The test program runs from the folder that holds the shipped model.
  const auto desktop = resolve_desktop_iat_model_path();
  ASSERT_TRUE(desktop.has_value());
  // The two paths may be spelled differently, so the files themselves are compared.
  EXPECT_TRUE(std::filesystem::equivalent(*desktop, shipped_model()));
  EXPECT_TRUE(log.all.empty());
}

TEST(CorrectionTransfer, UnchangedNetworkOutputKeepsThePhoto) {
  const RgbImage photo = gradient(700, 300, 0, 255);
  const auto [w, h] = network_size(photo.width, photo.height);
  const RgbImage small = imaging::resize(photo, w, h, imaging::Filter::Triangle);
  // The same small image serves as network input and answer, so every ratio is 1. The photo is
  // reduced to 512x219 for the map, yet no rounding may leak into the full-size result.
  EXPECT_EQ(transfer_correction(photo, small, small).data, photo.data);
}

TEST(CorrectionTransfer, RatioIsUnclamped) {
  // Small photo black, network answers white: factor 256, so level 1 saturates and level 0 stays 0.
  RgbImage photo(4, 2);
  for (size_t i = 0; i < photo.data.size(); ++i) photo.data[i] = static_cast<uint8_t>(i % 2);
  const RgbImage small(2, 1, 0);
  // The ratio adds 1 to both sides, (255 + 1) / (0 + 1) = 256, so a black input pixel does not
  // divide by zero.
  const RgbImage enhanced(2, 1, 255);
  const RgbImage out = transfer_correction(photo, small, enhanced);
  for (size_t i = 0; i < out.data.size(); ++i) EXPECT_EQ(out.data[i], i % 2 == 0 ? 0 : 255) << i;
}

TEST(CorrectionTransfer, EndsFollowTheMapEndsAndTheMiddleBlends) {
  // Maps 151/101 on the left and 201/101 on the right of a uniform level-100 row.
  const RgbImage photo(5, 1, 100);
  const RgbImage small(2, 1, 100);
  RgbImage enhanced(2, 1);
  std::fill_n(enhanced.pixel(0, 0), 3, 150);
  std::fill_n(enhanced.pixel(1, 0), 3, 200);
  const RgbImage out = transfer_correction(photo, small, enhanced);
  const float left = 151.0f / 101.0f, right = 201.0f / 101.0f;
  // The first and last pixels sit exactly on the two map samples and the others at quarter steps
  // between them, so pixel 1 takes 0.75 of the left factor and 0.25 of the right.
  const uint8_t want[5] = {
      imaging::saturate_u8(100.0f * left),
      imaging::saturate_u8(100.0f * (left * 0.75f + right * 0.25f)),
      imaging::saturate_u8(100.0f * (left * 0.5f + right * 0.5f)),
      imaging::saturate_u8(100.0f * (left * 0.25f + right * 0.75f)),
      imaging::saturate_u8(100.0f * right),
  };
  // Fixed numbers keep the expectation from resting on saturate_u8 alone. 100 * 151 / 101 is
  // 149.505, so the fraction is dropped, not rounded.
  EXPECT_EQ(want[0], 149);
  EXPECT_EQ(want[4], 199);
  for (uint32_t x = 0; x < 5; ++x) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out.pixel(x, 0)[c], want[x]) << x;
  }
}

TEST(ExposureSession, FailedCreationIsKeptAndNeverRetried) {
  test::TempDir dir;
  IatSlot slot;
  test::LogCapture log("info");
  const RgbImage photo = gradient(32, 24, 10, 80);

  const auto first = apply_iat_exposure(photo, dir.path / "missing.onnx", slot);
  ASSERT_FALSE(first.has_value());
  EXPECT_FALSE(first.error().empty());

  // The model exists now, but the slot keeps its first answer.
  const auto second = apply_iat_exposure(photo, shipped_model(), slot);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), first.error());
  // No session may be created in the second call either, although its path is good.
  EXPECT_EQ(log.count(kTarget, "[IAT] Session created (cpu, model is too small to justify GPU workspace)"), 0u);
}

TEST(ExposureSession, UnreadableModelFailsWithTheRuntimeText) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path / "models");
  std::ofstream(dir.path / "models" / "iat_exposure.onnx") << "not a model";
  IatSlot slot;
  const auto out = apply_iat_exposure(gradient(8, 8, 0, 50), dir.path / "models" / "iat_exposure.onnx", slot);
  ASSERT_FALSE(out.has_value());
  // The inference prefix belongs to failures of a run. A model that cannot be loaded fails
  // earlier, and its text is passed on without the prefix.
  EXPECT_FALSE(out.error().starts_with("IAT inference failed")) << out.error();
}

// A model whose output is not named "enhanced" (the stand-in upscaler reads "input" but answers "output").
TEST(ExposureSession, RunFailureIsPrefixed) {
  IatSlot slot;
  const auto out = apply_iat_exposure(gradient(8, 8, 0, 50), test::test_models_dir() / "realesrgan-x4.onnx", slot);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("IAT inference failed: ")) << out.error();
  // Something must follow the prefix, so that the cause is not lost.
  EXPECT_GT(out.error().size(), std::string("IAT inference failed: ").size());
}

// Correcting in place: a failed run (here on a photo large enough to be downscaled first) leaves the photo as it was.
TEST(ExposureSession, FailedRunInPlaceLeavesThePhoto) {
  IatSlot slot;
  // 700 pixels exceed the limit of 512, so the run works on a 512x29 copy before it fails.
  const RgbImage before = gradient(700, 40, 20, 90);
  RgbImage photo = before;
  const auto done = apply_iat_exposure_in_place(photo, test::test_models_dir() / "realesrgan-x4.onnx", slot);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with("IAT inference failed: ")) << done.error();
  EXPECT_EQ(photo.data, before.data);
}

TEST(ExposureSession, CreatedOnceAndReusedFromEveryThread) {
  IatSlot slot;
  test::LogCapture log("trace");
  const RgbImage photo = gradient(40, 30, 5, 60);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, and each thread writes only its own
  // element, so no lock is needed and nothing moves.
  std::vector<std::optional<RgbImage>> results(4);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = apply_iat_exposure(photo, shipped_model(), slot);
      if (r) results[i] = std::move(*r);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    // Checked after the join because a fatal assertion inside a thread would end only that
    // thread's function. The first pass also covers results[0] before the later passes compare
    // against it.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data, results[0]->data);
  }
  EXPECT_EQ(log.count(kTarget, "[IAT] Session created (cpu, model is too small to justify GPU workspace)"), 1u);
  EXPECT_EQ(log.level_of("[IAT] Session created (cpu, model is too small to justify GPU workspace)"), "INFO");
  EXPECT_FALSE(session::last_execution_provider().has_value()) << "a CPU-only session is not recorded";
}

TEST(ExposureSession, LogLinesOfDirectAndDownscaledRuns) {
  IatSlot slot;
  test::LogCapture log("trace");
  ASSERT_TRUE(apply_iat_exposure(gradient(512, 300, 10, 90), shipped_model(), slot).has_value());
  auto lines = log.messages(kTarget);
  // Searched for rather than expected at a fixed place, because the first run on a new slot also
  // logs the creation of the session.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[IAT] input=512x300, downscaled=512x300, gpu=false, max_dim=512"),
            lines.end());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("[IAT] total: ") && lines.back().ends_with("ms (direct, no downscale)"))
      << lines.back();

  log.clear();
  ASSERT_TRUE(apply_iat_exposure(gradient(600, 40, 10, 90), shipped_model(), slot).has_value());
  lines = log.messages(kTarget);
  const char* prefixes[] = {"[IAT] input=600x40, downscaled=512x34, gpu=false, max_dim=512",
                            "[IAT] downscale: ", "[IAT] inference: ", "[IAT] correction map: ", "[IAT] total: "};
  // The slot already has its session and the log was cleared, so just the five lines of a
  // downscaled run remain. The size check must come before the loop, which uses the same index for
  // both lists.
  ASSERT_EQ(lines.size(), std::size(prefixes));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(prefixes[i])) << lines[i];
  EXPECT_FALSE(lines.back().ends_with("(direct, no downscale)"));
  EXPECT_EQ(log.level_of(lines.back()), "INFO");
  EXPECT_EQ(log.level_of(lines[1]), "TRACE");
}

// The exposure model shipped with the program lifts dark photos and never darkens any level, whether it sees the
// photo itself or a downscaled copy.
TEST(ShippedModel, NeverDarkens) {
  IatSlot slot;
  // Every level on the first row, over a ground that sets the photo's mean (and so the network's lift).
  const auto every_level = [](uint8_t ground) {
    // The ground fills the seven rows under the level row, whose own mean is 127.5. A ground of
    // 127 gives a mean of about 127.06 and one of 128 about 127.94, so the cases lie close
    // together around mid-grey.
    RgbImage img(256, 8, ground);
    for (uint32_t x = 0; x < 256; ++x) std::fill_n(img.pixel(x, 0), 3, static_cast<uint8_t>(x));
    return img;
  };
  const RgbImage photos[] = {gradient(64, 48, 0, 60),
                             gradient(64, 48, 0, 255),
                             gradient(64, 48, 180, 255),
                             gradient(700, 90, 0, 70),
                             gradient(90, 700, 100, 255),
                             every_level(0),
                             every_level(120),
                             every_level(127),
                             every_level(128),
                             every_level(255)};
  for (const RgbImage& photo : photos) {
    const auto out = apply_iat_exposure(photo, shipped_model(), slot);
    ASSERT_TRUE(out.has_value()) << out.error();
    // Equal sizes are required before the byte loop, which uses one index for both images.
    ASSERT_EQ(out->width, photo.width);
    ASSERT_EQ(out->height, photo.height);
    for (size_t i = 0; i < photo.data.size(); ++i) ASSERT_GE(out->data[i], photo.data[i]) << photo.width << " " << i;
  }
  const RgbImage dark = gradient(64, 48, 0, 60);
  const auto lifted = apply_iat_exposure(dark, shipped_model(), slot);
  double before = 0, after = 0;
  for (size_t i = 0; i < dark.data.size(); ++i) {
    before += dark.data[i];
    after += lifted->data[i];
  }
  // Leaving the photo unchanged would satisfy the check above, so this one demands a real lift of
  // more than half.
  EXPECT_GT(after, before * 1.5);
}

TEST(ShippedModel, RunKeepsTheSizeAndScale) {
  IatSlot slot;
  // The smallest possible photo must work, and this call also fills the slot, which the direct use
  // of its state below depends on.
  ASSERT_TRUE(apply_iat_exposure(RgbImage(1, 1), shipped_model(), slot).has_value());
  // A photo already at mid-grey or brighter comes back unchanged.
  const RgbImage bright(3, 2, 200);
  // The lock guards the slot's state while the session is used directly. It is taken only after
  // apply_iat_exposure() has returned, because that call works on the same slot.
  std::lock_guard guard(slot.lock);
  const auto out = run_iat(**slot.state, bright);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->data, bright.data);
}

}  // namespace
}  // namespace brisquel::models::lighting_iat
