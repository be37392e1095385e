/*
 * Decides whether an export should enlarge the cut-out product before composing it, and carries
 * out that enlargement. The decision measures the mask's crop, asks whether a preset's canvas
 * would scale the product above 1, and only then whether the crop fits the upscaler. The upscale
 * itself is a separate call that leaves its result in the cache entry. A refusal for size comes
 * back as a note, a failed upscale as an error text that can be worded as a note.
 */
#include "pipeline/smart_upscale.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/logging.hpp"
#include "imaging/crop.hpp"
#include "pipeline/compositing.hpp"
#include "pipeline/mod.hpp"

namespace brisquel::pipeline::smart_upscale {
namespace {

constexpr const char* kTarget = "brisquel_lib::pipeline::smart_upscale";

}  // namespace

Fit cut_out_fit(const imaging::GrayImage& mask) {
  if (const auto box = crop::crop_to_mask_bounds(mask)) return fit_of(box->width, box->height);
  return fit_of(mask.width, mask.height);
}

Fit cut_out_fit(cache::PreviewCacheEntry& entry) {
  if (!entry.mask) return fit_of(imaging::width_of(entry.original), imaging::height_of(entry.original));
  const crop::CropBox& box = cache::mask_geometry(entry).box;
  return fit_of(box.width, box.height);
}

Fit fit_of(uint32_t width, uint32_t height) {
  Fit f;
  f.width = width;
  f.height = height;
  f.fits = models::upscaler::fits_limit(f.width, f.height);
  // The reason is set exactly when `fits` is false; `decide` dereferences it on that condition.
  if (!f.fits)
    f.reason = fmt::format("The product is {}x{} pixels; Upscale 4x takes at most about {}x{}.", f.width, f.height,
                           models::upscaler::kTileSize * 8, models::upscaler::kTileSize * 8);
  return f;
}

bool canvas_needs_more_pixels(const imaging::GrayImage& mask, const ProcessingConfig& config) {
  const Fit cut = cut_out_fit(mask);
  // The crop carries a margin, so the product pixels are measured separately. Their bounds are
  // inclusive, hence the + 1: columns 10 to 19 are 10 wide. A mask without product pixels keeps
  // the crop's size.
  uint32_t bw = cut.width, bh = cut.height;
  if (const auto b = imaging::product_bounds(mask)) {
    bw = b->max_x - b->min_x + 1;
    bh = b->max_y - b->min_y + 1;
  }
  const std::optional<crop::CropPreset> custom =
      config.custom_preset
          ? std::optional(crop::custom_preset(config.custom_preset->width, config.custom_preset->height))
          : std::nullopt;
  const std::vector<crop::CropPreset> table = crop::crop_presets();
  const std::vector<crop::CropPreset> rows = crop::resolve_export_presets(
      config.crop_presets, custom, crop::image_size_preset(mask.width, mask.height), table);
  const float fill = fill_fraction(config);
  for (const crop::CropPreset& row : rows) {
    // One enlarging canvas is enough; a fit of exactly 1 does not count.
    if (compositing::fit_layout(row.width, row.height, cut.width, cut.height, bw, bh, fill).fit > 1.0f) return true;
  }
  return false;
}

Decision decide(const imaging::GrayImage& mask, const ProcessingConfig& config) {
  Decision d;
  // The config tests come before any scan of the mask. These returns leave the note empty, because
  // no wanted upscale was refused.
  if (!config.smart_upscale || config.crop_presets.empty() || config.background.bg_type == BgType::None) return d;
  if (!canvas_needs_more_pixels(mask, config)) return d;
  const Fit fit = cut_out_fit(mask);
  if (!fit.fits) {
    d.note = fmt::format("Exported without Smart Upscale: {}", *fit.reason);
    return d;
  }
  d.upscale = true;
  return d;
}

std::string failed_note(std::string_view error) {
  return fmt::format("Exported without Smart Upscale: the upscale failed ({})", error);
}

std::expected<void, std::string> upscale_cut_out(cache::PreviewCacheEntry& entry,
                                                 std::optional<models::upscaler::Upscaler>& slot,
                                                 const std::filesystem::path& model, const ProcessingConfig& config,
                                                 const std::optional<std::filesystem::path>& exposure_model) {
  if (!entry.mask) return std::unexpected(std::string("The photo has no cut-out yet"));
  // Lit as the export will light it, so the export finds the same corrected photo and keeps the upscale.
  if (cache::ensure_lighting(entry, config.lighting_enabled, config.lighting_intensity, config.auto_exposure,
                             config.auto_exposure ? exposure_model : std::nullopt))
    cache::invalidate_after_lighting(entry);
  const auto [cut, cut_mask] = crop::crop_to_product(*entry.lit, *entry.mask);
  // A filled slot is reused and `model` is then ignored. A failed creation leaves the slot empty,
  // so a later call tries again.
  if (!slot) {
    const models::session::SessionOptions options{models::session::kGpuMemLimit, models::session::kModelThreads, true};
    auto created = models::session::create_session(model, options);
    if (!created) return std::unexpected(fmt::format("Failed to init upscaler: {}", created.error()));
    slot = models::upscaler::Upscaler{std::move(created->session)};
  }
  // On failure the function returns before either upscaled field is assigned.
  auto upscaled = models::upscaler::upscale_image(*slot, cut, 4);
  if (!upscaled) return std::unexpected(std::move(upscaled.error()));
  const uint32_t w = imaging::width_of(*upscaled), h = imaging::height_of(*upscaled);
  // The mask is resampled to the size the upscaler really returned, so both images match pixel for
  // pixel: a 500x300 cut-out enlarged to 2000x1200 gets a 2000x1200 mask.
  entry.upscaled_mask = imaging::resize(cut_mask, w, h, imaging::Filter::Lanczos3);
  entry.upscaled_prod = std::move(*upscaled);
  logging::info(kTarget, "[smart-upscale] cut-out {}x{} upscaled to {}x{}", imaging::width_of(cut),
                imaging::height_of(cut), w, h);
  return {};
}

}  // namespace brisquel::pipeline::smart_upscale
