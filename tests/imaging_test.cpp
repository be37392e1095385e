/*
 * Pins the imaging library's results to exact bytes: number conversion, sample layouts, resizing,
 * geometry and blending, with a Base64 check at the end. Small images are built from literal pixel
 * values and compared with results worked out by hand. Larger ones are filled from fixed seeds and
 * checked against a second route to the same answer, such as four quarter turns, a portable kernel
 * or a channel-by-channel resize. The tests share only the small builders and the comparison
 * helper below, keep no state between them and can run in any order.
 */
#include "imaging/imaging.hpp"
#include "base/text.hpp"
#include "imaging/blend.hpp"
#include "imaging/imaging_resample_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using namespace brisquel::imaging;

namespace {

// Interleaved samples, row by row, so data must hold w * h * C values. The size check is
// non-fatal: a wrong literal is reported, but the image still takes the vector with its wrong
// length.
template <typename T, int C>
Image<T, C> make(uint32_t w, uint32_t h, std::vector<T> data) {
  Image<T, C> img(w, h);
  EXPECT_EQ(data.size(), img.data.size());
  img.data = std::move(data);
  return img;
}

GrayImage gray(uint32_t w, uint32_t h, std::vector<uint8_t> data) { return make<uint8_t, 1>(w, h, std::move(data)); }

// Samples stay within 0..255 even for wider types, so a uint16_t image uses only the low part of
// its range. The standard fixes mt19937's output, so one seed gives the same picture on every
// platform.
template <typename T, int C>
Image<T, C> random_image(uint32_t w, uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  Image<T, C> img(w, h);
  for (auto& v : img.data) v = static_cast<T>(rng() % 256);
  return img;
}

// The dimensions are compared as well as the samples, because a 2 x 3 and a 3 x 2 image can hold
// identical data.
template <typename T, int C>
bool same(const Image<T, C>& a, const Image<T, C>& b) {
  return a.width == b.width && a.height == b.height && a.data == b.data;
}

}  // namespace

