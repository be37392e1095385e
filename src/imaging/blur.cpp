#include "imaging/blur.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

namespace brisquel::blur {

using imaging::GrayF32Image;
using imaging::GrayImage;
using imaging::Image;
using imaging::kParallelWork;

namespace {

constexpr int64_t kColumnChunk = 256;

// Bytes sum exactly in integers (the values a float sum gives below 2^24, without loss above it): 32 bits while a
// full window of 255s fits, else 64. Floats sum in float, in window order, as the float blur is defined.
// T: sample type; A: running-sum type.

template <typename T, typename A>
inline T window_value(A sum, float n) {
  if constexpr (std::is_integral_v<T>) {
    // A mean of bytes lies in 0..255, so the plain truncating conversion is safe (and vectorises).
    return static_cast<T>(static_cast<float>(sum) / n);
  } else {
    return sum / n;
  }
}

inline int64_t clamp_index(int64_t i, int64_t len) { return std::clamp<int64_t>(i, 0, len - 1); }

// Sum of the window -r..r around index 0 of a line of `len` samples `stride` apart, border samples repeated.
template <typename T, typename A>
A window_start(const T* line, int64_t stride, int64_t len, int64_t r) {
  if constexpr (std::is_integral_v<A>) {
    A sum = static_cast<A>(r) * static_cast<A>(line[0]);
    const int64_t last = std::min(r, len - 1);
    for (int64_t k = 0; k <= last; ++k) sum += line[k * stride];
    if (r > len - 1) sum += static_cast<A>(r - (len - 1)) * static_cast<A>(line[(len - 1) * stride]);
    return sum;
  } else {
    A sum = 0;
    for (int64_t k = -r; k <= r; ++k) sum += line[clamp_index(k, len) * stride];
    return sum;
  }
}

// One row of the horizontal pass: `out` (w samples) from `in`.
template <typename T, typename A>
void horizontal_row(const T* in, T* out, int64_t w, int64_t r, float n) {
  A sum = window_start<T, A>(in, 1, w, r);
  out[0] = window_value<T>(sum, n);
  // Positions whose window is inside the row need no clamping.
  const int64_t inner_begin = std::min(w, r + 1);
  const int64_t inner_end = std::max(inner_begin, w - r);
  int64_t x = 1;
  for (; x < inner_begin; ++x) {
    sum -= in[clamp_index(x - 1 - r, w)];
    sum += in[clamp_index(x + r, w)];
    out[x] = window_value<T>(sum, n);
  }
  for (; x < inner_end; ++x) {
    sum -= in[x - 1 - r];
    sum += in[x + r];
    out[x] = window_value<T>(sum, n);
  }
  for (; x < w; ++x) {
    sum -= in[clamp_index(x - 1 - r, w)];
    sum += in[clamp_index(x + r, w)];
    out[x] = window_value<T>(sum, n);
  }
}

template <typename T, typename A>
void horizontal_pass(const Image<T, 1>& src, Image<T, 1>& dst, int64_t r, float n) {
  const int64_t w = src.width;
  const int64_t rows = src.height;
#pragma omp parallel for schedule(static) if (rows * w > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    horizontal_row<T, A>(src.row(static_cast<uint32_t>(y)), dst.row(static_cast<uint32_t>(y)), w, r, n);
  }
}

// The column pass walks rows with one running sum per column, so every read is along a row. `at(y, c0, scratch)`
// says where row y's values from column c0 go (the destination, or `scratch`, room for one chunk of this thread);
// `written(y, c0, values, count)` follows once they are there.
template <typename T, typename A, typename At, typename Written>
void vertical_pass_to(const Image<T, 1>& src, int64_t r, float n, const At& at, const Written& written) {
  const int64_t w = src.width;
  const int64_t h = src.height;
  const int64_t chunks = (w + kColumnChunk - 1) / kColumnChunk;
#pragma omp parallel if (w * h > kParallelWork)
  {
    std::vector<A> sums(static_cast<size_t>(std::min(w, kColumnChunk)));
    std::vector<T> scratch(sums.size());
#pragma omp for schedule(static)
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
      const int64_t c0 = chunk * kColumnChunk;
      const int64_t cw = std::min(w, c0 + kColumnChunk) - c0;
      A* s = sums.data();
      for (int64_t c = 0; c < cw; ++c) s[c] = window_start<T, A>(src.data.data() + c0 + c, w, h, r);
      T* out = at(int64_t{0}, c0, scratch.data());
      for (int64_t c = 0; c < cw; ++c) out[c] = window_value<T>(s[c], n);
      written(int64_t{0}, c0, static_cast<const T*>(out), cw);
      for (int64_t y = 1; y < h; ++y) {
        const T* leaving = src.row(static_cast<uint32_t>(clamp_index(y - 1 - r, h))) + c0;
        const T* entering = src.row(static_cast<uint32_t>(clamp_index(y + r, h))) + c0;
        out = at(y, c0, scratch.data());
        for (int64_t c = 0; c < cw; ++c) {
          s[c] -= leaving[c];
          s[c] += entering[c];
          out[c] = window_value<T>(s[c], n);
        }
        written(y, c0, static_cast<const T*>(out), cw);
      }
    }
  }
}

