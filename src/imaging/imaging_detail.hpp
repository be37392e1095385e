#pragma once
// What the pixel operations' files (imaging_layouts.cpp, imaging_resample.cpp, imaging_geometry.cpp) share: sample
// traits, the store of a computed sample, dispatch over a photo's layout and the bounds scan.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include "imaging/imaging.hpp"

// Applies M(T, C) to every image layout the program uses (for explicit instantiations).
// clang-format off
#define BRISQUEL_IMAGING_FOR_EACH_LAYOUT(M)                                          \
  M(uint8_t, 1) M(uint8_t, 2) M(uint8_t, 3) M(uint8_t, 4)                            \
  M(uint16_t, 1) M(uint16_t, 2) M(uint16_t, 3) M(uint16_t, 4)                        \
  M(float, 1) M(float, 3) M(float, 4)
// clang-format on

namespace brisquel::imaging::detail {

template <typename T>
struct SampleTraits;

template <>
struct SampleTraits<uint8_t> {
  static constexpr uint8_t kOpaque = 255;
  static uint8_t to_u8(uint8_t v) { return v; }
  static float to_unit(uint8_t v) { return static_cast<float>(v) / 255.0f; }
  static uint8_t store(float v) { return saturate_u8(v); }
};

template <>
struct SampleTraits<uint16_t> {
  static constexpr uint16_t kOpaque = 65535;
  static uint8_t to_u8(uint16_t v) { return static_cast<uint8_t>((static_cast<uint32_t>(v) * 255u + 32767u) / 65535u); }
  static float to_unit(uint16_t v) { return static_cast<float>(v) / 65535.0f; }
  static uint16_t store(float v) { return saturate_u16(v); }
};

template <>
struct SampleTraits<float> {
  static constexpr float kOpaque = 1.0f;
  static uint8_t to_u8(float v) { return saturate_u8(v * 255.0f); }
  static float to_unit(float v) { return v; }
  static float store(float v) { return v; }
};

template <typename T>
T store_sample(double v) {
  // Rounding to float first absorbs the last-bit noise of normalised weights, so an exact level stays exact.
  return SampleTraits<T>::store(static_cast<float>(v));
}

template <typename F>
Photo map_photo(const Photo& photo, F&& f) {
  return std::visit([&](const auto& image) -> Photo { return f(image); }, photo);
}

// The bounds of the pixels for which `inside(value)` holds, or none when there is none.
template <typename Inside>
std::optional<ProductBounds> bounds_where(const GrayImage& mask, Inside inside) {
  int64_t min_x = std::numeric_limits<int64_t>::max(), min_y = min_x;
  int64_t max_x = -1, max_y = -1;
  const int64_t rows = mask.height;
  const uint32_t w = mask.width;
#pragma omp parallel for schedule(static) reduction(min             \
                                                    : min_x, min_y) \
    reduction(max                                                   \
              : max_x, max_y) if (static_cast <int64_t>(mask.data.size()) > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* row = mask.row(static_cast<uint32_t>(y));
    int64_t first = -1;
    for (uint32_t x = 0; x < w; ++x) {
      if (inside(row[x])) {
        first = x;
        break;
      }
    }
    if (first < 0) continue;
    int64_t last = first;
    for (uint32_t x = w; x-- > static_cast<uint32_t>(first);) {
      if (inside(row[x])) {
        last = x;
        break;
      }
    }
    min_x = std::min(min_x, first);
    max_x = std::max(max_x, last);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  if (max_y < 0) return std::nullopt;
  return ProductBounds{static_cast<uint32_t>(min_x), static_cast<uint32_t>(min_y), static_cast<uint32_t>(max_x),
                       static_cast<uint32_t>(max_y)};
}

}  // namespace brisquel::imaging::detail
