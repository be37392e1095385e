#pragma once
// The desktop preview's per-photo cache: everything computed so far for one photo.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "imaging.hpp"
#include "records.hpp"

namespace brisquel::pipeline::cache {

struct PreviewCacheEntry {
  imaging::Photo original;     // as loaded, oriented and turned; the source of every other layer
  std::string orig_b64;        // Base64 JPEG preview of `original`
  std::string mask_model_id;   // model that made `mask`; empty when it came from the photo's alpha
  std::optional<imaging::GrayImage> mask;      // size of `original`; > 128 is product
  std::optional<imaging::GrayImage> pre_mask;  // `mask` before the first touch-up
  std::optional<imaging::Photo> lit;           // `original` after lighting (or a copy of it)
  std::optional<imaging::RgbaImage> rgba;      // product layer, size of `original`
  std::optional<imaging::RgbaImage> shadow;    // shadow layer, size of `original`
  std::optional<imaging::GrayImage> depth;
  std::optional<imaging::RgbaImage> canvas_shadow;
  std::pair<uint32_t, uint32_t> canvas_shadow_size{0, 0};
  std::optional<imaging::RgbaImage> bg_img;  // rendered background at the size of `lit`
  std::optional<BackgroundSetting> last_background;
  std::optional<imaging::RgbaImage> bg_orig;  // custom background picture fitted into 2048 x 2048
  std::optional<std::string> bg_orig_path;
  std::optional<std::pair<uint32_t, uint32_t>> bg_native_size;
  std::optional<imaging::Photo> upscaled_prod;
  std::optional<imaging::GrayImage> upscaled_mask;
  bool last_lighting_enabled = false;
  float last_strength = 0.5f;
  bool last_auto_exposure = true;
  ShadowType last_shadow_type = ShadowType::Off;
  float last_opacity = 0.0f;
  float last_azimuth = 315.0f;
  float last_elevation = 40.0f;
  float last_distance = -1.0f;
  float last_blur = -1.0f;
};

// Keyed by the photo's path written with forward slashes.
using PreviewCaches = std::unordered_map<std::string, PreviewCacheEntry>;

// Whole MB (bytes / 1048576, rounded down, each layer separately; absent layers 0) of original, orig_b64, mask,
// pre_mask, lit, rgba, shadow, depth, canvas_shadow, bg_img, bg_orig, upscaled_prod, upscaled_mask.
std::array<uint64_t, 13> cache_layer_sizes(const PreviewCacheEntry& entry);

}  // namespace brisquel::pipeline::cache
