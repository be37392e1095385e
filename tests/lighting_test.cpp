/*
 * Checks the photo lighting correction stage by stage and then as a whole: luminance statistics,
 * white balance, tone curve, contrast radius, blending by strength and the optional exposure
 * network. Photos are synthesised in memory from formulas or a seeded generator, so each run sees
 * the same bytes. Expected values come from independent computations, such as a full sort or the
 * sRGB formulas in double precision, from fixed numbers, or from a second call with other
 * arguments. Tests that pass a model path hand in their own IatSlot, so they share no session slot
 * with each other.
 */
#include "models/lighting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/paths.hpp"

namespace brisquel::models::lighting {
namespace {

using imaging::GrayImage;
using imaging::RgbImage;

// A W x H photo whose pixel (x, y) is fill(x, y).
RgbImage make_photo(uint32_t w, uint32_t h, const std::function<std::array<uint8_t, 3>(uint32_t, uint32_t)>& fill) {
  // fill is called row by row from the top and left to right within a row. Callers whose fill
  // draws from a generator depend on this order for repeatable pixels.
  RgbImage img(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const auto c = fill(x, y);
      std::copy(c.begin(), c.end(), img.pixel(x, y));
    }
  }
  return img;
}

RgbImage uniform(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  return make_photo(w, h, [&](uint32_t, uint32_t) { return std::array<uint8_t, 3>{r, g, b}; });
}

// Deterministic pseudo-random bytes.
struct Lcg {
  uint32_t state;
  // Steps the state first, then maps its top byte into lo..hi, both ends included; the low bits of
  // such a generator repeat with short periods. hi must not be below lo. With lo 40 and hi 90 the
  // divisor is 51, so a top byte of 200 leaves 47 and yields 87.
  uint8_t next(uint8_t lo, uint8_t hi) {
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(lo + (state >> 24) % (hi - lo + 1));
  }
};

RgbImage noise(uint32_t w, uint32_t h, uint8_t lo, uint8_t hi, uint32_t seed) {
  Lcg rng{seed};
  // Capturing the generator by reference lets its state run on from pixel to pixel. A braced list
  // is evaluated left to right, which fixes which draw becomes red, green and blue.
  return make_photo(w, h, [&](uint32_t, uint32_t) {
    return std::array<uint8_t, 3>{rng.next(lo, hi), rng.next(lo, hi), rng.next(lo, hi)};
  });
}

// Averages the raw bytes of the three channels together, without luminance weights. An image
// without data would give 0.0 / 0.0, a NaN.
double mean_level(const RgbImage& img) {
  double sum = 0;
  for (uint8_t v : img.data) sum += v;
  return sum / static_cast<double>(img.data.size());
}

// Percentiles from a full sort: the plain definition the statistics must match.
PhotoStats sorted_stats(const RgbImage& img) {
  std::vector<float> l;
  for (size_t i = 0; i < img.pixel_count(); ++i) {
    l.push_back(luminance(img.data[i * 3], img.data[i * 3 + 1], img.data[i * 3 + 2]));
  }
  std::sort(l.begin(), l.end());
  // At least one pixel is required: with none, n - 1 would wrap around and the reads of l below
  // would be out of bounds.
  const size_t n = l.size();
  // The products are truncated to an index in single precision. For n = 100 the indices are 1 and
  // 99; for n = 1 both are 0, so low equals high and the range is 0.
  const size_t lo = static_cast<size_t>(static_cast<float>(n) * 0.01f);
  const size_t hi = std::min(static_cast<size_t>(static_cast<float>(n) * 0.99f), n - 1);
  long double sum = 0;
  for (float v : l) sum += v;
  return {static_cast<float>(sum / n), l[lo], l[hi], l[hi] - l[lo]};
}

TEST(PhotoStats, PercentilesMatchAFullSort) {
  const RgbImage cases[] = {
      uniform(1, 1, 10, 200, 30),  // n = 1
      make_photo(100, 1,
                 [](uint32_t x, uint32_t) {
                   // 37 and 100 share no factor, so the red levels 0 to 99 each occur once, in
                   // shuffled order.
                   return std::array<uint8_t, 3>{uint8_t((x * 37) % 100), 0, 0};
                 }),
      noise(37, 23, 0, 255, 1),
      noise(300, 200, 40, 90, 2),
      make_photo(64, 64,
                 [](uint32_t x, uint32_t y) {  // mostly white with a few dark pixels
                   // Only 1 + 2 + 3 + 4 = 10 of the 4096 pixels are black. The low index is 40,
                   // past all of them, so the low percentile is already white and the range
                   // collapses to 0.
                   return x + y < 4 ? std::array<uint8_t, 3>{0, 0, 0} : std::array<uint8_t, 3>{255, 255, 255};
                 }),
  };
  for (const RgbImage& img : cases) {
    const PhotoStats got = photo_stats(img);
    const PhotoStats want = sorted_stats(img);
    // Percentiles are members of the sample and must match exactly. The mean gets a tolerance
    // because it depends on how the sum is accumulated and rounded.
    EXPECT_EQ(got.low, want.low) << img.width << "x" << img.height;
    EXPECT_EQ(got.high, want.high) << img.width << "x" << img.height;
    EXPECT_EQ(got.range, want.range);
    EXPECT_NEAR(got.mean, want.mean, 1e-4);
  }
}

// 3 megapixels of bright, finely varied luminance: a float running sum would be off by whole levels.
TEST(PhotoStats, MeanOfALargeBrightPhotoIsExact) {
  const RgbImage img = noise(2000, 1500, 170, 255, 7);
  long double exact = 0;
  // This sum reaches hundreds of millions, where neighbouring floats are 32 or 64 apart, so each
  // added luminance is rounded coarsely.
  float drifting = 0;
  for (size_t i = 0; i < img.pixel_count(); ++i) {
    const float l = luminance(img.data[i * 3], img.data[i * 3 + 1], img.data[i * 3 + 2]);
    exact += l;
    drifting += l;
  }
  const double n = static_cast<double>(img.pixel_count());
  const double exact_mean = static_cast<double>(exact / img.pixel_count());
  // Guards the fixture: unless the naive sum misses by more than half a level, the check below
  // could not tell a precise accumulation from a drifting one.
  ASSERT_GT(std::abs(drifting / n - exact_mean), 0.5) << "fixture too small to show float drift";
  EXPECT_NEAR(photo_stats(img).mean, exact_mean, 1e-3);
}

TEST(WhiteBalance, MatrixMapsTheEstimateToWhite) {
  const Matrix3 neutral = white_balance_matrix(1, 1, 1);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(neutral[i][j], i == j ? 1.0 : 0.0, 1e-6) << i << j;
  }
  const Matrix3 warm = white_balance_matrix(1.0, 0.8, 0.6);
  // Dividing each channel by its estimate would give 1.0, 1.25 and 1.667 on the diagonal. The 1.12
  // and 1.60 expected here show that the correction also mixes channels, so the off-diagonal terms
  // matter.
  EXPECT_NEAR(warm[0][0], 1.12, 0.01);
  EXPECT_NEAR(warm[1][1], 1.25, 0.01);
  EXPECT_NEAR(warm[2][2], 1.60, 0.01);
  for (int i = 0; i < 3; ++i) {
    // Multiplies the matrix by the estimate itself; each row must come out as 1, which makes the
    // result white whatever the single coefficients are.
    EXPECT_NEAR(warm[i][0] * 1.0 + warm[i][1] * 0.8 + warm[i][2] * 0.6, 1.0, 1e-6) << i;
  }
}

