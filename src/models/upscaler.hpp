#pragma once
// Four-times super-resolution, run tile by tile with a margin of context around each tile.
#include <cstdint>
#include <expected>
#include <string>

#include "imaging/imaging.hpp"
#include "models/session.hpp"

namespace brisquel::models::upscaler {

inline constexpr const char* kTarget = "brisquel_lib::models::upscaler";
inline constexpr const char* kModelId = "realesrgan-x4";
inline constexpr uint32_t kScale = 4;
inline constexpr uint32_t kTileSize = 256;
inline constexpr uint32_t kContext = 10;
inline constexpr uint32_t kMaxTiles = 64;

struct Upscaler {
  session::ModelSession session;
};

// Tiles a w x h image needs, and whether that is within kMaxTiles.
uint64_t tiles_needed(uint32_t w, uint32_t h);
bool fits_limit(uint32_t w, uint32_t h);
// Why a w x h image is not upscaled: "Image too large for upscaling (...)".
std::string too_large_text(uint32_t w, uint32_t h);

// Factor 0 or 1: an unchanged copy. 2 or 3: an RGB image factor times the size. 4 or more: the
// four-times RGB image. Errors: the tile-limit text, or ONNX Runtime's message unchanged.
std::expected<imaging::Photo, std::string> upscale_image(Upscaler& upscaler, const imaging::Photo& image,
                                                         uint32_t factor);

}  // namespace brisquel::models::upscaler
