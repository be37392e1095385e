#include "pipeline/preview.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <numbers>

#include <fmt/format.h>

#include "base/gpu_probe.hpp"
#include "base/logging.hpp"
#include "imaging/blend.hpp"
#include "imaging/crop.hpp"
#include "imaging/image_loader.hpp"
#include "imaging/shadow/shadow.hpp"
#include "imaging/shadow/shadow_render.hpp"
#include "models/lighting.hpp"
#include "models/session.hpp"
#include "pipeline/canvas.hpp"
#include "pipeline/compositing.hpp"
#include "pipeline/encoding.hpp"
#include "pipeline/layer_store.hpp"

namespace brisquel::pipeline::preview {
namespace {

using Clock = std::chrono::steady_clock;
using models::session::whole_ms_since;

constexpr float kShadowFitSide = 960.0f;

constexpr double kBackgroundFitSide = 2048.0;

// The lighting-corrected photo, cached in the entry so that a later upscale starts from it too.
const imaging::Photo& corrected_photo(cache::PreviewCacheEntry& entry, const ProcessingConfig& config,
                                      const PipelineHost* app) {
  const auto model = config.auto_exposure ? resolve_iat_model_path(app) : std::nullopt;
  if (cache::ensure_lighting(entry, config.lighting_enabled, config.lighting_intensity, config.auto_exposure, model)) {
    cache::invalidate_after_lighting(entry);
  }
  return *entry.lit;
}

// The result of a photo without a cut-out: the corrected photo, over the background unless that is "none".
std::expected<PreviewResult, std::string> encode_plain(cache::PreviewCacheEntry& entry, const std::string& orig_b64,
                                                       const ProcessingConfig& config, const PipelineHost* app) {
  const imaging::Photo& photo = corrected_photo(entry, config, app);
  if (config.background.bg_type == BgType::None) return encoding::encode_composite_preview(photo, orig_b64, false);
  imaging::RgbaImage composed =
      canvas::render_background(imaging::width_of(photo), imaging::height_of(photo), config, false);
  blend::blend_over_in_place(composed, imaging::to_rgba8(photo));
  return encoding::encode_composite_preview(composed, orig_b64, false);
}

bool shadow_changed(const cache::PreviewCacheEntry& e, const ShadowSettings& s) {
  // A comparison with NaN is false, so NaN counts as unchanged.
  return s.shadow_type != e.last_shadow_type || std::fabs(e.last_opacity - s.opacity) > 0.001f ||
         std::fabs(e.last_azimuth - s.light_azimuth) > 0.1f || std::fabs(e.last_elevation - s.light_elevation) > 0.1f ||
         std::fabs(e.last_distance - s.shadow_distance) > 0.1f || std::fabs(e.last_blur - s.blur_radius) > 0.1f;
}

void record_shadow(cache::PreviewCacheEntry& e, const ShadowSettings& s) {
  e.last_shadow_type = s.shadow_type;
  e.last_opacity = s.opacity;
  e.last_azimuth = s.light_azimuth;
  e.last_elevation = s.light_elevation;
  e.last_distance = s.shadow_distance;
  e.last_blur = s.blur_radius;
}

// The background settings that decide the rendered layer; the image transform is placed by the page itself.
bool same_background(const BackgroundSetting& a, const BackgroundSetting& b) {
  return a.bg_type == b.bg_type && a.custom_color == b.custom_color && a.gradient == b.gradient &&
         a.image_path == b.image_path && a.preset_id == b.preset_id;
}

// The grey image cut to the mask's padded product box, or the whole image when there is no box.
imaging::GrayImage cut_gray(const imaging::GrayImage& gray, const std::optional<crop::CropBox>& box) {
  return box ? imaging::crop(gray, box->x, box->y, box->width, box->height) : gray;
}

// The product's box in the view: the photo's box scaled and rounded outward, clipped to the view.
crop::CropBox view_box(const crop::CropBox& box, double scale, uint32_t vw, uint32_t vh) {
  const auto lo = [scale](uint32_t v) { return static_cast<uint32_t>(std::floor(v * scale)); };
  const auto hi = [scale](uint32_t v) { return static_cast<uint32_t>(std::ceil(v * scale)); };
  const uint32_t x0 = std::min(lo(box.x), vw - 1), y0 = std::min(lo(box.y), vh - 1);
  const uint32_t x1 = std::clamp(hi(box.x + box.width), x0 + 1, vw);
  const uint32_t y1 = std::clamp(hi(box.y + box.height), y0 + 1, vh);
  return {x0, y0, x1 - x0, y1 - y0};
}

template <typename Image>
Image cut_view(const Image& image, const crop::CropBox& box, double scale) {
  const crop::CropBox b = view_box(box, scale, image.width, image.height);
  return imaging::crop(image, b.x, b.y, b.width, b.height);
}

// The image at `size`: resampled, or copied when it has that size (never copied to be resampled).
template <typename Image>
Image resized_to(const Image& image, std::pair<uint32_t, uint32_t> size) {
  if (image.width == size.first && image.height == size.second) return image;
  return imaging::resize(image, size.first, size.second, imaging::Filter::Lanczos3);
}

// The turn the export gives the product (degrees): none below a hundredth of a degree.
float product_turn(const ProcessingConfig& config) {
  const float r = config.product_transform ? config.product_transform->rotation : 0.0f;
  return std::fabs(r) > 0.01f ? r : 0.0f;
}

// Shadow canvas pixels per pixel of the product layer: the layer's outline, turned as the export turns it, fits
// into 960 x 960, never enlarged beyond four times.
float shadow_scale(const crop::CropBox& box, float degrees) {
  const float w = static_cast<float>(box.width), h = static_cast<float>(box.height);
  const float radians = degrees * std::numbers::pi_v<float> / 180.0f;
  const float c = std::fabs(std::cos(radians)), s = std::fabs(std::sin(radians));
  const float tw = w * c + h * s, th = w * s + h * c;
  return std::fmin(std::fmin(kShadowFitSide / tw, kShadowFitSide / th), 4.0f);
}

// Where the export puts this photo's product: its geometry and the first frame the config asks for (none: the
// photo-sized composition).
struct Placement {
  compositing::CutGeometry geometry;
  std::optional<crop::CropPreset> frame;
  compositing::Layout layout;
};

Placement placement_of(cache::PreviewCacheEntry& entry, const ProcessingConfig& config) {
  Placement p;
  p.geometry = cache::mask_geometry(entry);
  const std::vector<crop::CropPreset> frames = compositing::output_frames(config, p.geometry);
  if (!frames.empty()) p.frame = frames.front();
  p.layout = compositing::frame_layout(p.geometry, p.frame ? &*p.frame : nullptr, config);
  return p;
}

// A layer's Base64 PNG, encoded once per change of the layer.
std::expected<void, std::string> add_png(std::optional<cache::PreviewView::Encoded>& cached,
                                         const std::function<std::expected<std::string, std::string>()>& encode,
                                         std::optional<std::string>& text) {
  if (!cached) cached.emplace();
  if (!cached->png) {
    auto encoded = encode();
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    cached->png = std::move(*encoded);
  }
  text = *cached->png;
  return {};
}

// A layer's raw pixels in the layer store, named by token and size: put once per change of the layer, and again
// when the store has dropped them since.
void add_raw(std::optional<cache::PreviewView::Encoded>& cached, layer_store::LayerStore& store,
             const std::function<imaging::RgbaImage()>& pixels, std::optional<std::string>& token,
             std::optional<PreviewResult::RawSize>& size) {
  if (!cached) cached.emplace();
  if (!cached->raw_token || !layer_store::name_again(store, *cached->raw_token)) {
    imaging::RgbaImage image = pixels();
    cached->raw_size = {image.width, image.height};
    cached->raw_token = layer_store::put(store, std::move(image));
  }
  token = *cached->raw_token;
  size = cached->raw_size;
}

// The canvas shadow as the page takes it: its raw pixels in `store` when there is one (named in `out`'s
// shadow_token and shadow_raw), else its PNG (out.shadow_base64); each made once per change of the shadow.
std::expected<void, std::string> add_shadow_layer(cache::PreviewCacheEntry& entry, layer_store::LayerStore* store,
                                                  PreviewResult& out) {
  std::optional<cache::PreviewView::Encoded>& cached = entry.view.shadow_b64;
  if (store == nullptr)
    return add_png(
        cached, [&] { return encoding::encode_layer_png(*entry.canvas_shadow); }, out.shadow_base64);
  add_raw(
      cached, *store, [&] { return *entry.canvas_shadow; }, out.shadow_token, out.shadow_raw);
  return {};
}

// Lighting and the product layer: the view corrected (inside the product's box, unless the depth shadow's
// estimate reads all of it) and cut to the product's box, all that the layer shows.
void light_and_cut(cache::PreviewCacheEntry& entry, const ProcessingConfig& config, const Placement& placement,
                   const PipelineHost* app) {
  StageClock stage;
  cache::PreviewView& view = entry.view;
  const auto model = config.auto_exposure ? resolve_iat_model_path(app) : std::nullopt;
  std::optional<crop::CropBox> within;
  if (!is_depth_shadow(config.shadow.shadow_type))
    within = view_box(placement.geometry.box, view.scale, imaging::width_of(*view.original),
                      imaging::height_of(*view.original));
  if (cache::ensure_view_lighting(entry, config.lighting_enabled, config.lighting_intensity, config.auto_exposure,
                                  model, within)) {
    gpu_probe::log_vram_usage("after lighting/IAT");
    cache::invalidate_after_lighting(entry);
  }
  const imaging::Photo& lit = *view.lit;
  stage("lighting");

  if (!entry.rgba) {
    const crop::CropBox b =
        view_box(placement.geometry.box, view.scale, imaging::width_of(lit), imaging::height_of(lit));
    const imaging::Photo cut = imaging::crop(lit, b.x, b.y, b.width, b.height);
    const imaging::GrayImage cut_mask = imaging::crop(*view.mask, b.x, b.y, b.width, b.height);
    const auto* rgb = std::get_if<imaging::RgbImage>(&cut);
    entry.rgba = rgb ? compositing::build_product_rgba(*rgb, cut_mask) : compositing::build_product_rgba(cut, cut_mask);
    view.product_b64.reset();
  }
  stage("product");
}

// The shadow settings' state before the canvas shadow is drawn: whether it is drawn anew. The depth shadows' depth
// map is estimated from the corrected view here, so they come after light_and_cut.
bool prepare_shadow(cache::PreviewCacheEntry& entry, models::depth::DepthEstimator* depth_estimator,
                    const ShadowSettings& shadow) {
  const bool changed = shadow_changed(entry, shadow);
  if (shadow.shadow_type == ShadowType::Off) {
    if (changed) {
      entry.depth.reset();
      record_shadow(entry, shadow);
    }
    return false;
  }
  if (!changed && entry.canvas_shadow) return false;
  if (is_depth_shadow(shadow.shadow_type) && !entry.depth && depth_estimator != nullptr) {
    if (auto estimated = models::depth::estimate_depth(*depth_estimator, *entry.view.lit))
      entry.depth = std::move(*estimated);
  }
  record_shadow(entry, shadow);
  return true;
}

// Whether the canvas shadow is drawn anew: a shadow is shown and it was drawn anew, or for another turn, or never.
bool canvas_shadow_due(const cache::PreviewCacheEntry& entry, const ProcessingConfig& config, bool rendered) {
  return config.shadow.shadow_type != ShadowType::Off &&
         (rendered || !entry.canvas_shadow || entry.canvas_shadow_rotation != product_turn(config));
}

// Canvas shadow: the silhouette scaled by shadow_scale and turned as the export turns the product, centred on a
// 1200 canvas, drawn with the light fixed as the export draws it. The size follows the photo's product box; the
// pixels come from the view. `depth` is the depth map the depth shadows read (null for the others). With `ready`,
// a shadow drawn anew is also made ready for the page: its raw pixels put into `store` when there is one, else its
// PNG encoded. True when it was drawn anew.
bool draw_canvas_shadow(cache::PreviewCacheEntry& entry, const ProcessingConfig& config, const Placement& placement,
                        bool rendered, const imaging::GrayImage* depth, bool ready, layer_store::LayerStore* store) {
  StageClock stage;
  cache::PreviewView& view = entry.view;
  const ShadowSettings& shadow = config.shadow;
  const crop::CropBox& box = placement.geometry.box;
  const float turn = product_turn(config);
  if (shadow.shadow_type == ShadowType::Off) {
    entry.canvas_shadow.reset();
    view.shadow_b64.reset();
    return false;
  }
  if (!canvas_shadow_due(entry, config, rendered)) return false;
  const float k = shadow_scale(box, turn);
  const uint32_t fw = imaging::round_u32(k * static_cast<float>(box.width));
  const uint32_t fh = imaging::round_u32(k * static_cast<float>(box.height));
  const auto placed_layer = [&](const imaging::GrayImage& full) {
    imaging::GrayImage fitted = imaging::resize(cut_view(full, box, view.scale), fw, fh, imaging::Filter::Lanczos3);
    if (turn != 0.0f) fitted = compositing::turn_whole(fitted, turn);
    return center_on_shadow_canvas(fitted);
  };
  // The silhouette is placed again only when the mask or its placement changed (a depth map is placed anew).
  std::optional<cache::PreviewView::PlacedSilhouette>& kept = view.silhouette;
  if (!kept || kept->box != box || kept->width != fw || kept->height != fh || kept->turn != turn)
    kept = cache::PreviewView::PlacedSilhouette{box, fw, fh, turn, placed_layer(*view.mask), std::nullopt};
  std::optional<imaging::GrayImage> placed_depth;
  if (depth) placed_depth = placed_layer(*depth);
  stage("shadow_silhouette");
  if (shadow.shadow_type == ShadowType::DropShadow) {
    // An opacity change scales the blurred silhouette kept from the last drop shadow.
    ShadowSettings shape = shadow;
    shape.opacity = 0.0f;
    if (!kept->drop_blur || kept->drop_blur->first != shape)
      kept->drop_blur.emplace(shape, shadow::drop_shadow_blur(kept->mask, shadow, std::max(fw, fh)));
    entry.canvas_shadow = shadow::drop_shadow_from(kept->mask, kept->drop_blur->second, shadow.opacity);
  } else {
    entry.canvas_shadow =
        shadow::render_shadow(kept->mask, placed_depth ? &*placed_depth : nullptr, config, std::max(fw, fh));
  }
  entry.canvas_shadow_size = {kShadowCanvasSide, kShadowCanvasSide};
  entry.canvas_shadow_rotation = turn;
  view.shadow_b64.reset();
  stage("shadow");
  if (ready) {
    PreviewResult unused;
    // A failed encoding leaves the cache empty: the layers' encoding tries again and reports it.
    if (!add_shadow_layer(entry, store, unused)) view.shadow_b64.reset();
    stage(store != nullptr ? "shadow_raw" : "shadow_png");
  }
  return true;
}

// Lighting, product, shadow, canvas shadow and background stages, on the view's copies. Without a depth shadow the
// canvas shadow reads only the mask: it is drawn and made ready for the page beside the lighting.
void rebuild_layers(cache::PreviewCacheEntry& entry, models::depth::DepthEstimator* depth_estimator,
                    const ProcessingConfig& config, const Placement& placement, const PipelineHost* app) {
  const Clock::time_point started = Clock::now();
  StageClock stage;
  cache::ensure_view(entry);
  stage("view");
  const ShadowSettings& shadow = config.shadow;
  if (is_depth_shadow(shadow.shadow_type)) {
    light_and_cut(entry, config, placement, app);
    emit_preview_progress(app, "Generating shadow...", 75);
    const bool rendered = prepare_shadow(entry, depth_estimator, shadow);
    if (canvas_shadow_due(entry, config, rendered)) emit_preview_progress(app, "Generating canvas shadow...", 80);
    draw_canvas_shadow(entry, config, placement, rendered, entry.depth ? &*entry.depth : nullptr, false, nullptr);
  } else {
    layer_store::LayerStore* store = app != nullptr ? app->raw_layers : nullptr;
    // Only the depth shadows read the depth map, and the lighting drops it: settled here, before both run. A
    // thread that cannot be started leaves the shadow to this one, after the lighting.
    const bool rendered = prepare_shadow(entry, depth_estimator, shadow);
    const auto policy =
        canvas_shadow_due(entry, config, rendered) ? std::launch::async | std::launch::deferred : std::launch::deferred;
    auto beside = std::async(
        policy, [&] { return draw_canvas_shadow(entry, config, placement, rendered, nullptr, true, store); });
    light_and_cut(entry, config, placement, app);
    emit_preview_progress(app, "Generating shadow...", 75);
    if (beside.get()) emit_preview_progress(app, "Generating canvas shadow...", 80);
  }

  // Background at the preview's size of the frame.
  const auto shown = encoding::fit_size(placement.layout.frame_width, placement.layout.frame_height);
  if (!entry.last_background || !entry.bg_img || !same_background(*entry.last_background, config.background) ||
      std::pair{entry.bg_img->width, entry.bg_img->height} != shown) {
    entry.bg_img = canvas::render_background(shown.first, shown.second, config, false);
    entry.last_background = config.background;
    entry.view.background_b64.reset();
  }
  logging::trace(kTarget, "[preview] rebuild_layers: {}ms", whole_ms_since(started));
}

// The "image" background's photo fitted into 2048 x 2048, loaded again only when its path changed. A photo that
// fails to load keeps whatever is cached.
void refresh_background_photo(cache::PreviewCacheEntry& entry, const std::string& path) {
  if (entry.bg_orig && entry.bg_orig_path == path) return;
  auto loaded = image_loader::load_image(path);
  if (!loaded) return;
  const uint32_t w = imaging::width_of(*loaded), h = imaging::height_of(*loaded);
  const double k = std::min(kBackgroundFitSide / w, kBackgroundFitSide / h);
  const auto side = [k](uint32_t v) {
    return std::max<uint32_t>(1, imaging::saturate_cast<uint32_t>(std::round(static_cast<double>(v) * k)));
  };
  entry.bg_native_size = std::pair{w, h};
  entry.bg_orig = imaging::into_rgba8(imaging::resize(*loaded, side(w), side(h), imaging::Filter::Lanczos3));
  entry.bg_orig_path = path;
  entry.view.background_b64.reset();
}

std::expected<void, std::string> encode_layers(cache::PreviewCacheEntry& entry, const ProcessingConfig& config,
                                               const Placement& placement, PreviewResult& result,
                                               layer_store::LayerStore* store) {
  cache::PreviewView& view = entry.view;
  const uint32_t width = imaging::width_of(entry.original), height = imaging::height_of(entry.original);
  const crop::CropBox& box = placement.geometry.box;
  const auto product_pixels = [&] { return resized_to(*entry.rgba, encoding::fit_size(box.width, box.height)); };
  // With a store, the cut-out and the canvas shadow go there as raw pixels: their PNGs cost the page more to decode
  // than their pixels cost to carry. The fills compress well and stay PNG.
  if (store != nullptr) {
    add_raw(view.product_b64, *store, product_pixels, result.product_token, result.product_raw);
  } else if (auto product = add_png(
                 view.product_b64, [&] { return encoding::encode_layer_png(product_pixels()); }, result.product_base64);
             !product) {
    return product;
  }
  result.product_width = box.width;
  result.product_height = box.height;
  result.export_canvas_width = width;
  result.export_canvas_height = height;
  result.crop_offset_x = box.x;
  result.crop_offset_y = box.y;
  result.original_width = width;
  result.original_height = height;

  const compositing::Layout& layout = placement.layout;
  if (placement.frame) result.frame_id = placement.frame->id;
  result.frame_width = layout.frame_width;
  result.frame_height = layout.frame_height;
  result.product_fit = layout.fit;
  result.product_center_x = layout.center_x;
  result.product_center_y = layout.center_y;
  result.tight_box_x = placement.geometry.tight.x;
  result.tight_box_y = placement.geometry.tight.y;
  result.tight_box_width = placement.geometry.tight.width;
  result.tight_box_height = placement.geometry.tight.height;

  if (entry.canvas_shadow) {
    if (auto shadow = add_shadow_layer(entry, store, result); !shadow) return shadow;
    result.shadow_width = entry.canvas_shadow_size.first;
    const float side = static_cast<float>(std::max(box.width, box.height));
    result.shadow_fit = shadow_scale(box, entry.canvas_shadow_rotation) * side / static_cast<float>(kShadowCanvasSide);
    result.shadow_height = entry.canvas_shadow_size.second;
    result.shadow_rotation = entry.canvas_shadow_rotation;
  }

  const BackgroundSetting& bg = config.background;
  const imaging::RgbaImage* background = nullptr;
  if (bg.bg_type == BgType::Image) {
    if (bg.image_path) {
      refresh_background_photo(entry, *bg.image_path);
      if (entry.bg_orig) background = &*entry.bg_orig;
      if (entry.bg_orig && entry.bg_native_size) {
        result.background_native_width = entry.bg_native_size->first;
        result.background_native_height = entry.bg_native_size->second;
      }
    }
  } else if (background_kind(bg.bg_type).painted_by == Painter::BackEnd) {
    // Rendered at the preview's size, which is what the page is sent.
    background = &*entry.bg_img;
  }
  if (background) {
    return add_png(
        view.background_b64, [&] { return encoding::encode_layer_png(*background); }, result.background_base64);
  }
  return {};
}

// The preview JPEG of a composite already at its preview size.
std::expected<PreviewResult, std::string> encode_view_composite(const imaging::RgbaImage& composite,
                                                                std::string orig_b64, bool checkerboard) {
  // An opaque composite needs no flattening.
  imaging::RgbImage flat =
      encoding::fully_opaque(composite) ? imaging::to_rgb8(composite) : encoding::flatten(composite, checkerboard);
  auto jpeg = encoding::encode_preview_jpeg(flat);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  PreviewResult result;
  result.preview_base64 = std::move(*jpeg);
  result.original_base64 = std::move(orig_b64);
  result.preview_width = composite.width;
  result.preview_height = composite.height;
  return result;
}

// What the export composes, at the preview's size: the view's cut placed by the export's layout, scaled.
imaging::RgbaImage compose_view(const cache::PreviewCacheEntry& entry, const Placement& placement,
                                const ProcessingConfig& config) {
  const cache::PreviewView& view = entry.view;
  const compositing::Layout& full = placement.layout;
  const auto size = encoding::fit_size(full.frame_width, full.frame_height);
  compositing::Layout shown = compositing::scaled_layout(full, static_cast<double>(size.first) / full.frame_width);
  shown.frame_width = size.first;
  shown.frame_height = size.second;
  const crop::CropBox& box = placement.geometry.box;
  const crop::CropBox b = view_box(box, view.scale, imaging::width_of(*view.lit), imaging::height_of(*view.lit));
  const imaging::Photo cut = imaging::crop(*view.lit, b.x, b.y, b.width, b.height);
  const imaging::GrayImage cut_mask = cut_view(*view.mask, box, view.scale);
  std::optional<imaging::GrayImage> cut_depth;
  if (entry.depth) cut_depth = cut_view(*entry.depth, box, view.scale);
  return compositing::compose(cut, cut_mask, cut_depth ? &*cut_depth : nullptr, shown, config);
}

}  // namespace

void StageClock::operator()(std::string_view stage) {
  logging::trace(kTarget, "[preview] {}: {}ms", stage, whole_ms_since(last));
  last = Clock::now();
}

imaging::GrayImage center_on_shadow_canvas(const imaging::GrayImage& gray) {
  const int64_t side = kShadowCanvasSide;
  const int64_t x0 = (side - static_cast<int64_t>(gray.width)) / 2;
  const int64_t y0 = (side - static_cast<int64_t>(gray.height)) / 2;
  return compositing::place_gray_on_canvas(gray, kShadowCanvasSide, kShadowCanvasSide, x0, y0);
}

std::expected<PreviewResult, std::string> rebuild_and_encode(cache::PreviewCacheEntry& entry,
                                                             models::depth::DepthEstimator* depth,
                                                             const ProcessingConfig& config, const PipelineHost* app,
                                                             bool composite) {
  if (!entry.mask) return std::unexpected(std::string("No mask available — run background removal first"));
  const Clock::time_point started = Clock::now();
  auto original = cache::original_preview(entry);
  if (!original) return std::unexpected(std::move(original.error()));
  std::string orig_b64 = std::move(*original);
  emit_preview_progress(app, "Correcting colors...", 65);
  StageClock stage;
  const Placement placement = placement_of(entry, config);
  stage("placement");
  rebuild_layers(entry, depth, config, placement, app);

  std::expected<PreviewResult, std::string> result;
  if (composite) {
    emit_preview_progress(app, "Compositing...", 85);
    stage.last = Clock::now();
    const bool transparent = config.background.bg_type == BgType::Transparent;
    const imaging::RgbaImage composed = compose_view(entry, placement, config);
    stage("compose");
    result = encode_view_composite(composed, orig_b64, transparent);
    if (!result) return result;
    stage("composite_jpeg");
  } else {
    // The composite's size, which the page still reads.
    const auto [w, h] = encoding::fit_size(placement.layout.frame_width, placement.layout.frame_height);
    result->original_base64 = std::move(orig_b64);
    result->preview_width = w;
    result->preview_height = h;
  }

  emit_preview_progress(app, "Encoding preview...", 92);
  const Clock::time_point encode_started = Clock::now();
  if (auto layers = encode_layers(entry, config, placement, *result, app ? app->raw_layers : nullptr); !layers)
    return std::unexpected(std::move(layers.error()));
  logging::trace(kTarget, "[preview] encode_layer_data: {}ms", whole_ms_since(encode_started));
  logging::trace(kTarget, "[preview] rebuild_and_encode total: {}ms", whole_ms_since(started));
  return result;
}

std::expected<PreviewResult, std::string> process_single_preview(models::background::BackgroundRemover* remover,
                                                                 models::depth::DepthEstimator* depth,
                                                                 cache::PreviewCaches& caches,
                                                                 std::string_view image_path,
                                                                 const ProcessingConfig& config, bool force_bg_removal,
                                                                 const PipelineHost* app, bool composite) {
  const Clock::time_point started = Clock::now();
  logging::trace(kTarget, "[preview] ===== process_single_preview start =====");
  logging::trace(kTarget, "[preview] path='{}', force_bg={}, remove_bg={}, bg_type={}, model='{}'", image_path,
                 force_bg_removal, config.remove_bg, bg_type_variant_name(config.background.bg_type),
                 config.bg_model_id);

  const std::string key = cache_key(image_path);
  const Clock::time_point load_started = Clock::now();
  auto found = cache::use_entry(caches, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found != nullptr) {
    logging::trace(kTarget, "[preview] Image from cache: {}ms", whole_ms_since(load_started));
  } else {
    auto created =
        cache::load_cache_entry(std::filesystem::path(std::string(image_path)), config.source_rotation, true);
    if (!created) return std::unexpected(std::move(created.error()));
    *found = &cache::add_entry(caches, key, std::move(*created));
    logging::trace(kTarget, "[preview] Image loaded + cached: {}ms", whole_ms_since(load_started));
  }
  cache::PreviewCacheEntry& entry = **found;
  auto original = cache::original_preview(entry);  // an entry made by an export may not have it yet
  if (!original) return std::unexpected(std::move(original.error()));
  const std::string orig_b64 = std::move(*original);
  emit_preview_progress(app, "Loading image...", 5);

  if (!wants_cut_out(config)) return encode_plain(entry, orig_b64, config, app);

  if (force_bg_removal) {
    if (entry.mask && entry.mask_model_id == config.bg_model_id) {
      logging::trace(kTarget, "[preview] Mask already cached for model '{}'", config.bg_model_id);
    } else {
      emit_preview_progress(app, "Removing background...", 10);
      if (remover == nullptr) return std::unexpected(std::string("Background remover not available"));
      const Clock::time_point removal_started = Clock::now();
      auto mask = models::background::remove_background(*remover, entry.original);
      if (!mask) return std::unexpected(std::move(mask.error()));
      logging::trace(kTarget, "[preview] BG removal total (including model): {}ms", whole_ms_since(removal_started));
      gpu_probe::log_vram_usage("after BG removal");
      entry.mask = std::move(*mask);
      entry.mask_model_id = config.bg_model_id;
      cache::invalidate_after_new_mask(entry);
    }
  }
  if (!entry.mask) {
    return encoding::encode_composite_preview(corrected_photo(entry, config, app), orig_b64, false);
  }
  auto result = rebuild_and_encode(entry, depth, config, app, composite);
  logging::info(kTarget, "[preview] process_single_preview: {}ms", whole_ms_since(started));
  return result;
}

std::expected<UpscaledLayer, std::string> upscale_preview(cache::PreviewCaches& caches,
                                                          std::optional<models::upscaler::Upscaler>& slot,
                                                          std::string_view key,
                                                          const std::filesystem::path& model_path) {
  const auto found = cache::use_entry(caches, std::string(key));
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr) return std::unexpected(std::string("No preview cache for this image"));
  cache::PreviewCacheEntry& entry = **found;
  if (!entry.mask) {
    entry.mask = imaging::GrayImage(imaging::width_of(entry.original), imaging::height_of(entry.original), 255);
  }
  // The product at full size: the corrected photo (made now if the preview only made the view's) cut to the box.
  const auto box = crop::crop_to_mask_bounds(*entry.mask);
  const imaging::Photo& lit = cache::full_size_lit(entry);
  imaging::RgbImage product =
      box ? imaging::into_rgb8(imaging::crop(lit, box->x, box->y, box->width, box->height)) : imaging::to_rgb8(lit);
  const imaging::GrayImage product_mask = cut_gray(*entry.mask, box);

  if (!slot) {
    const models::session::SessionOptions options{models::session::kGpuMemLimit, 4, true};
    auto created = models::session::create_session(model_path, options);
    if (!created) return std::unexpected(fmt::format("Failed to init upscaler: {}", created.error()));
    slot = models::upscaler::Upscaler{std::move(created->session)};
  }
  auto upscaled = models::upscaler::upscale_image(*slot, imaging::Photo(std::move(product)), 4);
  if (!upscaled) return std::unexpected(std::move(upscaled.error()));
  const uint32_t w = imaging::width_of(*upscaled), h = imaging::height_of(*upscaled);
  imaging::GrayImage upscaled_mask = imaging::resize(product_mask, w, h, imaging::Filter::Lanczos3);
  auto text = encoding::encode_layer_png(compositing::build_product_rgba(*upscaled, upscaled_mask));
  if (!text) return std::unexpected(std::move(text.error()));
  entry.upscaled_prod = std::move(*upscaled);
  entry.upscaled_mask = std::move(upscaled_mask);
  return UpscaledLayer{std::move(*text), w, h};
}

}  // namespace brisquel::pipeline::preview
