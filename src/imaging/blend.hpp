#pragma once
// Layering one image onto another: source-over blending and clipped copies at an offset.
#include <algorithm>
#include <cstdint>

#include "imaging/imaging.hpp"

namespace brisquel::blend {

// The part of a source that lands inside a destination when its top-left corner goes to (x0, y0): source columns
// [xs, xe) and rows [ys, ye). Offsets of any size are safe.
struct Overlap {
  int64_t xs, xe, ys, ye;
  bool empty() const { return xs >= xe || ys >= ye; }
};

template <typename Src>
Overlap overlap(const Src& src, uint32_t dst_width, uint32_t dst_height, int64_t x0, int64_t y0) {
  // Beyond +-2^33 nothing of a 32-bit image can land; clamping keeps the differences below from overflowing.
  constexpr int64_t kFar = int64_t{1} << 33;
  x0 = std::clamp(x0, -kFar, kFar);
  y0 = std::clamp(y0, -kFar, kFar);
  return {std::max<int64_t>(0, -x0), std::min<int64_t>(src.width, static_cast<int64_t>(dst_width) - x0),
          std::max<int64_t>(0, -y0), std::min<int64_t>(src.height, static_cast<int64_t>(dst_height) - y0)};
}

// Source-over of straight-alpha `top` onto `bottom` at (0, 0), in place, single precision, truncated to bytes.
// Pixels of `top` outside `bottom` are ignored.
void blend_over_in_place(imaging::RgbaImage& bottom, const imaging::RgbaImage& top);

// Copies every pixel of `src` whose alpha is not 0, without blending, onto `dst` with its top-left corner at
// (x0, y0); what falls outside `dst` is clipped. An RGB `dst` takes the colour only.
void copy_visible_pixels(const imaging::RgbaImage& src, imaging::RgbaImage& dst, int64_t x0, int64_t y0);
void copy_visible_pixels(const imaging::RgbaImage& src, imaging::RgbImage& dst, int64_t x0, int64_t y0);

}  // namespace brisquel::blend
