/*
 * Turns a cut-out photo, its mask and an optional depth map into a finished frame. A cut is
 * prepared once, then each frame gets a layout saying how large the cut becomes and where its
 * centre goes. The layers are resized to that layout, put through the config's scale, turn and
 * offset, and merged over a shadow and background on one canvas of three or four channels. The
 * order matters: the shadow is drawn from the mask as already placed on the frame, so placement
 * comes before it. Helpers borrow their inputs by pointer and copy pixels only when a step changes
 * them.
 */
#include "pipeline/compositing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "imaging/blend.hpp"
#include "imaging/shadow/shadow.hpp"
#include "imaging/shadow/shadow_render.hpp"
#include "models/depth.hpp"
#include "pipeline/canvas.hpp"
#include "pipeline/mod.hpp"

namespace brisquel::pipeline::compositing {
namespace {

// Sides after scaling: max(1, trunc(side * s)), saturating.
uint32_t scaled_side(uint32_t side, float s) {
  // The product is cut down to a whole number, then raised to 1 so that a resize is never asked
  // for an empty side: 3 pixels at 0.25 give 0.75, then 0, then 1.
  return std::max<uint32_t>(1, imaging::saturate_u32(static_cast<float>(side) * s));
}

float degrees_to_radians(float degrees) { return (std::numbers::pi_v<float> * degrees) / 180.0f; }

// One layer of the product (its RGBA, mask or depth map) run through the product transform: scaled when the
// transform scales, turned when it turns. Each step only runs when needed, so an untouched layer is never copied.
template <typename Img>
struct Transformed {
  // Empty until a step produces a new image. get() chooses on each call instead of keeping a
  // pointer to `owned`, so moving or copying the struct leaves nothing dangling.
  std::optional<Img> owned;
  // Borrowed: the source image has to outlive this struct for as long as `owned` is empty.
  const Img* view;
  const Img& get() const { return owned ? *owned : *view; }
};

// Reads three colour channels per pixel and steps by the image's own channel count, so the same
// scan serves RGB and RGBA canvases.
template <int C>
AmazonCheck white_border_check(const imaging::Image<uint8_t, C>& canvas, const std::string& preset_id) {
  const uint32_t width = canvas.width, height = canvas.height;
  // Stays at 100, and so passes, when no pixel is sampled: an empty canvas, or one so small that
  // both bands round down to nothing.
  float white_percent = 100.0f;
  if (height != 0) {
    // The band is a tenth of each side, rounded down: 100 rows for a height of 1000, none for a
    // height below 10. It never exceeds the side, so the unsigned subtractions in the loop cannot
    // wrap.
    const uint32_t bh = imaging::saturate_u32(0.1f * static_cast<float>(height));
    const uint32_t bw = imaging::saturate_u32(0.1f * static_cast<float>(width));
    uint64_t samples = 0, whites = 0;
    auto visit = [&](const uint8_t* px) {
      ++samples;
      if (px[0] > 249 && px[1] > 249 && px[2] > 249) ++whites;
    };
    // Rows inside the top or bottom band are sampled across their full width, the others only in
    // the left and right bands. On a 1000 x 1000 canvas that is 50 rows of 250 samples and 200
    // rows of 50, 22500 in all, so up to 1125 may be off-white.
    for (uint32_t y = 0; y < height; y += 4) {
      const bool full_row = y < bh || y >= height - bh;
      for (uint32_t x = 0; x < width; x += 4) {
        if (full_row || x < bw || x >= width - bw) visit(canvas.pixel(x, y));
      }
    }
    if (samples != 0) white_percent = static_cast<float>(whites) / static_cast<float>(samples) * 100.0f;
  }
  AmazonCheck check;
  check.preset_id = preset_id;
  check.passed = white_percent >= 95.0f;
  check.message =
      check.passed
          ? std::string("Background passes Amazon white requirement")
          : fmt::format("Background may not pass Amazon's image requirements ({}% white, needs 95%+)", white_percent);
  check.white_percent = white_percent;
  return check;
}

// A mask or background smaller than the photo it goes with is a programming error.
template <typename Img>
void require_cover(const Img& layer, const imaging::RgbImage& photo, const char* what) {
  // A larger layer is accepted because callers read it from its top-left corner and stop at the
  // photo's size. A smaller one would be read past its end.
  if (layer.width < photo.width || layer.height < photo.height) {
    throw std::invalid_argument(fmt::format("{} of {}x{} is smaller than the {}x{} photo", what, layer.width,
                                            layer.height, photo.width, photo.height));
  }
}

}  // namespace

imaging::GrayImage place_gray_on_canvas(const imaging::GrayImage& gray, uint32_t canvas_width, uint32_t canvas_height,
                                        int64_t x0, int64_t y0) {
  imaging::GrayImage out(canvas_width, canvas_height);
  // The ranges are in the grey layer's own coordinates, and adding x0 and y0 gives the canvas
  // position. A 50 pixel wide layer at x0 = -10 on a wide enough canvas has columns 10 to 49
  // copied to canvas columns 0 to 39.
  const blend::Overlap o = blend::overlap(gray, canvas_width, canvas_height, x0, y0);
  if (o.empty()) return out;
  const auto [xs, xe, ys, ye] = o;
#pragma omp parallel for schedule(static) if ((ye - ys) * (xe - xs) > imaging::kParallelWork)
  for (int64_t j = ys; j < ye; ++j) {
    // One byte per pixel, so the column count is also the byte count.
    std::memcpy(out.pixel(static_cast<uint32_t>(xs + x0), static_cast<uint32_t>(j + y0)),
                gray.pixel(static_cast<uint32_t>(xs), static_cast<uint32_t>(j)), static_cast<size_t>(xe - xs));
  }
  return out;
}

// Colours are copied as they are, not multiplied by the mask, so pixels under a zero mask still
// carry their photo colour. Later resampling or blending has to treat the alpha as separate from
// the colour.
imaging::RgbaImage build_product_rgba(const imaging::RgbImage& photo, const imaging::GrayImage& mask) {
  require_cover(mask, photo, "mask");
  imaging::RgbaImage out(photo.width, photo.height);
  // Small images stay on one thread. The count is taken in 64 bits so that multiplying by the four
  // output channels does not overflow.
  const bool parallel = static_cast<int64_t>(photo.pixel_count()) * 4 > imaging::kParallelWork;
#pragma omp parallel for schedule(static) if (parallel)
  for (int64_t y = 0; y < static_cast<int64_t>(photo.height); ++y) {
    const uint8_t* p = photo.row(static_cast<uint32_t>(y));
    const uint8_t* m = mask.row(static_cast<uint32_t>(y));
    uint8_t* d = out.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < photo.width; ++x, p += 3, d += 4) {
      d[0] = p[0];
      d[1] = p[1];
      d[2] = p[2];
      d[3] = m[x];
    }
  }
  return out;
}

