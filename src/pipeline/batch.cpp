#include "pipeline/batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "imaging/crop.hpp"
#include "imaging/shadow.hpp"
#include "imaging/shadow_render.hpp"
#include "models/lighting.hpp"
#include "models/residency.hpp"
#include "pipeline/canvas.hpp"
#include "pipeline/compositing.hpp"
#include "pipeline/mod.hpp"

namespace brisquel::pipeline::batch {
namespace {

using imaging::GrayImage;
using imaging::Photo;

// The photo after the lighting options (a copy when lighting is off).
Photo lit_photo(const Photo& photo, const GrayImage* mask, const ProcessingConfig& config,
                const std::optional<std::filesystem::path>& exposure_model) {
  if (!config.lighting_enabled) return photo;
  return Photo(models::lighting::apply_lighting(photo, mask, config.lighting_intensity / 100.0f,
                                                config.auto_exposure ? exposure_model : std::nullopt));
}

BatchOutput single(Photo picture) {
  BatchOutput out;
  out.emplace_back(kDefaultLabel, std::move(picture));
  return out;
}

// Every table row of the requested ids cut from `picture` around its product and sized to the row; "default"
// with the picture itself when no id has a row.
BatchOutput crop_for_rows(Photo picture, const GrayImage& mask, const ProcessingConfig& config) {
  if (config.crop_presets.empty()) return single(std::move(picture));
  const auto table = crop::crop_presets();
  const auto rows = crop::resolve_batch_presets(config.crop_presets, table);
  if (rows.empty()) return single(std::move(picture));
  BatchOutput out;
  for (const crop::CropPreset& row : rows) {
    out.emplace_back(row.id, crop::crop_for_preset(picture, mask, row.width, row.height));
  }
  return out;
}

BatchOutput plain_route(const Photo& photo, const ProcessingConfig& config,
                        const std::optional<std::filesystem::path>& exposure_model) {
  Photo lit = lit_photo(photo, nullptr, config, exposure_model);
  if (config.crop_presets.empty()) return single(std::move(lit));
  const GrayImage whole(imaging::width_of(lit), imaging::height_of(lit), 255);
  return crop_for_rows(std::move(lit), whole, config);
}

std::expected<BatchOutput, std::string> cut_out_route(models::background::BackgroundRemover& remover,
                                                      models::depth::DepthEstimator* depth_estimator,
                                                      const Photo& photo, const ProcessingConfig& config,
                                                      const std::optional<std::filesystem::path>& exposure_model) {
  auto mask = models::background::remove_background(remover, photo);
  if (!mask) return std::unexpected(std::move(mask.error()));
  const Photo lit = lit_photo(photo, &*mask, config, exposure_model);
  const uint32_t w = imaging::width_of(lit), h = imaging::height_of(lit);
  const BgType bg_type = config.background.bg_type;
  imaging::RgbaImage composite;
  if (bg_type != BgType::Transparent && config.shadow.shadow_type != ShadowType::Off) {
    std::optional<GrayImage> depth;
    if (is_depth_shadow(config.shadow.shadow_type) && depth_estimator != nullptr) {
      if (auto estimated = models::depth::estimate_depth(*depth_estimator, lit)) depth = std::move(*estimated);
    }
    const imaging::RgbaImage shadow_layer =
        shadow::render_shadow(*mask, depth ? &*depth : nullptr, config, std::nullopt);
    composite = shadow::merge_layers(compositing::make_product_layer(lit, *mask), shadow_layer,
                                     canvas::render_background(w, h, config, true));
  } else {
    composite = compositing::composite_product(lit, *mask, canvas::render_background(w, h, config, true),
                                               bg_type == BgType::Transparent);
  }
  return crop_for_rows(Photo(std::move(composite)), *mask, config);
}

std::expected<BatchOutput, std::string> upscale_route(models::background::BackgroundRemover& remover,
                                                      models::upscaler::Upscaler* upscaler,
                                                      models::depth::DepthEstimator* depth_estimator,
                                                      const Photo& photo, const ProcessingConfig& config,
                                                      const std::optional<std::filesystem::path>& exposure_model) {
  auto mask = models::background::remove_background(remover, photo);
  if (!mask) return std::unexpected(std::move(mask.error()));
  auto [cut, cut_mask] = crop::crop_to_product(photo, *mask);
  mask.value() = GrayImage();  // the full-size mask is no longer needed
  const Photo lit = lit_photo(cut, &cut_mask, config, exposure_model);
  cut = Photo();
  const uint32_t lw = imaging::width_of(lit), lh = imaging::height_of(lit);

  std::optional<GrayImage> depth;
  if (is_depth_shadow(config.shadow.shadow_type) && depth_estimator != nullptr) {
    if (auto estimated = models::depth::estimate_depth(*depth_estimator, lit)) depth = std::move(*estimated);
  }

  uint32_t bw = lw, bh = lh;
  if (const auto b = imaging::product_bounds(cut_mask)) {
    bw = b->max_x - b->min_x + 1;
    bh = b->max_y - b->min_y + 1;
  }
  const float fill = fill_fraction(config);
  const auto table = crop::crop_presets();
  const auto rows = crop::resolve_batch_presets(config.crop_presets, table);
  if (rows.empty()) return single(lit);

  std::vector<float> scales;
  float largest = -std::numeric_limits<float>::infinity();
  for (const crop::CropPreset& row : rows) {
    scales.push_back(fit_scale(fill, row.width, row.height, bw, bh));
    largest = std::fmax(largest, scales.back());
  }

  // One upscale per photo at most, and only when some preset would enlarge the product.
  std::optional<Photo> upscaled;
  std::optional<GrayImage> upscaled_mask;
  if (largest > 1.0f && upscaler != nullptr) {
    auto result = models::upscaler::upscale_image(*upscaler, lit, 4);
    if (!result) return std::unexpected(std::move(result.error()));
    if (imaging::width_of(*result) != lw) {
      const uint32_t uw = imaging::width_of(*result), uh = imaging::height_of(*result);
      upscaled_mask = imaging::resize(cut_mask, uw, uh, imaging::Filter::Lanczos3);
      upscaled = std::move(*result);
    }
  }

  BatchOutput out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const float s = scales[i];
    const uint32_t w = imaging::round_u32(s * static_cast<float>(lw));
    const uint32_t h = imaging::round_u32(s * static_cast<float>(lh));
    const bool from_upscaled = s > 1.0f && upscaled.has_value();
    const Photo& source = from_upscaled ? *upscaled : lit;
    const GrayImage& source_mask = from_upscaled ? *upscaled_mask : cut_mask;
    const Photo product = imaging::resize(source, w, h, imaging::Filter::Lanczos3);
    const GrayImage product_mask = imaging::resize(source_mask, w, h, imaging::Filter::Lanczos3);
    std::optional<GrayImage> product_depth;
    if (depth) product_depth = imaging::resize(*depth, w, h, imaging::Filter::Lanczos3);
    out.emplace_back(rows[i].id,
                     Photo(compositing::compose_canvas(product, product_mask, product_depth ? &*product_depth : nullptr,
                                                       rows[i].width, rows[i].height, config)));
  }
  return out;
}

}  // namespace

