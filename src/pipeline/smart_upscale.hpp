#pragma once
// Smart upscaling for an export: the cut-out product is upscaled four times only where a preset's canvas needs more
// pixels of it than the photo has, and only when it fits the upscaler's tile limit. Anything else exports without
// the upscale and says why; it never fails the photo.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/records.hpp"
#include "models/upscaler.hpp"
#include "pipeline/cache.hpp"

namespace brisquel::pipeline::smart_upscale {

// The cut-out the upscaler would take (the product box with its margin, the whole photo without product pixels)
// and whether it fits the limit.
struct Fit {
  uint32_t width = 0;
  uint32_t height = 0;
  bool fits = false;
  std::optional<std::string> reason;  // why not, when it does not fit
};
Fit cut_out_fit(const imaging::GrayImage& mask);
// The same for a previewed photo's mask, from the geometry its preview keeps (no scan of the mask when it is kept).
Fit cut_out_fit(cache::PreviewCacheEntry& entry);
// The same for a cut-out of width x height.
Fit fit_of(uint32_t width, uint32_t height);

// True when some canvas of the config's presets would enlarge the product of this mask (its fit scale is above 1).
bool canvas_needs_more_pixels(const imaging::GrayImage& mask, const ProcessingConfig& config);

// What the export of a masked photo does about smart upscaling.
struct Decision {
  bool upscale = false;
  std::optional<std::string> note;  // said to the user when the export goes on without an upscale it wanted
};
Decision decide(const imaging::GrayImage& mask, const ProcessingConfig& config);

// The note of an upscale that was attempted and failed.
std::string failed_note(std::string_view error);

// Upscales the entry's cut-out (its photo lit by the config's lighting, cut as the export cuts it) into
// `upscaled_prod` and `upscaled_mask`, building the upscaler in `slot` from `model` when it is empty. The entry
// must hold its mask. Errors: "Failed to init upscaler: {}", the upscaler's texts.
std::expected<void, std::string> upscale_cut_out(cache::PreviewCacheEntry& entry,
                                                 std::optional<models::upscaler::Upscaler>& slot,
                                                 const std::filesystem::path& model, const ProcessingConfig& config,
                                                 const std::optional<std::filesystem::path>& exposure_model);

}  // namespace brisquel::pipeline::smart_upscale