template <typename T, typename A>
void vertical_pass(const Image<T, 1>& src, Image<T, 1>& dst, int64_t r, float n) {
  vertical_pass_to<T, A>(
      src, r, n, [&dst](int64_t y, int64_t c0, T*) { return dst.row(static_cast<uint32_t>(y)) + c0; },
      [](int64_t, int64_t, const T*, int64_t) {});
}

// Blurs `src` into `dst` (same size; may be the same image) through `across`, a buffer of the same size.
template <typename T, typename A>
void box_blur_through(const Image<T, 1>& src, Image<T, 1>& dst, Image<T, 1>& across, int64_t r) {
  const float n = static_cast<float>(2 * r + 1);
  horizontal_pass<T, A>(src, across, r, n);
  vertical_pass<T, A>(across, dst, r, n);
}

template <typename T, typename A>
void box_blur_into(const Image<T, 1>& src, Image<T, 1>& dst, int64_t r) {
  Image<T, 1> across(src.width, src.height);
  box_blur_through<T, A>(src, dst, across, r);
}

constexpr int64_t kInt32Radius = (std::numeric_limits<int32_t>::max() / 255 - 1) / 2;

// Byte blur with exact integer sums, 32-bit while a full window fits.
void byte_box_blur_through(const GrayImage& src, GrayImage& dst, GrayImage& across, int64_t r) {
  if (r <= kInt32Radius) {
    box_blur_through<uint8_t, int32_t>(src, dst, across, r);
  } else {
    box_blur_through<uint8_t, int64_t>(src, dst, across, r);
  }
}

}  // namespace

GrayImage box_blur(const GrayImage& image, int32_t radius) {
  if (image.empty()) return GrayImage(image.width, image.height);
  if (radius < 1) return image;
  GrayImage result(image.width, image.height);
  GrayImage across(image.width, image.height);
  byte_box_blur_through(image, result, across, radius);
  return result;
}

GrayImage triple_box_blur(const GrayImage& image, float size) {
  const uint32_t r = imaging::saturate_u32(size);
  if (r == 0) return image;
  // Radii beyond the signed range behave as the largest one: every window is then mostly border pixels.
  const int32_t radius = static_cast<int32_t>(std::min<uint32_t>(r, std::numeric_limits<int32_t>::max()));
  if (image.empty()) return GrayImage(image.width, image.height);
  // Three passes through two buffers: fresh pages are costly on large masks.
  GrayImage result(image.width, image.height);
  GrayImage across(image.width, image.height);
  byte_box_blur_through(image, result, across, radius);
  byte_box_blur_through(result, result, across, radius);
  byte_box_blur_through(result, result, across, radius);
  return result;
}

GrayF32Image box_blur_f32(GrayF32Image plane, uint32_t radius) {
  if (plane.empty() || radius == 0) return plane;
  // The horizontal pass reads the plane before the vertical pass writes it back.
  box_blur_into<float, float>(plane, plane, radius);
  return plane;
}

void box_blur_f32_streamed(uint32_t width, uint32_t height, uint32_t radius, const RowSource& row,
                           const ValuesSink& take) {
  if (width == 0 || height == 0) return;
  const int64_t w = width;
  const int64_t h = height;
  const int64_t r = radius;
  const float n = static_cast<float>(2 * r + 1);
  GrayF32Image across(width, height);
#pragma omp parallel if (w * h > kParallelWork)
  {
    std::vector<float> values(r == 0 ? 0 : width);
#pragma omp for schedule(static)
    for (int64_t y = 0; y < h; ++y) {
      float* plane_row = across.row(static_cast<uint32_t>(y));
      if (r == 0) {
        row(static_cast<uint32_t>(y), plane_row);  // no blur: the values themselves
      } else {
        row(static_cast<uint32_t>(y), values.data());
        horizontal_row<float, float>(values.data(), plane_row, w, r, n);
      }
    }
  }
  if (r == 0) {
#pragma omp parallel for schedule(static) if (w * h > kParallelWork)
    for (int64_t y = 0; y < h; ++y) take(static_cast<uint32_t>(y), 0, across.row(static_cast<uint32_t>(y)), width);
    return;
  }
  vertical_pass_to<float, float>(
      across, r, n, [](int64_t, int64_t, float* scratch) { return scratch; },
      [&take](int64_t y, int64_t c0, const float* values, int64_t count) {
        take(static_cast<uint32_t>(y), static_cast<uint32_t>(c0), values, static_cast<uint32_t>(count));
      });
}

}  // namespace brisquel::blur
