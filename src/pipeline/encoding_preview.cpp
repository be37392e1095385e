/*
 * Turns images into base64 text for a preview: a JPEG to look at and a PNG layer that keeps its
 * alpha. Each encoder first asks shrink_to_fit whether the image has to be scaled down. The
 * composite functions go through composite_of, which tests the alpha, encodes either the opaque
 * image or a flattened copy, then adds the layer and the sizes. Failures travel up as text in
 * std::expected.
 */
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "pipeline/encoding.hpp"

namespace brisquel::pipeline::encoding {
namespace {

using imaging::Photo;

std::expected<std::string, std::string> preview_jpeg_b64(const imaging::RgbImage& rgb) {
  auto bytes = encode_jpeg(rgb, kPreviewJpegQuality);
  if (!bytes) return std::unexpected(fmt::format("Failed to encode preview JPEG: {}", bytes.error()));
  return text::base64_encode(*bytes);
}

// The fitted size, or none when the image already fits.
std::optional<std::pair<uint32_t, uint32_t>> shrink_to_fit(uint32_t w, uint32_t h) {
  const auto fitted = fit_size(w, h);
  if (fitted == std::pair{w, h}) return std::nullopt;
  return fitted;
}

PreviewResult composite_result(std::string preview, std::string_view original, std::string product, uint32_t w,
                               uint32_t h) {
  // The preview size is worked out again from the source size, with the same fit_size the encoders
  // use, so the two agree. The product size stays the source size even when encode_layer_png has
  // shrunk the pixels.
  const auto [pw, ph] = fit_size(w, h);
  PreviewResult r;
  r.preview_base64 = std::move(preview);
  r.original_base64 = std::string(original);
  r.preview_width = pw;
  r.preview_height = ph;
  r.product_base64 = std::move(product);
  r.product_width = w;
  r.product_height = h;
  return r;
}

// Flattens when any pixel is translucent, then encodes the preview, then the full-size RGBA as the product layer.
// `opaque_preview` encodes the unchanged image for a fully opaque composite.
template <typename F>
std::expected<PreviewResult, std::string> composite_of(const imaging::RgbaImage& rgba, std::string_view original,
                                                       bool checkerboard, F&& opaque_preview) {
  // A fully opaque image hides any background, so the flattening and its full-size buffer are
  // skipped. An image without pixels counts as opaque.
  auto preview = fully_opaque(rgba) ? opaque_preview() : encode_preview_jpeg(flatten(rgba, checkerboard));
  if (!preview) return std::unexpected(std::move(preview.error()));
  auto product = encode_layer_png(rgba);
  if (!product) return std::unexpected(std::move(product.error()));
  return composite_result(std::move(*preview), original, std::move(*product), rgba.width, rgba.height);
}

// The layer as grey and alpha when every pixel's colour is a grey (a shadow, a white fill): half the bytes to
// deflate and to inflate, the same pixels decoded.
std::optional<imaging::GrayAlphaImage> grey_alpha_of(const imaging::RgbaImage& image) {
  imaging::GrayAlphaImage out(image.width, image.height);
  const uint8_t* d = image.data.data();
  uint8_t* o = out.data.data();
  const int64_t n = static_cast<int64_t>(image.pixel_count());
  // Test and copy share one pass: a pixel of 40, 40, 40, 128 becomes 40, 128, while a single 40,
  // 41, 40 turns the flag false and the half-filled idea of a grey layer is dropped with its
  // buffer.
  bool grey = true;
#pragma omp parallel for schedule(static) reduction(&& : grey)
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = d + i * 4;
    grey = grey && p[0] == p[1] && p[0] == p[2];
    o[i * 2] = p[0];
    o[i * 2 + 1] = p[3];
  }
  if (!grey) return std::nullopt;
  return out;
}

}  // namespace

bool fully_opaque(const imaging::RgbaImage& image) {
  const uint8_t* d = image.data.data();
  const size_t n = image.pixel_count();
  bool opaque = true;
#pragma omp parallel for schedule(static) reduction(&& : opaque)
  // Each thread keeps its own flag and the reduction joins them with &&, so the loop has no shared
  // write.
  for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) opaque = opaque && d[i * 4 + 3] == 255;
  return opaque;
}

std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h) {
  if (w <= kPreviewMaxSide && h <= kPreviewMaxSide) return {w, h};
  // One factor from the longer side scales both, which keeps the proportions up to rounding: a 2:1
  // image over the limit gets the limit as width and about half of it as height.
  const float k = static_cast<float>(kPreviewMaxSide) / static_cast<float>(std::max(w, h));
  return {imaging::saturate_u32(static_cast<float>(w) * k), imaging::saturate_u32(static_cast<float>(h) * k)};
}

