#pragma once
// The desktop preview's per-photo cache: everything computed so far for one photo, the mask touch-up tools, and
// the rules that say which layers a change makes stale. No locking here: the desktop state's lock covers the map.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/records.hpp"
#include "imaging/imaging.hpp"
#include "models/lighting.hpp"
#include "pipeline/compositing.hpp"

namespace brisquel::pipeline::cache {

// Display-size copies that the preview is computed from, so that a slider change or a touch-up costs a fraction of
// the photo's size. `scale` is chosen so that the product's crop is at least as large as its 1200-pixel layer.
struct PreviewView {
  double scale = 0.0;          // view side / photo side; 0 until the copies are made
  uint32_t quarter_turns = 0;  // clockwise quarter turns of the photo since `original` was made, modulo 4
  std::optional<imaging::Photo> original;
  std::optional<models::lighting::PhotoStats> original_stats;  // of `original`, for its lighting; goes with it
  std::optional<imaging::GrayImage> mask;                      // `mask` resized to the view
  bool mask_follows_strokes = false;        // brush strokes were painted into `mask` too since the last invalidation
  std::optional<imaging::Photo> lit;        // the view's corrected photo
  std::optional<crop::CropBox> lit_within;  // the part of `lit` corrected; unset: all of it
  // The product layer and the mask at the preview's size (the photo fitted into 1200 x 1200), where the shadow,
  // the background and the composite are made.
  std::optional<imaging::RgbaImage> shown_product;
  std::optional<imaging::GrayImage> shown_mask;
  // The mask placed on the shadow canvas as the last canvas shadow without a depth map had it: cut to `box`,
  // fitted to `width` x `height` and turned by `turn` degrees. Dropped with every change of the view's mask.
  struct PlacedSilhouette {
    crop::CropBox box;
    uint32_t width = 0;
    uint32_t height = 0;
    float turn = 0.0f;
    imaging::GrayImage mask;
    // The drop shadow's blurred silhouette and the settings it was made with, which only the opacity scales.
    std::optional<std::pair<ShadowSettings, imaging::GrayImage>> drop_blur;
  };
  std::optional<PlacedSilhouette> silhouette;
  std::optional<std::filesystem::path> exposure_model;  // the one the last corrected photo was made with
  // The full-size mask's geometry as the last preview found it, the product bounds it was made from and the mask
  // buffer they were found in; dropped with every change of the mask but a brush stroke's, which moves them along.
  std::optional<compositing::CutGeometry> geometry;
  std::optional<imaging::ProductBounds> bounds;
  const uint8_t* geometry_of = nullptr;
  bool geometry_follows_strokes = false;  // brush strokes moved `geometry` along since the last invalidation
  // Encoded layers, dropped whenever the layer they were made from changes: each form made on first use, the
  // Base64 PNG and the token of the raw pixels put into the layer store.
  struct Encoded {
    std::optional<std::string> png;
    std::optional<std::string> raw_token;
    PreviewResult::RawSize raw_size;
  };
  std::optional<Encoded> product_b64;
  std::optional<Encoded> shadow_b64;
  std::optional<Encoded> background_b64;
};

// Where an entry's photo was loaded from, so that its full-size data can be dropped and loaded again.
struct SourceFile {
  std::filesystem::path path;  // as given
  uint32_t rotation = 0;       // clockwise degrees applied when it was loaded
  uint32_t quarter_turns = 0;  // clockwise quarter turns since, modulo 4
  std::filesystem::file_time_type modified{};
  uintmax_t size = 0;
};

// A mask packed losslessly as runs: (value, LEB128 run length) pairs.
struct PackedMask {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string runs;
};

// What an entry keeps while its full-size data is dropped: the masks, which no file holds, and the view's size,
// so that the view made again is the one the page saw.
struct DroppedFullSize {
  uint32_t width = 0;  // the photo's
  uint32_t height = 0;
  std::optional<PackedMask> mask;
  std::optional<PackedMask> pre_mask;
  std::optional<PackedMask> view_mask;
  uint32_t view_width = 0;   // 0: no view had been made
  uint32_t view_height = 0;  // both as made, before the view's quarter turns
};

struct PreviewCacheEntry {
  imaging::Photo original;                     // as loaded, oriented and turned; the source of every other layer
  std::string orig_b64;                        // Base64 JPEG preview of `original`
  std::string mask_model_id;                   // model that made `mask`; empty when it came from the photo's alpha
  std::optional<imaging::GrayImage> mask;      // size of `original`; > 128 is product
  std::optional<imaging::GrayImage> pre_mask;  // `mask` before the first touch-up
  std::optional<imaging::Photo> lit;           // `original` after lighting; built for export and upscaling only
  std::optional<imaging::RgbaImage> rgba;      // product layer: the view cut to the product's box
  std::optional<imaging::RgbaImage> shadow;    // shadow layer, at the preview's size
  std::optional<imaging::GrayImage> depth;     // depth of the view's corrected photo
  std::optional<imaging::RgbaImage> canvas_shadow;
  std::pair<uint32_t, uint32_t> canvas_shadow_size{0, 0};
  float canvas_shadow_rotation = 0.0f;       // degrees the product was turned by when the canvas shadow was drawn
  std::optional<imaging::RgbaImage> bg_img;  // rendered background at the preview's size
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
  PreviewView view;
  std::optional<SourceFile> source;        // unset: the full-size data is never dropped
  std::optional<DroppedFullSize> dropped;  // set while the full-size data is dropped
  uint64_t last_used = 0;
};

// Keyed by the photo's path as given (pipeline::cache_key).
using PreviewCaches = std::unordered_map<std::string, PreviewCacheEntry>;

// A new entry for a loaded, already turned photo: its preview encoded, and the photo's alpha as the mask when any
// pixel's alpha is below 250. Error: the preview encoder's "Failed to encode preview JPEG: {}".
std::expected<PreviewCacheEntry, std::string> new_cache_entry(imaging::Photo photo);

// The same entry with the preview left to be encoded on first use (an empty `orig_b64`): for the export, whose
// entry is normally dropped again without ever being shown.
PreviewCacheEntry new_cache_entry_without_preview(imaging::Photo photo);

// How many entries keep their full-size data: the most recently used ones.
inline constexpr size_t kFullSizeKept = 3;

// A new entry for the photo at `path`, turned by `rotation` clockwise degrees, that remembers its file. With
// `encode_preview` false the preview is encoded on first use (new_cache_entry_without_preview).
// Errors: the loader's and the preview encoder's texts.
std::expected<PreviewCacheEntry, std::string> load_cache_entry(const std::filesystem::path& path, uint32_t rotation,
                                                               bool encode_preview);

// Adds `entry` under `key` as the most recently used entry; the full-size data of entries beyond the kFullSizeKept
// most recently used is dropped.
PreviewCacheEntry& add_entry(PreviewCaches& caches, const std::string& key, PreviewCacheEntry entry);

// The entry under `key`, made the most recently used one, with its full-size data loaded again if it was dropped
// (after the data of entries beyond the kFullSizeKept most recently used is dropped). Null when there is no entry,
// or when its file changed since it was loaded: the stale entry is then removed. Errors: the loader's texts, and
// "The photo changed on disk" when it loads at another size; the entry stays dropped.
std::expected<PreviewCacheEntry*, std::string> use_entry(PreviewCaches& caches, const std::string& key);

// Drops an entry's full-size data: the photo, the corrected photos, the masks (kept packed), the view's copies and
// every layer made from them. The encoded preview of the photo and the settings stay. Entries without a source
// file, or already dropped, are left alone.
void drop_full_size(PreviewCacheEntry& entry);

// Loads the dropped data again: the photo from its file, turned as before, the masks unpacked and the view made at
// the size it had. Errors as use_entry's.
std::expected<void, std::string> restore_full_size(PreviewCacheEntry& entry);

// The photo's width and height, also while its full-size data is dropped.
std::pair<uint32_t, uint32_t> photo_size(const PreviewCacheEntry& entry);

PackedMask pack_mask(const imaging::GrayImage& mask);
// Error: "Damaged packed mask" when the runs do not fill the mask exactly.
std::expected<imaging::GrayImage, std::string> unpack_mask(const PackedMask& packed);

// The entry's encoded preview of `original`, encoding it first when the entry was built without one.
std::expected<std::string, std::string> original_preview(PreviewCacheEntry& entry);

// Turns the photo and every layer aligned with it by a quarter turn (clockwise or anticlockwise), re-encodes the
// preview and drops the canvas and background layers. On an encoding error the entry stays as it was.
std::expected<void, std::string> rotate_cached_source(PreviewCacheEntry& entry, bool clockwise);

// Paints discs of `radius` into the mask at photo pixel positions: one at the first point, then one at every pixel of
// the Bresenham line from each point to the next (both ends included), exactly for every 64-bit position and radius.
// Discs are clipped to the mask; each segment is clipped to the positions whose discs reach the photo before it is
// drawn, and a segment costs its rows of the photo, not its length. No mask, no points: nothing happens.
// Fails, painting nothing, for more than kMaxStrokePoints points or more than kMaxStrokeWork of work (about a
// second; a stroke the page draws needs a small part of it).
inline constexpr size_t kMaxStrokePoints = 20000;
inline constexpr __int128 kMaxStrokeWork = 250'000'000;
std::expected<void, std::string> paint_brush_stroke(PreviewCacheEntry& entry, std::span<const StrokePoint> points,
                                                    uint8_t value, uint32_t radius);
// The refusal of a stroke of more than kMaxStrokePoints points.
std::expected<void, std::string> check_stroke_points(size_t count);

// Writes `value` into the mask over the 4-connected region around the sample whose colour (in the untouched
// photo) lies within tolerance / 100 * 441.67 of the sample's colour. No mask or a sample outside: nothing happens.
void apply_selection_fill(PreviewCacheEntry& entry, uint32_t sample_x, uint32_t sample_y, float tolerance,
                          uint8_t value);

// The full-size mask's geometry (the entry must hold a mask), found again only after the mask changed; a brush
// stroke moves it along where the pixels it painted tell the new bounds without a scan of the whole mask.
const compositing::CutGeometry& mask_geometry(PreviewCacheEntry& entry);

// Drops the upscaled product and its mask. The export command calls it once the export that used them is done.
void drop_upscaled_product(PreviewCacheEntry& entry);

// After a new mask from background removal: everything derived from the mask goes, pre_mask included, and the
// lighting counts as never computed.
void invalidate_after_new_mask(PreviewCacheEntry& entry);
// After a touch-up or a reset of the touch-ups: as above, but pre_mask stays.
void invalidate_after_mask(PreviewCacheEntry& entry);
// After `lit` changed: the product, depth and upscaled layers go.
void invalidate_after_lighting(PreviewCacheEntry& entry);

// Brings `lit` up to date with the lighting options (strength = intensity / 100, recomputed beyond a difference of
// 0.01). The `last_` lighting values describe both `lit` and the view's corrected photo: new options drop the view's.
// True when an existing corrected photo (full size or the view's) was replaced; the caller then calls
// invalidate_after_lighting.
bool ensure_lighting(PreviewCacheEntry& entry, bool lighting_enabled, float lighting_intensity, bool auto_exposure,
                     const std::optional<std::filesystem::path>& exposure_model);

// The same for the view's corrected photo (the view's copies must exist); new options drop a full-size `lit`.
// With `within` only that part of it needs to be corrected (its other pixels are unspecified); a corrected photo
// that does not cover it is made again.
bool ensure_view_lighting(PreviewCacheEntry& entry, bool lighting_enabled, float lighting_intensity, bool auto_exposure,
                          const std::optional<std::filesystem::path>& exposure_model,
                          const std::optional<crop::CropBox>& within = std::nullopt);

// `lit` at full size with the options the view's corrected photo was made with; without any, or with lighting off,
// `original` as it is.
const imaging::Photo& full_size_lit(PreviewCacheEntry& entry);

// Makes the view's copies of `original` and `mask` when they are missing (the entry must hold a mask).
void ensure_view(PreviewCacheEntry& entry);

// Whole MB (bytes / 1048576, rounded down, each layer separately; absent layers 0) of original, orig_b64, mask,
// pre_mask, lit, rgba, shadow, depth, canvas_shadow, bg_img, bg_orig, upscaled_prod, upscaled_mask.
std::array<uint64_t, 13> cache_layer_sizes(const PreviewCacheEntry& entry);

// At debug level only: the memory checkpoint line, one line per cached photo with its layer sizes, and the total.
// `label` is a snake_case checkpoint name.
void log_memory_snapshot(std::string_view label, const PreviewCaches& caches);

}  // namespace brisquel::pipeline::cache