TEST(ImagingNumbers, SaturatingConversions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    float in;
    uint8_t out;
  };
  // Fractions are cut off, not rounded (254.9 gives 254, 127.5 gives 127), out-of-range values and
  // infinities stick to the nearer end, and NaN becomes 0. A plain cast of NaN or of an
  // out-of-range float would be undefined behaviour.
  for (const Row& r : {Row{254.9f, 254}, Row{255.0f, 255}, Row{1e9f, 255}, Row{-0.5f, 0}, Row{-300.0f, 0}, Row{nan, 0},
                       Row{inf, 255}, Row{-inf, 0}, Row{0.99f, 0}, Row{127.5f, 127}}) {
    EXPECT_EQ(saturate_u8(r.in), r.out) << r.in;
  }
  // 2^32 is one past the largest uint32_t. The maximum itself has no exact float form, so a limit
  // compared in float has to cope with this value.
  EXPECT_EQ(saturate_u32(4294967296.0f), 4294967295u);
  EXPECT_EQ(saturate_u32(-1.0f), 0u);
  EXPECT_EQ(saturate_u32(nan), 0u);
  EXPECT_EQ(saturate_u32(3.99f), 3u);
  // Truncation goes toward zero for negative numbers too: -2.7 gives -2, not -3.
  EXPECT_EQ(saturate_i32(-2.7f), -2);
  EXPECT_EQ(saturate_i32(3e9f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturate_i64(-1e30f), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(saturate_i64(499.5f), 499);
  EXPECT_EQ(saturate_u16(70000.0f), 65535);
  // Unlike the saturate functions, this one rounds to nearest, with the half going up: 2.5 gives 3
  // while 2.49 gives 2. Negative input still ends at 0.
  EXPECT_EQ(round_u32(2.5f), 3u);
  EXPECT_EQ(round_u32(2.49f), 2u);
  EXPECT_EQ(round_u32(-3.0f), 0u);
  // The boundary lies between these two levels: 128 does not count, 129 does.
  EXPECT_FALSE(is_product(128));
  EXPECT_TRUE(is_product(129));
}

TEST(ImagingConvert, SampleDepthsAndChannelLayouts) {
  // 16-bit levels k * 257 are exactly the 8-bit level k; float 0..1 is scaled and truncated.
  Photo rgb16 = make<uint16_t, 3>(2, 1, {0, 257, 65535, 32896, 128, 129});
  // Narrowing from 16 bits rounds to nearest. Half a step of 257 is 128.5, so 128 falls to 0 and
  // 129 rises to 1; dropping the low byte would give 0 for both.
  EXPECT_EQ(to_rgb8(rgb16).data, (std::vector<uint8_t>{0, 1, 255, 128, 0, 1}));

  Photo rgbaf = make<float, 4>(1, 1, {0.5f, 1.5f, -0.2f, 1.0f});
  // 0.5 * 255 is 127.5 and truncates to 127; 1.5 and -0.2 are clamped to 255 and 0 first.
  EXPECT_EQ(to_rgba8(rgbaf).data, (std::vector<uint8_t>{127, 255, 0, 255}));
  EXPECT_EQ(to_rgb8(rgbaf).data, (std::vector<uint8_t>{127, 255, 0}));

  Photo ga = make<uint8_t, 2>(1, 1, {90, 30});
  // Grey is repeated into the three colour channels and its alpha is carried over unchanged. A
  // layout without alpha gets 255 instead, as the single grey pixel below shows.
  EXPECT_EQ(to_rgba8(ga).data, (std::vector<uint8_t>{90, 90, 90, 30}));
  EXPECT_EQ(to_rgb8(ga).data, (std::vector<uint8_t>{90, 90, 90}));
  EXPECT_EQ(to_gray8(ga).data, (std::vector<uint8_t>{90}));

  Photo g = gray(1, 1, {7});
  EXPECT_EQ(to_rgba8(g).data, (std::vector<uint8_t>{7, 7, 7, 255}));

  // Rec. 709 luma: white stays 255, pure primaries get their weights.
  Photo colours = make<uint8_t, 3>(4, 1, {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255});
  // The weighted parts are 0.2126 * 255 = 54.2, 0.7152 * 255 = 182.4 and 0.0722 * 255 = 18.4. The
  // three whole results add up to only 254, so white reaches 255 only if the channels are summed
  // before the fraction is dropped.
  EXPECT_EQ(to_gray8(colours).data, (std::vector<uint8_t>{255, 54, 182, 18}));

  Photo rgba = make<uint8_t, 4>(1, 1, {10, 20, 30, 0});
  EXPECT_EQ(to_rgb8(rgba).data, (std::vector<uint8_t>{10, 20, 30}));  // alpha dropped, colour kept
  // Vector equality compares the floats exactly. Scaling by a rounded 1 / 255 instead of dividing
  // could differ in the last bit and fail here.
  EXPECT_EQ(to_rgb32f(rgba).data, (std::vector<float>{10 / 255.0f, 20 / 255.0f, 30 / 255.0f}));
  EXPECT_EQ(to_rgba32f(g).data, (std::vector<float>{7 / 255.0f, 7 / 255.0f, 7 / 255.0f, 1.0f}));
}

TEST(ImagingConvert, IntoMovesMatchingLayoutAndAlphaExtraction) {
  Photo p = RgbImage(3, 2, 9);
  // The address is taken before the move and only compared afterwards. An equal address shows that
  // a matching layout hands over its storage without copying the pixels.
  const uint8_t* buffer = std::get<RgbImage>(p).data.data();
  RgbImage moved = into_rgb8(std::move(p));
  EXPECT_EQ(moved.data.data(), buffer);

  RgbaImage converted = into_rgba8(Photo(GrayImage(2, 2, 40)));
  EXPECT_EQ(converted.pixel(1, 1)[0], 40);
  EXPECT_EQ(converted.pixel(1, 1)[3], 255);

  EXPECT_FALSE(alpha8(Photo(RgbImage(2, 2))).has_value());
  // The alpha sample is narrowed like any other 16-bit one: 65535 / 257 = 255.
  auto a = alpha8(Photo(make<uint16_t, 4>(1, 1, {1, 2, 3, 65535})));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->data, (std::vector<uint8_t>{255}));
  EXPECT_TRUE(has_alpha(Photo(GrayAlphaImage(1, 1))));
  EXPECT_FALSE(has_alpha(Photo(Rgb32FImage(1, 1))));
  // Width * height * channels * bytes per sample, 48 here, so the size is in bytes and not in
  // samples.
  EXPECT_EQ(byte_size(Photo(Rgba16Image(3, 2))), 3u * 2 * 4 * 2);
}

TEST(ImagingResize, UnchangedSizeIsAnExactCopy) {
  for (Filter f : {Filter::Lanczos3, Filter::Triangle}) {
    const auto img = random_image<uint8_t, 4>(13, 7, 1);
    // Noise makes even slight smoothing visible, so an unchanged size must return the source
    // samples exactly under both filters.
    EXPECT_TRUE(same(resize(img, 13, 7, f), img));
  }
}