std::expected<std::string, std::string> encode_preview_jpeg(const Photo& image) {
  if (auto fitted = shrink_to_fit(imaging::width_of(image), imaging::height_of(image))) {
    // Resizing comes before the conversion to 8-bit RGB, so the filter works on the photo's own
    // pixel format and fewer pixels are converted.
    return preview_jpeg_b64(
        imaging::into_rgb8(imaging::resize(image, fitted->first, fitted->second, imaging::Filter::Lanczos3)));
  }
  if (const auto* rgb = std::get_if<imaging::RgbImage>(&image)) return preview_jpeg_b64(*rgb);
  return preview_jpeg_b64(imaging::to_rgb8(image));
}

std::expected<std::string, std::string> encode_preview_jpeg(const imaging::RgbImage& image) {
  if (auto fitted = shrink_to_fit(image.width, image.height)) {
    return preview_jpeg_b64(imaging::resize(image, fitted->first, fitted->second, imaging::Filter::Lanczos3));
  }
  return preview_jpeg_b64(image);
}

// JPEG has no alpha. composite_of hands this overload fully opaque images, where nothing is lost;
// translucent ones reach the RGB overload through flatten.
std::expected<std::string, std::string> encode_preview_jpeg(const imaging::RgbaImage& image) {
  if (auto fitted = shrink_to_fit(image.width, image.height)) {
    return preview_jpeg_b64(
        imaging::to_rgb8(imaging::resize(image, fitted->first, fitted->second, imaging::Filter::Lanczos3)));
  }
  return preview_jpeg_b64(imaging::to_rgb8(image));
}

std::expected<std::string, std::string> encode_original_preview(const Photo& photo) {
  return encode_preview_jpeg(photo);
}

std::expected<std::string, std::string> encode_layer_png(const imaging::RgbaImage& image) {
  std::optional<imaging::RgbaImage> resized;
  if (auto fitted = shrink_to_fit(image.width, image.height)) {
    resized = imaging::resize(image, fitted->first, fitted->second, imaging::Filter::Lanczos3);
  }
  const imaging::RgbaImage& layer = resized ? *resized : image;
  std::optional<imaging::GrayAlphaImage> grey = grey_alpha_of(layer);
  auto bytes = grey ? encode_png(imaging::Photo(std::move(*grey))) : encode_png(layer);
  if (!bytes) return std::unexpected(fmt::format("Failed to encode preview PNG: {}", bytes.error()));
  return text::base64_encode(*bytes);
}

imaging::RgbImage flatten(const imaging::RgbaImage& image, bool checkerboard) {
  imaging::RgbImage out(image.width, image.height);
  // Squares grow with the longer side: 2000 pixels give cells of 50, while 200 would give 5 and is
  // raised to 8.
  const uint32_t cell = std::max<uint32_t>(8, std::max(image.width, image.height) / 40);
#pragma omp parallel for schedule(static)
  for (int64_t yy = 0; yy < static_cast<int64_t>(image.height); ++yy) {
    const auto y = static_cast<uint32_t>(yy);
    const uint8_t* in = image.row(y);
    uint8_t* o = out.row(y);
    for (uint32_t x = 0; x < image.width; ++x) {
      // Neighbouring squares differ in parity: with cells of 50, x = 60 and y = 10 give 1 + 0, an
      // odd sum, so grey 204.
      const float b = !checkerboard || (x / cell + y / cell) % 2 == 0 ? 255.0f : 204.0f;
      const float a = static_cast<float>(in[x * 4 + 3]) / 255.0f;
      for (int c = 0; c < 3; ++c) {
        // Straight alpha over the background: channel 100 with alpha 128 on white gives 100 *
        // 0.502 + 255 * 0.498, about 177.2.
        const float v = static_cast<float>(in[x * 4 + c]) * a + b * (1.0f - a);
        o[x * 3 + c] = imaging::saturate_u8(v);
      }
    }
  }
  return out;
}

std::expected<PreviewResult, std::string> encode_composite_preview(const Photo& image, std::string_view original_base64,
                                                                   bool checkerboard) {
  const imaging::RgbaImage rgba = imaging::to_rgba8(image);
  // The lambda encodes the photo in its own format rather than the RGBA copy. Its reference stays
  // valid because composite_of calls it before returning.
  return composite_of(rgba, original_base64, checkerboard, [&] { return encode_preview_jpeg(image); });
}

std::expected<PreviewResult, std::string> encode_composite_preview(const imaging::RgbaImage& image,
                                                                   std::string_view original_base64,
                                                                   bool checkerboard) {
  return composite_of(image, original_base64, checkerboard, [&] { return encode_preview_jpeg(image); });
}

}  // namespace brisquel::pipeline::encoding
