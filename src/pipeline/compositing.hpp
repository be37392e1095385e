#pragma once
// Turns a cut-out product into finished pixels: product layer, placement on a canvas, shadow and background
// layers, the final merge, and the white-background check of a finished canvas.
#include <cstdint>
#include <string>
#include <utility>

#include "base/records.hpp"
#include "imaging/imaging.hpp"

namespace brisquel::models::depth {
struct DepthEstimator;
}

namespace brisquel::pipeline::compositing {

// Places the product (photo + mask, optional depth map of the same size) on a canvas_width x canvas_height canvas
// with the config's product transform, over its shadow and the configured background. Opaque, except for a
// "transparent" background, where the result is the placed product alone with the mask as alpha.
imaging::RgbaImage compose_canvas(const imaging::RgbImage& product, const imaging::GrayImage& mask,
                                  const imaging::GrayImage* depth, uint32_t canvas_width, uint32_t canvas_height,
                                  const ProcessingConfig& config);
imaging::RgbaImage compose_canvas(const imaging::Photo& product, const imaging::GrayImage& mask,
                                  const imaging::GrayImage* depth, uint32_t canvas_width, uint32_t canvas_height,
                                  const ProcessingConfig& config);

// Composes at the photo's own size. The estimator (may be null) supplies the depth map of the realistic shadows;
// when it is missing or fails, the shadow is drawn without depth.
imaging::RgbaImage compose_at_photo_size(const imaging::RgbImage& photo, const imaging::GrayImage& mask,
                                         models::depth::DepthEstimator* estimator, const ProcessingConfig& config);
imaging::RgbaImage compose_at_photo_size(const imaging::Photo& photo, const imaging::GrayImage& mask,
                                         models::depth::DepthEstimator* estimator, const ProcessingConfig& config);

// The photo's RGB with the mask as alpha.
imaging::RgbaImage build_product_rgba(const imaging::RgbImage& photo, const imaging::GrayImage& mask);
imaging::RgbaImage build_product_rgba(const imaging::Photo& photo, const imaging::GrayImage& mask);
template <typename... Args>
imaging::RgbaImage make_product_layer(Args&&... args) {
  return build_product_rgba(std::forward<Args>(args)...);
}

// A canvas of zeros with `gray` copied (every value, 0 included) with its top-left corner at (x0, y0), clipped.
imaging::GrayImage place_gray_on_canvas(const imaging::GrayImage& gray, uint32_t canvas_width, uint32_t canvas_height,
                                        int64_t x0, int64_t y0);

// Blends the photo over the background through the mask: photo * a + background * (1 - a), a = mask / 255.
// Alpha is the mask value when keep_mask_alpha is true, else 255. Mask and background may be larger than the photo.
imaging::RgbaImage composite_over_background(const imaging::RgbImage& photo, const imaging::GrayImage& mask,
                                             const imaging::RgbaImage& background, bool keep_mask_alpha);
imaging::RgbaImage composite_over_background(const imaging::Photo& photo, const imaging::GrayImage& mask,
                                             const imaging::RgbaImage& background, bool keep_mask_alpha);
template <typename... Args>
imaging::RgbaImage composite_product(Args&&... args) {
  return composite_over_background(std::forward<Args>(args)...);
}

// Share of near-white pixels (R, G, B all >= 250) in a band along the canvas edges, sampled every 4th row and
// column; passes at 95 % or more. Alpha is ignored.
AmazonCheck check_amazon_white_border(const imaging::RgbaImage& canvas, const std::string& preset_id);
AmazonCheck check_amazon_white_border(const imaging::RgbImage& canvas, const std::string& preset_id);
AmazonCheck check_amazon_white_border(const imaging::Photo& canvas, const std::string& preset_id);

}  // namespace brisquel::pipeline::compositing
