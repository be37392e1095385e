#include "pipeline/cache.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "base/logging.hpp"
#include "base/memory_debug.hpp"
#include "imaging/crop.hpp"
#include "imaging/image_loader.hpp"
#include "models/lighting.hpp"
#include "pipeline/encoding.hpp"

namespace brisquel::pipeline::cache {
namespace {

constexpr uint64_t kMb = 1048576;

template <typename Image>
uint64_t mb_of(const std::optional<Image>& image) {
  return image ? static_cast<uint64_t>(image->data.size() * sizeof(typename Image::Sample)) / kMb : 0;
}

uint64_t mb_of(const std::optional<imaging::Photo>& photo) {
  return photo ? static_cast<uint64_t>(imaging::byte_size(*photo)) / kMb : 0;
}

template <typename T>
void turn(std::optional<T>& layer, bool clockwise) {
  if (layer) *layer = clockwise ? imaging::rotate90(*layer) : imaging::rotate270(*layer);
}

// The shadow canvas and the background layers, which a turn or a dropped photo makes anew.
void drop_canvas_layers(PreviewCacheEntry& entry) {
  entry.canvas_shadow.reset();
  entry.canvas_shadow_size = {0, 0};
  entry.bg_img.reset();
  entry.last_background.reset();
  entry.bg_orig.reset();
  entry.bg_orig_path.reset();
  entry.bg_native_size.reset();
}

// ---- Brush ----

using Wide = __int128;

// Stroke positions beyond this distance from the origin are pulled onto it, so that no sum or product of the line
// walk overflows; such positions lie some 10^12 pixels away from any photo.
constexpr int64_t kCoordinateLimit = int64_t{1} << 40;

int64_t clamp_coordinate(int64_t v) { return std::clamp(v, -kCoordinateLimit, kCoordinateLimit); }

// The largest s with s * s <= v.
uint64_t isqrt(unsigned __int128 v) {
  auto s = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
  while (static_cast<unsigned __int128>(s) * s > v) --s;
  while (static_cast<unsigned __int128>(s + 1) * (s + 1) <= v) ++s;
  return s;
}

struct DiscPainter {
  imaging::GrayImage& mask;
  uint8_t value;
  int64_t radius;
  bool whole_mask_painted = false;
  std::optional<imaging::ProductBounds> painted;  // a rectangle holding every pixel painted so far

  void grow(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    const imaging::ProductBounds b{static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1),
                                   static_cast<uint32_t>(y1)};
    if (!painted) {
      painted = b;
      return;
    }
    painted = imaging::ProductBounds{std::min(painted->min_x, b.min_x), std::min(painted->min_y, b.min_y),
                                     std::max(painted->max_x, b.max_x), std::max(painted->max_y, b.max_y)};
  }

  bool touches(int64_t cx, int64_t cy) const {
    const int64_t w = mask.width, h = mask.height;
    return cx + radius >= 0 && cx - radius <= w - 1 && cy + radius >= 0 && cy - radius <= h - 1;
  }

  bool covers_everything(int64_t cx, int64_t cy) const {
    const Wide r2 = Wide{radius} * radius;
    const int64_t w = mask.width, h = mask.height;
    const Wide far_x = std::max<Wide>(Wide{cx}, Wide{w - 1} - cx);
    const Wide far_y = std::max<Wide>(Wide{cy}, Wide{h - 1} - cy);
    return far_x * far_x + far_y * far_y <= r2;
  }