TEST(ImagingResize, UniformImageStaysUniform) {
  struct Size {
    uint32_t w, h;
  };
  for (Filter f : {Filter::Lanczos3, Filter::Triangle}) {
    // From 37 x 23 these sizes shrink both axes, enlarge both, keep the width, shrink one axis
    // while enlarging the other, and collapse to one pixel. Each output's weights must add up to
    // 1, including at the borders where taps are cut off, or the flat level would drift.
    for (Size s : {Size{10, 7}, Size{80, 50}, Size{37, 5}, Size{3, 91}, Size{1, 1}}) {
      const RgbImage u8 = resize(RgbImage(37, 23, 200), s.w, s.h, f);
      ASSERT_EQ(u8.width, s.w);
      ASSERT_EQ(u8.height, s.h);
      // The fatal form stops at the first wrong sample instead of printing thousands of failures.
      for (uint8_t v : u8.data) ASSERT_EQ(v, 200) << s.w << "x" << s.h;
      const Gray16Image u16 = resize(Gray16Image(29, 31, 40000), s.w, s.h, f);
      for (uint16_t v : u16.data) ASSERT_EQ(v, 40000);
      const GrayF32Image f32 = resize(GrayF32Image(29, 31, 0.25f), s.w, s.h, f);
      for (float v : f32.data) ASSERT_NEAR(v, 0.25f, 1e-6f);
    }
  }
}

TEST(ImagingResize, TriangleValuesByHand) {
  // Shrinking 4 -> 2 widens the triangle to support 2: weights 3/7, 3/7, 1/7 around each centre.
  EXPECT_EQ(resize(gray(4, 1, {0, 70, 140, 210}), 2, 1, Filter::Triangle).data, (std::vector<uint8_t>{50, 160}));
  // Enlarging 2 -> 4 samples at 0.25, 0.75, 1.25, 1.75 source pixels from the left edge.
  EXPECT_EQ(resize(gray(2, 1, {0, 100}), 4, 1, Filter::Triangle).data, (std::vector<uint8_t>{0, 25, 75, 100}));
  // The same along columns.
  EXPECT_EQ(resize(gray(1, 4, {0, 70, 140, 210}), 1, 2, Filter::Triangle).data, (std::vector<uint8_t>{50, 160}));
}

TEST(ImagingResize, SymmetricFiltersKeepALinearRampInTheInterior) {
  // A ramp 10 * x shrunk 2:1 samples at 2i + 1 - 0.5 source pixels, so the interior reads 20 i + 5.
  std::vector<uint8_t> ramp(24);
  // The last step is 230, so the ramp fits in a byte without wrapping.
  for (int x = 0; x < 24; ++x) ramp[x] = static_cast<uint8_t>(10 * x);
  for (Filter f : {Filter::Lanczos3, Filter::Triangle}) {
    const GrayImage out = resize(gray(24, 1, ramp), 12, 1, f);
    // At 2:1 Lanczos3 reaches 6 source pixels each way. Output 3 is centred at 7 and needs 1..13,
    // and output 8 is centred at 17 and needs 11..23, both inside the 24 pixels. Outputs 2 and 9
    // would reach past an end, where cut-off taps bend the ramp.
    for (int i = 3; i < 9; ++i) EXPECT_EQ(out.data[i], 20 * i + 5) << i;
  }
}

TEST(ImagingResize, FineStripesDoNotAliasWhenShrinking) {
  // One-pixel stripes of 0 and 255 shrunk 4:1 and 3:1 must come out close to mid grey, not as bands.
  GrayImage stripes(96, 8);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 96; ++x) stripes.pixel(x, y)[0] = x % 2 ? 255 : 0;
  // 17 adds a ratio that is not whole, about 5.6:1, where the taps fall differently on the stripes
  // from one output to the next.
  for (uint32_t target : {24u, 32u, 17u}) {
    const GrayImage out = resize(stripes, target, 8, Filter::Lanczos3);
    // The first and last columns are left out because their taps are cut off at the border and no
    // longer balance dark and light stripes.
    for (uint32_t x = 1; x + 1 < target; ++x) {
      EXPECT_NEAR(out.pixel(x, 4)[0], 127, 8) << "target " << target << " x " << x;
    }
  }
}

TEST(ImagingResize, PhotoKeepsItsLayoutAndEmptyInputsGiveZeros) {
  const Photo p = Rgba16Image(8, 8, 1000);
  const Photo r = resize(p, 3, 5, Filter::Lanczos3);
  ASSERT_TRUE(std::holds_alternative<Rgba16Image>(r));
  EXPECT_EQ(width_of(r), 3u);
  EXPECT_EQ(height_of(r), 5u);

  // An empty source still yields an image of the requested size, filled with zeros; only a zero
  // target size gives an empty result.
  const RgbaImage from_empty = resize(RgbaImage(0, 0), 4, 3, Filter::Lanczos3);
  EXPECT_EQ(from_empty.width, 4u);
  EXPECT_EQ(from_empty.data, std::vector<uint8_t>(4 * 3 * 4, 0));
  EXPECT_TRUE(resize(RgbImage(5, 5, 1), 0, 4, Filter::Lanczos3).empty());
}

