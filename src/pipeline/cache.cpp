/*
 * Holds decoded photos and the layers computed from them, keyed by path, and bounds memory by
 * dropping the full-size data of entries that have not been used lately. An entry is loaded, added
 * to the map and later fetched through `use_entry`, which ranks it as newest, makes room and
 * reloads what was dropped. Masks cannot be read back from the source file, so they are run-length
 * packed while the rest is released. The invalidation functions clear layers that a new mask, a
 * touch-up or new lighting makes stale, and rotation turns the photo and masks but discards what
 * was derived from them.
 */
#include "pipeline/cache.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/logging.hpp"
#include "base/memory_debug.hpp"
#include "imaging/image_loader.hpp"
#include "pipeline/encoding.hpp"

namespace brisquel::pipeline::cache {
namespace {

constexpr uint64_t kMb = 1048576;

template <typename Image>
uint64_t mb_of(const std::optional<Image>& image) {
  // The division rounds each layer down by itself, so a layer one byte short of 1048576 counts as
  // 0.
  return image ? static_cast<uint64_t>(image->data.size() * sizeof(typename Image::Sample)) / kMb : 0;
}

uint64_t mb_of(const std::optional<imaging::Photo>& photo) {
  return photo ? static_cast<uint64_t>(imaging::byte_size(*photo)) / kMb : 0;
}

template <typename T>
void turn(std::optional<T>& layer, bool clockwise) {
  // A turn of 270 degrees clockwise is the anticlockwise quarter turn; an absent layer stays
  // absent.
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

}  // namespace

PreviewCacheEntry new_cache_entry_without_preview(imaging::Photo photo) {
  PreviewCacheEntry entry;
  if (auto alpha = imaging::alpha8(photo)) {
    // A photo whose alpha is 250 or more everywhere counts as opaque and gets no mask; a single
    // pixel at 249 is enough to keep the whole alpha plane as the mask.
    if (std::ranges::any_of(alpha->data, [](uint8_t a) { return a < 250; })) entry.mask = std::move(*alpha);
  }
  entry.original = std::move(photo);
  return entry;
}

std::expected<PreviewCacheEntry, std::string> new_cache_entry(imaging::Photo photo) {
  // Encoding has to come first, because the photo is moved into the entry below.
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
  // The error_code overloads report a missing or unreadable file through `ec` instead of throwing.
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return std::pair{modified, size};
}

bool source_unchanged(const SourceFile& source) {
  const auto stamp = file_stamp(source.path);
  // A file that can no longer be read counts as changed, just like one with another time or size.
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
    // Entries without a source cannot be reloaded, so they neither take up a slot nor get dropped.
    // With three full entries and a fourth about to load, the list holds four and the oldest goes,
    // which leaves room for the newcomer.
    if (entry.source && (!entry.dropped || &entry == loading)) full.push_back(&entry);
  }
  if (full.size() <= kFullSizeKept) return;
  std::ranges::sort(full, [](const auto* a, const auto* b) { return a->last_used > b->last_used; });
  // The list is sorted newest first: with `last_used` values 9, 7, 5 and 2 and three kept, only
  // the entry at index 3, with value 2, is dropped. The map itself is not changed here, so the
  // pointers stay valid.
  for (size_t i = kFullSizeKept; i < full.size(); ++i) drop_full_size(*full[i]);
}

// Use order is a counter, not a clock: the entry gets one more than the highest value in the map,
// so it ranks strictly above the others. With values 4, 6 and 5, the entry used next gets 7.
void mark_used(PreviewCaches& caches, PreviewCacheEntry& entry) {
  uint64_t latest = 0;
  for (const auto& [key, other] : caches) latest = std::max(latest, other.last_used);
  entry.last_used = latest + 1;
}

// Writes the value byte, then the length seven bits at a time, lowest first, with the high bit set
// on each byte but the last. A run of 300 becomes 0xAC 0x02: 300 & 0x7f is 0x2C, plus the 0x80
// flag, and 300 >> 7 is 2.
void put_run(std::string& out, uint8_t value, size_t length) {
  out.push_back(static_cast<char>(value));
  for (; length >= 0x80; length >>= 7) out.push_back(static_cast<char>((length & 0x7f) | 0x80));
  out.push_back(static_cast<char>(length));
}

}  // namespace