// A photo of one colour has that colour as its illuminant, so it becomes white.
TEST(WhiteBalance, UniformColourBecomesWhite) {
  const RgbImage out = white_balance(uniform(8, 6, 255, 204, 153), nullptr);
  // One level below 255 is accepted because encoding back to bytes may truncate.
  for (uint8_t v : out.data) EXPECT_GE(v, 254);
}

// With the estimate taken from one neutral pixel the matrix is the identity up to rounding; every other level then
// goes through the sRGB round trip, the place where a wrong encoding table shows.
TEST(WhiteBalance, EncodingMatchesTheTransferFunction) {
  RgbImage photo = make_photo(256, 4, [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 3>{uint8_t(x), uint8_t((x * 7 + y * 50) & 255), uint8_t(255 - x)};
  });
  // The formula makes pixel (0, 0) pure blue, so it is overwritten with grey before it serves as
  // the only learning pixel. The temporary array lives until the end of the full expression, long
  // enough for the copy.
  std::copy_n(std::array<uint8_t, 3>{128, 128, 128}.begin(), 3, photo.pixel(0, 0));
  GrayImage mask(256, 4, 0);
  mask.data[0] = 255;

  const Matrix3 c = white_balance_matrix(1, 1, 1);
  const auto lin = [](uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  const auto enc = [](double v) {
    const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    return imaging::saturate_cast<uint8_t>(e * 255.0);
  };
  const RgbImage out = white_balance(photo, &mask);
  int lowered = 0;
  for (size_t i = 0; i < photo.pixel_count(); ++i) {
    const uint8_t* p = &photo.data[i * 3];
    for (int k = 0; k < 3; ++k) {
      // The clamp comes before the encoding, since even a nearly neutral matrix can push a linear
      // value slightly outside 0..1.
      const double v = std::clamp(c[k][0] * lin(p[0]) + c[k][1] * lin(p[1]) + c[k][2] * lin(p[2]), 0.0, 1.0);
      ASSERT_EQ(out.data[i * 3 + k], enc(v)) << "pixel " << i << " channel " << k;
      lowered += out.data[i * 3 + k] < p[k];
      // Together with the count of lowered levels this bounds the loss: a level may drop by one
      // but not by two.
      EXPECT_GE(out.data[i * 3 + k] + 1, p[k]);
    }
  }
  EXPECT_GT(lowered, 0) << "the identity round trip truncates some levels by one";
}

// Grey within one level, the slack that truncation in the encoding needs. The bytes are promoted
// to int, so the difference cannot wrap.
bool neutral(const uint8_t* p) { return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) <= 1; }

