#pragma once
// Marketplace canvas presets and the geometry that fits a cut-out product to them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/imaging.hpp"

namespace brisquel::crop {

// One marketplace canvas and its rules.
struct CropPreset {
  std::string id;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  bool white_background = false;    // the export checks the white border
  bool jpeg_only = false;           // choosing it switches the format to JPEG
  uint32_t fixed_fill_percent = 0;  // the product's share of the canvas it always takes; 0: the user's choice
  std::string notice;               // shown under the preview while it is chosen; empty: none
  std::string png_notice;           // the same, only while the format is PNG
  bool operator==(const CropPreset&) const = default;
};

// The pseudo preset ids that only the export resolves.
inline constexpr const char* kImageSizePresetId = "image-size";
inline constexpr const char* kCustomPresetId = "custom";

// Left column, top row, width, height in pixels of the mask it was computed from.
struct CropBox {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const CropBox&) const = default;
};

// The eleven built-in marketplace presets with their rules, in display order: the one table every reader uses (the
// page keeps the same table; tables_fixture_test writes it to tests/fixtures/tables/ for the page's test).
std::span<const CropPreset> preset_table();
// The same as a new list.
std::vector<CropPreset> crop_presets();
// The table row of `id`, or none (pseudo ids have no row).
const CropPreset* find_preset(std::string_view id);
// The first of `ids` whose row fixes the fill, or none.
const CropPreset* fill_fixing_preset(std::span<const std::string> ids);

// The export's pseudo rows: "Image Size" at the photo's size and "Custom" at the requested size.
CropPreset image_size_preset(uint32_t width, uint32_t height);
CropPreset custom_preset(uint32_t width, uint32_t height);

// Rows for the requested ids in request order: "image-size" gives `image_size`, "custom" gives `custom` when there is
// one, any other id the first table row with exactly that id. Ids without a row are dropped; repeats are kept.
std::vector<CropPreset> resolve_export_presets(std::span<const std::string> ids,
                                               const std::optional<CropPreset>& custom, const CropPreset& image_size,
                                               std::span<const CropPreset> table);

// Table rows for the requested ids in request order; pseudo ids and unknown ids are dropped.
std::vector<CropPreset> resolve_batch_presets(std::span<const std::string> ids, std::span<const CropPreset> table);

// The bounding box of the mask's product pixels (value above 128) grown by a 5 % margin on each side (rounded up)
// and clipped to the mask, or none when the mask has no product pixel.
std::optional<CropBox> crop_to_mask_bounds(const imaging::GrayImage& mask);
// The same box around product bounds already found in a `width` x `height` mask.
CropBox box_around(const imaging::ProductBounds& bounds, uint32_t width, uint32_t height);

// The photo (in its own layout) and the mask cut to `crop_to_mask_bounds` of the mask (clipped to the photo), or
// copies of both when there is no box.
std::pair<imaging::Photo, imaging::GrayImage> crop_to_product(const imaging::Photo& photo,
                                                              const imaging::GrayImage& mask);

// Cuts a finished picture around its product (mask of the same size) to the target's aspect with 20 % room, and
// resizes that to exactly width x height with Lanczos3. Without product pixels the whole picture covers the target.
imaging::Photo crop_for_preset(const imaging::Photo& picture, const imaging::GrayImage& mask, uint32_t width,
                               uint32_t height);

}  // namespace brisquel::crop
