#include "pipeline/compositing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "imaging/blend.hpp"
#include "imaging/shadow/shadow.hpp"
#include "imaging/shadow/shadow_render.hpp"
#include "models/depth.hpp"
#include "pipeline/canvas.hpp"

namespace brisquel::pipeline::compositing {
namespace {

// Sides after scaling: max(1, trunc(side * s)), saturating.
uint32_t scaled_side(uint32_t side, float s) {
  return std::max<uint32_t>(1, imaging::saturate_u32(static_cast<float>(side) * s));
}

float degrees_to_radians(float degrees) { return (std::numbers::pi_v<float> * degrees) / 180.0f; }

// One layer of the product (its RGBA, mask or depth map) run through the product transform: scaled when the
// transform scales, turned when it turns. Each step only runs when needed, so an untouched layer is never copied.
template <typename Img>
struct Transformed {
  std::optional<Img> owned;
  const Img* view;
  const Img& get() const { return owned ? *owned : *view; }
};

template <typename Img>
Transformed<Img> transform_layer(const Img& src, float scale, bool rescale, float rotation, bool rotate) {
  Transformed<Img> t{std::nullopt, &src};
  if (rescale) {
    t.owned =
        imaging::resize(src, scaled_side(src.width, scale), scaled_side(src.height, scale), imaging::Filter::Lanczos3);
  }
  if (rotate) t.owned = imaging::rotate_about_center(t.get(), degrees_to_radians(rotation), {});
  return t;
}

bool is_depth_shadow(ShadowType type) { return type == ShadowType::Realistic || type == ShadowType::HyperRealistic; }

template <int C>
AmazonCheck white_border_check(const imaging::Image<uint8_t, C>& canvas, const std::string& preset_id) {
  const uint32_t width = canvas.width, height = canvas.height;
  float white_percent = 100.0f;
  if (height != 0) {
    const uint32_t bh = imaging::saturate_u32(0.1f * static_cast<float>(height));
    const uint32_t bw = imaging::saturate_u32(0.1f * static_cast<float>(width));
    uint64_t samples = 0, whites = 0;
    auto visit = [&](const uint8_t* px) {
      ++samples;
      if (px[0] > 249 && px[1] > 249 && px[2] > 249) ++whites;
    };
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
  if (layer.width < photo.width || layer.height < photo.height) {
    throw std::invalid_argument(fmt::format("{} of {}x{} is smaller than the {}x{} photo", what, layer.width,
                                            layer.height, photo.width, photo.height));
  }
}

}  // namespace

imaging::GrayImage place_gray_on_canvas(const imaging::GrayImage& gray, uint32_t canvas_width, uint32_t canvas_height,
                                        int64_t x0, int64_t y0) {
  imaging::GrayImage out(canvas_width, canvas_height);
  const blend::Overlap o = blend::overlap(gray, canvas_width, canvas_height, x0, y0);
  if (o.empty()) return out;
  const auto [xs, xe, ys, ye] = o;
#pragma omp parallel for schedule(static) if ((ye - ys) * (xe - xs) > imaging::kParallelWork)
  for (int64_t j = ys; j < ye; ++j) {
    std::memcpy(out.pixel(static_cast<uint32_t>(xs + x0), static_cast<uint32_t>(j + y0)),
                gray.pixel(static_cast<uint32_t>(xs), static_cast<uint32_t>(j)), static_cast<size_t>(xe - xs));
  }
  return out;
}

imaging::RgbaImage build_product_rgba(const imaging::RgbImage& photo, const imaging::GrayImage& mask) {
  require_cover(mask, photo, "mask");
  imaging::RgbaImage out(photo.width, photo.height);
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
        d[c] = imaging::saturate_u8(static_cast<float>(p[c]) * a + static_cast<float>(b[c]) * (1.0f - a));
      }
      d[3] = keep_mask_alpha ? m[x] : 255;
    }
  }
  return out;
}

imaging::RgbaImage composite_over_background(const imaging::Photo& photo, const imaging::GrayImage& mask,
                                             const imaging::RgbaImage& background, bool keep_mask_alpha) {
  return composite_over_background(imaging::to_rgb8(photo), mask, background, keep_mask_alpha);
}

