/*
 * Turns one loaded photo into finished pictures, and loads the models that the caller says it
 * lacks. A photo passes through background removal, lighting, cut preparation and an optional
 * upscale, then is composed once per frame; the steps before composing run once and the frames
 * share their results. A failed removal ends the photo with an error, while a failed upscale is
 * only left out.
 */
#include "pipeline/batch.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "imaging/crop.hpp"
#include "models/lighting.hpp"
#include "models/residency.hpp"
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
  // The intensity arrives as a percentage, 50 becoming 0.5. With auto exposure off, the exposure
  // model's path is withheld even if the caller gave one.
  return Photo(models::lighting::apply_lighting(photo, mask, config.lighting_intensity / 100.0f,
                                                config.auto_exposure ? exposure_model : std::nullopt));
}

// Filled by emplace_back because a braced list would copy the picture instead of moving it.
BatchOutput single(Photo picture) {
  BatchOutput out;
  out.emplace_back(kDefaultLabel, std::move(picture));
  return out;
}

// The four-times upscaled cut and its mask, made only when some frame enlarges the product.
struct Upscaled {
  Photo product;
  GrayImage mask;
};

std::expected<std::optional<Upscaled>, std::string> upscale_if_enlarged(models::upscaler::Upscaler* upscaler,
                                                                        const compositing::PreparedCut& prepared,
                                                                        const std::vector<crop::CropPreset>& frames,
                                                                        const ProcessingConfig& config) {
  // An empty optional is not an error: it tells the caller to compose from the cut as it is.
  if (!config.smart_upscale || upscaler == nullptr || frames.empty()) return std::nullopt;
  // One frame with a fit above 1 is enough, since the same upscale serves all frames; a fit of
  // exactly 1 does not count.
  const bool enlarges = std::ranges::any_of(frames, [&](const crop::CropPreset& f) {
    return compositing::frame_layout(prepared.geometry, &f, config).fit > 1.0f;
  });
  if (!enlarges) return std::nullopt;
  // A cut-out beyond the upscaler's limit, or a failed upscale, is exported without it.
  if (!models::upscaler::fits_limit(prepared.cut_mask.width, prepared.cut_mask.height)) return std::nullopt;
  auto result = models::upscaler::upscale_image(*upscaler, prepared.cut, 4);
  if (!result) {
    logging::warn(models::upscaler::kTarget, "[upscaler] exporting without the upscale: {}", result.error());
    return std::nullopt;
  }
  // At factor 4, equal widths can only mean a cut of zero width, with nothing to enlarge.
  if (imaging::width_of(*result) == imaging::width_of(prepared.cut)) return std::nullopt;
  const uint32_t uw = imaging::width_of(*result), uh = imaging::height_of(*result);
  // The mask is resampled instead of run through the model, and takes the product's new size so
  // that both share one pixel grid: 800x600 becomes 3200x2400.
  GrayImage mask = imaging::resize(prepared.cut_mask, uw, uh, imaging::Filter::Lanczos3);
  return Upscaled{std::move(*result), std::move(mask)};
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
    // The loader fills a ResidentModels, so a temporary one receives the remover, which is then
    // moved out.
    models::residency::ResidentModels loaded;
    if (auto ok = models::residency::load_bg_model(loaded, path, config.bg_model_id); !ok)
      return std::unexpected(std::move(ok.error()));
    built.bg_remover = std::move(loaded.bg_remover);
  }
  // A missing file leaves the member empty and the batch goes on; a file that is present but gives
  // no session ends it with an error. The depth estimator below follows the same rule.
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
  // The export's route: the cut-out (or the whole photo), corrected, on every frame asked for.
  std::optional<GrayImage> cut_out;
  if (wants_cut_out(config)) {
    auto mask = models::background::remove_background(remover, photo);
    if (!mask) return std::unexpected(std::move(mask.error()));
    cut_out = std::move(*mask);
  }
  // Without a cut-out, a mask of 255 everywhere takes in the whole photo. `mask` refers to one of
  // these two locals, so neither may be moved from while it is in use.
  const GrayImage whole = cut_out ? GrayImage() : GrayImage(imaging::width_of(photo), imaging::height_of(photo), 255);
  const GrayImage& mask = cut_out ? *cut_out : whole;
  Photo lit = lit_photo(photo, &mask, config, exposure_model);
  // With no background and no presets the lit photo is already the finished picture; the mask has
  // then served the lighting alone.
  if (config.background.bg_type == BgType::None && config.crop_presets.empty()) return single(std::move(lit));

  compositing::PreparedCut prepared = compositing::prepare_cut(lit, mask, depth, config);
  // Gives back the lit photo's pixels before the upscale and the frames allocate theirs; nothing
  // below reads it.
  lit = Photo();
  // Dropped ids can leave this empty although presets were asked for; the single photo-sized
  // picture is then made below.
  const std::vector<crop::CropPreset> frames = crop::resolve_batch_presets(config.crop_presets, crop::crop_presets());
  auto upscaled = upscale_if_enlarged(upscaler, prepared, frames, config);
  if (!upscaled) return std::unexpected(std::move(upscaled.error()));
  if (*upscaled) {
    // These point into `upscaled`, which must stay alive and unmoved until the last compose_output
    // call.
    prepared.upscaled = &(*upscaled)->product;
    prepared.upscaled_mask = &(*upscaled)->mask;
  }
  if (frames.empty()) return single(compositing::compose_output(prepared, nullptr, config));
  BatchOutput out;
  for (const crop::CropPreset& frame : frames)
    out.emplace_back(frame.id, compositing::compose_output(prepared, &frame, config));
  return out;
}

}  // namespace brisquel::pipeline::batch
