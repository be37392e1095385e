#pragma once
// The shadow layer under a product: simple, drop, floor and the depth-based realistic shadows.
#include <cstdint>
#include <optional>

#include "base/records.hpp"
#include "imaging/imaging.hpp"

namespace brisquel::shadow {

// Draws the shadow of the silhouette `mask` (product where the value is above 128) as the config's shadow type
// asks: an RGBA layer of the mask's size, black, the shadow in its alpha. `depth` (may be null, else the mask's
// size) feeds the realistic types, which fall back to the simple shadow without it. Distances and blur radii of
// the settings are pixels of a 1024-pixel product, scaled by reference / 1024; the reference defaults to the
// mask's larger side.
imaging::RgbaImage render_shadow(const imaging::GrayImage& mask, const imaging::GrayImage* depth,
                                 const ProcessingConfig& config, std::optional<uint32_t> reference_size);

// The drop shadow in two steps, as render_shadow draws it: the silhouette shifted and blurred, which every setting
// but the opacity decides, then the opacity applied outside the product.
imaging::GrayImage drop_shadow_blur(const imaging::GrayImage& mask, const ShadowSettings& settings,
                                    std::optional<uint32_t> reference_size);
imaging::RgbaImage drop_shadow_from(const imaging::GrayImage& mask, const imaging::GrayImage& blurred, float opacity);

}  // namespace brisquel::shadow
