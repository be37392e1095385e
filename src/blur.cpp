#include "blur.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <vector>

namespace brisquel::blur {

using imaging::GrayF32Image;
using imaging::GrayImage;
using imaging::Image;

using imaging::kParallelWork;

namespace {

constexpr int64_t kColumnChunk = 128;

// Bytes sum exactly in 64-bit integers (the same values a float sum gives below 2^24, and no loss above); floats sum
// in float, in window order, as the float blur is defined.
template <typename T>
using Acc = std::conditional_t<std::is_integral_v<T>, int64_t, float>;

template <typename T>
T window_value(Acc<T> sum, float n) {
  if constexpr (std::is_integral_v<T>) {
    return imaging::saturate_u8(static_cast<float>(sum) / n);
  } else {
    return sum / n;
  }
}

inline int64_t clamp_index(int64_t i, int64_t len) { return std::clamp<int64_t>(i, 0, len - 1); }

// Sum of the window -r..r around index 0 of a line of `len` samples `stride` apart, border samples repeated.
template <typename T>
Acc<T> window_start(const T* line, int64_t stride, int64_t len, int64_t r) {
  if constexpr (std::is_integral_v<T>) {
    Acc<T> sum = r * static_cast<Acc<T>>(line[0]);
    const int64_t last = std::min(r, len - 1);
    for (int64_t k = 0; k <= last; ++k) sum += line[k * stride];
    if (r > len - 1) sum += (r - (len - 1)) * static_cast<Acc<T>>(line[(len - 1) * stride]);
    return sum;
  } else {
    Acc<T> sum = 0;
    for (int64_t k = -r; k <= r; ++k) sum += line[clamp_index(k, len) * stride];
    return sum;
  }
}

template <typename T>
void horizontal_pass(const Image<T, 1>& src, Image<T, 1>& dst, int64_t r, float n) {
  const int64_t w = src.width;
  const int64_t rows = src.height;
#pragma omp parallel for schedule(static) if (rows * w > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    const T* in = src.row(static_cast<uint32_t>(y));
    T* out = dst.row(static_cast<uint32_t>(y));
    Acc<T> sum = window_start(in, 1, w, r);
    out[0] = window_value<T>(sum, n);
    for (int64_t x = 1; x < w; ++x) {
      sum -= in[clamp_index(x - 1 - r, w)];
      sum += in[clamp_index(x + r, w)];
      out[x] = window_value<T>(sum, n);
    }
  }
}

// The column pass walks rows with one running sum per column, so every read is along a row.
template <typename T>
void vertical_pass(const Image<T, 1>& src, Image<T, 1>& dst, int64_t r, float n) {
  const int64_t w = src.width;
  const int64_t h = src.height;
  const int64_t chunks = (w + kColumnChunk - 1) / kColumnChunk;
#pragma omp parallel if (w * h > kParallelWork)
  {
    std::vector<Acc<T>> sums(static_cast<size_t>(std::min(w, kColumnChunk)));
#pragma omp for schedule(static)
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
      const int64_t c0 = chunk * kColumnChunk;
      const int64_t c1 = std::min(w, c0 + kColumnChunk);
      for (int64_t c = c0; c < c1; ++c) sums[c - c0] = window_start(src.data.data() + c, w, h, r);
      T* out = dst.row(0);
      for (int64_t c = c0; c < c1; ++c) out[c] = window_value<T>(sums[c - c0], n);
      for (int64_t y = 1; y < h; ++y) {
        const T* leaving = src.row(static_cast<uint32_t>(clamp_index(y - 1 - r, h)));
        const T* entering = src.row(static_cast<uint32_t>(clamp_index(y + r, h)));
        out = dst.row(static_cast<uint32_t>(y));
        for (int64_t c = c0; c < c1; ++c) {
          Acc<T>& sum = sums[c - c0];
          sum -= leaving[c];
          sum += entering[c];
          out[c] = window_value<T>(sum, n);
        }
      }
    }
  }
}

// Blurs `src` into `dst` (same size, may be the storage the caller wants back) through one temporary.
template <typename T>
void box_blur_into(const Image<T, 1>& src, Image<T, 1>& dst, int64_t r) {
  const float n = static_cast<float>(2 * r + 1);
  Image<T, 1> across(src.width, src.height);
  horizontal_pass(src, across, r, n);
  vertical_pass(across, dst, r, n);
}

}  // namespace

GrayImage box_blur(const GrayImage& image, int32_t radius) {
  if (image.empty()) return GrayImage(image.width, image.height);
  if (radius < 1) return image;
  GrayImage result(image.width, image.height);
  box_blur_into(image, result, radius);
  return result;
}

GrayImage triple_box_blur(const GrayImage& image, float size) {
  const uint32_t r = imaging::saturate_u32(size);
  if (r == 0) return image;
  // Radii beyond the signed range behave as the largest one: every window is then mostly border pixels.
  const int32_t radius = static_cast<int32_t>(std::min<uint32_t>(r, std::numeric_limits<int32_t>::max()));
  GrayImage first = box_blur(image, radius);
  GrayImage second = box_blur(first, radius);
  first = {};
  return box_blur(second, radius);
}

GrayF32Image box_blur_f32(GrayF32Image plane, uint32_t radius) {
  if (plane.empty() || radius == 0) return plane;
  // The horizontal pass reads the plane before the vertical pass writes it back.
  box_blur_into(plane, plane, radius);
  return plane;
}

}  // namespace brisquel::blur