// Runs follow the buffer from start to end and may cross row ends. The pixels 0, 0, 0, 255, 255
// pack to the bytes 00 03 FF 02, and an empty mask packs to an empty string.
PackedMask pack_mask(const imaging::GrayImage& mask) {
  PackedMask packed{mask.width, mask.height, {}};
  const uint8_t* p = mask.data.data();
  const uint8_t* const end = p + mask.data.size();
  while (p < end) {
    const uint8_t value = *p;
    // Starting one past `p` makes each run at least one pixel long, which lets `unpack_mask` treat
    // a zero length as damage.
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
      // Refuses a length that is cut off at the end of the string or runs past nine bytes. The
      // last shift allowed is 56, so the length has at most 63 bits and the shift stays below the
      // width of a 64-bit size_t.
      if (at == runs.size() || shift > 56) return std::unexpected(std::string("Damaged packed mask"));
      const auto byte = static_cast<uint8_t>(runs[at++]);
      length |= static_cast<size_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    // `filled` never exceeds `total`, so the subtraction cannot wrap, and this check keeps the
    // memset inside the buffer.
    if (length == 0 || length > total - filled) return std::unexpected(std::string("Damaged packed mask"));
    std::memset(mask.data.data() + filled, value, length);
    filled += length;
  }
  // Runs that end early would leave part of the mask unwritten by them, so that is an error too.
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
  // Without a stamp a later change of the file could not be noticed, so the entry gets no source
  // and its data is never dropped. The quarter turns start at 0 because `rotation` is already
  // applied.
  if (stamp) entry.source = SourceFile{path, rotation, 0, stamp->first, stamp->second};
  return entry;
}

PreviewCacheEntry& add_entry(PreviewCaches& caches, const std::string& key, PreviewCacheEntry entry) {
  // An entry already under this key is replaced as a whole, with its masks and settings.
  auto [it, added] = caches.insert_or_assign(key, std::move(entry));
  // Ranking comes before the drop; otherwise the new entry, with a `last_used` of 0, could be the
  // one to lose its data.
  mark_used(caches, it->second);
  drop_least_recent(caches);
  return it->second;
}

std::expected<PreviewCacheEntry*, std::string> use_entry(PreviewCaches& caches, const std::string& key) {
  auto it = caches.find(key);
  if (it == caches.end()) return nullptr;
  PreviewCacheEntry& entry = it->second;
  // The file is compared only when it has to be read again; an entry still holding its data is
  // served without a look at the disk. `source` is set here because `drop_full_size` skips entries
  // without one.
  if (entry.dropped && !source_unchanged(*entry.source)) {
    caches.erase(it);
    return nullptr;
  }
  // Marked first, so that the entry ranks newest when the others are weighed against it. If the
  // reload then fails, it keeps this rank and the others stay dropped.
  mark_used(caches, entry);
  // Others make room before this one is loaded again.
  drop_least_recent(caches, &entry);
  if (auto restored = restore_full_size(entry); !restored) return std::unexpected(std::move(restored.error()));
  return &entry;
}

