// The view's corrected photo and the display-size copies it is made from.
#include "pipeline/cache.hpp"

#include <algorithm>
#include <cmath>

#include "imaging/crop.hpp"
#include "models/lighting.hpp"

namespace brisquel::pipeline::cache {

namespace {

// Compares the wanted settings with those last stored by record_lighting. Strength is the
// intensity divided by 100, so moving the slider by half a point (0.005) still counts as the same,
// while two points (0.02) do not.
bool same_lighting(const PreviewCacheEntry& entry, bool lighting_enabled, float strength, bool auto_exposure) {
  return lighting_enabled == entry.last_lighting_enabled && !(std::fabs(entry.last_strength - strength) > 0.01f) &&
         auto_exposure == entry.last_auto_exposure;
}

void record_lighting(PreviewCacheEntry& entry, bool lighting_enabled, float strength, bool auto_exposure) {
  entry.last_lighting_enabled = lighting_enabled;
  entry.last_strength = strength;
  entry.last_auto_exposure = auto_exposure;
}

// Corrects the full-size photo. With lighting off the result is a plain copy, and the mask and
// model are not consulted.
imaging::Photo corrected(const imaging::Photo& photo, const imaging::GrayImage* mask, bool lighting_enabled,
                         float strength, const std::optional<std::filesystem::path>& exposure_model) {
  if (!lighting_enabled) return photo;
  return imaging::Photo(models::lighting::apply_lighting(photo, mask, strength, exposure_model));
}

// The view's corrected photo inside `within` (all of it when unset), from the view's photo statistics.
imaging::Photo corrected_view(PreviewView& view, float strength, const std::optional<crop::CropBox>& within) {
  // view.original must already be set, which ensure_view takes care of; it is dereferenced
  // unchecked.
  const imaging::Photo& photo = *view.original;
  const imaging::RgbImage* rgb = std::get_if<imaging::RgbImage>(&photo);
  std::optional<imaging::RgbImage> converted;
  // A photo already in 8-bit RGB is used in place. Otherwise `converted` owns the copy that `rgb`
  // points into, so it has to live until the correction is done.
  if (rgb == nullptr) rgb = &converted.emplace(imaging::to_rgb8(photo));
  // The statistics come from the whole view photo, not from the window, so every window is
  // corrected from the same figures. They are kept until ensure_view replaces the photo.
  if (!view.original_stats) view.original_stats = models::lighting::photo_stats(*rgb);
  const models::lighting::Window window =
      within ? models::lighting::Window{within->x, within->y, within->width, within->height}
             : models::lighting::Window{0, 0, rgb->width, rgb->height};
  return imaging::Photo(models::lighting::apply_lighting_within(*rgb, view.mask ? &*view.mask : nullptr, strength,
                                                                view.exposure_model, *view.original_stats, window));
}

// Whether a corrected part `have` (unset: all) holds the part `want` (unset: all).
bool covers(const std::optional<crop::CropBox>& have, const std::optional<crop::CropBox>& want) {
  if (!have) return true;
  if (!want) return false;
  // Sums are taken in 64 bits so that x + width cannot wrap. With `have` at x 100, width 200, a
  // `want` at x 150, width 100 ends at 250 and fits within 300; width 200 would end at 350 and
  // does not.
  return want->x >= have->x && want->y >= have->y &&
         uint64_t{want->x} + want->width <= uint64_t{have->x} + have->width &&
         uint64_t{want->y} + want->height <= uint64_t{have->y} + have->height;
}

// The view's longer side never exceeds what an 8-megapixel copy allows.
constexpr double kViewMaxPixels = 8.0e6;

}  // namespace

// Makes entry.lit match the settings. Returns true when an earlier corrected photo, full-size or
// view, was discarded, so a first build returns false.
bool ensure_lighting(PreviewCacheEntry& entry, bool lighting_enabled, float lighting_intensity, bool auto_exposure,
                     const std::optional<std::filesystem::path>& exposure_model) {
  const float strength = lighting_intensity / 100.0f;
  const bool same = same_lighting(entry, lighting_enabled, strength, auto_exposure);
  if (entry.lit && same) return false;
  // Worked out before the resets below, which erase what it looks at.
  const bool replaced = entry.lit.has_value() || (!same && entry.view.lit.has_value());
  // Both corrected photos share one set of recorded settings. A view photo made under the old ones
  // would pass as current once record_lighting has run.
  if (!same) entry.view.lit.reset();
  // Free the old corrected photo before building the new one: only one full-size copy at a time.
  entry.lit.reset();
  entry.lit = corrected(entry.original, entry.mask ? &*entry.mask : nullptr, lighting_enabled, strength,
                        auto_exposure ? exposure_model : std::optional<std::filesystem::path>{});
  record_lighting(entry, lighting_enabled, strength, auto_exposure);
  return replaced;
}

// The view's counterpart of ensure_lighting. The kept photo is reused when the settings match and
// its corrected part covers `within`; ensure_view must have run first.
bool ensure_view_lighting(PreviewCacheEntry& entry, bool lighting_enabled, float lighting_intensity, bool auto_exposure,
                          const std::optional<std::filesystem::path>& exposure_model,
                          const std::optional<crop::CropBox>& within) {
  PreviewView& view = entry.view;
  const float strength = lighting_intensity / 100.0f;
  const bool same = same_lighting(entry, lighting_enabled, strength, auto_exposure);
  if (view.lit && same && covers(view.lit_within, within)) return false;
  bool replaced = view.lit.has_value();
  // A full-size photo from the old settings has to go too, or full_size_lit would return it under
  // the new ones.
  if (!same && entry.lit) {
    entry.lit.reset();
    replaced = true;
  }
  view.lit.reset();
  // Set before corrected_view, which reads it, and kept for full_size_lit. Empty when auto
  // exposure is off.
  view.exposure_model = auto_exposure ? exposure_model : std::nullopt;
  if (lighting_enabled) {
    view.lit = corrected_view(view, strength, within);
    view.lit_within = within;
  } else {
    // Without lighting the whole view is valid, so the window is cleared and any later request is
    // covered.
    view.lit = *view.original;
    view.lit_within.reset();
  }
  record_lighting(entry, lighting_enabled, strength, auto_exposure);
  return replaced;
}

// Builds the full-size photo late, from the settings recorded for the view. The reference points
// into the entry and ends with the next reset of entry.lit.
const imaging::Photo& full_size_lit(PreviewCacheEntry& entry) {
  if (entry.lit) return *entry.lit;
  // Without lighting the corrected photo is the photo itself: no full-size copy.
  if (!entry.view.lit || !entry.last_lighting_enabled) return entry.original;
  entry.lit = corrected(entry.original, entry.mask ? &*entry.mask : nullptr, entry.last_lighting_enabled,
                        entry.last_strength, entry.view.exposure_model);
  return *entry.lit;
}

// Prepares the reduced photo and mask. entry.mask must be set; a scale of zero or less asks for
// the size to be worked out again.
void ensure_view(PreviewCacheEntry& entry) {
  PreviewView& view = entry.view;
  const imaging::GrayImage& mask = *entry.mask;
  const uint32_t w = imaging::width_of(entry.original), h = imaging::height_of(entry.original);
  if (view.scale <= 0.0 || !view.original) {
    // Large enough that the product's crop still fills its 1200-pixel layer.
    const auto box = crop::crop_to_mask_bounds(mask);
    const uint32_t side = box ? std::max(box->width, box->height) : std::max(w, h);
    double s = side > 1200 ? 1200.0 / side : 1.0;
    // The smaller limit wins. For a 6000 x 4000 photo whose crop is 3000 long, the crop gives 0.4
    // and the pixel limit about 0.58, so the view is 2400 x 1600.
    s = std::min(s, std::sqrt(kViewMaxPixels / (static_cast<double>(w) * h)));
    s = std::min(s, 1.0);
    const auto scaled = [s](uint32_t v) {
      return std::max<uint32_t>(1, static_cast<uint32_t>(std::ceil(static_cast<double>(v) * s)));
    };
    const uint32_t vw = scaled(w), vh = scaled(h);
    view.scale = s;
    // A new scale that rounds to the same size keeps the photo and everything derived from it.
    if (!view.original || imaging::width_of(*view.original) != vw || imaging::height_of(*view.original) != vh) {
      view.original =
          vw == w && vh == h ? entry.original : imaging::resize(entry.original, vw, vh, imaging::Filter::Lanczos3);
      view.quarter_turns = 0;
      view.original_stats.reset();
      // Everything kept at the view's size goes with the old view.
      view.mask.reset();
      view.silhouette.reset();
      view.lit.reset();
      view.shown_product.reset();
      view.shown_mask.reset();
      view.product_b64.reset();
      view.background_b64.reset();
      entry.rgba.reset();
      entry.shadow.reset();
      entry.depth.reset();
      entry.bg_img.reset();
      entry.last_background.reset();
    }
  }
  // Checked apart from the photo, since the mask can be missing while the photo is kept. It takes
  // its size from view.original so that the two line up pixel for pixel.
  if (!view.mask) {
    const uint32_t vw = imaging::width_of(*view.original), vh = imaging::height_of(*view.original);
    view.mask = vw == w && vh == h ? mask : imaging::resize(mask, vw, vh, imaging::Filter::Lanczos3);
  }
}

}  // namespace brisquel::pipeline::cache
