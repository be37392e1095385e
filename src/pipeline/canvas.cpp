/*
 * Paints the background canvas for a requested size, as RGB or RGBA from the same templates. The
 * public functions fix the channel count and hand over to render, which picks a solid fill, a
 * gradient, a photo or a tiled texture from the background type. Where the setting that a type
 * needs is absent, or a photo or texture cannot be read, the result is plain white. Nothing is
 * kept between calls; the shared data are constant tables, and texture_jpeg hands out the same
 * embedded bytes that the texture painter decodes.
 */
#include "pipeline/canvas.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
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

// The built-in textures: seamless 512 x 512 JPEG tiles drawn by scripts/make_textures.py.
constexpr uint8_t kMarbleWhite[] = {
#include "pipeline/textures/marble-white.inc"
};
constexpr uint8_t kMarbleDark[] = {
#include "pipeline/textures/marble-dark.inc"
};
constexpr uint8_t kWoodLight[] = {
#include "pipeline/textures/wood-light.inc"
};
constexpr uint8_t kWoodDark[] = {
#include "pipeline/textures/wood-dark.inc"
};
constexpr uint8_t kConcrete[] = {
#include "pipeline/textures/concrete.inc"
};
constexpr uint8_t kLinen[] = {
#include "pipeline/textures/fabric-linen.inc"
};

// Neither member owns its data. The spans in kTextures refer to the constant arrays above, so they
// stay valid for the whole run.
struct Texture {
  std::string_view id;
  std::span<const uint8_t> jpeg;
};

// The count must match the entries. One too few in the list would still compile and leave an entry
// with an empty id, which a lookup of an empty id would find.
constexpr std::array<Texture, 6> kTextures = {{{"marble-white", kMarbleWhite},
                                               {"marble-dark", kMarbleDark},
                                               {"wood-light", kWoodLight},
                                               {"wood-dark", kWoodDark},
                                               {"concrete", kConcrete},
                                               {"fabric-linen", kLinen}}};

// Tiles across the longer side of a canvas, whatever its size, so that a preview shows the texture as its export does.
constexpr double kTilesAcross = 2.0;

constexpr uint32_t kWhite = 0xFFFFFF;

using Rgb = std::array<uint8_t, 3>;

// C is the number of channels: 3 for RGB, 4 for RGBA.
template <int C>
using Canvas = imaging::Image<uint8_t, C>;

// (1 - t) * c1 + t * c2 per channel, alpha 255 where there is one. Single-precision rounding can put the sum a hair
// below both colours (88 and 88 mixing to 87.99999); the mix is held between them so that truncation cannot step
// outside.
template <int C>
inline void mix_into(uint8_t* px, const Rgb& c1, const Rgb& c2, float t) {
  for (int ch = 0; ch < 3; ++ch) {
    const float a = static_cast<float>(c1[ch]), b = static_cast<float>(c2[ch]);
    const float mixed = (1.0f - t) * a + t * b;
    px[ch] = imaging::saturate_u8(std::fmin(std::fmax(mixed, std::fmin(a, b)), std::fmax(a, b)));
  }
  if constexpr (C == 4) px[3] = 255;
}

// Red sits in the lowest byte of `rgb`, then green, then blue, so 0x0000FF is red. With four
// channels the fill is opaque.
template <int C>
Canvas<C> filled(uint32_t width, uint32_t height, uint32_t rgb) {
  Canvas<C> out(width, height);
  const uint8_t px[4] = {static_cast<uint8_t>(rgb & 0xFF), static_cast<uint8_t>((rgb >> 8) & 0xFF),
                         static_cast<uint8_t>((rgb >> 16) & 0xFF), 255};
  uint8_t* d = out.data.data();
  const size_t n = out.pixel_count();
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(n) * C > imaging::kParallelWork)
  // Copies C bytes, so the alpha byte in `px` is left out for RGB.
  for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) std::memcpy(d + i * C, px, C);
  return out;
}