  // Every mask pixel (x, y) with (x - cx)^2 + (y - cy)^2 <= r^2, row by row.
  void stamp(int64_t cx, int64_t cy) {
    if (whole_mask_painted || !touches(cx, cy)) return;
    if (covers_everything(cx, cy)) {
      std::fill(mask.data.begin(), mask.data.end(), value);
      whole_mask_painted = true;
      grow(0, 0, int64_t{mask.width} - 1, int64_t{mask.height} - 1);
      return;
    }
    const int64_t w = mask.width, h = mask.height;
    const int64_t y0 = std::max<int64_t>(0, cy - radius);
    const int64_t y1 = std::min<int64_t>(h - 1, cy + radius);
    grow(std::max<int64_t>(0, cx - radius), y0, std::min<int64_t>(w - 1, cx + radius), y1);
    const auto r2 = static_cast<unsigned __int128>(Wide{radius} * radius);
    for (int64_t y = y0; y <= y1; ++y) {
      const int64_t dy = y - cy;
      const auto half = static_cast<int64_t>(isqrt(r2 - static_cast<unsigned __int128>(Wide{dy} * dy)));
      const int64_t x0 = std::max<int64_t>(0, cx - half);
      const int64_t x1 = std::min<int64_t>(w - 1, cx + half);
      if (x0 <= x1) {
        std::memset(mask.pixel(static_cast<uint32_t>(x0), static_cast<uint32_t>(y)), value,
                    static_cast<size_t>(x1 - x0 + 1));
      }
    }
  }
};

// Stamps a disc at every point of the Bresenham line from a to b (both ends included). The walk steps along the
// major axis; the minor offset after n steps is max(0, ceil((2 * minor * n - major) / (2 * major))), which is
// where the error-term form of the algorithm (error dx - dy; step x when twice the error exceeds -dy, step y when
// it is below dx) puts it. Only the steps whose major coordinate lies within the radius of the mask are visited.
void stamp_line(DiscPainter& painter, StrokePoint a, StrokePoint b) {
  const int64_t dx = b.x >= a.x ? b.x - a.x : a.x - b.x;
  const int64_t dy = b.y >= a.y ? b.y - a.y : a.y - b.y;
  const int64_t sx = a.x < b.x ? 1 : -1;
  const int64_t sy = a.y < b.y ? 1 : -1;
  const bool x_major = dx >= dy;
  const int64_t major = x_major ? dx : dy;
  const int64_t minor = x_major ? dy : dx;
  const int64_t major_start = x_major ? a.x : a.y;
  const int64_t major_sign = x_major ? sx : sy;
  const int64_t extent = x_major ? painter.mask.width : painter.mask.height;
  const int64_t lo = -painter.radius, hi = extent - 1 + painter.radius;

  int64_t first = 0, last = major;
  if (major_sign > 0) {
    first = std::max(first, lo - major_start);
    last = std::min(last, hi - major_start);
  } else {
    first = std::max(first, major_start - hi);
    last = std::min(last, major_start - lo);
  }
  for (int64_t n = first; n <= last && !painter.whole_mask_painted; ++n) {
    int64_t offset = 0;
    if (major > 0) {
      const Wide num = Wide{2} * minor * n - major;
      const Wide den = Wide{2} * major;
      offset = num <= 0 ? 0 : static_cast<int64_t>((num + den - 1) / den);
    }
    const int64_t along = n * major_sign, across = offset * (x_major ? sy : sx);
    if (x_major)
      painter.stamp(a.x + along, a.y + across);
    else
      painter.stamp(a.x + across, a.y + along);
  }
}

// ---- Selection ----

template <typename Index>
void fill_region(const imaging::RgbImage& rgb, imaging::GrayImage& mask, uint32_t sx, uint32_t sy, float threshold,
                 uint8_t value) {
  const uint32_t w = rgb.width, h = rgb.height;
  const uint8_t* sample = rgb.pixel(sx, sy);
  const float sr = sample[0], sg = sample[1], sb = sample[2];
  std::vector<uint8_t> visited(rgb.pixel_count(), 0);
  std::vector<Index> queue;
  const Index start = static_cast<Index>(sy) * w + sx;
  queue.push_back(start);
  visited[start] = 1;
  for (size_t head = 0; head < queue.size(); ++head) {
    const Index i = queue[head];
    const uint8_t* p = rgb.data.data() + static_cast<size_t>(i) * 3;
    const float dr = static_cast<float>(p[0]) - sr;
    const float dg = static_cast<float>(p[1]) - sg;
    const float db = static_cast<float>(p[2]) - sb;
    if (std::sqrt(dr * dr + dg * dg + db * db) > threshold) continue;
    mask.data[i] = value;
    const uint32_t x = static_cast<uint32_t>(i % w), y = static_cast<uint32_t>(i / w);
    auto visit = [&](Index n) {
      if (!visited[n]) {
        visited[n] = 1;
        queue.push_back(n);
      }
    };
    if (x > 0) visit(i - 1);
    if (x + 1 < w) visit(i + 1);
    if (y > 0) visit(i - w);
    if (y + 1 < h) visit(i + w);
  }
}

}  // namespace

