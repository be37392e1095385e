// Photo layouts: conversions between sample types and channel counts, alpha, and the mask's product bounds. Resampling
// is in imaging_resample.cpp, geometry in imaging_geometry.cpp.
#include "imaging/imaging.hpp"

#include <algorithm>
#include <cstring>

#include "imaging/imaging_detail.hpp"

namespace brisquel::imaging {

namespace {

using detail::map_photo;
using detail::SampleTraits;

// The weights add up to 10000, so white stays 255, and the added 5000 rounds to nearest. The
// largest sum is 2,555,000, well inside 32 bits. Pure green (0, 255, 0) gives (1823760 + 5000) /
// 10000 = 182.
uint8_t luma709(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((2126u * r + 7152u * g + 722u * b + 5000u) / 10000u);
}

// Writes one pixel of `src` (C channels, sample type S) into `dst` with DC channels of type D; `conv` converts a
// sample. Grey to colour replicates, colour to grey is luma of the 8-bit values, alpha is dropped or opaque.
template <typename D, int DC, typename S, int SC, typename Conv>
Image<D, DC> convert_layout(const Image<S, SC>& src, Conv conv) {
  Image<D, DC> dst(src.width, src.height);
  const int64_t n = static_cast<int64_t>(src.pixel_count());
  const S* in = src.data.data();
  D* out = dst.data.data();
#pragma omp parallel for schedule(static) if (n * DC > kParallelWork)
  // The index is signed 64-bit, and an iteration writes just the DC samples of its own pixel, so
  // the threads need no locking.
  for (int64_t i = 0; i < n; ++i) {
    const S* p = in + i * SC;
    D* q = out + i * DC;
    if constexpr (DC == 1) {
      if constexpr (SC <= 2) {
        q[0] = conv(p[0]);
      } else {
        // This branch skips `conv` and yields a value from 0 to 255 whatever D is. That fits the
        // one-channel targets requested in this file, which are 8-bit; a float grey target would
        // need its own scaling here.
        q[0] = luma709(SampleTraits<S>::to_u8(p[0]), SampleTraits<S>::to_u8(p[1]), SampleTraits<S>::to_u8(p[2]));
      }
    } else {
      if constexpr (SC <= 2) {
        q[0] = q[1] = q[2] = conv(p[0]);
      } else {
        q[0] = conv(p[0]);
        q[1] = conv(p[1]);
        q[2] = conv(p[2]);
      }
      if constexpr (DC == 4) {
        // An even channel count means the last sample is alpha: index 1 for grey with alpha, index
        // 3 for four channels. Other sources have none to copy, so the pixel becomes opaque in D's
        // own scale.
        if constexpr (SC == 2 || SC == 4) {
          q[3] = conv(p[SC - 1]);
        } else {
          q[3] = SampleTraits<D>::kOpaque;
        }
      }
    }
  }
  return dst;
}

template <int DC, typename S, int SC>
Image<uint8_t, DC> to_u8_layout(const Image<S, SC>& src) {
  return convert_layout<uint8_t, DC>(src, [](S v) { return SampleTraits<S>::to_u8(v); });
}

template <int DC, typename S, int SC>
Image<float, DC> to_float_layout(const Image<S, SC>& src) {
  return convert_layout<float, DC>(src, [](S v) { return SampleTraits<S>::to_unit(v); });
}

// Takes over the pixel buffer when the photo already holds Target, and converts otherwise. `same`
// points to an lvalue, so without std::move the return would copy. In the converting case the
// photo is read as const and keeps its pixels.
template <typename Target, int DC>
Target into_layout(Photo&& photo) {
  if (auto* same = std::get_if<Target>(&photo)) return std::move(*same);
  return std::visit([](const auto& image) { return to_u8_layout<DC>(image); }, photo);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Masks

std::optional<ProductBounds> product_bounds(const GrayImage& mask) { return detail::bounds_where(mask, is_product); }

// ---------------------------------------------------------------------------------------------------------------
// Photo layouts

uint32_t width_of(const Photo& photo) {
  return std::visit([](const auto& image) { return image.width; }, photo);
}

uint32_t height_of(const Photo& photo) {
  return std::visit([](const auto& image) { return image.height; }, photo);
}

// The answer comes from the layout, not from the pixels: a four-channel photo that is opaque
// throughout still returns true.
bool has_alpha(const Photo& photo) {
  return std::visit([](const auto& image) { return std::decay_t<decltype(image)>::kChannels % 2 == 0; }, photo);
}

// `data` counts samples, not pixels, so channels are already included: 10 x 10 pixels of three
// floats are 300 samples and 1200 bytes.
size_t byte_size(const Photo& photo) {
  return std::visit(
      [](const auto& image) { return image.data.size() * sizeof(typename std::decay_t<decltype(image)>::Sample); },
      photo);
}

RgbImage to_rgb8(const Photo& photo) {
  return std::visit([](const auto& image) { return to_u8_layout<3>(image); }, photo);
}

// Alpha is dropped without blending, so a transparent pixel shows whatever colour is stored under
// it.
RgbImage to_rgb8(const RgbaImage& image) { return to_u8_layout<3>(image); }

RgbaImage to_rgba8(const Photo& photo) {
  return std::visit([](const auto& image) { return to_u8_layout<4>(image); }, photo);
}

GrayImage to_gray8(const Photo& photo) {
  return std::visit([](const auto& image) { return to_u8_layout<1>(image); }, photo);
}

Rgb32FImage to_rgb32f(const Photo& photo) {
  return std::visit([](const auto& image) { return to_float_layout<3>(image); }, photo);
}

Rgba32FImage to_rgba32f(const Photo& photo) {
  return std::visit([](const auto& image) { return to_float_layout<4>(image); }, photo);
}

RgbImage into_rgb8(Photo&& photo) { return into_layout<RgbImage, 3>(std::move(photo)); }
RgbaImage into_rgba8(Photo&& photo) { return into_layout<RgbaImage, 4>(std::move(photo)); }
GrayImage into_gray8(Photo&& photo) { return into_layout<GrayImage, 1>(std::move(photo)); }

// Layouts without alpha give nullopt rather than an opaque mask, so a caller can tell "no alpha"
// from "alpha of 255 everywhere".
std::optional<GrayImage> alpha8(const Photo& photo) {
  return std::visit(
      [](const auto& image) -> std::optional<GrayImage> {
        using Img = std::decay_t<decltype(image)>;
        using S = typename Img::Sample;
        constexpr int C = Img::kChannels;
        if constexpr (C % 2 != 0) {
          return std::nullopt;
        } else {
          GrayImage alpha(image.width, image.height);
          const int64_t n = static_cast<int64_t>(image.pixel_count());
#pragma omp parallel for schedule(static) if (n > kParallelWork)
          // Picks the last sample of pixel i: with C = 4, pixel 2 reads index 2 * 4 + 3 = 11.
          for (int64_t i = 0; i < n; ++i) alpha.data[i] = SampleTraits<S>::to_u8(image.data[i * C + C - 1]);
          return alpha;
        }
      },
      photo);
}

}  // namespace brisquel::imaging
