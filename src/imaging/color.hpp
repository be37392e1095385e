#pragma once
// Colour management of loaded photos: pixels described by an embedded ICC profile (or by a HEIF colour box) are
// converted to sRGB through LittleCMS. A profile that is missing, unreadable or does not fit the pixels leaves them
// as they are, taken as sRGB.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "imaging/imaging.hpp"

namespace brisquel::color {

// Converts an RGB(A) photo (8 or 16 bits) to sRGB in place from the profile. Returns false, with the photo
// unchanged, when the profile is unusable, is not an RGB profile, or already describes sRGB.
bool photo_to_srgb(imaging::Photo& photo, std::span<const uint8_t> icc);

// A CMYK-to-sRGB conversion built from a CMYK profile; shared by the threads that convert rows.
struct CmykConverter {
  std::shared_ptr<void> transform;
};

// None when the profile is unusable or not a CMYK profile. `inverted` CMYK holds 255 for no ink (Adobe files).
std::optional<CmykConverter> cmyk_converter(std::span<const uint8_t> icc, bool inverted);
// `n` pixels of 4 bytes to `n` pixels of 3 bytes.
void convert_cmyk(const CmykConverter& converter, const uint8_t* cmyk, uint8_t* rgb, uint32_t n);

// Chromaticities and transfer of a colour description without an ICC profile (a HEIF "nclx" box).
struct Primaries {
  float red_x, red_y, green_x, green_y, blue_x, blue_y, white_x, white_y;
};
enum class Transfer { Srgb, Linear, Unsupported };

// Converts an RGB(A) 8-bit photo to sRGB from the primaries and transfer. Returns false, unchanged, when the
// description is sRGB already or the transfer is not supported.
bool photo_to_srgb(imaging::Photo& photo, const Primaries& primaries, Transfer transfer);

}  // namespace brisquel::color
