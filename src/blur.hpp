#pragma once
// Box blurs of single-channel planes: grey layers (silhouettes, shadow strengths, occlusion) and float planes.
#include <cstdint>

#include "imaging.hpp"

namespace brisquel::blur {

// Separable running-sum box blur with a window of 2r + 1 pixels: a horizontal pass, then a vertical pass, each
// repeating the border pixel outside the image and writing saturate_u8(sum / (2r + 1)). A radius below 1 returns a
// copy. An image with a side of length zero returns an empty image of the same size.
imaging::GrayImage box_blur(const imaging::GrayImage& image, int32_t radius);

// Three box blurs of radius saturate_u32(size) in a row, an approximation of a Gaussian; radius 0 returns a copy.
imaging::GrayImage triple_box_blur(const imaging::GrayImage& image, float size);

// Separable running-sum box blur of a float plane, window 2r + 1, border values repeated, running sums in float.
// Values are neither rounded nor clamped. Takes the plane by value and reuses its storage for
// the result: pass a copy (or std::move) as suits the caller.
imaging::GrayF32Image box_blur_f32(imaging::GrayF32Image plane, uint32_t radius);

}  // namespace brisquel::blur
