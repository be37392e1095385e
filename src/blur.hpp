#pragma once
// Box blurs of single-channel planes.
#include <cstdint>

#include "imaging.hpp"

namespace brisquel::blur {

// Separable running-sum box blur of a float plane, window 2r + 1, border values repeated.
// Values are neither rounded nor clamped. Takes the plane by value and reuses its storage for
// the result: pass a copy (or std::move) as suits the caller.
imaging::GrayF32Image box_blur_f32(imaging::GrayF32Image plane, uint32_t radius);

}  // namespace brisquel::blur
