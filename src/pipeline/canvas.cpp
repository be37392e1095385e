#include "pipeline/canvas.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <span>
#include <string_view>
#include <utility>

#include "base/logging.hpp"
#include "imaging/blend.hpp"
#include "imaging/image_loader.hpp"

namespace brisquel::pipeline::canvas {
namespace {

constexpr std::string_view kTarget = "brisquel_lib::pipeline::canvas";
constexpr float kDegToRad = 0.017453292f;

// The built-in texture: a 64 x 64 baseline JPEG of uniform mid grey (128, 128, 128).
constexpr uint8_t kTextureJpeg[] = {
#include "pipeline/texture_jpeg.inc"
};

constexpr std::array<std::string_view, 6> kTextureIds = {"marble-white", "marble-dark", "wood-light",
                                                         "wood-dark",    "concrete",    "fabric-linen"};

constexpr uint32_t kWhite = 0xFFFFFF;

using Rgb = std::array<uint8_t, 3>;

// (1 - t) * c1 + t * c2 per channel, alpha 255. Single-precision rounding can put the sum a hair below both
// colours (88 and 88 mixing to 87.99999); the mix is held between them so that truncation cannot step outside.
inline void mix_into(uint8_t* px, const Rgb& c1, const Rgb& c2, float t) {
  for (int ch = 0; ch < 3; ++ch) {
    const float a = static_cast<float>(c1[ch]), b = static_cast<float>(c2[ch]);
    const float mixed = (1.0f - t) * a + t * b;
    px[ch] = imaging::saturate_u8(std::fmin(std::fmax(mixed, std::fmin(a, b)), std::fmax(a, b)));
  }
  px[3] = 255;
}

imaging::RgbaImage linear_gradient(uint32_t width, uint32_t height, const GradientConfig& g) {
  imaging::RgbaImage out(width, height);
  const float theta = g.angle * kDegToRad;
  const float s = std::sin(theta);
  const float c = std::cos(theta);
  const float fw = static_cast<float>(width);
  const float fh = static_cast<float>(height);
  const std::array<float, 4> corners = {0.0f * s + 0.0f * c, fw * s + 0.0f * c, 0.0f * s + fh * c, fw * s + fh * c};
  const float pmin = *std::min_element(corners.begin(), corners.end());
  const float pmax = *std::max_element(corners.begin(), corners.end());
  const float range = std::fmax(pmax - pmin, 1.0f);
  const Rgb c1 = g.color1, c2 = g.color2;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(width) * height * 4 > imaging::kParallelWork)
  for (int64_t y = 0; y < static_cast<int64_t>(height); ++y) {
    uint8_t* row = out.row(static_cast<uint32_t>(y));
    const float yc = static_cast<float>(y) * c;
    for (uint32_t x = 0; x < width; ++x) {
      const float p = static_cast<float>(x) * s + yc;
      const float t = std::clamp((p - pmin) / range, 0.0f, 1.0f);
      mix_into(row + static_cast<size_t>(x) * 4, c1, c2, t);
    }
  }
  return out;
}

imaging::RgbaImage radial_gradient(uint32_t width, uint32_t height, const GradientConfig& g) {
  imaging::RgbaImage out(width, height);
  const float cx = static_cast<float>(width) * 0.5f;
  const float cy = static_cast<float>(height) * 0.5f;
  const float r = std::sqrt(cx * cx + cy * cy);
  const Rgb c1 = g.color1, c2 = g.color2;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(width) * height * 4 > imaging::kParallelWork)
  for (int64_t y = 0; y < static_cast<int64_t>(height); ++y) {
    uint8_t* row = out.row(static_cast<uint32_t>(y));
    const float dy = static_cast<float>(y) - cy;
    for (uint32_t x = 0; x < width; ++x) {
      const float dx = static_cast<float>(x) - cx;
      const float t = std::fmin(1.0f, std::sqrt(dx * dx + dy * dy) / r);
      mix_into(row + static_cast<size_t>(x) * 4, c1, c2, t);
    }
  }
  return out;
}

// Scaled side: max(1, trunc(side * s)) with a saturating conversion.
uint32_t scaled_side(uint32_t side, float s) {
  return std::max<uint32_t>(1, imaging::saturate_u32(static_cast<float>(side) * s));
}