void drop_full_size(PreviewCacheEntry& entry) {
  if (!entry.source || entry.dropped) return;
  DroppedFullSize dropped;
  // The sizes and packed masks must be taken before the buffers are released below; `photo_size`
  // and `restore_full_size` depend on them.
  dropped.width = imaging::width_of(entry.original);
  dropped.height = imaging::height_of(entry.original);
  if (entry.mask) dropped.mask = pack_mask(*entry.mask);
  if (entry.pre_mask) dropped.pre_mask = pack_mask(*entry.pre_mask);
  PreviewView& view = entry.view;
  if (view.original) {
    dropped.view_width = imaging::width_of(*view.original);
    dropped.view_height = imaging::height_of(*view.original);
    // An odd number of turns has swapped the sides, so they are swapped back to the size as made:
    // a view made at 800 x 600 and turned once is now 600 x 800 and is recorded as 800 x 600.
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
  view.original_stats.reset();
  view.mask.reset();
  view.silhouette.reset();
  view.lit.reset();
  view.shown_product.reset();
  view.shown_mask.reset();
  view.product_b64.reset();
  view.shadow_b64.reset();
  view.background_b64.reset();
  // Set last, once everything is packed; from here on `original` is empty and `dropped` tells
  // callers so.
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
  // Applies only the turns made before the view existed; the loop further down applies the rest to
  // both images. With 3 turns of the source and 1 of the view, (3 + 4 - 1) % 4 = 2 come first and
  // 1 follows. Adding 4 keeps the unsigned difference from wrapping when the view's count is the
  // larger one.
  for (uint32_t i = 0; i < (source.quarter_turns + 4 - view_turns) % 4; ++i) *photo = imaging::rotate90(*photo);
  std::optional<imaging::Photo> view_original;
  if (dropped.view_width != 0) {
    const uint32_t vw = dropped.view_width, vh = dropped.view_height;
    const bool whole = vw == imaging::width_of(*photo) && vh == imaging::height_of(*photo);
    // A view at the photo's own size is copied, which avoids a needless resampling.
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
    // A mask that was absent when the data was dropped is restored as absent, not reported as an
    // error.
    if (!packed) return std::nullopt;
    auto mask = unpack_mask(*packed);
    if (!mask) return std::unexpected(std::move(mask.error()));
    return std::optional(std::move(*mask));
  };
  // All three masks are unpacked into locals before the entry is touched, so a failure leaves it
  // dropped and able to be restored later.
  auto mask = unpack(dropped.mask);
  auto pre_mask = unpack(dropped.pre_mask);
  auto view_mask = unpack(dropped.view_mask);
  if (!mask || !pre_mask || !view_mask)
    return std::unexpected(!mask ? mask.error() : !pre_mask ? pre_mask.error() : view_mask.error());
  view.original = std::move(view_original);
  view.original_stats.reset();
  entry.original = std::move(*photo);
  entry.mask = std::move(*mask);
  entry.pre_mask = std::move(*pre_mask);
  view.mask = std::move(*view_mask);
  // This ends the life of what the `dropped` reference points to, so it has to come after the last
  // use of it.
  entry.dropped.reset();
  return {};
}

std::pair<uint32_t, uint32_t> photo_size(const PreviewCacheEntry& entry) {
  if (entry.dropped) return {entry.dropped->width, entry.dropped->height};
  return {imaging::width_of(entry.original), imaging::height_of(entry.original)};
}

std::expected<std::string, std::string> original_preview(PreviewCacheEntry& entry) {
  // An empty string means not encoded yet. In that case `original` must be loaded, so a dropped
  // entry has to be restored first.
  if (entry.orig_b64.empty()) {
    auto encoded = encoding::encode_original_preview(entry.original);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    entry.orig_b64 = std::move(*encoded);
  }
  return entry.orig_b64;
}

std::expected<void, std::string> rotate_cached_source(PreviewCacheEntry& entry, bool clockwise) {
  // The turn and the encoding work on a separate photo, and the entry is changed only once both
  // are done.
  imaging::Photo turned = clockwise ? imaging::rotate90(entry.original) : imaging::rotate270(entry.original);
  auto encoded = encoding::encode_original_preview(turned);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  entry.original = std::move(turned);
  entry.orig_b64 = std::move(*encoded);
  // Three clockwise turns equal one anticlockwise turn, so both directions share one counter
  // modulo 4: from 0, anticlockwise gives 3, and a clockwise turn then gives (3 + 1) % 4 = 0.
  const uint32_t turns = clockwise ? 1 : 3;
  if (entry.source) entry.source->quarter_turns = (entry.source->quarter_turns + turns) % 4;
  entry.view.quarter_turns = (entry.view.quarter_turns + turns) % 4;
  // The photo and the masks turn; what was computed from them is computed again from the turned photo, as an
  // export of the turned file would.
  turn(entry.mask, clockwise);
  // `pre_mask` has to turn along with `mask`, or the two would no longer line up.
  turn(entry.pre_mask, clockwise);
  entry.view.geometry.reset();
  turn(entry.view.original, clockwise);
  entry.view.original_stats.reset();
  turn(entry.view.mask, clockwise);
  entry.view.silhouette.reset();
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

void drop_upscaled_product(PreviewCacheEntry& entry) {
  entry.upscaled_prod.reset();
  entry.upscaled_mask.reset();
}

void invalidate_after_mask(PreviewCacheEntry& entry) {
  entry.lit.reset();
  entry.view.lit.reset();
  // A brush stroke has already updated the view's mask and set the flag, so the copy is still
  // current and is kept. Any other change leaves it stale.
  if (!entry.view.mask_follows_strokes) entry.view.mask.reset();
  entry.view.shown_mask.reset();
  entry.view.shown_product.reset();
  // The flag covers one invalidation only. Cleared after it was read, it makes the next mask
  // change drop the copy unless another stroke sets it again.
  entry.view.mask_follows_strokes = false;
  entry.view.silhouette.reset();
  if (!entry.view.geometry_follows_strokes) entry.view.geometry.reset();
  entry.view.geometry_follows_strokes = false;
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
  // Dropped without regard to the stroke flag, since strokes painted into the old mask say nothing
  // about the new one.
  entry.view.mask.reset();
  entry.view.scale = 0.0;  // the product's box may have moved: the view's size is chosen again
}

// `lit` itself stays, as it is the layer that has just been renewed; only what was built from it
// goes.
void invalidate_after_lighting(PreviewCacheEntry& entry) {
  entry.rgba.reset();
  entry.view.shown_product.reset();
  entry.depth.reset();
  drop_upscaled_product(entry);
}

// The order is fixed: `log_memory_snapshot` prints these values by index under matching names.
// Parts are rounded before they are added, so a mask of 1.5 MB and a view copy of 0.7 MB count as
// 1 + 0 = 1.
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
  // Leaves before any layer is measured, so the snapshot costs little when debug logging is off.
  if (!logging::enabled(logging::Level::Debug, kTarget)) return;
  memory_debug::log_checkpoint(label, caches.size());
  uint64_t grand_total = 0;
  for (const auto& [key, entry] : caches) {
    const auto s = cache_layer_sizes(entry);
    // This adds up values that are already rounded down, so the totals can fall several MB short
    // of the real use.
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