imaging::RgbaImage build_product_rgba(const imaging::Photo& photo, const imaging::GrayImage& mask) {
  return build_product_rgba(imaging::to_rgb8(photo), mask);
}

imaging::RgbaImage composite_over_background(const imaging::RgbImage& photo, const imaging::GrayImage& mask,
                                             const imaging::RgbaImage& background, bool keep_mask_alpha) {
  require_cover(mask, photo, "mask");
  require_cover(background, photo, "background");
  imaging::RgbaImage out(photo.width, photo.height);
  const bool parallel = static_cast<int64_t>(photo.pixel_count()) * 4 > imaging::kParallelWork;
#pragma omp parallel for schedule(static) if (parallel)
  for (int64_t y = 0; y < static_cast<int64_t>(photo.height); ++y) {
    const uint8_t* p = photo.row(static_cast<uint32_t>(y));
    const uint8_t* m = mask.row(static_cast<uint32_t>(y));
    const uint8_t* b = background.row(static_cast<uint32_t>(y));
    uint8_t* d = out.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < photo.width; ++x, p += 3, b += 4, d += 4) {
      const float a = static_cast<float>(m[x]) / 255.0f;
      for (int c = 0; c < 3; ++c) {
        // With photo 200, background 100 and mask 128, a is about 0.502 and the sum about 150.2,
        // stored as 150.
        d[c] = imaging::saturate_u8(static_cast<float>(p[c]) * a + static_cast<float>(b[c]) * (1.0f - a));
      }
      // The background's own alpha plays no part in either case; its colour is blended as if it
      // were opaque.
      d[3] = keep_mask_alpha ? m[x] : 255;
    }
  }
  return out;
}