// Projects each pixel on the direction (sin, cos) of the angle and uses its place between the
// extremes as the mix. At 0 degrees color1 is at the top and color2 towards the bottom: on a
// canvas 100 high, row 50 gets t = 0.5 and the last row 0.99. At 90 degrees it runs left to right.
template <int C>
Canvas<C> linear_gradient(uint32_t width, uint32_t height, const GradientConfig& g) {
  Canvas<C> out(width, height);
  const float theta = g.angle * kDegToRad;
  const float s = std::sin(theta);
  const float c = std::cos(theta);
  const float fw = static_cast<float>(width);
  const float fh = static_cast<float>(height);
  // All four corners are needed because the smallest projection is not always at the origin. At
  // 180 degrees and height 100 the projections run from -100 to 0, so the top row gets t = 1 and
  // shows color2.
  const std::array<float, 4> corners = {0.0f * s + 0.0f * c, fw * s + 0.0f * c, 0.0f * s + fh * c, fw * s + fh * c};
  const float pmin = *std::min_element(corners.begin(), corners.end());
  const float pmax = *std::max_element(corners.begin(), corners.end());
  // The lower bound of 1 keeps the divisor away from zero.
  const float range = std::fmax(pmax - pmin, 1.0f);
  const Rgb c1 = g.color1, c2 = g.color2;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(width) * height * 4 > imaging::kParallelWork)
  for (int64_t y = 0; y < static_cast<int64_t>(height); ++y) {
    uint8_t* row = out.row(static_cast<uint32_t>(y));
    const float yc = static_cast<float>(y) * c;
    for (uint32_t x = 0; x < width; ++x) {
      const float p = static_cast<float>(x) * s + yc;
      // Rounding can carry an edge pixel slightly past the corner values, hence the clamp.
      const float t = std::clamp((p - pmin) / range, 0.0f, 1.0f);
      mix_into<C>(row + static_cast<size_t>(x) * C, c1, c2, t);
    }
  }
  return out;
}

// Mixes by distance from the centre, reaching color2 at the corners. On an 80 x 60 canvas r is 50:
// the centre gets t = 0, the middle of the left edge 40 / 50 = 0.8, and the top left corner 1. The
// canvas must not be empty, since r would be 0; render sees to that.
template <int C>
Canvas<C> radial_gradient(uint32_t width, uint32_t height, const GradientConfig& g) {
  Canvas<C> out(width, height);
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
      mix_into<C>(row + static_cast<size_t>(x) * C, c1, c2, t);
    }
  }
  return out;
}

// Scaled side: max(1, trunc(side * s)) with a saturating conversion.
uint32_t scaled_side(uint32_t side, float s) {
  // A side that shrinks below one pixel is held at 1: 3 * 0.1 truncates to 0 and becomes 1.
  return std::max<uint32_t>(1, imaging::saturate_u32(static_cast<float>(side) * s));
}