imaging::RgbaImage compose_canvas(const imaging::RgbImage& product, const imaging::GrayImage& mask,
                                  const imaging::GrayImage* depth, uint32_t canvas_width, uint32_t canvas_height,
                                  const ProcessingConfig& config) {
  const ImageTransform t = config.product_transform.value_or(ImageTransform{1.0f, 0.0f, 0.0f, 0.0f});
  const float s = t.scale;
  const bool rescale = std::fabs(s - 1.0f) > 0.001f;
  const bool rotate = std::fabs(t.rotation) > 0.01f;
  const float fw = static_cast<float>(canvas_width), fh = static_cast<float>(canvas_height);

  // The product layer is built at its final size, then turned with its mask.
  Transformed<imaging::RgbImage> rgb = transform_layer(product, s, rescale, 0.0f, false);
  Transformed<imaging::GrayImage> placed_mask = transform_layer(mask, s, rescale, 0.0f, false);
  imaging::RgbaImage layer = build_product_rgba(rgb.get(), placed_mask.get());
  rgb.owned.reset();
  if (rotate) {
    layer = imaging::rotate_about_center(layer, degrees_to_radians(t.rotation), {});
    placed_mask.owned = imaging::rotate_about_center(placed_mask.get(), degrees_to_radians(t.rotation), {});
  }

  const int64_t x0 = imaging::saturate_i64(fw * 0.5f + t.offset_x * fw - static_cast<float>(layer.width) * 0.5f);
  const int64_t y0 = imaging::saturate_i64(fh * 0.5f + t.offset_y * fh - static_cast<float>(layer.height) * 0.5f);

  imaging::RgbaImage product_canvas(canvas_width, canvas_height);
  blend::copy_visible_pixels(layer, product_canvas, x0, y0);
  layer = {};
  const BgType bg_type = config.background.bg_type;
  if (bg_type == BgType::Transparent) return product_canvas;

  imaging::RgbaImage shadow_layer;
  if (config.shadow.shadow_type != ShadowType::Off) {
    const imaging::GrayImage canvas_mask = place_gray_on_canvas(placed_mask.get(), canvas_width, canvas_height, x0, y0);
    placed_mask.owned.reset();
    std::optional<imaging::GrayImage> canvas_depth;
    // Only the depth-based shadows read the depth map.
    if (depth && is_depth_shadow(config.shadow.shadow_type)) {
      const auto turned = transform_layer(*depth, s, rescale, t.rotation, rotate);
      canvas_depth = place_gray_on_canvas(turned.get(), canvas_width, canvas_height, x0, y0);
    }
    const uint32_t reference = std::max(imaging::saturate_u32(static_cast<float>(product.width) * s),
                                        imaging::saturate_u32(static_cast<float>(product.height) * s));
    shadow_layer = shadow::render_shadow(canvas_mask, canvas_depth ? &*canvas_depth : nullptr, config, reference);
  } else {
    shadow_layer = imaging::RgbaImage(canvas_width, canvas_height);
  }
  const imaging::RgbaImage background = canvas::render_background(canvas_width, canvas_height, config, true);
  return shadow::merge_layers(product_canvas, shadow_layer, background);
}

imaging::RgbaImage compose_canvas(const imaging::Photo& product, const imaging::GrayImage& mask,
                                  const imaging::GrayImage* depth, uint32_t canvas_width, uint32_t canvas_height,
                                  const ProcessingConfig& config) {
  return compose_canvas(imaging::to_rgb8(product), mask, depth, canvas_width, canvas_height, config);
}

namespace {

// `source`, when given, is the photo in its own layout for the depth model; otherwise `photo` is handed over.
imaging::RgbaImage compose_at_photo_size_impl(const imaging::RgbImage& photo, const imaging::Photo* source,
                                              const imaging::GrayImage& mask, models::depth::DepthEstimator* estimator,
                                              const ProcessingConfig& config) {
  const BgType bg_type = config.background.bg_type;
  const ShadowType shadow_type = config.shadow.shadow_type;
  if (bg_type == BgType::Transparent) return build_product_rgba(photo, mask);
  const imaging::RgbaImage background = canvas::render_background(photo.width, photo.height, config, true);
  if (shadow_type == ShadowType::Off) return composite_over_background(photo, mask, background, false);

  std::optional<imaging::GrayImage> depth;
  if (is_depth_shadow(shadow_type) && estimator) {
    auto estimated = source ? models::depth::estimate_depth(*estimator, *source)
                            : models::depth::estimate_depth(*estimator, imaging::Photo(photo));
    if (estimated) depth = std::move(*estimated);
  }
  const imaging::RgbaImage shadow_layer = shadow::render_shadow(mask, depth ? &*depth : nullptr, config, std::nullopt);
  return shadow::merge_layers(build_product_rgba(photo, mask), shadow_layer, background);
}

}  // namespace

imaging::RgbaImage compose_at_photo_size(const imaging::RgbImage& photo, const imaging::GrayImage& mask,
                                         models::depth::DepthEstimator* estimator, const ProcessingConfig& config) {
  return compose_at_photo_size_impl(photo, nullptr, mask, estimator, config);
}

imaging::RgbaImage compose_at_photo_size(const imaging::Photo& photo, const imaging::GrayImage& mask,
                                         models::depth::DepthEstimator* estimator, const ProcessingConfig& config) {
  return compose_at_photo_size_impl(imaging::to_rgb8(photo), &photo, mask, estimator, config);
}

AmazonCheck check_amazon_white_border(const imaging::RgbaImage& canvas, const std::string& preset_id) {
  return white_border_check(canvas, preset_id);
}
AmazonCheck check_amazon_white_border(const imaging::RgbImage& canvas, const std::string& preset_id) {
  return white_border_check(canvas, preset_id);
}
AmazonCheck check_amazon_white_border(const imaging::Photo& canvas, const std::string& preset_id) {
  return white_border_check(imaging::to_rgb8(canvas), preset_id);
}

}  // namespace brisquel::pipeline::compositing