TEST(WhiteBalance, WhichPixelsCount) {
  // A tinted one-pixel photo that counts is its own illuminant and comes out neutral; one that does not count is
  // left alone.
  struct Row {
    std::array<uint8_t, 3> colour;
    bool counts;
  };
  // The rows bracket two limits: the largest channel must exceed 5 and the smallest must stay
  // below 250. So {6,5,2} counts and {5,5,2} does not, while {249,252,255} counts and
  // {250,252,255} does not. A clipped channel alone does not exclude a pixel, as {255,200,255}
  // shows.
  const Row rows[] = {
      {{6, 5, 5}, true},       {{5, 5, 2}, false},      {{6, 5, 2}, true},    {{250, 252, 255}, false},
      {{249, 252, 255}, true}, {{255, 200, 255}, true}, {{90, 60, 30}, true}, {{0, 0, 3}, false},
  };
  for (const Row& r : rows) {
    const RgbImage photo = uniform(1, 1, r.colour[0], r.colour[1], r.colour[2]);
    const RgbImage out = white_balance(photo, nullptr);
    const std::string label = fmt::format("{},{},{}", r.colour[0], r.colour[1], r.colour[2]);
    if (r.counts) {
      EXPECT_TRUE(neutral(out.data.data())) << label;
      // Needed beside the neutrality check: {6,5,5} already passes neutral() as input, so only a
      // changed pixel proves that it was used.
      EXPECT_NE(out.data, photo.data) << label;
    } else {
      EXPECT_EQ(out.data, photo.data) << label;
    }
  }
}

// Left pixel orange, right pixel blue: the mask decides whose colour is taken for the light and neutralised.
TEST(WhiteBalance, MaskChoosesTheLearningPixels) {
  const RgbImage photo = make_photo(2, 1, [](uint32_t x, uint32_t) {
    return x == 0 ? std::array<uint8_t, 3>{220, 140, 60} : std::array<uint8_t, 3>{70, 120, 210};
  });
  struct Row {
    uint8_t left, right;
    int neutralised;  // pixel that turns grey, or -1 when nothing changes
  };
  // The mask value must exceed 128 for a pixel to teach the colour: 129 is enough, 128 is not.
  // When neither pixel qualifies the photo must come back unchanged.
  const Row rows[] = {{129, 0, 0}, {128, 255, 1}, {0, 129, 1}, {255, 128, 0}, {128, 128, -1}, {0, 0, -1}};
  for (const Row& r : rows) {
    GrayImage mask(2, 1);
    mask.data = {r.left, r.right};
    const RgbImage out = white_balance(photo, &mask);
    if (r.neutralised < 0) {
      EXPECT_EQ(out.data, photo.data) << int(r.left) << "/" << int(r.right);
      // Leaves before the lookups below, where -1 would not be a valid column.
      continue;
    }
    EXPECT_TRUE(neutral(out.pixel(r.neutralised, 0))) << int(r.left) << "/" << int(r.right);
    EXPECT_FALSE(neutral(out.pixel(1 - r.neutralised, 0))) << int(r.left) << "/" << int(r.right);
  }
}

