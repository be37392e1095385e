#pragma once
// Small photo fixtures for tests: block-coloured images, EXIF blocks, and containers carrying them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/imaging.hpp"

namespace brisquel::test {

using Bytes = std::vector<uint8_t>;

// An image of cols x rows solid blocks of `block` pixels, each block another colour of a fixed palette
// (block (c, r) takes palette entry r * cols + c).
imaging::RgbImage block_image(uint32_t cols, uint32_t rows, uint32_t block);
// The palette colour of block index i.
std::array<uint8_t, 3> block_colour(uint32_t i);

// A TIFF-structured EXIF block whose IFD0 holds the orientation tag with the given type (1 BYTE, 3 SHORT,
// 4 LONG, or any other), element count and value; no tag at all when `type` is 0.
Bytes exif_tiff(bool little_endian, uint16_t type, uint32_t count, uint32_t value);

// The container with an EXIF block added: an APP1 segment after the JPEG's SOI, an eXIf chunk after the
// PNG's IHDR, or an EXIF chunk in an extended WebP (the WebP must be a simple lossy or lossless file).
Bytes jpeg_with_exif(std::span<const uint8_t> jpeg, std::span<const uint8_t> tiff);
Bytes png_with_exif(std::span<const uint8_t> png, std::span<const uint8_t> tiff);
Bytes webp_with_exif(std::span<const uint8_t> webp, std::span<const uint8_t> tiff, uint32_t width, uint32_t height);

// HEIC (HEVC) or AVIF (AV1) of an RGB image through libheif's encoders, optionally with an EXIF block; none when
// this machine's libheif has no encoder for the format.
std::optional<Bytes> encode_heif(const imaging::RgbImage& image, bool avif, std::span<const uint8_t> exif = {});

// Standard Base64 with "=" padding; throws on any other character.
Bytes base64_decode(std::string_view text);

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);
Bytes read_file(const std::filesystem::path& path);

}  // namespace brisquel::test