// Places a photo centred on the canvas, either by the stored transform or scaled to cover it.
// bg.image_path must be set, which render checks before the call.
template <int C>
Canvas<C> image_background(uint32_t width, uint32_t height, const BackgroundSetting& bg, bool apply_image_transform) {
  auto loaded = image_loader::load_image(*bg.image_path);
  if (!loaded) {
    logging::warn(kTarget, "[canvas] Background image '{}' could not be loaded, using white: {}", *bg.image_path,
                  loaded.error());
    return filled<C>(width, height, kWhite);
  }
  imaging::RgbaImage photo = imaging::into_rgba8(std::move(*loaded));
  const uint32_t w = photo.width, h = photo.height;

  float s = 1.0f, rotation = 0.0f, dx = 0.0f, dy = 0.0f;
  if (apply_image_transform && bg.image_transform) {
    const ImageTransform& t = *bg.image_transform;
    s = t.scale;
    rotation = t.rotation;
    // Offsets are multiplied by the scale, so they count pixels of the unscaled photo: an offset
    // of 10 at scale 2 moves it 20 canvas pixels.
    dx = t.offset_x * s;
    dy = t.offset_y * s;
  } else if (w != 0 && h != 0) {
    // The larger ratio makes the photo cover both sides. A 2000 x 500 photo on a 1000 x 1000
    // canvas has ratios 0.5 and 2, so it becomes 4000 x 1000 and overhangs left and right.
    s = std::fmax(static_cast<float>(width) / static_cast<float>(w),
                  static_cast<float>(height) / static_cast<float>(h));
  }

  const uint32_t w2 = scaled_side(w, s), h2 = scaled_side(h, s);
  // Turns of up to a hundredth of a degree count as none, which keeps the direct copy below
  // available.
  const float radians = std::fabs(rotation) > 0.01f ? (rotation * std::numbers::pi_v<float>) / 180.0f : 0.0f;

  Canvas<C> out(width, height);
  // The canvas centre plus the offset, less half the scaled photo, gives its top left corner. In
  // the 4000-wide case above that is 500 - 2000 = -1500.
  const float x0 = static_cast<float>(width) * 0.5f + dx - static_cast<float>(w2) * 0.5f;
  const float y0 = static_cast<float>(height) * 0.5f + dy - static_cast<float>(h2) * 0.5f;
  const int64_t left = imaging::saturate_i64(x0), top = imaging::saturate_i64(y0);
  // Same size and no turn: the pixels are copied as they are, with no resampling to soften them.
  if (w2 == w && h2 == h && radians == 0.0f) {
    blend::copy_visible_pixels(photo, out, left, top);
    return out;
  }
  // Only the part of the scaled (and turned) photo that lands on the canvas is computed, so a zoomed background
  // costs the canvas, not the zoom.
  const auto span = [](int64_t origin, uint32_t scaled, uint32_t canvas) -> std::pair<uint32_t, uint32_t> {
    // Gives the first visible pixel of the scaled photo and the visible length along one axis.
    // Origin -1500, scaled 4000 and canvas 1000 give first 1500, last min(4000, 2500) = 2500, so
    // {1500, 1000}. A photo wholly off the canvas gives {0, 0}.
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
  // The part starts px, py into the scaled photo, so its place on the canvas moves by the same
  // amount: -1500 + 1500 = 0.
  blend::copy_visible_pixels(part, out, left + px, top + py);
  return out;
}

// The tile resampled to side x side with its neighbours around it (a 3 x 3 mosaic), so that its edges still meet.
imaging::RgbImage resampled_tile(const imaging::RgbImage& tile, uint32_t side) {
  const uint32_t n = tile.width, m = tile.height;
  if (n == side && m == side) return tile;
  imaging::RgbImage mosaic(3 * n, 3 * m);
  for (uint32_t y = 0; y < 3 * m; ++y) {
    const uint8_t* src = tile.row(y % m);
    for (uint32_t k = 0; k < 3; ++k) std::memcpy(mosaic.pixel(k * n, y), src, static_cast<size_t>(n) * 3);
  }
  // The filter reads past the edges of a tile, and in the mosaic it finds the repeating neighbours
  // there. The middle tile is then cut out: for side 600 the mosaic becomes 1800 x 1800 and the
  // crop starts at 600, 600.
  const imaging::RgbImage scaled = imaging::resize(mosaic, 3 * side, 3 * side, imaging::Filter::Lanczos3);
  return imaging::crop(scaled, side, side, side, side);
}

// Repeats one square tile from the top left corner. A texture that does not decode gives a white
// canvas.
template <int C>
Canvas<C> texture_background(uint32_t width, uint32_t height, std::span<const uint8_t> jpeg) {
  auto decoded = image_loader::decode_image(jpeg);
  if (!decoded) return filled<C>(width, height, kWhite);
  const double longer = static_cast<double>(std::max(width, height));
  // A 1000 x 600 canvas gets tiles of side 500. The minimum of 1 matters for tiny canvases and for
  // the remainder taken by `side` below.
  const uint32_t side = std::max<uint32_t>(1, imaging::saturate_cast<uint32_t>(std::round(longer / kTilesAcross)));
  const imaging::RgbImage tile = resampled_tile(imaging::into_rgb8(std::move(*decoded)), side);
  Canvas<C> out(width, height);
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(width) * height * 4 > imaging::kParallelWork)
  for (int64_t y = 0; y < static_cast<int64_t>(height); ++y) {
    const uint8_t* src = tile.row(static_cast<uint32_t>(y) % side);
    uint8_t* d = out.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0, i = 0; x < width; ++x, d += C) {
      std::memcpy(d, src + static_cast<size_t>(i) * 3, 3);
      if constexpr (C == 4) d[3] = 255;
      // `i` follows x % side without a division for each pixel.
      if (++i == side) i = 0;
    }
  }
  return out;
}

