#pragma once
// The photo decoders, one file a format (image_loader_jpeg.cpp, _png, _webp, _heif), and the size checks they share.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "imaging/imaging.hpp"

namespace brisquel::image_loader {
struct DecodeLimits;
}  // namespace brisquel::image_loader

namespace brisquel::image_loader::detail {

// The photo's dimensions against the pipeline's pixel budget, before anything of its size is allocated.
std::optional<std::string> check_pixels(uint64_t w, uint64_t h, const DecodeLimits& limits);
std::optional<std::string> check_limits(uint64_t w, uint64_t h, uint64_t bytes_per_pixel, const DecodeLimits& limits);

// With `long_side`, the photo may come out smaller, at 1/2, 1/4 or 1/8 of its size, with its longer side still at
// least that many pixels: the decoder skips most of the work of the full size.
std::expected<imaging::Photo, std::string> decode_jpeg(std::span<const uint8_t> bytes, const DecodeLimits& limits,
                                                       uint32_t long_side = 0);
std::expected<imaging::Photo, std::string> decode_png(std::span<const uint8_t> bytes, const DecodeLimits& limits);
std::expected<imaging::Photo, std::string> decode_webp(std::span<const uint8_t> bytes, const DecodeLimits& limits);
std::expected<imaging::Photo, std::string> decode_heif(std::span<const uint8_t> bytes, const DecodeLimits& limits);
// The ISO base media brands that libheif reads.
bool is_heif_brand(std::string_view brand);

}  // namespace brisquel::image_loader::detail
