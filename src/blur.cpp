#include "blur.hpp"

#include <algorithm>
#include <memory>

namespace brisquel::blur {
namespace {

// Below this many values a pass runs on the calling thread alone.
constexpr size_t kParallelValues = size_t{1} << 16;

inline size_t clamp_index(int64_t i, size_t len) {
  if (i < 0) return 0;
  if (static_cast<size_t>(i) >= len) return len - 1;
  return static_cast<size_t>(i);
}

}  // namespace

imaging::GrayF32Image box_blur_f32(imaging::GrayF32Image plane, uint32_t radius) {
  const size_t w = plane.width;
  const size_t h = plane.height;
  if (w == 0 || h == 0) return plane;
  const int64_t r = radius;
  const float n = static_cast<float>(2 * r + 1);

  // Horizontal pass: plane -> tmp.
  const bool parallel = w * h >= kParallelValues;
  // Every value is written before it is read: no need to zero the buffer.
  std::unique_ptr<float[]> tmp(new float[w * h]);
  const float* src = plane.data.data();
#pragma omp parallel for schedule(static) if (parallel)
  for (size_t y = 0; y < h; ++y) {
    const float* in = src + y * w;
    float* out = tmp.get() + y * w;
    float sum = 0.0f;
    for (int64_t i = -r; i <= r; ++i) sum += in[clamp_index(i, w)];
    out[0] = sum / n;
    for (size_t x = 1; x < w; ++x) {
      sum -= in[clamp_index(static_cast<int64_t>(x) - 1 - r, w)];
      sum += in[clamp_index(static_cast<int64_t>(x) + r, w)];
      out[x] = sum / n;
    }
  }

  // Vertical pass: tmp -> plane. Each column keeps its own running sum; columns are walked in
  // strips, row after row, so memory is read in order.
  float* dst = plane.data.data();
  constexpr size_t kStrip = 512;
  const size_t strips = (w + kStrip - 1) / kStrip;
#pragma omp parallel for schedule(static) if (parallel)
  for (size_t s = 0; s < strips; ++s) {
    const size_t x0 = s * kStrip;
    const size_t x1 = std::min(w, x0 + kStrip);
    const size_t sw = x1 - x0;
    float sums[kStrip] = {};
    for (int64_t i = -r; i <= r; ++i) {
      const float* in = tmp.get() + clamp_index(i, h) * w + x0;
      for (size_t x = 0; x < sw; ++x) sums[x] += in[x];
    }
    for (size_t x = 0; x < sw; ++x) dst[x0 + x] = sums[x] / n;
    for (size_t y = 1; y < h; ++y) {
      const float* out_row = tmp.get() + clamp_index(static_cast<int64_t>(y) - 1 - r, h) * w + x0;
      const float* in_row = tmp.get() + clamp_index(static_cast<int64_t>(y) + r, h) * w + x0;
      float* d = dst + y * w + x0;
      for (size_t x = 0; x < sw; ++x) {
        sums[x] -= out_row[x];
        sums[x] += in_row[x];
        d[x] = sums[x] / n;
      }
    }
  }
  return plane;
}

}  // namespace brisquel::blur