TEST(ToneCurve, LiftsDarkLevelsAndKeepsTheEnds) {
  const auto dark = tone_curve(40.0f);  // gamma clamped to 0.75
  EXPECT_EQ(dark[0], 0);
  // 255 * (64 / 255)^0.75 is about 90.4, and the same formula gives about 152.1 for level 128.
  EXPECT_EQ(dark[64], 90);
  EXPECT_EQ(dark[128], 152);
  EXPECT_EQ(dark[255], 255);
  const auto bright = tone_curve(255.0f);  // gamma 1
  for (int v = 0; v < 256; ++v) EXPECT_EQ(bright[v], v);
  for (float mean : {0.0f, 40.0f, 100.0f, 160.0f, 200.0f, 255.0f}) {
    const auto t = tone_curve(mean);
    for (int v = 0; v < 256; ++v) {
      // Two rules hold for every mean tried: the curve does not darken a level, and it does not
      // swap the order of two levels.
      ASSERT_GE(t[v], v) << "mean " << mean << " level " << v;
      if (v > 0) ASSERT_GE(t[v], t[v - 1]);
    }
  }
}

TEST(LocalContrast, RadiusFollowsTheShortSide) {
  struct Row {
    uint32_t w, h, r;
  };
  // The rows fit a twentieth of the shorter side, kept within 5 and 50: 500 gives 25, 60 would
  // give 3 and is raised to 5, and 2000 would give 100 and is cut to 50.
  for (const Row& r : {Row{100, 100, 5}, Row{60, 90, 5}, Row{500, 800, 25}, Row{3000, 2000, 50}, Row{1, 1, 5}}) {
    EXPECT_EQ(contrast_radius(r.w, r.h), r.r) << r.w << "x" << r.h;
  }
}

TEST(ApplyLighting, StrengthMixesWithTheUnprocessedPhoto) {
  imaging::RgbaImage rgba(24, 16);
  Lcg rng{3};
  for (size_t i = 0; i < rgba.data.size(); ++i) rgba.data[i] = rng.next(20, 180);
  const imaging::Photo photo = rgba;
  const RgbImage converted = imaging::to_rgb8(photo);

  const RgbImage none = apply_lighting(photo, nullptr, 0.0f, std::nullopt);
  EXPECT_EQ(none.data, converted.data);
  // Strengths outside 0..1 act like the nearest end, and NaN acts like 0, so a bad value leaves
  // the converted photo as it is.
  EXPECT_EQ(apply_lighting(photo, nullptr, -0.5f, std::nullopt).data, converted.data);
  EXPECT_EQ(apply_lighting(photo, nullptr, NAN, std::nullopt).data, converted.data);

  const RgbImage full = apply_lighting(photo, nullptr, 1.0f, std::nullopt);
  EXPECT_NE(full.data, converted.data);
  EXPECT_EQ(apply_lighting(photo, nullptr, 7.0f, std::nullopt).data, full.data);

  const RgbImage half = apply_lighting(photo, nullptr, 0.5f, std::nullopt);
  for (size_t i = 0; i < half.data.size(); ++i) {
    // Only the bounds are checked, so the rounding of the blend stays free, but no channel may
    // overshoot either source.
    ASSERT_GE(half.data[i], std::min(full.data[i], converted.data[i])) << i;
    ASSERT_LE(half.data[i], std::max(full.data[i], converted.data[i])) << i;
  }
  EXPECT_EQ(rgba.data.size(), 24u * 16 * 4) << "input untouched";
}