std::expected<BatchModels, std::string> init_batch_models(const ProcessingConfig& config,
                                                          const std::filesystem::path& models_folder,
                                                          const models::session::SessionOptions& options,
                                                          bool has_bg_remover, bool has_upscaler,
                                                          bool has_depth_estimator) {
  BatchModels built;
  if (!has_bg_remover) {
    // The id comes from outside: only a catalogue background model may name a file.
    if (!models::residency::is_background_model_id(config.bg_model_id))
      return std::unexpected(fmt::format("Unknown background-removal model '{}'", config.bg_model_id));
    const std::filesystem::path path = models_folder / fmt::format("{}.onnx", config.bg_model_id);
    if (!models::session::model_file_present(path))
      return std::unexpected(fmt::format("Model {} not downloaded", config.bg_model_id));
    auto remover = models::background::create_background_remover(path, config.bg_model_id, options);
    if (!remover)
      return std::unexpected(models::background::unloadable_model_text(config.bg_model_id, remover.error()));
    built.bg_remover = std::move(*remover);
  }
  if (!has_upscaler && config.smart_upscale && !config.crop_presets.empty()) {
    const std::filesystem::path path = models_folder / kUpscalerFile;
    if (models::session::model_file_present(path)) {
      auto created = models::session::create_session(path, options);
      if (!created) return std::unexpected(fmt::format("Failed to init upscaler: {}", created.error()));
      built.upscaler = models::upscaler::Upscaler{std::move(created->session)};
    }
  }
  if (!has_depth_estimator && is_depth_shadow(config.shadow.shadow_type)) {
    const std::filesystem::path path = models_folder / kDepthFile;
    if (models::session::model_file_present(path)) {
      auto created = models::session::create_session(path, options);
      if (!created) return std::unexpected(fmt::format("Failed to init depth estimator: {}", created.error()));
      built.depth_estimator = models::depth::DepthEstimator{std::move(created->session)};
    }
  }
  return built;
}

std::expected<BatchOutput, std::string> process_photo_for_batch(
    models::background::BackgroundRemover& remover, models::upscaler::Upscaler* upscaler,
    models::depth::DepthEstimator* depth, const imaging::Photo& photo, const ProcessingConfig& config,
    const std::optional<std::filesystem::path>& exposure_model) {
  if (!wants_cut_out(config)) return plain_route(photo, config, exposure_model);
  if (config.smart_upscale && !config.crop_presets.empty()) {
    return upscale_route(remover, upscaler, depth, photo, config, exposure_model);
  }
  return cut_out_route(remover, depth, photo, config, exposure_model);
}

}  // namespace brisquel::pipeline::batch
