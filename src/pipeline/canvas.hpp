#pragma once
// Background layer of a canvas: solid colours, gradients, a background photo or one of the built-in textures.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/records.hpp"
#include "imaging/imaging.hpp"

namespace brisquel::pipeline::canvas {

// Renders the configured background at width x height. Never fails: anything missing or unreadable gives opaque
// white. `apply_image_transform` decides whether an image background honours its stored placement (otherwise the
// photo covers the canvas, centred).
imaging::RgbaImage render_background(uint32_t width, uint32_t height, const ProcessingConfig& config,
                                     bool apply_image_transform);

// The same background's colour channels alone: what render_background gives, without alpha (a transparent
// background is black).
imaging::RgbImage render_background_rgb(uint32_t width, uint32_t height, const ProcessingConfig& config,
                                        bool apply_image_transform);

// The embedded JPEG tile of a texture id ("marble-white", "marble-dark", "wood-light", "wood-dark", "concrete",
// "fabric-linen"); none for any other id.
std::optional<std::span<const uint8_t>> texture_jpeg(std::string_view id);

// A width x height canvas of one opaque colour; rgb holds R in its low byte, then G, then B.
imaging::RgbaImage filled_canvas(uint32_t width, uint32_t height, uint32_t rgb);

}  // namespace brisquel::pipeline::canvas
