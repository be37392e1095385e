#pragma once
// Box blurs of single-channel planes: grey layers (silhouettes, shadow strengths, occlusion) and float planes.
#include <cstdint>
#include <functional>

#include "imaging/imaging.hpp"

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

// Writes row y of a plane into `values` (its width of them).
using RowSource = std::function<void(uint32_t y, float* values)>;
// Receives `count` blurred values of row y from column x0 on.
using ValuesSink = std::function<void(uint32_t y, uint32_t x0, const float* values, uint32_t count)>;

// box_blur_f32 of a width x height plane that is never held whole: `row` is asked for every row first, then `take`
// gets the blurred values, the same ones box_blur_f32 gives, row by row within runs of columns. Only the blur's own
// intermediate plane is held. Both are called from several threads at once, for different rows and columns.
void box_blur_f32_streamed(uint32_t width, uint32_t height, uint32_t radius, const RowSource& row,
                           const ValuesSink& take);

}  // namespace brisquel::blur
