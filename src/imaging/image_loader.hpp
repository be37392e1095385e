#pragma once
// Photo loading: decoding by content (JPEG, PNG, WebP, and HEIC/HEIF/AVIF through libheif), EXIF orientation,
// the user's source rotation, and folder listings.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/imaging.hpp"

namespace brisquel::image_loader {

inline constexpr const char* kTarget = "brisquel_lib::image_loader";

enum class Format { Unknown, Jpeg, Png, WebP, Heif, Gif, Bmp, Tiff };

// Memory that processing one photo may take, and what the pipeline holds per photo pixel at its peak (the decoded
// photo, its float and RGBA working copies, the mask, the composed canvas and the encoder's rows). Photos with more
// pixels than the budget allows are refused when their header is read, before any decoder allocates.
inline constexpr uint64_t kPhotoMemoryBudget = uint64_t{4} << 30;
inline constexpr uint64_t kPipelineBytesPerPixel = 36;
inline constexpr uint64_t kMaxPhotoPixels = kPhotoMemoryBudget / kPipelineBytesPerPixel;
// Photo files larger than this are refused before they are read.
inline constexpr uint64_t kMaxPhotoFileBytes = uint64_t{512} << 20;

// Caps what one decode may allocate for its pixels, so a header that claims absurd dimensions fails
// instead of exhausting memory.
struct DecodeLimits {
  uint64_t max_pixel_bytes = uint64_t{512} << 20;
  uint64_t max_pixels = kMaxPhotoPixels;
};

// The format that the leading bytes announce (Unknown when no signature matches).
Format format_from_content(std::span<const uint8_t> head);
// The format that a lower-cased extension suggests (Unknown for others).
Format format_from_extension(std::string_view lower_extension);

// Decodes a whole file held in memory, converting it to sRGB when it carries a colour profile. `hint` is used when
// the content matches no signature. Errors are the codec's own text.
std::expected<imaging::Photo, std::string> decode_image(std::span<const uint8_t> bytes, Format hint = Format::Unknown,
                                                        const DecodeLimits& limits = {});

// Decodes the photo at `path` by its content, converts it to sRGB when it carries a colour profile, and turns it
// upright by its EXIF orientation (HEIF-family photos take libheif's own transformations instead). Only regular
// files are read, opened without blocking and up to kMaxPhotoFileBytes. Errors: "Failed to open {}: {}",
// "Failed to decode {}: {}". With `long_side`, a JPEG may come out at 1/2, 1/4 or 1/8 of its size, its longer side
// still at least that many pixels (for small views of the photo: most of the decoding is skipped).
std::expected<imaging::Photo, std::string> load_image(const std::filesystem::path& path, uint32_t long_side = 0);

// Turns the photo clockwise by 90, 180 or 270 degrees; 0 returns it unchanged; other values log a warning
// and return it unchanged.
imaging::Photo apply_source_rotation(imaging::Photo photo, uint32_t degrees);

// Applies an EXIF orientation value (1..8; other values leave the photo as it is).
imaging::Photo apply_orientation(imaging::Photo photo, uint16_t orientation);

// The supported photo files directly inside `folder`, sorted. Error: "Failed to read folder {}: {}".
std::expected<std::vector<std::filesystem::path>, std::string> list_images_in_folder(
    const std::filesystem::path& folder);

// True for the eight extensions of folder listings (compared lower-cased).
bool is_supported_extension(std::string_view extension);

}  // namespace brisquel::image_loader
