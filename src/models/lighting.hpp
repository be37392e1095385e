#pragma once
// Exposure and colour correction of a whole photo: white balance learned from the product's
// pixels, optional exposure network, tone curve for dark photos, local contrast, strength mix.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "imaging/imaging.hpp"
#include "models/lighting_iat.hpp"

namespace brisquel::models::lighting {

inline constexpr const char* kTarget = "brisquel_lib::models::lighting";

// Whole-photo luminance statistics, taken once from the unprocessed photo.
struct PhotoStats {
  float mean = 0.0f;   // mean luminance
  float low = 0.0f;    // luminance at the 1 % position of the sorted list
  float high = 0.0f;   // luminance at the 99 % position
  float range = 0.0f;  // high - low
};

// Luminance of one pixel: R * 0.299 + G * 0.587 + B * 0.114 in float, in that order.
inline float luminance(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<float>(r) * 0.299f + static_cast<float>(g) * 0.587f + static_cast<float>(b) * 0.114f;
}

PhotoStats photo_stats(const imaging::RgbImage& photo);

// Row-major 3x3 matrix acting on linear RGB.
using Matrix3 = std::array<std::array<double, 3>, 3>;

// Correction matrix that maps the illuminant estimate (linear RGB) to white through a
// Bradford adaptation to D65.
Matrix3 white_balance_matrix(double r, double g, double b);

// White balance of stage one: the illuminant is estimated from the counted pixels (mask value
// > 128 when a mask is given, neither near-black nor near-white) and every pixel is corrected.
// Without counted pixels the photo comes back unchanged.
imaging::RgbImage white_balance(const imaging::RgbImage& photo, const imaging::GrayImage* mask);

// Tone-curve table for a photo of the given mean luminance (levels are never lowered).
std::array<uint8_t, 256> tone_curve(float mean);

// Local-contrast blur radius for a photo of this size.
uint32_t contrast_radius(uint32_t width, uint32_t height);

// A rectangle of a photo's pixels.
struct Window {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// apply_lighting's pixels inside `wanted` (clipped to the photo), for a photo whose photo_stats are `stats`; the
// pixels outside it are unspecified. The white balance is measured on the whole photo and the exposure network sees
// the whole photo; the stages of single pixels and the local contrast, whose running sums start at the photo's left
// and top edges, stop at the contrast radius beyond the rectangle's right and bottom edges, and the strength mix
// stays inside it. The whole photo as `wanted` gives apply_lighting's result.
imaging::RgbImage apply_lighting_within(const imaging::RgbImage& photo, const imaging::GrayImage* mask, float strength,
                                        const std::optional<std::filesystem::path>& iat_model, const PhotoStats& stats,
                                        Window wanted, lighting_iat::IatSlot& slot = lighting_iat::process_slot());

// Corrects `photo` (converted to 8-bit RGB) at `strength` (clamped into 0..1). `mask`, when
// given, chooses the pixels the white balance learns from (value > 128). The exposure stage runs
// only with a model path; its failure is logged and skipped. The input is never modified.
imaging::RgbImage apply_lighting(const imaging::Photo& photo, const imaging::GrayImage* mask, float strength,
                                 const std::optional<std::filesystem::path>& iat_model,
                                 lighting_iat::IatSlot& slot = lighting_iat::process_slot());
imaging::RgbImage apply_lighting(const imaging::RgbImage& photo, const imaging::GrayImage* mask, float strength,
                                 const std::optional<std::filesystem::path>& iat_model,
                                 lighting_iat::IatSlot& slot = lighting_iat::process_slot());

}  // namespace brisquel::models::lighting
