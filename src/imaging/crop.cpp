/*
 * Turns preset ids into output sizes and cuts pictures around the product found in a mask. Ids are
 * looked up in a built-in table or one the caller passes, and resolved rows follow the order
 * requested. Cutting starts from the product's bounds: one path adds a small margin and keeps the
 * size that results, the other shapes the box to a target aspect and resizes it.
 */
#include "imaging/crop.hpp"

#include <algorithm>
#include <cmath>

namespace brisquel::crop {

using imaging::GrayImage;
using imaging::Photo;

std::span<const CropPreset> preset_table() {
  // Built on the first call and kept until the program ends, so spans and row pointers taken from
  // it stay valid.
  static const std::vector<CropPreset> kTable = {
      {"amazon-main", "Amazon Main", 2000, 2000, true, true, 85, "", ""},
      {"amazon-secondary", "Amazon Secondary", 2000, 2000, false, false, 0, "", ""},
      {"etsy", "Etsy", 2000, 2000, false, true, 0, "", "PNG may exceed Etsy's 1 MB upload limit"},
      {"ebay", "eBay", 1600, 1600, false, false, 0, "White background recommended for eBay", ""},
      {"shopify", "Shopify", 2048, 2048, false, false, 0, "", ""},
      {"poshmark", "Poshmark", 1500, 1500, false, false, 0, "", ""},
      {"mercari", "Mercari", 1600, 1600, false, false, 0, "", ""},
      {"depop", "Depop", 1080, 1080, false, false, 0, "", ""},
      {"instagram-post", "Instagram Post", 1080, 1350, false, false, 0, "", ""},
      {"instagram-reel", "Instagram Reel", 1080, 1920, false, false, 0, "", ""},
      {"fb-marketplace", "Facebook Marketplace", 1200, 1200, false, false, 0, "", ""},
  };
  return kTable;
}

std::vector<CropPreset> crop_presets() {
  const auto table = preset_table();
  return {table.begin(), table.end()};
}

const CropPreset* find_preset(std::string_view id) {
  for (const CropPreset& row : preset_table()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The order of ids decides, not the order of the table, and unknown ids are skipped. For {"ebay",
// "amazon-main"} the eBay row has fill 0, so the Amazon Main row is returned.
const CropPreset* fill_fixing_preset(std::span<const std::string> ids) {
  for (const std::string& id : ids) {
    if (const CropPreset* row = find_preset(id); row && row->fixed_fill_percent != 0) return row;
  }
  return nullptr;
}

CropPreset image_size_preset(uint32_t width, uint32_t height) {
  return {kImageSizePresetId, "Image Size", width, height, false};
}

CropPreset custom_preset(uint32_t width, uint32_t height) { return {kCustomPresetId, "Custom", width, height, false}; }

namespace {

const CropPreset* find_row(const std::string& id, std::span<const CropPreset> table) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const CropPreset& p) { return p.id == id; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::vector<CropPreset> resolve_export_presets(std::span<const std::string> ids,
                                               const std::optional<CropPreset>& custom, const CropPreset& image_size,
                                               std::span<const CropPreset> table) {
  std::vector<CropPreset> rows;
  for (const std::string& id : ids) {
    // The two reserved ids are tested before the table, so they win over a row with the same id.
    // Unknown ids, and a custom id without a custom preset, add nothing; repeated ids give
    // repeated rows.
    if (id == kImageSizePresetId) {
      rows.push_back(image_size);
    } else if (id == kCustomPresetId) {
      if (custom) rows.push_back(*custom);
    } else if (const CropPreset* row = find_row(id, table)) {
      rows.push_back(*row);
    }
  }
  return rows;
}

std::vector<CropPreset> resolve_batch_presets(std::span<const std::string> ids, std::span<const CropPreset> table) {
  std::vector<CropPreset> rows;
  for (const std::string& id : ids) {
    if (const CropPreset* row = find_row(id, table)) rows.push_back(*row);
  }
  return rows;
}

std::optional<CropBox> crop_to_mask_bounds(const GrayImage& mask) {
  const auto b = imaging::product_bounds(mask);
  if (!b) return std::nullopt;
  return box_around(*b, mask.width, mask.height);
}

CropBox box_around(const imaging::ProductBounds& b, uint32_t width, uint32_t height) {
  // Five percent of the inclusive extent, rounded up. Bounds 100 to 209 span 110 pixels, so the
  // margin is 6 and, with room on both sides, the box starts at 94 and is 122 wide.
  const auto margin = [](uint32_t lo, uint32_t hi) {
    return imaging::saturate_u32(std::ceil(static_cast<float>(hi - lo + 1) * 0.05f));
  };
  const uint32_t mx = margin(b.min_x, b.max_x);
  const uint32_t my = margin(b.min_y, b.max_y);
  CropBox box;
  box.x = b.min_x > mx ? b.min_x - mx : 0;
  box.y = b.min_y > my ? b.min_y - my : 0;
  // The sum is taken in 64 bits so that it cannot wrap before the clamp to the picture's edge.
  box.width = static_cast<uint32_t>(std::min<uint64_t>(width, uint64_t{b.max_x} + mx + 1) - box.x);
  box.height = static_cast<uint32_t>(std::min<uint64_t>(height, uint64_t{b.max_y} + my + 1) - box.y);
  return box;
}

std::pair<Photo, GrayImage> crop_to_product(const Photo& photo, const GrayImage& mask) {
  const auto box = crop_to_mask_bounds(mask);
  if (!box) return {photo, mask};
  Photo cut = imaging::crop(photo, box->x, box->y, box->width, box->height);
  // The mask takes the rectangle the photo was actually cut to.
  GrayImage cut_mask = imaging::crop(mask, box->x, box->y, imaging::width_of(cut), imaging::height_of(cut));
  return {std::move(cut), std::move(cut_mask)};
}

Photo crop_for_preset(const Photo& picture, const GrayImage& mask, uint32_t width, uint32_t height) {
  using imaging::Filter;
  using imaging::saturate_u32;
  // Bounds come from the mask but are applied to the picture, so both need the same pixel grid.
  const auto b = imaging::product_bounds(mask);
  if (!b) return imaging::resize_to_cover(picture, width, height, Filter::Lanczos3);

  const uint32_t pw = imaging::width_of(picture);
  const uint32_t ph = imaging::height_of(picture);
  // Distances between the outermost pixels, one less than the pixel counts.
  const uint32_t bw = b->max_x - b->min_x;
  const uint32_t bh = b->max_y - b->min_y;
  const uint32_t cx = b->min_x + bw / 2;
  const uint32_t cy = b->min_y + bh / 2;

  uint32_t cw = saturate_u32(static_cast<float>(bw) * 1.2f);
  uint32_t ch = saturate_u32(static_cast<float>(bh) * 1.2f);
  const float box_aspect = static_cast<float>(cw) / static_cast<float>(ch);
  const float target_aspect = static_cast<float>(width) / static_cast<float>(height);
  // Extends the side that is short for the target. A 500 by 250 product becomes 600 by 300, and
  // for a square target the height rises to 600.
  if (box_aspect > target_aspect) {
    ch = saturate_u32(static_cast<float>(cw) / target_aspect);
  } else {
    cw = saturate_u32(static_cast<float>(ch) * target_aspect);
  }
  // Clamping after widening: a box larger than the picture loses the aspect and the resize stretches.
  cw = std::min(cw, pw);
  ch = std::min(ch, ph);
  // Signed arithmetic lets the centred start go negative before it is pulled to 0; the outer
  // minimum brings a box that overruns the far edge back inside. In a 1000-wide picture, cx = 900
  // with cw = 600 gives 600, moved to 400.
  const int64_t left = std::min<int64_t>(pw - cw, std::max<int64_t>(0, int64_t{cx} - cw / 2));
  const int64_t top = std::min<int64_t>(ph - ch, std::max<int64_t>(0, int64_t{cy} - ch / 2));
  const Photo cut = imaging::crop(picture, static_cast<uint32_t>(left), static_cast<uint32_t>(top), cw, ch);
  return imaging::resize(cut, width, height, Filter::Lanczos3);
}

}  // namespace brisquel::crop
