#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/blur.hpp"

namespace brisquel::blur {
namespace {

using imaging::GrayF32Image;

GrayF32Image plane(uint32_t w, uint32_t h, std::vector<float> values) {
  GrayF32Image p(w, h);
  p.data = std::move(values);
  return p;
}

// Mean over the (2r + 1)^2 window with clamped positions, summed directly in double.
float reference(const GrayF32Image& p, int64_t x, int64_t y, int64_t r) {
  const auto clamp = [](int64_t v, int64_t len) { return std::clamp<int64_t>(v, 0, len - 1); };
  double sum = 0;
  for (int64_t dy = -r; dy <= r; ++dy) {
    for (int64_t dx = -r; dx <= r; ++dx) sum += p.data[clamp(y + dy, p.height) * p.width + clamp(x + dx, p.width)];
  }
  return static_cast<float>(sum / double((2 * r + 1) * (2 * r + 1)));
}

TEST(BoxBlurF32, SmallCases) {
  struct Row {
    uint32_t w, h, r;
    std::vector<float> in, out;
  };
  const Row rows[] = {
      {1, 1, 5, {0.1f}, {0.10000002f}},       // one pixel read eleven times in each pass
      {3, 1, 1, {0, 0, 255}, {0, 85, 170}},   // the border value repeats: 0 + 255 + 255 at the end
      {1, 3, 1, {0, 0, 255}, {0, 85, 170}},   // the same down a column
      {2, 2, 3, {4, 4, 4, 4}, {4, 4, 4, 4}},  // a radius beyond the plane is valid
      {3, 3, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Row& r : rows) {
    const GrayF32Image out = box_blur_f32(plane(r.w, r.h, r.in), r.r);
    ASSERT_EQ(out.width, r.w);
    ASSERT_EQ(out.height, r.h);
    EXPECT_EQ(out.data, r.out) << r.w << "x" << r.h << " r=" << r.r;
  }
}

// Wide enough for several column strips of the vertical pass, with a ragged last strip.
TEST(BoxBlurF32, MatchesTheWindowMean) {
  GrayF32Image p(1100, 37);
  uint32_t s = 5;
  for (float& v : p.data) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 24);
  }
  for (uint32_t r : {1u, 7u, 50u}) {
    const GrayF32Image out = box_blur_f32(p, r);
    for (uint32_t y = 0; y < p.height; y += 3) {
      for (uint32_t x = 0; x < p.width; x += 7) {
        ASSERT_NEAR(out.data[size_t(y) * p.width + x], reference(p, x, y, r), 1e-3) << x << "," << y << " r=" << r;
      }
    }
  }
}

// The streamed blur hands over exactly box_blur_f32's values, every one once, after every row has been read.
TEST(BoxBlurF32, StreamedGivesTheSameValuesAfterReadingEveryRow) {
  struct Case {
    uint32_t w, h, r;
  };
  for (const Case c : {Case{1100, 37, 7}, Case{300, 900, 50}, Case{5, 3, 40}, Case{257, 2, 0}, Case{1, 1, 3}}) {
    GrayF32Image p(c.w, c.h);
    uint32_t s = c.w * 31 + c.h;
    for (float& v : p.data) {
      s = s * 1664525u + 1013904223u;
      v = static_cast<float>(s >> 20) / 16.0f;
    }
    const GrayF32Image want = box_blur_f32(p, c.r);
    std::vector<float> got(p.data.size(), -1.0f);
    std::vector<std::atomic<int>> seen(p.data.size());
    std::atomic<uint32_t> rows_read{0};
    std::atomic<bool> taken_early{false};
    box_blur_f32_streamed(
        c.w, c.h, c.r,
        [&](uint32_t y, float* values) {
          std::copy_n(p.data.begin() + static_cast<ptrdiff_t>(y) * c.w, c.w, values);
          rows_read++;
        },
        [&](uint32_t y, uint32_t x0, const float* values, uint32_t count) {
          if (rows_read.load() != c.h) taken_early = true;
          for (uint32_t i = 0; i < count; ++i) {
            got[size_t(y) * c.w + x0 + i] = values[i];
            seen[size_t(y) * c.w + x0 + i]++;
          }
        });
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " r=" + std::to_string(c.r);
    EXPECT_EQ(got, want.data) << name;
    EXPECT_TRUE(std::ranges::all_of(seen, [](const std::atomic<int>& n) { return n.load() == 1; })) << name;
    EXPECT_EQ(rows_read.load(), c.h) << name;
    EXPECT_FALSE(taken_early.load()) << name;
  }
}

TEST(BoxBlurF32, EmptyPlaneStaysEmpty) {
  EXPECT_TRUE(box_blur_f32(GrayF32Image(0, 0), 5).data.empty());
  const GrayF32Image tall = box_blur_f32(GrayF32Image(0, 4), 2);
  EXPECT_EQ(tall.height, 4u);
  EXPECT_TRUE(tall.data.empty());
}

}  // namespace
}  // namespace brisquel::blur