TEST(ImagingResize, LanczosOvershootIsClamped) {
  // A hard edge rings under Lanczos3; the bytes clamp instead of wrapping around.
  GrayImage edge(12, 1);
  // The edge lies between pixels 5 and 6, so after 4x enlargement it sits at 24. Outputs 20 to 27
  // form the transition and are not checked.
  for (uint32_t x = 6; x < 12; ++x) edge.data[x] = 255;
  const GrayImage up = resize(edge, 48, 1, Filter::Lanczos3);
  // The dark side rings below 0 and the bright side above 255: wrapped values would show up as bright or dark.
  for (size_t x = 0; x < 20; ++x) EXPECT_LE(up.data[x], 10) << x;
  for (size_t x = 28; x < 48; ++x) EXPECT_GE(up.data[x], 245) << x;
  EXPECT_EQ(up.data.front(), 0);
  EXPECT_EQ(up.data.back(), 255);
  const GrayF32Image upf = resize(make<float, 1>(4, 1, {0, 0, 1, 1}), 16, 1, Filter::Lanczos3);
  // Starting from the source's own range means that only samples strictly outside 0..1 can move lo
  // or hi.
  float lo = 0, hi = 1;
  for (float v : upf.data) lo = std::min(lo, v), hi = std::max(hi, v);
  EXPECT_LT(lo, 0.0f);  // floats keep the ringing
  EXPECT_GT(hi, 1.0f);
}

// Each channel is filtered on its own: a colour resample equals the resamples of its channels one by one, whatever
// vector width the kernels use for several channels.
TEST(ImagingResize, ChannelsResampleAsSeparateGreyImages) {
  const RgbImage rgb = random_image<uint8_t, 3>(53, 41, 7);
  const RgbaImage rgba = random_image<uint8_t, 4>(53, 41, 8);
  // Both axes shrunk, both enlarged, then only the height changed and only the width changed.
  const struct { uint32_t w, h; } sizes[] = {{17, 12}, {131, 97}, {53, 19}, {24, 41}};
  // Pulls one channel out of the interleaved samples: sample c of pixel i sits at i * kC + c. The
  // channel count comes from the image type, so the same lambda serves RGB and RGBA.
  const auto channel = [](const auto& img, int c) {
    constexpr int kC = std::remove_cvref_t<decltype(img)>::kChannels;
    GrayImage g(img.width, img.height);
    for (size_t i = 0; i < g.data.size(); ++i) g.data[i] = img.data[i * kC + c];
    return g;
  };
  for (const Filter f : {Filter::Lanczos3, Filter::Triangle}) {
    for (const auto s : sizes) {
      const RgbImage a = resize(rgb, s.w, s.h, f);
      const RgbaImage b = resize(rgba, s.w, s.h, f);
      for (int c = 0; c < 4; ++c) {
        // The RGB image has no fourth channel, so index 3 is tested on RGBA alone.
        if (c < 3) EXPECT_EQ(channel(a, c).data, resize(channel(rgb, c), s.w, s.h, f).data) << s.w << "x" << s.h;
        EXPECT_EQ(channel(b, c).data, resize(channel(rgba, c), s.w, s.h, f).data) << s.w << "x" << s.h;
      }
    }
  }
}

