/*
 * Puts one image over another in place, either by mixing straight-alpha colours or by overwriting
 * pixels whose alpha passes a test. Each routine settles the shared rectangle first and then walks
 * it row by row, so parallel iterations write different destination rows and need no locking.
 */
#include "imaging/blend.hpp"

#include <cstring>

namespace brisquel::blend {

using imaging::kParallelWork;
using imaging::saturate_u8;

void blend_over_in_place(imaging::RgbaImage& bottom, const imaging::RgbaImage& top) {
  const uint32_t w = std::min(bottom.width, top.width);
  const int64_t rows = std::min(bottom.height, top.height);
#pragma omp parallel for schedule(static) if (rows * w * 4 > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* t = top.row(static_cast<uint32_t>(y));
    uint8_t* b = bottom.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < w; ++x, t += 4, b += 4) {
      if (t[3] == 0) continue;
      if (t[3] == 255) {
        std::memcpy(b, t, 4);
        continue;
      }
      const float ta = static_cast<float>(t[3]) / 255.0f;
      if (b[3] == 255) {
        for (int c = 0; c < 3; ++c) {
          b[c] = saturate_u8(static_cast<float>(t[c]) * ta + static_cast<float>(b[c]) * (1.0f - ta));
        }
        continue;
      }
      // The bottom pixel is not opaque here, so colours are weighted by coverage and divided by
      // the total. With both alphas 128, ta is 0.502, ba 0.25 and oa 0.752, which stores alpha
      // 191. oa cannot be zero because t[3] is at least 1.
      const float ba = static_cast<float>(b[3]) / 255.0f * (1.0f - ta);
      const float oa = ta + ba;
      for (int c = 0; c < 3; ++c) {
        b[c] = saturate_u8((static_cast<float>(t[c]) * ta + static_cast<float>(b[c]) * ba) / oa);
      }
      b[3] = saturate_u8(oa * 255.0f);
    }
  }
}

namespace {
template <int C>
void copy_visible_into(const imaging::RgbaImage& src, imaging::Image<uint8_t, C>& dst, int64_t x0, int64_t y0) {
  // A source 10 wide placed at x0 = -5 in a wide enough destination gives xs = 5 and xe = 10,
  // landing in columns 0 to 4.
  const Overlap o = overlap(src, dst.width, dst.height, x0, y0);
  if (o.empty()) return;
  const auto [xs, xe, ys, ye] = o;
#pragma omp parallel for schedule(static) if ((ye - ys) * (xe - xs) * 4 > imaging::kParallelWork)
  for (int64_t j = ys; j < ye; ++j) {
    const uint8_t* s = src.pixel(static_cast<uint32_t>(xs), static_cast<uint32_t>(j));
    uint8_t* d = dst.pixel(static_cast<uint32_t>(xs + x0), static_cast<uint32_t>(j + y0));
    for (int64_t i = xs; i < xe; ++i, s += 4, d += C) {
      if (s[3] != 0) std::memcpy(d, s, C);
    }
  }
}
}  // namespace

void copy_visible_pixels(const imaging::RgbaImage& src, imaging::RgbaImage& dst, int64_t x0, int64_t y0) {
  copy_visible_into(src, dst, x0, y0);
}

void copy_visible_pixels(const imaging::RgbaImage& src, imaging::RgbImage& dst, int64_t x0, int64_t y0) {
  copy_visible_into(src, dst, x0, y0);
}

}  // namespace brisquel::blend