imaging::RgbaImage composite_over_background(const imaging::Photo& photo, const imaging::GrayImage& mask,
                                             const imaging::RgbaImage& background, bool keep_mask_alpha) {
  return composite_over_background(imaging::to_rgb8(photo), mask, background, keep_mask_alpha);
}

namespace {

// The image centred on a blank one large enough to hold it turned by `radians`, same parity per side so that
// the centre stays where it was, then turned about that centre.
template <typename Img>
Img turned_whole(const Img& src, float radians) {
  // Absolute values make the bounding box formula below hold for a turn in any direction and any
  // quadrant.
  const float c = std::fabs(std::cos(radians)), s = std::fabs(std::sin(radians));
  const float w = static_cast<float>(src.width), h = static_cast<float>(src.height);
  const auto side = [](uint32_t own, float needed) {
    // The small allowance keeps float noise from adding a pixel: a need of 100.0004 still gives
    // 100, not 101.
    const uint32_t at_least = imaging::saturate_u32(std::ceil(needed - 1e-3f));
    // A side never shrinks, and grows only by an even amount. A side of 100 that needs 103 becomes
    // 104, while 101 that needs 105 becomes 105.
    return at_least <= own ? own : own + 2 * ((at_least - own + 1) / 2);
  };
  // Width and height of the box around the turned image. A 200 x 100 image turned by 90 degrees
  // needs 100 x 200, so it keeps its 200 columns and grows to 200 rows.
  const uint32_t tw = side(src.width, w * c + h * s), th = side(src.height, w * s + h * c);
  if (tw == src.width && th == src.height) return imaging::rotate_about_center(src, radians, {});
  Img padded(tw, th);
  const size_t row_bytes = static_cast<size_t>(src.width) * Img::kChannels * sizeof(typename Img::Sample);
  // Both differences are even, so these halves are exact and the image's centre coincides with the
  // padded one's.
  const uint32_t dx = (tw - src.width) / 2, dy = (th - src.height) / 2;
  for (uint32_t y = 0; y < src.height; ++y) std::memcpy(padded.pixel(dx, y + dy), src.row(y), row_bytes);
  return imaging::rotate_about_center(padded, radians, {});
}

// One layer of the product (its RGBA, mask or depth map) run through the product transform: scaled when the
// transform scales, turned (kept whole) when it turns. Each step only runs when needed, so an untouched layer is
// never copied.
template <typename Img>
Transformed<Img> transform_layer(const Img& src, float scale, bool rescale, float rotation, bool rotate) {
  // Starts as a plain view of the source, which must therefore outlive the result when neither
  // step runs.
  Transformed<Img> t{std::nullopt, &src};
  if (rescale) {
    t.owned =
        imaging::resize(src, scaled_side(src.width, scale), scaled_side(src.height, scale), imaging::Filter::Lanczos3);
  }
  // Turns the scaled image if there is one, otherwise the source. The new image is complete before
  // it replaces the one it was read from.
  if (rotate) t.owned = turned_whole(t.get(), degrees_to_radians(rotation));
  return t;
}

// The product as it lands on the frame: its colour and alpha, either the unturned product's RGB and mask or the
// turned RGBA layer, with its top-left corner at (x0, y0).
struct PlacedProduct {
  // Either `rgba` is set, or both `rgb` and `alpha` are; the merge picks its source by testing
  // `rgba`. All three are borrowed, and `rgb` and `alpha` must have the same size because they
  // share one set of coordinates.
  const imaging::RgbImage* rgb = nullptr;
  const imaging::GrayImage* alpha = nullptr;
  const imaging::RgbaImage* rgba = nullptr;
  int64_t x0 = 0, y0 = 0;
  uint32_t width() const { return rgba ? rgba->width : rgb->width; }
  uint32_t height() const { return rgba ? rgba->height : rgb->height; }
};

// The product over the shadow (may be null) over the background the canvas holds, in place: the arithmetic of
// shadow::merge_layers, visiting only the pixels the product or the shadow can change. An alpha channel ends opaque.
template <int C>
void merge_onto(imaging::Image<uint8_t, C>& canvas, const imaging::RgbaImage* shadow_layer, const PlacedProduct& p) {
  const int64_t w = canvas.width, h = canvas.height;
  // The product's columns on the canvas, clipped. A product 100 wide at x0 = -20 covers columns 0
  // to 79; one entirely outside gives an empty range.
  const int64_t px0 = std::clamp<int64_t>(p.x0, 0, w), px1 = std::clamp<int64_t>(p.x0 + p.width(), 0, w);
  const int64_t py0 = std::clamp<int64_t>(p.y0, 0, h), py1 = std::clamp<int64_t>(p.y0 + p.height(), 0, h);
  // A shadow may reach any pixel, so with one the whole canvas is visited; without one the
  // product's clipped rectangle is enough. The shadow layer is indexed with canvas coordinates and
  // must have the canvas's size.
  const int64_t rows0 = shadow_layer ? 0 : py0, rows1 = shadow_layer ? h : py1;
#pragma omp parallel for schedule(static) if ((rows1 - rows0) * w * 4 > imaging::kParallelWork)
  for (int64_t y = rows0; y < rows1; ++y) {
    uint8_t* d = canvas.row(static_cast<uint32_t>(y));
    const uint8_t* s = shadow_layer ? shadow_layer->row(static_cast<uint32_t>(y)) : nullptr;
    const bool product_row = y >= py0 && y < py1;
    // Wraps to a meaningless value on rows outside the product, so it may only be used behind
    // product_row.
    const uint32_t sy = static_cast<uint32_t>(y - p.y0);
    const uint8_t* rgb_row = product_row && p.rgba == nullptr ? p.rgb->row(sy) : nullptr;
    const uint8_t* alpha_row = product_row && p.rgba == nullptr ? p.alpha->row(sy) : nullptr;
    const uint8_t* rgba_row = product_row && p.rgba != nullptr ? p.rgba->row(sy) : nullptr;
    const int64_t x0 = shadow_layer ? 0 : px0, x1 = shadow_layer ? w : px1;
    for (int64_t x = x0; x < x1; ++x) {
      const float am = s ? static_cast<float>(s[x * 4 + 3]) / 255.0f : 0.0f;
      const uint8_t* t = nullptr;
      float at = 0.0f;
      if (product_row && x >= px0 && x < px1) {
        const int64_t sx = x - p.x0;
        if (rgba_row) {
          t = rgba_row + sx * 4;
          at = static_cast<float>(t[3]) / 255.0f;
        } else {
          t = rgb_row + sx * 3;
          at = static_cast<float>(alpha_row[sx]) / 255.0f;
        }
      }
      // A pixel under neither keeps its background.
      if (at == 0.0f && am == 0.0f) continue;
      uint8_t* o = d + x * C;
      for (int c = 0; c < 3; ++c) {
        const float top = t ? static_cast<float>(t[c]) : 0.0f;
        const float middle = s ? static_cast<float>(s[x * 4 + c]) : 0.0f;
        // The background is read from the byte that is then overwritten, so each pixel must be
        // merged exactly once.
        o[c] = imaging::saturate_u8(shadow::merged_channel(top, at, middle, am, static_cast<float>(o[c])));
      }
    }
  }
  // Runs over the whole canvas, because the loop above skips pixels and never writes alpha.
  if constexpr (C == 4) {
    uint8_t* d = canvas.data.data();
    const int64_t n = static_cast<int64_t>(canvas.pixel_count());
#pragma omp parallel for schedule(static) if (n * 4 > imaging::kParallelWork)
    for (int64_t i = 0; i < n; ++i) d[i * 4 + 3] = 255;
  }
}

// The layout's product (already at the layout's size) placed on the frame by the product transform, over its shadow
// and background on one canvas of C channels; a transparent background gives the placed product alone (C = 4).
template <int C>
imaging::Image<uint8_t, C> place_on_frame(const imaging::RgbImage& product, const imaging::GrayImage& mask,
                                          const imaging::GrayImage* depth, const Layout& layout,
                                          const ProcessingConfig& config) {
  const ImageTransform t = config.product_transform.value_or(ImageTransform{1.0f, 0.0f, 0.0f, 0.0f});
  const float s = t.scale;
  // Tiny changes count as none, which avoids a resampling pass: a scale of 1.0005 or a turn of
  // 0.005 degrees leaves the pixels as they are.
  const bool rescale = std::fabs(s - 1.0f) > 0.001f;
  const bool rotate = std::fabs(t.rotation) > 0.01f;
  const uint32_t canvas_width = layout.frame_width, canvas_height = layout.frame_height;
  const float fw = static_cast<float>(canvas_width), fh = static_cast<float>(canvas_height);

  // The product at its final size; turned, it becomes one RGBA layer turned with its mask.
  Transformed<imaging::RgbImage> rgb = transform_layer(product, s, rescale, 0.0f, false);
  Transformed<imaging::GrayImage> placed_mask = transform_layer(mask, s, rescale, 0.0f, false);
  std::optional<imaging::RgbaImage> layer;
  if (rotate || config.background.bg_type == BgType::Transparent) {
    layer = build_product_rgba(rgb.get(), placed_mask.get());
    // Frees the scaled copy, whose colours now live in `layer`. From here rgb.get() would return
    // the unscaled product, so it must not be used once `layer` is set.
    rgb.owned.reset();
  }
  if (rotate) {
    layer = turned_whole(*layer, degrees_to_radians(t.rotation));
    // The mask is also turned on its own, for the shadow. It has the layer's size and gets the
    // same angle, so it grows by the same padding and fits the same corner.
    placed_mask.owned = turned_whole(placed_mask.get(), degrees_to_radians(t.rotation));
  }
  PlacedProduct placed;
  if (layer) {
    // Points into `layer`, which must not be replaced or reset before the merge.
    placed.rgba = &*layer;
  } else {
    placed.rgb = &rgb.get();
    placed.alpha = &placed_mask.get();
  }

  // Half of the final size is subtracted, so scaling and turning leave the centre in place.
  // Offsets are fractions of the frame: on a 1000 pixel frame with centre 500, offset 0.1 and a
  // 300 pixel wide product, x0 is 500 + 100 - 150 = 450.
  const int64_t x0 =
      imaging::saturate_i64(layout.center_x + t.offset_x * fw - static_cast<float>(placed.width()) * 0.5f);
  const int64_t y0 =
      imaging::saturate_i64(layout.center_y + t.offset_y * fh - static_cast<float>(placed.height()) * 0.5f);
  placed.x0 = x0;
  placed.y0 = y0;

  // Returns before any shadow or background is drawn. `layer` is always set here, since a
  // transparent background is one of the conditions that build it.
  if (config.background.bg_type == BgType::Transparent) {
    if constexpr (C == 4) {
      imaging::RgbaImage product_canvas(canvas_width, canvas_height);
      blend::copy_visible_pixels(*layer, product_canvas, x0, y0);
      return product_canvas;
    } else {
      // compose_output does not get here, because keeps_alpha_channel sends transparent
      // backgrounds to the four-channel version.
      throw std::invalid_argument("a transparent frame needs an alpha channel");
    }
  }

  std::optional<imaging::RgbaImage> shadow_layer;
  if (config.shadow.shadow_type != ShadowType::Off) {
    const imaging::GrayImage canvas_mask = place_gray_on_canvas(placed_mask.get(), canvas_width, canvas_height, x0, y0);
    // The frame-sized mask is enough for the shadow, and a layer carries its own alpha. Without a
    // layer, placed.alpha still points at this mask, so it has to stay.
    if (layer) placed_mask.owned.reset();
    std::optional<imaging::GrayImage> canvas_depth;
    // Only the depth-based shadows read the depth map.
    if (depth && is_depth_shadow(config.shadow.shadow_type)) {
      // The same scale, angle and padding as the mask, so the depth map lines up with it at the
      // same corner.
      const auto turned = transform_layer(*depth, s, rescale, t.rotation, rotate);
      canvas_depth = place_gray_on_canvas(turned.get(), canvas_width, canvas_height, x0, y0);
    }
    // The longer side of the scaled product before turning, so the angle does not change it: 800 x
    // 600 at scale 1.5 gives 1200.
    const uint32_t reference = std::max(imaging::saturate_u32(static_cast<float>(product.width) * s),
                                        imaging::saturate_u32(static_cast<float>(product.height) * s));
    shadow_layer = shadow::render_shadow(canvas_mask, canvas_depth ? &*canvas_depth : nullptr, config, reference);
  }
  // The initializer may say canvas:: although a variable of that name is being declared, because a
  // name before :: is looked up only among namespaces and types.
  imaging::Image<uint8_t, C> canvas = [&] {
    if constexpr (C == 4) {
      return canvas::render_background(canvas_width, canvas_height, config, true);
    } else {
      return canvas::render_background_rgb(canvas_width, canvas_height, config, true);
    }
  }();
  merge_onto(canvas, shadow_layer ? &*shadow_layer : nullptr, placed);
  return canvas;
}

// Borrows `src` when the size already matches, so `src` must outlive the result.
template <typename Img>
Transformed<Img> sized_to(const Img& src, uint32_t width, uint32_t height) {
  Transformed<Img> t{std::nullopt, &src};
  if (src.width != width || src.height != height)
    t.owned = imaging::resize(src, width, height, imaging::Filter::Lanczos3);
  return t;
}

}  // namespace