// The horizontal row kernel the processor picks gives the portable kernel's sums bit for bit: odd widths, runs of
// four outputs with one tap count and odd ones between, tap counts below, at and above multiples of four, rows
// started part-way. Each output's taps nearly cancel (large products whose last one takes back the sum so far), so
// the rounding of every addition shows in the float result and a sum taken in another order differs.
template <int C>
void expect_row_kernel_matches_portable(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), weight(0.1, 1.0);
  constexpr uint32_t kCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 13};
  for (const uint32_t width : {1u, 3u, 7u, 29u, 101u}) {
    brisquel::imaging::detail::Taps taps;
    // Weights for output x start at x * stride. 14 is one more than the largest tap count, so each
    // output has at least one slot beyond its own taps.
    taps.stride = 14;
    uint32_t source = 0;
    for (uint32_t x = 0; x < width;) {
      const uint32_t n = kCounts[rng() % std::size(kCounts)];
      // One tap count is repeated for 1 to 6 outputs, which produces groups of four as well as
      // leftovers before the count changes.
      for (uint32_t run = 1 + rng() % 6; run > 0 && x < width; --run, ++x) {
        taps.count.push_back(n);
        taps.first.push_back(source);
        // Each output gets source pixels of its own. Without that separation, the value solved for
        // one output's last tap would disturb the sum of another.
        source += n;
      }
    }
    taps.weights.resize(static_cast<size_t>(width) * taps.stride);
    // Magnitudes stay at 0.1 or above because the last weight is used as a divisor below. The
    // unused slots are filled too, so a kernel running past its count meets a non-zero weight.
    for (double& w : taps.weights) w = rng() % 2 ? weight(rng) : -weight(rng);
    std::vector<double> in((static_cast<size_t>(source) + 1) * C);
    for (uint32_t x = 0; x < width; ++x) {
      const double* w = taps.weights.data() + static_cast<size_t>(x) * taps.stride;
      for (int c = 0; c < C; ++c) {
        double* v = in.data() + static_cast<size_t>(taps.first[x]) * C + c;
        double sum = 0.0;
        for (uint32_t k = 0; k + 1 < taps.count[x]; ++k) {
          // Near 2^40 neighbouring doubles are about 2^-13 = 0.0001 apart, while the finished sum
          // is within about 100, where floats are less than 0.00001 apart. A rounding difference
          // in one addition therefore survives into the float output.
          v[k * C] = unit(rng) * 1099511627776.0;  // 2^40
          sum += w[k] * v[k * C];
        }
        const uint32_t last = taps.count[x] - 1;
        // Solves for the last sample so that the total lands near a random value in -100..100.
        // With a single tap the loop above does not run, sum is 0, and the product is simply that
        // value.
        v[last * C] = (100.0 * unit(rng) - sum) / w[last];
      }
    }
    for (const uint32_t begin : {0u, width / 2}) {
      // Both buffers start at -1, so an output that only one kernel writes, for example before
      // begin, shows up as a difference.
      std::vector<float> fast(static_cast<size_t>(width) * C, -1.0f), portable = fast;
      brisquel::imaging::detail::pick_horizontal_row<C>()(in.data(), begin, width, taps, fast.data());
      brisquel::imaging::detail::portable_horizontal_row<C>()(in.data(), begin, width, taps, portable.data());
      // Compares bits rather than values, which also tells -0 from +0.
      ASSERT_EQ(std::memcmp(fast.data(), portable.data(), fast.size() * sizeof(float)), 0)
          << C << " channels, width " << width << " from " << begin;
    }
  }
}

TEST(ImagingResize, RowKernelsMatchThePortableOnes) {
  expect_row_kernel_matches_portable<1>(11);
  expect_row_kernel_matches_portable<3>(12);
  expect_row_kernel_matches_portable<4>(13);
}

// Skipping the all-zero part of a mask gives resize's bytes: products at the middle, at each edge and corner, noise
// everywhere, nothing at all; enlarged, shrunk and with one axis kept.
TEST(ImagingResize, SparseResizeMatchesTheWholeResample) {
  // Pixels inside the rectangle range from 150 to 249 and are never 0, so the non-zero area is
  // exactly the rectangle asked for.
  const auto blob = [](uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t bw, uint32_t bh) {
    GrayImage m(w, h);
    for (uint32_t y = y0; y < y0 + bh; ++y)
      for (uint32_t x = x0; x < x0 + bw; ++x) m.pixel(x, y)[0] = static_cast<uint8_t>(150 + (x * 7 + y * 3) % 100);
    return m;
  };
  const std::vector<GrayImage> masks = {blob(64, 48, 20, 15, 20, 12),
                                        blob(64, 48, 0, 0, 1, 1),
                                        blob(64, 48, 63, 47, 1, 1),
                                        blob(64, 48, 0, 20, 64, 3),
                                        blob(64, 48, 30, 0, 2, 48),
                                        random_image<uint8_t, 1>(64, 48, 3),
                                        GrayImage(64, 48)};
  // The filters spread a mask past its own rectangle, so the part that may be skipped depends on
  // the filter's reach at each scale as well as on the zeros.
  const struct { uint32_t w, h; } sizes[] = {{400, 300}, {21, 16}, {64, 200}, {150, 48}, {7, 5}};
  for (const Filter f : {Filter::Lanczos3, Filter::Triangle}) {
    for (size_t i = 0; i < masks.size(); ++i) {
      for (const auto s : sizes) {
        const GrayImage sparse = resize_sparse(masks[i], s.w, s.h, f);
        EXPECT_EQ(sparse.width, s.w);
        EXPECT_EQ(sparse.height, s.h);
        EXPECT_EQ(sparse.data, resize(masks[i], s.w, s.h, f).data) << "mask " << i << " to " << s.w << "x" << s.h;
      }
    }
  }
}