PreviewCacheEntry new_cache_entry_without_preview(imaging::Photo photo) {
  PreviewCacheEntry entry;
  if (auto alpha = imaging::alpha8(photo)) {
    if (std::ranges::any_of(alpha->data, [](uint8_t a) { return a < 250; })) entry.mask = std::move(*alpha);
  }
  entry.original = std::move(photo);
  return entry;
}

std::expected<PreviewCacheEntry, std::string> new_cache_entry(imaging::Photo photo) {
  auto encoded = encoding::encode_original_preview(photo);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  PreviewCacheEntry entry = new_cache_entry_without_preview(std::move(photo));
  entry.orig_b64 = std::move(*encoded);
  return entry;
}

// ---- Full-size data kept for the most recently used entries ----

namespace {

// The file's size and modification time; nothing when it cannot be read.
std::optional<std::pair<std::filesystem::file_time_type, uintmax_t>> file_stamp(const std::filesystem::path& path) {
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return std::pair{modified, size};
}

bool source_unchanged(const SourceFile& source) {
  const auto stamp = file_stamp(source.path);
  return stamp && stamp->first == source.modified && stamp->second == source.size;
}

std::expected<imaging::Photo, std::string> load_turned(const std::filesystem::path& path, uint32_t rotation) {
  auto loaded = image_loader::load_image(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (rotation == 0) return std::move(*loaded);
  return image_loader::apply_source_rotation(std::move(*loaded), rotation);
}

// Drops the full-size data of every entry beyond the kFullSizeKept most recently used; `loading` counts as
// holding its data.
void drop_least_recent(PreviewCaches& caches, const PreviewCacheEntry* loading = nullptr) {
  std::vector<PreviewCacheEntry*> full;
  for (auto& [key, entry] : caches) {
    if (entry.source && (!entry.dropped || &entry == loading)) full.push_back(&entry);
  }
  if (full.size() <= kFullSizeKept) return;
  std::ranges::sort(full, [](const auto* a, const auto* b) { return a->last_used > b->last_used; });
  for (size_t i = kFullSizeKept; i < full.size(); ++i) drop_full_size(*full[i]);
}

void mark_used(PreviewCaches& caches, PreviewCacheEntry& entry) {
  uint64_t latest = 0;
  for (const auto& [key, other] : caches) latest = std::max(latest, other.last_used);
  entry.last_used = latest + 1;
}

void put_run(std::string& out, uint8_t value, size_t length) {
  out.push_back(static_cast<char>(value));
  for (; length >= 0x80; length >>= 7) out.push_back(static_cast<char>((length & 0x7f) | 0x80));
  out.push_back(static_cast<char>(length));
}

}  // namespace

PackedMask pack_mask(const imaging::GrayImage& mask) {
  PackedMask packed{mask.width, mask.height, {}};
  const uint8_t* p = mask.data.data();
  const uint8_t* const end = p + mask.data.size();
  while (p < end) {
    const uint8_t value = *p;
    const uint8_t* q = p + 1;
    while (q < end && *q == value) ++q;
    put_run(packed.runs, value, static_cast<size_t>(q - p));
    p = q;
  }
  return packed;
}

std::expected<imaging::GrayImage, std::string> unpack_mask(const PackedMask& packed) {
  imaging::GrayImage mask(packed.width, packed.height);
  const std::string& runs = packed.runs;
  size_t at = 0, filled = 0;
  const size_t total = mask.data.size();
  while (at < runs.size()) {
    const auto value = static_cast<uint8_t>(runs[at++]);
    size_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (at == runs.size() || shift > 56) return std::unexpected(std::string("Damaged packed mask"));
      const auto byte = static_cast<uint8_t>(runs[at++]);
      length |= static_cast<size_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    if (length == 0 || length > total - filled) return std::unexpected(std::string("Damaged packed mask"));
    std::memset(mask.data.data() + filled, value, length);
    filled += length;
  }
  if (filled != total) return std::unexpected(std::string("Damaged packed mask"));
  return mask;
}

std::expected<PreviewCacheEntry, std::string> load_cache_entry(const std::filesystem::path& path, uint32_t rotation,
                                                               bool encode_preview) {
  // The stamp is taken before the read, so a change during the read counts as a change.
  const auto stamp = file_stamp(path);
  auto photo = load_turned(path, rotation);
  if (!photo) return std::unexpected(std::move(photo.error()));
  PreviewCacheEntry entry;
  if (encode_preview) {
    auto made = new_cache_entry(std::move(*photo));
    if (!made) return std::unexpected(std::move(made.error()));
    entry = std::move(*made);
  } else {
    entry = new_cache_entry_without_preview(std::move(*photo));
  }
  if (stamp) entry.source = SourceFile{path, rotation, 0, stamp->first, stamp->second};
  return entry;
}

PreviewCacheEntry& add_entry(PreviewCaches& caches, const std::string& key, PreviewCacheEntry entry) {
  auto [it, added] = caches.insert_or_assign(key, std::move(entry));
  mark_used(caches, it->second);
  drop_least_recent(caches);
  return it->second;
}

std::expected<PreviewCacheEntry*, std::string> use_entry(PreviewCaches& caches, const std::string& key) {
  auto it = caches.find(key);
  if (it == caches.end()) return nullptr;
  PreviewCacheEntry& entry = it->second;
  if (entry.dropped && !source_unchanged(*entry.source)) {
    caches.erase(it);
    return nullptr;
  }
  mark_used(caches, entry);
  // Others make room before this one is loaded again.
  drop_least_recent(caches, &entry);
  if (auto restored = restore_full_size(entry); !restored) return std::unexpected(std::move(restored.error()));
  return &entry;
}

void drop_full_size(PreviewCacheEntry& entry) {
  if (!entry.source || entry.dropped) return;
  DroppedFullSize dropped;
  dropped.width = imaging::width_of(entry.original);
  dropped.height = imaging::height_of(entry.original);
  if (entry.mask) dropped.mask = pack_mask(*entry.mask);
  if (entry.pre_mask) dropped.pre_mask = pack_mask(*entry.pre_mask);
  PreviewView& view = entry.view;
  if (view.original) {
    dropped.view_width = imaging::width_of(*view.original);
    dropped.view_height = imaging::height_of(*view.original);
    if (view.quarter_turns % 2 == 1) std::swap(dropped.view_width, dropped.view_height);
  }
  // The view's mask may hold strokes painted at its own scale: it is kept as it is.
  if (view.mask) dropped.view_mask = pack_mask(*view.mask);
  entry.original = imaging::Photo{};
  entry.mask.reset();
  entry.pre_mask.reset();
  entry.lit.reset();
  entry.rgba.reset();
  entry.shadow.reset();
  entry.depth.reset();
  drop_canvas_layers(entry);
  drop_upscaled_product(entry);
  view.original.reset();
  view.mask.reset();
  view.lit.reset();
  view.shown_product.reset();
  view.shown_mask.reset();
  view.product_b64.reset();
  view.shadow_b64.reset();
  view.background_b64.reset();
  entry.dropped = std::move(dropped);
}

std::expected<void, std::string> restore_full_size(PreviewCacheEntry& entry) {
  if (!entry.dropped) return {};
  const DroppedFullSize& dropped = *entry.dropped;
  const SourceFile& source = *entry.source;
  PreviewView& view = entry.view;
  auto photo = load_turned(source.path, source.rotation);
  if (!photo) return std::unexpected(std::move(photo.error()));
  // The view is made where it was made, before the turns that followed it, and turned with the photo.
  const uint32_t view_turns = dropped.view_width != 0 ? view.quarter_turns : 0;
  for (uint32_t i = 0; i < (source.quarter_turns + 4 - view_turns) % 4; ++i) *photo = imaging::rotate90(*photo);
  std::optional<imaging::Photo> view_original;
  if (dropped.view_width != 0) {
    const uint32_t vw = dropped.view_width, vh = dropped.view_height;
    const bool whole = vw == imaging::width_of(*photo) && vh == imaging::height_of(*photo);
    view_original = whole ? *photo : imaging::resize(*photo, vw, vh, imaging::Filter::Lanczos3);
    for (uint32_t i = 0; i < view_turns; ++i) {
      *photo = imaging::rotate90(*photo);
      *view_original = imaging::rotate90(*view_original);
    }
  }
  if (imaging::width_of(*photo) != dropped.width || imaging::height_of(*photo) != dropped.height)
    return std::unexpected(std::string("The photo changed on disk"));
  auto unpack =
      [](const std::optional<PackedMask>& packed) -> std::expected<std::optional<imaging::GrayImage>, std::string> {
    if (!packed) return std::nullopt;
    auto mask = unpack_mask(*packed);
    if (!mask) return std::unexpected(std::move(mask.error()));
    return std::optional(std::move(*mask));
  };
  auto mask = unpack(dropped.mask);
  auto pre_mask = unpack(dropped.pre_mask);
  auto view_mask = unpack(dropped.view_mask);
  if (!mask || !pre_mask || !view_mask)
    return std::unexpected(!mask ? mask.error() : !pre_mask ? pre_mask.error() : view_mask.error());
  view.original = std::move(view_original);
  entry.original = std::move(*photo);
  entry.mask = std::move(*mask);
  entry.pre_mask = std::move(*pre_mask);
  view.mask = std::move(*view_mask);
  entry.dropped.reset();
  return {};
}

std::pair<uint32_t, uint32_t> photo_size(const PreviewCacheEntry& entry) {
  if (entry.dropped) return {entry.dropped->width, entry.dropped->height};
  return {imaging::width_of(entry.original), imaging::height_of(entry.original)};
}

std::expected<std::string, std::string> original_preview(PreviewCacheEntry& entry) {
  if (entry.orig_b64.empty()) {
    auto encoded = encoding::encode_original_preview(entry.original);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    entry.orig_b64 = std::move(*encoded);
  }
  return entry.orig_b64;
}

std::expected<void, std::string> rotate_cached_source(PreviewCacheEntry& entry, bool clockwise) {
  imaging::Photo turned = clockwise ? imaging::rotate90(entry.original) : imaging::rotate270(entry.original);
  auto encoded = encoding::encode_original_preview(turned);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  entry.original = std::move(turned);
  entry.orig_b64 = std::move(*encoded);
  const uint32_t turns = clockwise ? 1 : 3;
  if (entry.source) entry.source->quarter_turns = (entry.source->quarter_turns + turns) % 4;
  entry.view.quarter_turns = (entry.view.quarter_turns + turns) % 4;
  // The photo and the masks turn; what was computed from them is computed again from the turned photo, as an
  // export of the turned file would.
  turn(entry.mask, clockwise);
  turn(entry.pre_mask, clockwise);
  turn(entry.view.original, clockwise);
  turn(entry.view.mask, clockwise);
  entry.lit.reset();
  entry.rgba.reset();
  entry.shadow.reset();
  entry.depth.reset();
  drop_upscaled_product(entry);
  entry.view.lit.reset();
  entry.view.shown_product.reset();
  entry.view.shown_mask.reset();
  entry.view.product_b64.reset();
  entry.view.shadow_b64.reset();
  entry.view.background_b64.reset();
  drop_canvas_layers(entry);
  return {};
}

namespace {

// A disc at the first point, then the line to each next point.
template <typename Map>
void paint_stroke(DiscPainter& painter, std::span<const StrokePoint> points, const Map& map) {
  StrokePoint previous = map(points.front());
  painter.stamp(previous.x, previous.y);
  for (size_t i = 1; i < points.size() && !painter.whole_mask_painted; ++i) {
    const StrokePoint current = map(points[i]);
    stamp_line(painter, previous, current);
    previous = current;
  }
}

}  // namespace

void paint_brush_stroke(PreviewCacheEntry& entry, std::span<const StrokePoint> points, uint8_t value, uint32_t radius) {
  if (!entry.mask || points.empty() || entry.mask->empty()) return;
  imaging::GrayImage& mask = *entry.mask;
  const int64_t radius_limit = 2 * (int64_t{mask.width} + mask.height);
  DiscPainter painter{mask, value, std::min<int64_t>(radius, radius_limit)};
  auto clamped = [](const StrokePoint& p) { return StrokePoint{clamp_coordinate(p.x), clamp_coordinate(p.y)}; };
  paint_stroke(painter, points, clamped);
  // The view's mask follows: its pixels that read the painted rectangle are resampled again from the whole mask,
  // as ensure_view made them.
  if (entry.view.mask && !entry.view.mask->empty()) {
    if (painter.painted)
      imaging::resize_region_into(mask, *painter.painted, *entry.view.mask, imaging::Filter::Lanczos3);
    entry.view.mask_follows_strokes = true;
  }
}

void apply_selection_fill(PreviewCacheEntry& entry, uint32_t sample_x, uint32_t sample_y, float tolerance,
                          uint8_t value) {
  if (!entry.mask) return;
  const imaging::RgbImage rgb = imaging::to_rgb8(entry.original);
  if (sample_x >= rgb.width || sample_y >= rgb.height) return;
  if (entry.mask->width != rgb.width || entry.mask->height != rgb.height) return;
  const float threshold = tolerance / 100.0f * 441.67f;
  if (rgb.pixel_count() <= UINT32_MAX) {
    fill_region<uint32_t>(rgb, *entry.mask, sample_x, sample_y, threshold, value);
  } else {
    fill_region<uint64_t>(rgb, *entry.mask, sample_x, sample_y, threshold, value);
  }
}

void drop_upscaled_product(PreviewCacheEntry& entry) {
  entry.upscaled_prod.reset();
  entry.upscaled_mask.reset();
}

void invalidate_after_mask(PreviewCacheEntry& entry) {
  entry.lit.reset();
  entry.view.lit.reset();
  if (!entry.view.mask_follows_strokes) entry.view.mask.reset();
  entry.view.shown_mask.reset();
  entry.view.shown_product.reset();
  entry.view.mask_follows_strokes = false;
  entry.rgba.reset();
  entry.shadow.reset();
  entry.canvas_shadow.reset();
  entry.depth.reset();
  drop_upscaled_product(entry);
  entry.last_lighting_enabled = false;
}

void invalidate_after_new_mask(PreviewCacheEntry& entry) {
  invalidate_after_mask(entry);
  entry.pre_mask.reset();
  entry.view.mask.reset();
  entry.view.scale = 0.0;  // the product's box may have moved: the view's size is chosen again
}

void invalidate_after_lighting(PreviewCacheEntry& entry) {
  entry.rgba.reset();
  entry.view.shown_product.reset();
  entry.depth.reset();
  drop_upscaled_product(entry);
}

namespace {

bool same_lighting(const PreviewCacheEntry& entry, bool lighting_enabled, float strength, bool auto_exposure) {
  return lighting_enabled == entry.last_lighting_enabled && !(std::fabs(entry.last_strength - strength) > 0.01f) &&
         auto_exposure == entry.last_auto_exposure;
}

void record_lighting(PreviewCacheEntry& entry, bool lighting_enabled, float strength, bool auto_exposure) {
  entry.last_lighting_enabled = lighting_enabled;
  entry.last_strength = strength;
  entry.last_auto_exposure = auto_exposure;
}

imaging::Photo corrected(const imaging::Photo& photo, const imaging::GrayImage* mask, bool lighting_enabled,
                         float strength, const std::optional<std::filesystem::path>& exposure_model) {
  if (!lighting_enabled) return photo;
  return imaging::Photo(models::lighting::apply_lighting(photo, mask, strength, exposure_model));
}

// The view's longer side never exceeds what an 8-megapixel copy allows.
constexpr double kViewMaxPixels = 8.0e6;

}  // namespace

bool ensure_lighting(PreviewCacheEntry& entry, bool lighting_enabled, float lighting_intensity, bool auto_exposure,
                     const std::optional<std::filesystem::path>& exposure_model) {
  const float strength = lighting_intensity / 100.0f;
  const bool same = same_lighting(entry, lighting_enabled, strength, auto_exposure);
  if (entry.lit && same) return false;
  const bool replaced = entry.lit.has_value() || (!same && entry.view.lit.has_value());
  if (!same) entry.view.lit.reset();
  // Free the old corrected photo before building the new one: only one full-size copy at a time.
  entry.lit.reset();
  entry.lit = corrected(entry.original, entry.mask ? &*entry.mask : nullptr, lighting_enabled, strength,
                        auto_exposure ? exposure_model : std::optional<std::filesystem::path>{});
  record_lighting(entry, lighting_enabled, strength, auto_exposure);
  return replaced;
}

bool ensure_view_lighting(PreviewCacheEntry& entry, bool lighting_enabled, float lighting_intensity, bool auto_exposure,
                          const std::optional<std::filesystem::path>& exposure_model) {
  PreviewView& view = entry.view;
  const float strength = lighting_intensity / 100.0f;
  const bool same = same_lighting(entry, lighting_enabled, strength, auto_exposure);
  if (view.lit && same) return false;
  bool replaced = view.lit.has_value();
  if (!same && entry.lit) {
    entry.lit.reset();
    replaced = true;
  }
  view.lit.reset();
  view.exposure_model = auto_exposure ? exposure_model : std::nullopt;
  view.lit =
      corrected(*view.original, view.mask ? &*view.mask : nullptr, lighting_enabled, strength, view.exposure_model);
  record_lighting(entry, lighting_enabled, strength, auto_exposure);
  return replaced;
}

const imaging::Photo& full_size_lit(PreviewCacheEntry& entry) {
  if (entry.lit) return *entry.lit;
  // Without lighting the corrected photo is the photo itself: no full-size copy.
  if (!entry.view.lit || !entry.last_lighting_enabled) return entry.original;
  entry.lit = corrected(entry.original, entry.mask ? &*entry.mask : nullptr, entry.last_lighting_enabled,
                        entry.last_strength, entry.view.exposure_model);
  return *entry.lit;
}

void ensure_view(PreviewCacheEntry& entry) {
  PreviewView& view = entry.view;
  const imaging::GrayImage& mask = *entry.mask;
  const uint32_t w = imaging::width_of(entry.original), h = imaging::height_of(entry.original);
  if (view.scale <= 0.0 || !view.original) {
    // Large enough that the product's crop still fills its 1200-pixel layer.
    const auto box = crop::crop_to_mask_bounds(mask);
    const uint32_t side = box ? std::max(box->width, box->height) : std::max(w, h);
    double s = side > 1200 ? 1200.0 / side : 1.0;
    s = std::min(s, std::sqrt(kViewMaxPixels / (static_cast<double>(w) * h)));
    s = std::min(s, 1.0);
    const auto scaled = [s](uint32_t v) {
      return std::max<uint32_t>(1, static_cast<uint32_t>(std::ceil(static_cast<double>(v) * s)));
    };
    const uint32_t vw = scaled(w), vh = scaled(h);
    view.scale = s;
    if (!view.original || imaging::width_of(*view.original) != vw || imaging::height_of(*view.original) != vh) {
      view.original =
          vw == w && vh == h ? entry.original : imaging::resize(entry.original, vw, vh, imaging::Filter::Lanczos3);
      view.quarter_turns = 0;
      // Everything kept at the view's size goes with the old view.
      view.mask.reset();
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
  if (!view.mask) {
    const uint32_t vw = imaging::width_of(*view.original), vh = imaging::height_of(*view.original);
    view.mask = vw == w && vh == h ? mask : imaging::resize(mask, vw, vh, imaging::Filter::Lanczos3);
  }
}

std::array<uint64_t, 13> cache_layer_sizes(const PreviewCacheEntry& e) {
  // The view's copies count with the layer they were made from.
  return {
      static_cast<uint64_t>(imaging::byte_size(e.original)) / kMb + mb_of(e.view.original),
      static_cast<uint64_t>(e.orig_b64.size()) / kMb,
      mb_of(e.mask) + mb_of(e.view.mask),
      mb_of(e.pre_mask),
      mb_of(e.lit) + mb_of(e.view.lit),
      mb_of(e.rgba),
      mb_of(e.shadow),
      mb_of(e.depth),
      mb_of(e.canvas_shadow),
      mb_of(e.bg_img),
      mb_of(e.bg_orig),
      mb_of(e.upscaled_prod),
      mb_of(e.upscaled_mask),
  };
}

void log_memory_snapshot(std::string_view label, const PreviewCaches& caches) {
  constexpr const char* kTarget = memory_debug::kTarget;
  if (!logging::enabled(logging::Level::Debug, kTarget)) return;
  memory_debug::log_checkpoint(label, caches.size());
  uint64_t grand_total = 0;
  for (const auto& [key, entry] : caches) {
    const auto s = cache_layer_sizes(entry);
    uint64_t total = 0;
    for (uint64_t v : s) total += v;
    grand_total += total;
    logging::debug(kTarget,
                   "[mem]   {}: original={} orig_b64={} mask={} pre_mask={} lit={} rgba={} shadow={} depth={} "
                   "canvas_shadow={} bg_img={} bg_orig={} upscaled_prod={} upscaled_mask={} ({} MB)",
                   key, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], total);
  }
  logging::debug(kTarget, "[mem] cache_total={} MB", grand_total);
}

}  // namespace brisquel::pipeline::cache