imaging::GrayImage turn_whole(const imaging::GrayImage& gray, float degrees) {
  return turned_whole(gray, degrees_to_radians(degrees));
}

// The centre is not rounded: a frame 1001 wide has it at 500.5, and the corner is made whole only
// when the product is placed.
Layout centred_layout(uint32_t frame_width, uint32_t frame_height, uint32_t product_width, uint32_t product_height) {
  return {frame_width,
          frame_height,
          product_width,
          product_height,
          1.0f,
          static_cast<float>(frame_width) * 0.5f,
          static_cast<float>(frame_height) * 0.5f};
}

Layout fit_layout(uint32_t frame_width, uint32_t frame_height, uint32_t cut_width, uint32_t cut_height,
                  uint32_t box_width, uint32_t box_height, float fill) {
  // The scale is worked out from the tight box but applied to the whole cut, so the padding around
  // the product does not count towards the fill. With a scale of 1.7, a 550 x 450 cut becomes 935
  // x 765.
  const float s = fit_scale(fill, frame_width, frame_height, box_width, box_height);
  Layout layout = centred_layout(frame_width, frame_height, imaging::round_u32(s * static_cast<float>(cut_width)),
                                 imaging::round_u32(s * static_cast<float>(cut_height)));
  // centred_layout sets 1, so the real scale has to be written afterwards.
  layout.fit = s;
  return layout;
}