TEST(ImagingResize, CoverScalesAndCropsTheCentre) {
  // Scale 1 on a 40 x 10 ramp: no resampling, the centre 10 columns are kept.
  GrayImage ramp(40, 10);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 40; ++x) ramp.pixel(x, y)[0] = static_cast<uint8_t>(x * 6);
  // The scale is the larger of 10 / 40 and 10 / 10, so the image covers the target on both axes.
  // The spare 30 columns are split evenly, 15 on each side, and output column 0 reads 15 * 6 = 90.
  const GrayImage c = resize_to_cover(ramp, 10, 10, Filter::Lanczos3);
  ASSERT_EQ(c.width, 10u);
  ASSERT_EQ(c.height, 10u);
  for (uint32_t x = 0; x < 10; ++x) EXPECT_EQ(c.pixel(x, 3)[0], (15 + x) * 6);

  // 64 x 64 uniform to 100 x 30 scales to 100 x 100 and keeps rows 35..64.
  const Photo t = resize_to_cover(Photo(RgbImage(64, 64, 128)), 100, 30, Filter::Lanczos3);
  EXPECT_EQ(width_of(t), 100u);
  EXPECT_EQ(height_of(t), 30u);
  for (uint8_t v : std::get<RgbImage>(t).data) ASSERT_EQ(v, 128);
}

TEST(ImagingResize, BoxAverage) {
  EXPECT_EQ(resize_box_average(gray(4, 2, {0, 10, 20, 31, 4, 6, 100, 100}), 2, 1).data,
            (std::vector<uint8_t>{5, 62}));  // (0+10+4+6)/4, (20+31+100+100)/4 = 62.75 truncated
  // When enlarging there is nothing to average: each source pixel is repeated, here twice across
  // and twice down.
  EXPECT_EQ(resize_box_average(gray(2, 1, {3, 9}), 4, 2).data, (std::vector<uint8_t>{3, 3, 9, 9, 3, 3, 9, 9}));
  // 300 / 128 and 200 / 85 are not whole, so box sizes vary. Each sum must be divided by its own
  // pixel count for the level to stay 77.
  const RgbImage shrunk = resize_box_average(RgbImage(300, 200, 77), 128, 85);
  for (uint8_t v : shrunk.data) ASSERT_EQ(v, 77);
}