TEST(ApplyLighting, UniformCastBecomesWhite) {
  const RgbImage out = apply_lighting(uniform(40, 30, 255, 204, 153), nullptr, 1.0f, std::nullopt);
  for (uint8_t v : out.data) ASSERT_GE(v, 254);
}

TEST(ApplyLighting, DarkPhotoIsLifted) {
  const RgbImage dark = noise(120, 80, 15, 70, 11);
  const RgbImage out = apply_lighting(dark, nullptr, 1.0f, std::nullopt);
  // The input averages about 42, so a lift of 15 levels is well beyond rounding.
  EXPECT_GT(mean_level(out), mean_level(dark) + 15);
}

// A light-grey patch on a brighter ground is darker than its surroundings; the contrast stage must not push a
// highlight down (only the white balance may lower a level by one).
TEST(ApplyLighting, HighlightsAreNotDarkened) {
  const RgbImage photo = make_photo(100, 100, [](uint32_t x, uint32_t y) {
    const bool patch = x >= 40 && x < 60 && y >= 40 && y < 60;
    return patch ? std::array<uint8_t, 3>{230, 230, 230} : std::array<uint8_t, 3>{252, 252, 252};
  });
  const RgbImage out = apply_lighting(photo, nullptr, 1.0f, std::nullopt);
  for (uint32_t y = 40; y < 60; ++y) {
    for (uint32_t x = 40; x < 60; ++x) ASSERT_GE(out.pixel(x, y)[0], 229) << x << "," << y;
  }
  // The corner lies 40 pixels from the patch while the contrast radius for this size is 5, so its
  // surroundings are flat and its level must stay exactly as it was.
  EXPECT_EQ(out.pixel(0, 0)[0], 252);
}

TEST(ApplyLighting, ToneCurveIsSkippedOnlyForBrightHighRangePhotos) {
  // Mostly mid-grey level 120 (mean about 120): the curve lifts it.
  const RgbImage mid = uniform(50, 50, 120, 120, 120);
  EXPECT_GT(apply_lighting(mid, nullptr, 1.0f, std::nullopt).pixel(25, 25)[0], 125);

  // Bright ground with 2% black pixels: range > 180 and mean > 160, so level 100 stays (up to white-balance
  // rounding), where the curve would have lifted it by about ten levels.
  const RgbImage bright = make_photo(50, 50, [](uint32_t x, uint32_t y) {
    // The black row is 50 of 2500 pixels. The low percentile is read at index 25, so it falls on
    // black and the range is about 250. The mean is about 0.98 * 175 = 171.5.
    if (y == 0) return std::array<uint8_t, 3>{0, 0, 0};
    return x < 25 ? std::array<uint8_t, 3>{100, 100, 100} : std::array<uint8_t, 3>{250, 250, 250};
  });
  const PhotoStats s = photo_stats(bright);
  ASSERT_GT(s.range, 180.0f);
  ASSERT_GT(s.mean, 160.0f);
  // The sample at (10, 25) is at least 15 pixels from both the bright half and the black row,
  // against a contrast radius of 5, so local contrast should not move it either.
  const uint8_t kept = apply_lighting(bright, nullptr, 1.0f, std::nullopt).pixel(10, 25)[0];
  EXPECT_GE(kept, 99);
  EXPECT_LE(kept, 100);
}

TEST(ApplyLighting, WithoutModelPathTheSessionIsUntouched) {
  lighting_iat::IatSlot slot;
  apply_lighting(noise(20, 20, 10, 100, 5), nullptr, 1.0f, std::nullopt, slot);
  EXPECT_FALSE(slot.state.has_value());
}

TEST(ApplyLighting, FailingExposureModelIsSkipped) {
  test::TempDir dir;
  const RgbImage photo = noise(30, 20, 10, 100, 9);
  const RgbImage plain = apply_lighting(photo, nullptr, 1.0f, std::nullopt);

  lighting_iat::IatSlot slot;
  // The capture has to exist before the call, because the warning is logged during it.
  test::LogCapture log("warn");
  const RgbImage out = apply_lighting(photo, nullptr, 1.0f, dir.path / "missing.onnx", slot);
  // A model that cannot be loaded must cost nothing but the network's step: the bytes equal a run
  // without a model, and exactly one warning is logged.
  EXPECT_EQ(out.data, plain.data);
  const auto lines = log.messages(kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("IAT exposure correction failed, skipping: ")) << lines[0];
  EXPECT_EQ(log.level_of(lines[0]), "WARN");
}