// Placement subtracts half the width again, which returns an untransformed cut to its own spot: x
// = 120 and width 300 give centre 270, and 270 - 150 is 120.
Layout photo_layout(uint32_t photo_width, uint32_t photo_height, const crop::CropBox& cut) {
  return {photo_width,
          photo_height,
          cut.width,
          cut.height,
          1.0f,
          static_cast<float>(cut.x) + static_cast<float>(cut.width) * 0.5f,
          static_cast<float>(cut.y) + static_cast<float>(cut.height) * 0.5f};
}

Layout scaled_layout(const Layout& layout, double k) {
  const auto side = [k](uint32_t v) {
    // Halves round away from zero, so a side of 1001 at k = 0.5 becomes 501. The centre and fit
    // below stay fractional, which keeps rounding of the sides from shifting the product's centre.
    return std::max<uint32_t>(1, imaging::saturate_cast<uint32_t>(std::round(static_cast<double>(v) * k)));
  };
  return {side(layout.frame_width),
          side(layout.frame_height),
          side(layout.product_width),
          side(layout.product_height),
          static_cast<float>(layout.fit * k),
          static_cast<float>(layout.center_x * k),
          static_cast<float>(layout.center_y * k)};
}

namespace {

// Brings each layer to the layout's size separately, so product, mask and depth may arrive at
// different resolutions; place_on_frame relies on them being equal.
template <int C>
imaging::Image<uint8_t, C> compose_as(const imaging::Photo& product, const imaging::GrayImage& mask,
                                      const imaging::GrayImage* depth, const Layout& layout,
                                      const ProcessingConfig& config) {
  const uint32_t w = layout.product_width, h = layout.product_height;
  const bool sized = imaging::width_of(product) == w && imaging::height_of(product) == h;
  // A photo that needs resizing is resized in its own sample type and reduced to 8 bits
  // afterwards, so rounding to bytes comes last.
  const imaging::RgbImage rgb =
      sized ? imaging::to_rgb8(product) : imaging::into_rgb8(imaging::resize(product, w, h, imaging::Filter::Lanczos3));
  const Transformed<imaging::GrayImage> sized_mask = sized_to(mask, w, h);
  std::optional<Transformed<imaging::GrayImage>> sized_depth;
  if (depth) sized_depth = sized_to(*depth, w, h);
  return place_on_frame<C>(rgb, sized_mask.get(), sized_depth ? &sized_depth->get() : nullptr, layout, config);
}

}  // namespace

