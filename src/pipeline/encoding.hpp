#pragma once
// Images into bytes: small Base64 previews and layers for the front end, and exported files (JPEG, PNG, WebP).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging.hpp"

namespace brisquel::pipeline::encoding {

// Every image sent to the front end fits into this square.
inline constexpr uint32_t kPreviewMaxSide = 1200;
inline constexpr int kPreviewJpegQuality = 85;
// libwebp refuses longer sides.
inline constexpr uint32_t kWebpMaxSide = 16383;

// The size an image of w x h takes inside 1200 x 1200: unchanged when it fits, else both sides multiplied by
// 1200 / max(w, h) in single precision and truncated.
std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h);

// Codec level. Qualities are clamped into the encoder's range (JPEG 1..100, WebP 0..100). An encoder that
// produces nothing is an error.
using Bytes = std::vector<uint8_t>;
// Baseline JPEG with 4:2:0 chroma.
std::expected<Bytes, std::string> encode_jpeg(const imaging::RgbImage& image, int quality);
// PNG in the image's own layout (8 or 16 bits per sample), fast compression, adaptive row filtering.
// Float layouts are refused.
std::expected<Bytes, std::string> encode_png(const imaging::Photo& image);
std::expected<Bytes, std::string> encode_png(const imaging::RgbaImage& image);
std::expected<Bytes, std::string> encode_png(const imaging::RgbImage& image);
// Lossy WebP. An opaque RGB image gives the same file as its RGBA form.
std::expected<Bytes, std::string> encode_webp(const imaging::RgbaImage& image, float quality);
std::expected<Bytes, std::string> encode_webp(const imaging::RgbImage& image, float quality);

}  // namespace brisquel::pipeline::encoding
