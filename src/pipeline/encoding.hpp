#pragma once
// Images into bytes: small Base64 previews and layers for the front end, and exported files (JPEG, PNG, WebP).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/records.hpp"
#include "imaging/imaging.hpp"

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
// Lossy WebP (libwebp method 2, threaded analysis). An opaque RGB image gives the same file as its RGBA form.
std::expected<Bytes, std::string> encode_webp(const imaging::RgbaImage& image, float quality);
std::expected<Bytes, std::string> encode_webp(const imaging::RgbImage& image, float quality);

// Front end. Each image is fitted into 1200 x 1200 with Lanczos3 first (an image that fits is not resampled).
// JPEG of quality 85 of the image as 8-bit RGB (alpha dropped), as Base64 text.
// Error: "Failed to encode preview JPEG: {}".
std::expected<std::string, std::string> encode_preview_jpeg(const imaging::Photo& image);
std::expected<std::string, std::string> encode_preview_jpeg(const imaging::RgbImage& image);
std::expected<std::string, std::string> encode_preview_jpeg(const imaging::RgbaImage& image);
// The unedited photo's preview: the same JPEG as encode_preview_jpeg.
std::expected<std::string, std::string> encode_original_preview(const imaging::Photo& photo);
// PNG of an RGBA layer (fast compression, adaptive filtering), as Base64 text.
// Error: "Failed to encode preview PNG: {}".
std::expected<std::string, std::string> encode_layer_png(const imaging::RgbaImage& image);

// The composed preview over white (or a checkerboard of 255 and 204 grey cells when `checkerboard`), the
// image as the product layer, and the given text as the original's preview.
std::expected<PreviewResult, std::string> encode_composite_preview(const imaging::Photo& image,
                                                                   std::string_view original_base64, bool checkerboard);
std::expected<PreviewResult, std::string> encode_composite_preview(const imaging::RgbaImage& image,
                                                                   std::string_view original_base64, bool checkerboard);

// Flattens straight alpha over white, or over the checkerboard whose cell side is max(8, max(w, h) / 40).
imaging::RgbImage flatten(const imaging::RgbaImage& image, bool checkerboard);

// True when every pixel's alpha is 255.
bool fully_opaque(const imaging::RgbaImage& image);

// The longest file name the system takes, and how a longer output name is refused (the start of the error).
inline constexpr size_t kMaxFileNameBytes = 255;
inline constexpr const char* kNameTooLong = "Output file name is too long";

// Writes an exported file in `config.export_format` at `config.jpeg_quality`: JPEG of 8-bit RGB, PNG in the
// image's own layout, lossy WebP of 8-bit RGBA. Missing folders of the path are created. The file is written
// under a temporary name in the same folder (never through a link: it is created exclusively), flushed and
// renamed into place, so a failed or interrupted write never leaves a partial file under the final name. PNG and
// WebP files hold colour 0 under fully transparent pixels. Returns the path as text.
std::expected<std::string, std::string> save_output_image(const imaging::Photo& image,
                                                          const std::filesystem::path& path,
                                                          const ProcessingConfig& config);
std::expected<std::string, std::string> save_output_image(const imaging::RgbaImage& image,
                                                          const std::filesystem::path& path,
                                                          const ProcessingConfig& config);
std::expected<std::string, std::string> save_output_image(const imaging::RgbImage& image,
                                                          const std::filesystem::path& path,
                                                          const ProcessingConfig& config);

}  // namespace brisquel::pipeline::encoding