imaging::RgbaImage image_background(uint32_t width, uint32_t height, const BackgroundSetting& bg,
                                    bool apply_image_transform) {
  auto loaded = image_loader::load_image(*bg.image_path);
  if (!loaded) {
    logging::warn(kTarget, "[canvas] Background image '{}' could not be loaded, using white: {}", *bg.image_path,
                  loaded.error());
    return filled_canvas(width, height, kWhite);
  }
  imaging::RgbaImage photo = imaging::into_rgba8(std::move(*loaded));
  const uint32_t w = photo.width, h = photo.height;

  float s = 1.0f, rotation = 0.0f, dx = 0.0f, dy = 0.0f;
  if (apply_image_transform && bg.image_transform) {
    const ImageTransform& t = *bg.image_transform;
    s = t.scale;
    rotation = t.rotation;
    dx = t.offset_x * s;
    dy = t.offset_y * s;
  } else if (w != 0 && h != 0) {
    s = std::fmax(static_cast<float>(width) / static_cast<float>(w),
                  static_cast<float>(height) / static_cast<float>(h));
  }

  const uint32_t w2 = scaled_side(w, s), h2 = scaled_side(h, s);
  const float radians = std::fabs(rotation) > 0.01f ? (rotation * std::numbers::pi_v<float>) / 180.0f : 0.0f;

  imaging::RgbaImage out(width, height);
  const float x0 = static_cast<float>(width) * 0.5f + dx - static_cast<float>(w2) * 0.5f;
  const float y0 = static_cast<float>(height) * 0.5f + dy - static_cast<float>(h2) * 0.5f;
  const int64_t left = imaging::saturate_i64(x0), top = imaging::saturate_i64(y0);
  if (w2 == w && h2 == h && radians == 0.0f) {
    blend::copy_visible_pixels(photo, out, left, top);
    return out;
  }
  // Only the part of the scaled (and turned) photo that lands on the canvas is computed, so a zoomed background
  // costs the canvas, not the zoom.
  const auto span = [](int64_t origin, uint32_t scaled, uint32_t canvas) -> std::pair<uint32_t, uint32_t> {
    if (origin >= int64_t{canvas} || origin <= -int64_t{scaled}) return {0, 0};
    const int64_t first = origin < 0 ? -origin : 0;
    const int64_t last = std::min<int64_t>(scaled, int64_t{canvas} - origin);
    return {static_cast<uint32_t>(first), static_cast<uint32_t>(last - first)};
  };
  const auto [px, pw] = span(left, w2, width);
  const auto [py, ph] = span(top, h2, height);
  if (pw == 0 || ph == 0) return out;
  const imaging::RgbaImage part = imaging::resized_turned_region(photo, w2, h2, imaging::Filter::Lanczos3, radians,
                                                                 imaging::PixelRect{px, py, pw, ph});
  blend::copy_visible_pixels(part, out, left + px, top + py);
  return out;
}

imaging::RgbaImage texture_background(uint32_t width, uint32_t height) {
  auto decoded = image_loader::decode_image(std::span<const uint8_t>(kTextureJpeg, sizeof kTextureJpeg));
  if (!decoded) return filled_canvas(width, height, kWhite);
  return imaging::to_rgba8(imaging::resize_to_cover(*decoded, width, height, imaging::Filter::Lanczos3));
}

bool is_texture_id(std::string_view id) {
  return std::find(kTextureIds.begin(), kTextureIds.end(), id) != kTextureIds.end();
}

}  // namespace

imaging::RgbaImage filled_canvas(uint32_t width, uint32_t height, uint32_t rgb) {
  imaging::RgbaImage out(width, height);
  const uint8_t px[4] = {static_cast<uint8_t>(rgb & 0xFF), static_cast<uint8_t>((rgb >> 8) & 0xFF),
                         static_cast<uint8_t>((rgb >> 16) & 0xFF), 255};
  uint8_t* d = out.data.data();
  const size_t n = out.pixel_count();
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(n) * 4 > imaging::kParallelWork)
  for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) std::memcpy(d + i * 4, px, 4);
  return out;
}

imaging::RgbaImage render_background(uint32_t width, uint32_t height, const ProcessingConfig& config,
                                     bool apply_image_transform) {
  const BackgroundSetting& bg = config.background;
  if (width == 0 || height == 0) return imaging::RgbaImage(width, height);
  switch (bg.bg_type) {
    case BgType::Transparent:
      return imaging::RgbaImage(width, height);
    case BgType::Black:
      return filled_canvas(width, height, 0x000000);
    case BgType::Custom:
      if (bg.custom_color) {
        const Rgb& c = *bg.custom_color;
        return filled_canvas(width, height, c[0] | (uint32_t{c[1]} << 8) | (uint32_t{c[2]} << 16));
      }
      break;
    case BgType::Gradient:
      if (bg.gradient) {
        return bg.gradient->style == GradientStyle::Radial ? radial_gradient(width, height, *bg.gradient)
                                                           : linear_gradient(width, height, *bg.gradient);
      }
      break;
    case BgType::Image:
      if (bg.image_path) return image_background(width, height, bg, apply_image_transform);
      break;
    case BgType::Preset:
      if (bg.preset_id && is_texture_id(*bg.preset_id)) return texture_background(width, height);
      break;
    case BgType::None:
    case BgType::White:
      break;
  }
  return filled_canvas(width, height, kWhite);
}

}  // namespace brisquel::pipeline::canvas
