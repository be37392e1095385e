#pragma once
// Shadow building blocks: shadow layers from a product silhouette, and the product-over-shadow-over-background merge.
// Every function reads its inputs and returns a new image. Silhouette pixels above 128 are product.
// Inputs that must share the first input's size but are smaller are a programming error: std::invalid_argument.
#include <array>
#include <cstdint>
#include <optional>

#include "base/records.hpp"
#include "imaging/imaging.hpp"

namespace brisquel::shadow {

struct ShadowParams {
  float opacity = 0.0f;
  float blur_radius = 0.0f;      // pixels of a 1024-pixel reference image
  float light_azimuth = 0.0f;    // degrees
  float light_elevation = 0.0f;  // degrees
  float distance = 0.0f;
  std::array<uint8_t, 3> color{0, 0, 0};
  bool enabled = true;
};

// The parameters of the settings: black, enabled.
ShadowParams shadow_params_from(const ShadowSettings& settings);

// Sizes in the shadow code are stated for a 1024-pixel image and multiplied by this times the reference size.
inline constexpr float kReferenceScale = 0.0009765625f;

// The contact band, blurred with max(max(s * blur radius, 1) * 0.3, 2), as a shadow of the params colour with alpha
// band / 255 * opacity; s = reference size (default: the silhouette's larger side) / 1024. Fully transparent when
// params.enabled is false.
imaging::RgbaImage simple_shadow(const imaging::GrayImage& silhouette, const ShadowParams& params,
                                 std::optional<uint32_t> reference_size = std::nullopt);

// Below the lowest product pixel of every column, a band of L = max(larger side / 1024 * 8, 3) rows fading
// quadratically from 255; then triple_box_blur with `blur_size`.
imaging::GrayImage contact_shadow_band(const imaging::GrayImage& silhouette, float blur_size);

// Per product pixel, the depth rescaled so that the product's lowest depth is 0 and its highest 1; 0 elsewhere.
// The silhouette must be at least the depth map's size.
imaging::GrayF32Image silhouette_depth(const imaging::GrayImage& depth, const imaging::GrayImage& silhouette);

// Chamfer distance (steps 1 and 1.414) from every pixel to the nearest product pixel; 9999 everywhere when there is
// no product pixel.
imaging::GrayF32Image silhouette_distance(const imaging::GrayImage& silhouette);

// One shadow layer from two full-strength components and an ambient one counting a quarter: the strongest wins.
// Pixels of strength 0.001 or less stay (0, 0, 0, 0). `b` and `ambient` must be at least `a`'s size.
imaging::RgbaImage combine_shadow_components(const imaging::GrayImage& a, const imaging::GrayImage& b,
                                             const imaging::GrayImage& ambient, const ShadowParams& params);

// One channel of top (alpha at) over middle (alpha am) over bottom, alphas in 0..1, before rounding to a byte.
inline float merged_channel(float top, float at, float middle, float am, float bottom) {
  const float under = middle * am + bottom * (1.0f - am);
  return under * (1.0f - at) + top * at;
}

// Straight-alpha "over" of top on middle on bottom; the result is opaque and the bottom's alpha is never read.
// `middle` and `bottom` must be at least `top`'s size.
imaging::RgbaImage merge_layers(const imaging::RgbaImage& top, const imaging::RgbaImage& middle,
                                const imaging::RgbaImage& bottom);

}  // namespace brisquel::shadow