imaging::RgbaImage compose(const imaging::Photo& product, const imaging::GrayImage& mask,
                           const imaging::GrayImage* depth, const Layout& layout, const ProcessingConfig& config) {
  return compose_as<4>(product, mask, depth, layout, config);
}

CutGeometry cut_geometry(const imaging::GrayImage& mask) {
  // One scan of the mask gives both boxes.
  return cut_geometry(imaging::product_bounds(mask), mask.width, mask.height);
}

CutGeometry cut_geometry(const std::optional<imaging::ProductBounds>& b, uint32_t width, uint32_t height) {
  CutGeometry g;
  g.photo_width = width;
  g.photo_height = height;
  // An empty mask keeps the whole photo as the cut, so later steps never meet a zero-sized box.
  g.box = b ? crop::box_around(*b, width, height) : crop::CropBox{0, 0, width, height};
  g.tight = {0, 0, g.box.width, g.box.height};
  // The bounds are inclusive, hence the + 1, and are shifted into the cut's coordinates. A product
  // in columns 100 to 299 inside a box starting at 80 gets x = 20 and width 200. The box must not
  // start after the product.
  if (b) g.tight = {b->min_x - g.box.x, b->min_y - g.box.y, b->max_x - b->min_x + 1, b->max_y - b->min_y + 1};
  return g;
}

