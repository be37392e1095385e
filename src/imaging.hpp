#pragma once
// Pixel types shared by every module. Images are contiguous, rows top to bottom, channels interleaved.
#include <cstdint>
#include <variant>
#include <vector>

namespace brisquel::imaging {

template <typename T, int C>
struct Image {
  using Sample = T;
  static constexpr int kChannels = C;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<T> data;  // width * height * C samples

  Image() = default;
  // A new image is all zero (an RGBA image starts fully transparent black).
  Image(uint32_t w, uint32_t h) : width(w), height(h), data(static_cast<size_t>(w) * h * C, T{}) {}
  Image(uint32_t w, uint32_t h, T fill) : width(w), height(h), data(static_cast<size_t>(w) * h * C, fill) {}

  size_t pixel_count() const { return static_cast<size_t>(width) * height; }
  bool empty() const { return width == 0 || height == 0; }
  T* pixel(uint32_t x, uint32_t y) { return data.data() + (static_cast<size_t>(y) * width + x) * C; }
  const T* pixel(uint32_t x, uint32_t y) const { return data.data() + (static_cast<size_t>(y) * width + x) * C; }
  T* row(uint32_t y) { return data.data() + static_cast<size_t>(y) * width * C; }
  const T* row(uint32_t y) const { return data.data() + static_cast<size_t>(y) * width * C; }
};

using GrayImage = Image<uint8_t, 1>;  // masks, depth maps, shadow strengths; product where value > 128
using GrayAlphaImage = Image<uint8_t, 2>;
using RgbImage = Image<uint8_t, 3>;
using RgbaImage = Image<uint8_t, 4>;  // straight alpha
using Gray16Image = Image<uint16_t, 1>;
using GrayAlpha16Image = Image<uint16_t, 2>;
using Rgb16Image = Image<uint16_t, 3>;
using Rgba16Image = Image<uint16_t, 4>;
using Rgb32FImage = Image<float, 3>;
using Rgba32FImage = Image<float, 4>;
using GrayF32Image = Image<float, 1>;

// A decoded photo in whatever layout its decoder produced.
using Photo = std::variant<GrayImage, GrayAlphaImage, RgbImage, RgbaImage, Gray16Image, GrayAlpha16Image, Rgb16Image,
                           Rgba16Image, Rgb32FImage, Rgba32FImage>;

}  // namespace brisquel::imaging