TEST(ApplyLighting, ShippedExposureModelLiftsADarkPhoto) {
  const auto model = test::bin_dir() / "models" / "iat_exposure.onnx";
  // Checked first because a missing model only produces a warning; the test would otherwise end in
  // a puzzling brightness mismatch.
  ASSERT_TRUE(std::filesystem::exists(model));
  const RgbImage dark = noise(64, 48, 5, 40, 13);
  lighting_iat::IatSlot slot;
  const RgbImage with_model = apply_lighting(dark, nullptr, 1.0f, model, slot);
  const RgbImage without = apply_lighting(dark, nullptr, 1.0f, std::nullopt);
  // Compared with the run without the model, not with the input, since the other stages already
  // brighten a dark photo.
  EXPECT_GT(mean_level(with_model), mean_level(without) + 5);
}

// The correction of a window of the photo is the whole photo's correction there, byte for byte, with and without
// the exposure network, wherever the window lies.
TEST(ApplyLighting, WithinAWindowThePixelsAreTheWholePhotos) {
  Lcg rng{7};
  const RgbImage photo = make_photo(900, 640, [&](uint32_t x, uint32_t y) {
    const auto level = [&](uint32_t base) {
      return static_cast<uint8_t>(std::min<uint32_t>(255, base + rng.next(0, 60)));
    };
    return std::array<uint8_t, 3>{level(20 + x / 8), level(30 + y / 6), level(40 + (x + y) / 12)};
  });
  GrayImage mask(900, 640, 0);
  // Marks columns 200 to 699 of rows 150 to 499. Both corner windows lie wholly outside this
  // block, so an estimate learned from the window alone would find no marked pixel there.
  for (uint32_t y = 150; y < 500; ++y) std::fill_n(mask.pixel(200, y), 500, 255);
  // The statistics are taken once from the whole photo and handed to each windowed call.
  // Statistics of a window could choose another tone curve and break the equality.
  const PhotoStats stats = photo_stats(photo);
  ASSERT_LT(stats.mean, 160.0f);  // the tone curve runs
  const struct {
    const char* name;
    Window window;
  } windows[] = {
      {"middle", {250, 180, 400, 300}},
      {"top left corner", {0, 0, 50, 40}},
      {"bottom right corner", {820, 600, 80, 40}},
      {"one pixel", {450, 320, 1, 1}},
      {"short of the right edge", {850, 10, 30, 30}},
      {"partly outside the photo", {850, 600, 500, 500}},
      {"whole", {0, 0, 900, 640}},
  };
  lighting_iat::IatSlot slot;
  for (const auto& model :
       {std::optional<std::filesystem::path>{}, std::optional(test::bin_dir() / "models" / "iat_exposure.onnx")}) {
    SCOPED_TRACE(model ? "exposure model" : "no exposure model");
    const RgbImage whole = apply_lighting(photo, &mask, 0.7f, model, slot);
    for (const auto& [name, window] : windows) {
      SCOPED_TRACE(name);
      const RgbImage part = apply_lighting_within(photo, &mask, 0.7f, model, stats, window, slot);
      // The windowed call returns an image of the full photo's size, which lets both results be
      // indexed with the same coordinates. Pixels outside the window are not compared.
      ASSERT_EQ(std::pair(part.width, part.height), std::pair(whole.width, whole.height));
      size_t differing = 0;
      // The loop ends are clipped to the photo: the window at (850, 600) of 500 x 500 compares
      // only 50 x 40 pixels. Counting differing pixels gives one failure per window instead of
      // thousands.
      for (uint32_t y = window.y; y < std::min(640u, window.y + window.height); ++y)
        for (uint32_t x = window.x; x < std::min(900u, window.x + window.width); ++x)
          differing += !std::equal(part.pixel(x, y), part.pixel(x, y) + 3, whole.pixel(x, y));
      EXPECT_EQ(differing, 0u);
    }
  }
}

}  // namespace
}  // namespace brisquel::models::lighting