PreparedCut prepare_cut(const imaging::Photo& lit, const imaging::GrayImage& mask,
                        models::depth::DepthEstimator* estimator, const ProcessingConfig& config,
                        const imaging::Photo* upscaled, const imaging::GrayImage* upscaled_mask) {
  PreparedCut p;
  std::tie(p.cut, p.cut_mask) = crop::crop_to_product(lit, mask);
  // Has to describe the same box that crop_to_product just cut, since layouts take the cut's size
  // and position from here and not from the image.
  p.geometry = cut_geometry(mask);
  if (is_depth_shadow(config.shadow.shadow_type) && estimator != nullptr) {
    // Estimated on the cut, not the full photo, so the map covers the same area as the cut's mask.
    // A failed estimate leaves `depth` empty.
    if (auto estimated = models::depth::estimate_depth(*estimator, p.cut)) p.depth = std::move(*estimated);
  }
  // Both or neither: compose_frame_as tests only `upscaled` before it reads through both pointers.
  if (upscaled != nullptr && upscaled_mask != nullptr) {
    p.upscaled = upscaled;
    p.upscaled_mask = upscaled_mask;
  }
  return p;
}

std::vector<crop::CropPreset> output_frames(const ProcessingConfig& config, const CutGeometry& geometry) {
  if (config.crop_presets.empty()) return {};
  const std::optional<crop::CropPreset> custom =
      config.custom_preset
          ? std::optional(crop::custom_preset(config.custom_preset->width, config.custom_preset->height))
          : std::nullopt;
  // The image-size entry is built from the full photo's size, not the cut's.
  return crop::resolve_export_presets(config.crop_presets, custom,
                                      crop::image_size_preset(geometry.photo_width, geometry.photo_height),
                                      crop::crop_presets());
}

