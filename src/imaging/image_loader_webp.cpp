// WebP decoding with libwebp, with the ICCP chunk as colour profile.
#include <webp/decode.h>

#include <cstring>

#include <fmt/format.h>

#include "imaging/color.hpp"

#include "imaging/image_decoders.hpp"
#include "imaging/image_loader.hpp"

namespace brisquel::image_loader::detail {
namespace {

using imaging::Photo;

// Callers test for VP8_STATUS_OK first; passed in here it would fall to the default and read as a
// failure.
std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "WebP decoder ran out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid WebP decoder parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "invalid WebP bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED:
      return "WebP decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "WebP decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "truncated WebP data";
    default:
      return "WebP decoding failed";
  }
}

// Lets libwebp write directly into the new image, without a second copy. config.input must already
// be filled by WebPGetFeatures, and mode must have as many channels as Img.
template <typename Img>
std::expected<Photo, std::string> webp_decode_as(WebPDecoderConfig& config, std::span<const uint8_t> bytes,
                                                 WEBP_CSP_MODE mode) {
  Img img(static_cast<uint32_t>(config.input.width), static_cast<uint32_t>(config.input.height));
  config.output.colorspace = mode;
  // Marks the pixels as owned by img, so WebPFreeDecBuffer leaves them alone.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = img.data.data();
  // Rows are packed: 101 RGB pixels give a stride of 303 bytes.
  config.output.u.RGBA.stride = static_cast<int>(img.width * Img::kChannels);
  config.output.u.RGBA.size = img.data.size();
  const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
  // Called before the status test so that it also runs when decoding failed.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::unexpected(webp_status_text(status));
  return Photo(std::move(img));
}

// The ICCP chunk of an extended WebP (empty when there is none). Chunks are walked within the RIFF size.
std::span<const uint8_t> webp_icc_profile(std::span<const uint8_t> bytes) {
  // Little-endian read byte by byte, with no need for alignment. The caller makes sure that four
  // bytes from `at` on exist.
  auto u32 = [&](size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
  };
  if (bytes.size() < 12) return {};
  // The RIFF size leaves out the first 8 bytes: a stored 1000 means the file ends at 1008. The
  // real buffer length caps it.
  const size_t end = std::min<uint64_t>(bytes.size(), uint64_t{u32(4)} + 8);
  // Starts behind "RIFF", the size and "WEBP". The condition keeps a whole chunk header in range,
  // so end - at - 8 below cannot wrap.
  for (size_t at = 12; at + 8 <= end;) {
    const uint64_t size = u32(at + 4);
    if (size > end - at - 8) return {};
    if (std::memcmp(bytes.data() + at, "ICCP", 4) == 0) return bytes.subspan(at + 8, size);
    // The profile comes before the image data.
    if (std::memcmp(bytes.data() + at, "VP8 ", 4) == 0 || std::memcmp(bytes.data() + at, "VP8L", 4) == 0 ||
        std::memcmp(bytes.data() + at, "ANMF", 4) == 0)
      return {};
    // Chunks of odd length carry a padding byte: a size of 13 advances by 8 + 13 + 1 = 22.
    at += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace

// Reads the header first, so that animations and sizes over the limits are refused before pixels
// are allocated. The same config then carries the header data into webp_decode_as.
std::expected<Photo, std::string> decode_webp(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::unexpected(std::string("WebP decoder version mismatch"));
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) return std::unexpected(webp_status_text(status));
  if (config.input.has_animation) return std::unexpected(std::string("animated WebP is not supported"));
  const bool alpha = config.input.has_alpha != 0;
  if (auto e = check_limits(static_cast<uint32_t>(config.input.width), static_cast<uint32_t>(config.input.height),
                            alpha ? 4 : 3, limits)) {
    return std::unexpected(*e);
  }
  config.options.use_threads = 1;
  auto photo = alpha ? webp_decode_as<imaging::RgbaImage>(config, bytes, MODE_RGBA)
                     : webp_decode_as<imaging::RgbImage>(config, bytes, MODE_RGB);
  if (photo) {
    // A missing or malformed profile chunk yields an empty span, and the photo keeps its decoded
    // values.
    if (const auto icc = webp_icc_profile(bytes); !icc.empty()) color::photo_to_srgb(*photo, icc);
  }
  return photo;
}

}  // namespace brisquel::image_loader::detail