TEST(ImagingGeometry, CropIsClippedToTheImage) {
  const GrayImage img = gray(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  // The 5 x 5 request starting at (1, 1) has only 2 x 2 pixels left inside the image.
  EXPECT_EQ(crop(img, 1, 1, 5, 5).data, (std::vector<uint8_t>{5, 6, 8, 9}));
  EXPECT_EQ(crop(img, 0, 1, 2, 1).data, (std::vector<uint8_t>{4, 5}));
  const GrayImage outside = crop(img, 7, 0, 2, 2);
  EXPECT_TRUE(outside.empty());
  EXPECT_TRUE(outside.data.empty());
}

TEST(ImagingGeometry, QuarterTurnsAndMirrors) {
  // 3 x 2:  1 2 3
  //         4 5 6
  const GrayImage img = gray(3, 2, {1, 2, 3, 4, 5, 6});
  // The outputs are computed while the table is built. Width is checked along with the samples
  // because quarter turns and diagonal mirrors swap the sides, 3 x 2 becoming 2 x 3.
  struct Row {
    const char* name;
    GrayImage out;
    uint32_t w;
    std::vector<uint8_t> expected;
  };
  const Row rows[] = {
      {"rotate90", rotate90(img), 2, {4, 1, 5, 2, 6, 3}},
      {"rotate180", rotate180(img), 3, {6, 5, 4, 3, 2, 1}},
      {"rotate270", rotate270(img), 2, {3, 6, 2, 5, 1, 4}},
      {"flip_horizontal", flip_horizontal(img), 3, {3, 2, 1, 6, 5, 4}},
      {"flip_vertical", flip_vertical(img), 3, {4, 5, 6, 1, 2, 3}},
      {"transpose", transpose(img), 2, {1, 4, 2, 5, 3, 6}},
      {"transverse", transverse(img), 2, {6, 3, 5, 2, 4, 1}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.out.width, r.w) << r.name;
    EXPECT_EQ(r.out.data, r.expected) << r.name;
  }
}

TEST(ImagingGeometry, TurnsComposeOnLargerMultiChannelImages) {
  // Larger than one 64-pixel tile so the tiled walk is exercised.
  const auto img = random_image<uint8_t, 4>(70, 131, 3);
  EXPECT_TRUE(same(rotate90(rotate90(rotate90(rotate90(img)))), img));
  EXPECT_TRUE(same(rotate270(rotate90(img)), img));
  EXPECT_TRUE(same(rotate90(rotate90(img)), rotate180(img)));
  // A mirror then a quarter turn are the diagonal mirrors.
  EXPECT_TRUE(same(rotate270(flip_horizontal(img)), transpose(img)));
  EXPECT_TRUE(same(rotate90(flip_horizontal(img)), transverse(img)));

  const Photo p = rotate90(Photo(random_image<uint16_t, 3>(5, 9, 4)));
  ASSERT_TRUE(std::holds_alternative<Rgb16Image>(p));
  EXPECT_EQ(width_of(p), 9u);
  EXPECT_EQ(height_of(p), 5u);

  // Works on a copy, since img is still needed to compute the expected turn.
  auto in_place = img;
  rotate180_in_place(in_place);
  EXPECT_TRUE(same(in_place, rotate180(img)));
}

TEST(ImagingGeometry, RotateAboutCentreTurnsClockwise) {
  // A bright pixel right of the centre (4, 4) ends below it after a quarter turn clockwise.
  GrayImage img(8, 8);
  img.pixel(6, 4)[0] = 255;
  // Rows count downward, so a clockwise quarter turn takes the offset (+2, 0) from the centre to
  // (0, +2), that is from (6, 4) to (4, 6). One level of loss is allowed because a float cannot
  // hold pi / 2 exactly.
  const GrayImage turned = rotate_about_center(img, std::numbers::pi_v<float> / 2);
  EXPECT_GE(turned.pixel(4, 6)[0], 254);
  EXPECT_EQ(turned.pixel(6, 4)[0], 0);
  EXPECT_EQ(turned.pixel(2, 4)[0], 0);

  // Interior of a uniform image stays exact; what falls outside gets the fill.
  const RgbaImage u(20, 20, 200);
  // An eighth of a turn. The corner (0, 0) is about 14 pixels from the centre but the source
  // reaches only 10 along that direction, so it falls outside and takes the fill.
  const RgbaImage r = rotate_about_center(u, 0.7853982f, {1, 2, 3, 4});
  EXPECT_EQ(std::vector<uint8_t>(r.pixel(10, 10), r.pixel(10, 10) + 4), (std::vector<uint8_t>{200, 200, 200, 200}));
  EXPECT_EQ(std::vector<uint8_t>(r.pixel(0, 0), r.pixel(0, 0) + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<uint8_t>(r.pixel(19, 19), r.pixel(19, 19) + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(ImagingGeometry, RotateInterpolatesBilinearly) {
  // A tiny turn samples between neighbours: values lie between the two source levels.
  GrayImage img(10, 10);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 5; x < 10; ++x) img.pixel(x, y)[0] = 100;
  const GrayImage r = rotate_about_center(img, 0.1f);
  bool blended = false;
  // The sampling position shifts sideways by about 0.1 pixel per row away from the centre, toward
  // the dark side on one half only. Some rows therefore stay at 100, and one blended row is
  // enough.
  for (uint32_t y = 2; y < 8; ++y) {
    const uint8_t v = r.pixel(5, y)[0];
    blended |= v > 0 && v < 100;
    EXPECT_LE(v, 100);
  }
  EXPECT_TRUE(blended);
}

TEST(ImagingGeometry, ProjectionMapsThePointPairs) {
  // Corners go top left, top right, bottom left, bottom right, row by row and not around the
  // outline. Both arrays must use the same order, since points are paired by index.
  const std::array<PointF, 4> from{{{10, 20}, {90, 20}, {10, 80}, {90, 80}}};
  const std::array<PointF, 4> to{{{40, 5}, {60, 5}, {10, 80}, {90, 80}}};
  const auto p = projection_from_points(from, to);
  ASSERT_TRUE(p.has_value());
  for (int i = 0; i < 4; ++i) {
    const PointF q = p->map(from[i]);
    EXPECT_NEAR(q.x, to[i].x, 1e-3) << i;
    EXPECT_NEAR(q.y, to[i].y, 1e-3) << i;
  }
}

TEST(ImagingGeometry, DegenerateProjectionsAreRefused) {
  const std::array<PointF, 4> box{{{0, 0}, {10, 0}, {0, 10}, {10, 10}}};
  struct Row {
    const char* name;
    std::array<PointF, 4> from, to;
  };
  // A projection needs four points of which no three share a line, on both sides. The second case
  // breaks this with three points on y = 0 although the fourth lies off it.
  const Row rows[] = {
      {"destination on one line", box, {{{2, 10}, {8, 10}, {0, 10}, {10, 10}}}},
      {"three source points in a line", {{{0, 0}, {5, 0}, {10, 0}, {10, 10}}}, box},
      {"all points the same", {{{3, 3}, {3, 3}, {3, 3}, {3, 3}}}, box},
  };
  for (const Row& r : rows) EXPECT_FALSE(projection_from_points(r.from, r.to).has_value()) << r.name;
}

TEST(ImagingGeometry, WarpByIdentityAndByAShift) {
  const auto img = random_image<uint8_t, 1>(9, 7, 5);
  const std::array<PointF, 4> box{{{0, 0}, {8, 0}, {0, 6}, {8, 6}}};
  const auto identity = projection_from_points(box, box);
  ASSERT_TRUE(identity.has_value());
  // The last row and column must survive too, although they have no further neighbour to
  // interpolate with.
  EXPECT_TRUE(same(warp(img, *identity), img));

  std::array<PointF, 4> shifted = box;
  for (auto& q : shifted) q.x += 2, q.y += 1;
  const auto shift = projection_from_points(box, shifted);
  ASSERT_TRUE(shift.has_value());
  // The projection maps source to destination, so a shift of (+2, +1) makes output (x, y) read
  // source (x - 2, y - 1). The uncovered left columns and top row get the fill 7.
  const GrayImage moved = warp(img, *shift, {7});
  for (uint32_t y = 0; y < 7; ++y) {
    for (uint32_t x = 0; x < 9; ++x) {
      // The coordinates are unsigned; testing them first keeps the subtractions from wrapping.
      const uint8_t expected = (x >= 2 && y >= 1) ? img.pixel(x - 2, y - 1)[0] : 7;
      ASSERT_EQ(moved.pixel(x, y)[0], expected) << x << "," << y;
    }
  }
}

TEST(ImagingGeometry, WarpNarrowsTheTopOfAFloorProjection) {
  // The top edge of a 20 x 20 white box pulled in to 8 pixels wide: wide at the base, narrow near the top.
  GrayImage mask(40, 40);
  for (uint32_t y = 10; y <= 30; ++y)
    for (uint32_t x = 10; x <= 30; ++x) mask.pixel(x, y)[0] = 255;
  const auto p =
      projection_from_points({{{10, 10}, {30, 10}, {10, 30}, {30, 30}}}, {{{16, 10}, {24, 10}, {10, 30}, {30, 30}}});
  ASSERT_TRUE(p.has_value());
  const GrayImage w = warp(mask, *p);
  // Counts pixels above half level, so faint interpolated borders do not widen a row.
  auto covered = [&](uint32_t y) {
    int n = 0;
    for (uint32_t x = 0; x < 40; ++x) n += w.pixel(x, y)[0] > 128;
    return n;
  };
  // The box includes both 10 and 30, which makes 21 pixels, and its base points do not move. At
  // row 11 the slanted sides are only about 8.6 apart.
  EXPECT_EQ(covered(30), 21);
  EXPECT_LE(covered(11), 10);
  EXPECT_EQ(covered(5), 0);
  EXPECT_EQ(covered(35), 0);
}

TEST(ImagingBlend, SourceOverWithStraightAlpha) {
  RgbaImage bottom = make<uint8_t, 4>(4, 1, {0, 0, 0, 255, 9, 9, 9, 255, 0, 0, 200, 255, 50, 50, 50, 0});
  // In the third pixel the top weighs 128 / 255: red is 200 * 128 / 255 = 100.4 and blue 200 * 127
  // / 255 = 99.6, stored as 100 and 99 because the fraction is dropped. In the fourth the bottom
  // has alpha 0, so its 50s must not leak into the colour.
  const RgbaImage top = make<uint8_t, 4>(4, 1, {200, 100, 0, 255, 1, 2, 3, 0, 200, 100, 0, 128, 200, 100, 0, 128});
  brisquel::blend::blend_over_in_place(bottom, top);
  EXPECT_EQ(bottom.data, (std::vector<uint8_t>{200, 100, 0, 255,     // opaque top wins
                                               9, 9, 9, 255,         // transparent top changes nothing
                                               100, 50, 99, 255,     // half over opaque
                                               200, 100, 0, 128}));  // over nothing keeps the top
}

TEST(ImagingText, Base64MatchesTheStandardVectors) {
  struct Row {
    std::string in, out;
  };
  // The lengths cover each padding case: two signs, one, none. The bytes fb ff reach the last two
  // symbols of the alphabet, and the zero bytes need an explicit length because a plain literal
  // would end at the first one.
  for (const Row& r : {Row{"", ""}, Row{"f", "Zg=="}, Row{"fo", "Zm8="}, Row{"foo", "Zm9v"}, Row{"foob", "Zm9vYg=="},
                       Row{"fooba", "Zm9vYmE="}, Row{"foobar", "Zm9vYmFy"}, Row{"\xfb\xff", "+/8="},
                       Row{std::string("\0\0\0", 3), "AAAA"}}) {
    const auto* b = reinterpret_cast<const uint8_t*>(r.in.data());
    EXPECT_EQ(brisquel::text::base64_encode({b, r.in.size()}), r.out);
  }
}
