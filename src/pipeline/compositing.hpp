#pragma once
// Turns a cut-out product into finished pixels: product layer, placement on a canvas, shadow and background
// layers, the final merge, and the white-background check of a finished canvas.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/records.hpp"
#include "imaging/crop.hpp"
#include "imaging/imaging.hpp"

namespace brisquel::models::depth {
struct DepthEstimator;
}

namespace brisquel::pipeline::compositing {

// Where a cut-out goes on a frame before the config's product transform: the cut (the product's padded box) sized
// to product_width x product_height, that is `fit` times its own pixels, with its centre at (center_x, center_y)
// frame pixels.
struct Layout {
  uint32_t frame_width = 0;
  uint32_t frame_height = 0;
  uint32_t product_width = 0;
  uint32_t product_height = 0;
  float fit = 1.0f;
  float center_x = 0.0f;
  float center_y = 0.0f;
};

// A product of its own size centred on a frame_width x frame_height frame.
Layout centred_layout(uint32_t frame_width, uint32_t frame_height, uint32_t product_width, uint32_t product_height);

// A marketplace frame: the cut_width x cut_height cut scaled so that its tight box (box_width x box_height) takes
// `fill` of the limiting side (fit_scale), sides rounded, centred.
Layout fit_layout(uint32_t frame_width, uint32_t frame_height, uint32_t cut_width, uint32_t cut_height,
                  uint32_t box_width, uint32_t box_height, float fill);

// The photo-sized frame: the cut unscaled, where it stood in the photo.
Layout photo_layout(uint32_t photo_width, uint32_t photo_height, const crop::CropBox& cut);

// The same layout on a frame k times the size (a preview of it): sides rounded, at least one pixel.
Layout scaled_layout(const Layout& layout, double k);

// Composes a frame: the product (photo + mask, optional depth map of the same size) resized to the layout's product
// size when it differs, scaled, turned and moved by the config's product transform about the layout's centre (a
// turned product is kept whole), over its shadow and the configured background. Opaque, except for a "transparent"
// background, where the result is the placed product alone with the mask as alpha.
imaging::RgbaImage compose(const imaging::Photo& product, const imaging::GrayImage& mask,
                           const imaging::GrayImage* depth, const Layout& layout, const ProcessingConfig& config);

// The grey layer turned by `degrees` about its centre on a blank one large enough to hold it whole (each side grown
// by an even number of pixels), as the product's layers are turned on a frame.
imaging::GrayImage turn_whole(const imaging::GrayImage& gray, float degrees);

// Where the cut-out lies: the padded box the photo is cut to, and the product's tight box inside that cut.
struct CutGeometry {
  uint32_t photo_width = 0;
  uint32_t photo_height = 0;
  crop::CropBox box;    // the cut inside the photo (the whole photo when the mask holds no product)
  crop::CropBox tight;  // the product's pixels inside the cut (the whole cut when there are none)
};

// The geometry of a full-size mask.
CutGeometry cut_geometry(const imaging::GrayImage& mask);
// The same from the mask's product bounds (none: it holds no product) and its size.
CutGeometry cut_geometry(const std::optional<imaging::ProductBounds>& bounds, uint32_t width, uint32_t height);

// A photo ready for its frames: the corrected photo cut to the product's padded box with its mask, where that lies,
// the depth map of the cut when a depth shadow asks for one, and the upscaled cut that frames are scaled from when
// one is given.
struct PreparedCut {
  imaging::Photo cut;
  imaging::GrayImage cut_mask;
  CutGeometry geometry;
  std::optional<imaging::GrayImage> depth;
  const imaging::Photo* upscaled = nullptr;
  const imaging::GrayImage* upscaled_mask = nullptr;
};

// Cuts `lit` (full size) to the padded box of `mask`; the estimator (may be null) supplies the depth map of the
// depth shadows, which are drawn without one when it is missing or fails. `upscaled` and its mask, when both are
// given, must outlive the result.
PreparedCut prepare_cut(const imaging::Photo& lit, const imaging::GrayImage& mask,
                        models::depth::DepthEstimator* estimator, const ProcessingConfig& config,
                        const imaging::Photo* upscaled = nullptr, const imaging::GrayImage* upscaled_mask = nullptr);

// The frames a config asks for, in order (marketplace rows, "image-size" at the photo's size, "custom"); empty when
// none resolves, which means the photo-sized composition.
std::vector<crop::CropPreset> output_frames(const ProcessingConfig& config, const CutGeometry& geometry);

// The layout of `frame` (null: the photo-sized frame) for this cut.
Layout frame_layout(const CutGeometry& geometry, const crop::CropPreset* frame, const ProcessingConfig& config);

// One output picture: the prepared product composed on `frame` (null: the photo-sized frame).
imaging::RgbaImage compose_frame(const PreparedCut& prepared, const crop::CropPreset* frame,
                                 const ProcessingConfig& config);

// The same picture for a file, composed on one canvas: RGBA where keeps_alpha_channel, otherwise RGB with the same
// colour bytes.
imaging::Photo compose_output(const PreparedCut& prepared, const crop::CropPreset* frame,
                              const ProcessingConfig& config);

// Whether a composed file holds an alpha channel: a transparent background's, and every PNG's (opaque PNG files
// have always been written as RGBA).
bool keeps_alpha_channel(const ProcessingConfig& config);

// The photo's RGB with the mask as alpha.
imaging::RgbaImage build_product_rgba(const imaging::RgbImage& photo, const imaging::GrayImage& mask);
imaging::RgbaImage build_product_rgba(const imaging::Photo& photo, const imaging::GrayImage& mask);

// A canvas of zeros with `gray` copied (every value, 0 included) with its top-left corner at (x0, y0), clipped.
imaging::GrayImage place_gray_on_canvas(const imaging::GrayImage& gray, uint32_t canvas_width, uint32_t canvas_height,
                                        int64_t x0, int64_t y0);

// Blends the photo over the background through the mask: photo * a + background * (1 - a), a = mask / 255.
// Alpha is the mask value when keep_mask_alpha is true, else 255. Mask and background may be larger than the photo.
imaging::RgbaImage composite_over_background(const imaging::RgbImage& photo, const imaging::GrayImage& mask,
                                             const imaging::RgbaImage& background, bool keep_mask_alpha);
imaging::RgbaImage composite_over_background(const imaging::Photo& photo, const imaging::GrayImage& mask,
                                             const imaging::RgbaImage& background, bool keep_mask_alpha);

// Share of near-white pixels (R, G, B all >= 250) in a band along the canvas edges, sampled every 4th row and
// column; passes at 95 % or more. Alpha is ignored.
AmazonCheck check_amazon_white_border(const imaging::RgbaImage& canvas, const std::string& preset_id);
AmazonCheck check_amazon_white_border(const imaging::RgbImage& canvas, const std::string& preset_id);
AmazonCheck check_amazon_white_border(const imaging::Photo& canvas, const std::string& preset_id);

}  // namespace brisquel::pipeline::compositing