// Returns null for an unknown id. Otherwise the pointer is into the constant table and need not be
// freed.
const Texture* find_texture(std::string_view id) {
  const auto it = std::find_if(kTextures.begin(), kTextures.end(), [id](const Texture& t) { return t.id == id; });
  return it == kTextures.end() ? nullptr : &*it;
}

// Chooses the painter. A case whose optional setting is unset breaks out of the switch and ends at
// the white fill, as do None and White.
template <int C>
Canvas<C> render(uint32_t width, uint32_t height, const ProcessingConfig& config, bool apply_image_transform) {
  const BackgroundSetting& bg = config.background;
  // Must come before the painters: an empty canvas would make the gradient and cover calculations
  // divide by zero or work on nothing.
  if (width == 0 || height == 0) return Canvas<C>(width, height);
  switch (bg.bg_type) {
    case BgType::Transparent:
      return Canvas<C>(width, height);
    case BgType::Black:
      return filled<C>(width, height, 0x000000);
    case BgType::Custom:
      if (bg.custom_color) {
        const Rgb& c = *bg.custom_color;
        // Packs red lowest, as filled expects: {10, 20, 30} becomes 0x1E140A.
        return filled<C>(width, height, c[0] | (uint32_t{c[1]} << 8) | (uint32_t{c[2]} << 16));
      }
      break;
    case BgType::Gradient:
      if (bg.gradient) {
        return bg.gradient->style == GradientStyle::Radial ? radial_gradient<C>(width, height, *bg.gradient)
                                                           : linear_gradient<C>(width, height, *bg.gradient);
      }
      break;
    case BgType::Image:
      if (bg.image_path) return image_background<C>(width, height, bg, apply_image_transform);
      break;
    case BgType::Preset:
      if (bg.preset_id) {
        // An id that is not in the table also falls through to white.
        if (const Texture* texture = find_texture(*bg.preset_id))
          return texture_background<C>(width, height, texture->jpeg);
      }
      break;
    case BgType::None:
    case BgType::White:
      break;
  }
  return filled<C>(width, height, kWhite);
}

}  // namespace

imaging::RgbaImage filled_canvas(uint32_t width, uint32_t height, uint32_t rgb) {
  return filled<4>(width, height, rgb);
}

// apply_image_transform matters for photo backgrounds alone; when it is false the stored transform
// is ignored and the photo covers the canvas.
imaging::RgbaImage render_background(uint32_t width, uint32_t height, const ProcessingConfig& config,
                                     bool apply_image_transform) {
  return render<4>(width, height, config, apply_image_transform);
}

imaging::RgbImage render_background_rgb(uint32_t width, uint32_t height, const ProcessingConfig& config,
                                        bool apply_image_transform) {
  return render<3>(width, height, config, apply_image_transform);
}

// Returns the encoded JPEG bytes, not pixels, or nullopt for an unknown id. The span stays valid
// for the whole run.
std::optional<std::span<const uint8_t>> texture_jpeg(std::string_view id) {
  const Texture* texture = find_texture(id);
  if (texture == nullptr) return std::nullopt;
  return texture->jpeg;
}

}  // namespace brisquel::pipeline::canvas