Layout frame_layout(const CutGeometry& geometry, const crop::CropPreset* frame, const ProcessingConfig& config) {
  if (frame == nullptr) return photo_layout(geometry.photo_width, geometry.photo_height, geometry.box);
  // Sizes come from the original cut even when an upscaled one exists, so the product lands at the
  // same size either way and upscaling changes only the pixels it is resampled from.
  return fit_layout(frame->width, frame->height, geometry.box.width, geometry.box.height, geometry.tight.width,
                    geometry.tight.height, fill_fraction(config));
}

namespace {

template <int C>
imaging::Image<uint8_t, C> compose_frame_as(const PreparedCut& prepared, const crop::CropPreset* frame,
                                            const ProcessingConfig& config) {
  const Layout layout = frame_layout(prepared.geometry, frame, config);
  // The photo-sized frame never enlarges the product, so it has no use for the upscaled one.
  const bool upscaled = frame != nullptr && prepared.upscaled != nullptr;
  // The depth map belongs to the original cut even when the upscaled product is used; compose_as
  // resizes it to match.
  const imaging::GrayImage* depth = prepared.depth ? &*prepared.depth : nullptr;
  return compose_as<C>(upscaled ? *prepared.upscaled : prepared.cut,
                       upscaled ? *prepared.upscaled_mask : prepared.cut_mask, depth, layout, config);
}

}  // namespace

imaging::RgbaImage compose_frame(const PreparedCut& prepared, const crop::CropPreset* frame,
                                 const ProcessingConfig& config) {
  return compose_frame_as<4>(prepared, frame, config);
}

imaging::Photo compose_output(const PreparedCut& prepared, const crop::CropPreset* frame,
                              const ProcessingConfig& config) {
  if (keeps_alpha_channel(config)) return compose_frame_as<4>(prepared, frame, config);
  return compose_frame_as<3>(prepared, frame, config);
}

bool keeps_alpha_channel(const ProcessingConfig& config) {
  return config.background.bg_type == BgType::Transparent || config.export_format == ExportFormat::Png;
}

AmazonCheck check_amazon_white_border(const imaging::RgbaImage& canvas, const std::string& preset_id) {
  return white_border_check(canvas, preset_id);
}
AmazonCheck check_amazon_white_border(const imaging::RgbImage& canvas, const std::string& preset_id) {
  return white_border_check(canvas, preset_id);
}
AmazonCheck check_amazon_white_border(const imaging::Photo& canvas, const std::string& preset_id) {
  // 8-bit RGB and RGBA pictures are checked in place, without a converted copy.
  if (const auto* rgb = std::get_if<imaging::RgbImage>(&canvas)) return white_border_check(*rgb, preset_id);
  if (const auto* rgba = std::get_if<imaging::RgbaImage>(&canvas)) return white_border_check(*rgba, preset_id);
  // Other sample types are first reduced to 8 bits, so that the near-white threshold means the
  // same for them.
  return white_border_check(imaging::to_rgb8(canvas), preset_id);
}

}  // namespace brisquel::pipeline::compositing
