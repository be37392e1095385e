// The mask touch-up tools: brush strokes and the colour selection fill.
#include "pipeline/cache.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace brisquel::pipeline::cache {
namespace {

using Wide = __int128;
using UWide = unsigned __int128;

// The largest s with s * s <= v.
uint64_t isqrt(UWide v) {
  auto s = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
  while (static_cast<UWide>(s) * s > v) --s;
  while (static_cast<UWide>(s + 1) * (s + 1) <= v) ++s;
  return s;
}

Wide wide_abs(Wide v) { return v < 0 ? -v : v; }

// One Bresenham segment from a to b (both ends included), clipped along its major axis to the positions whose
// discs can reach a mask of `extent` x `cross` pixels (major x minor). The minor offset after n steps is
// floor(minor * n / major) plus one when the remainder is over half of major: where the error-term form of the
// algorithm (error dx - dy; step x when twice the error exceeds -dy, step y when it is below dx) puts it.
struct Segment {
  bool x_major = true;
  Wide major_start = 0, minor_start = 0;
  int major_sign = 1, minor_sign = 1;
  UWide major = 0, minor = 0;
  Wide first = 0, last = -1;  // the steps kept

  Segment(StrokePoint a, StrokePoint b, int64_t width, int64_t height, int64_t radius) {
    const Wide dx = wide_abs(Wide{b.x} - a.x), dy = wide_abs(Wide{b.y} - a.y);
    x_major = dx >= dy;
    major = static_cast<UWide>(x_major ? dx : dy);
    minor = static_cast<UWide>(x_major ? dy : dx);
    major_start = x_major ? a.x : a.y;
    minor_start = x_major ? a.y : a.x;
    major_sign = (x_major ? a.x < b.x : a.y < b.y) ? 1 : -1;
    minor_sign = (x_major ? a.y < b.y : a.x < b.x) ? 1 : -1;
    const Wide extent = x_major ? width : height;
    const Wide lo = -Wide{radius}, hi = extent - 1 + radius;
    first = 0;
    last = static_cast<Wide>(major);
    if (major_sign > 0) {
      first = std::max(first, lo - major_start);
      last = std::min(last, hi - major_start);
    } else {
      first = std::max(first, major_start - hi);
      last = std::min(last, major_start - lo);
    }
    if (first > last) return;
    // Along the minor axis too: the offsets whose positions lie within the radius of the mask's other side.
    const Wide cross = x_major ? height : width;
    const Wide off_lo = minor_sign > 0 ? -Wide{radius} - minor_start : minor_start - (cross - 1 + radius);
    const Wide off_hi = minor_sign > 0 ? cross - 1 + radius - minor_start : minor_start + radius;
    // The first step whose offset is at least `k` (last + 1 when none); offsets never decrease.
    auto first_reaching = [&](Wide k) {
      Wide a = first, b = last + 1;
      while (a < b) {
        const Wide m = a + (b - a) / 2;
        if (offset(m) >= k)
          b = m;
        else
          a = m + 1;
      }
      return a;
    };
    const Wide new_first = first_reaching(off_lo);
    last = first_reaching(off_hi + 1) - 1;
    first = new_first;
  }

  // The minor offset after n steps.
  Wide offset(Wide n) const {
    if (major == 0) return 0;
    const UWide p = minor * static_cast<UWide>(n);
    return static_cast<Wide>(p / major) + ((p % major) * 2 > major ? 1 : 0);
  }

  Wide steps() const { return last >= first ? last - first + 1 : 0; }
  // An upper bound on the minor coordinates among the kept steps.
  Wide minor_span() const {
    if (major == 0) return std::min<Wide>(steps(), 1);
    return std::min<Wide>(steps(), static_cast<Wide>(minor * static_cast<UWide>(steps()) / major) + 2);
  }
  Wide rows() const { return x_major ? minor_span() : steps(); }
  Wide columns() const { return x_major ? steps() : minor_span(); }
};

// Paints the union of the discs of every stroke position. Each segment's discs cover, in each mask row, one run of
// pixels (the positions of a segment are 8-connected and every disc holds its centre), so a segment gathers one
// span per row and fills it once: a run of centres on one row widens that span by its two ends only.
struct StrokePainter {
  imaging::GrayImage& mask;
  uint8_t value;
  int64_t radius;
  UWide r2 = 0;
  std::vector<uint64_t> half;  // half[d]: the disc's half width d rows from its centre, for radii up to the table
  std::vector<int64_t> left, right;
  int64_t top = 0, bottom = -1;  // rows touched by the segment being gathered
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

  static constexpr int64_t kTableRadius = 1 << 16;

  StrokePainter(imaging::GrayImage& m, uint8_t v, int64_t r) : mask(m), value(v), radius(r) {
    r2 = static_cast<UWide>(Wide{radius} * radius);
    left.assign(mask.height, INT64_MAX);
    right.assign(mask.height, INT64_MIN);
    if (radius <= kTableRadius) {
      half.resize(static_cast<size_t>(radius) + 1);
      for (int64_t d = 0; d <= radius; ++d) half[static_cast<size_t>(d)] = isqrt(r2 - static_cast<UWide>(d * d));
    }
  }

  uint64_t half_width(int64_t d) const {
    return half.empty() ? isqrt(r2 - static_cast<UWide>(Wide{d} * d)) : half[static_cast<size_t>(d)];
  }

  bool covers_everything(Wide cx, Wide cy) const {
    const Wide w = mask.width, h = mask.height;
    const Wide far_x = std::max<Wide>(cx, w - 1 - cx), far_y = std::max<Wide>(cy, h - 1 - cy);
    if (far_x > Wide{INT64_MAX} || far_y > Wide{INT64_MAX}) return false;
    return static_cast<UWide>(far_x * far_x) + static_cast<UWide>(far_y * far_y) <= r2;
  }

  // Centres at (x_lo..x_hi, row).
  void add_run(Wide row, Wide x_lo, Wide x_hi) {
    const Wide w = mask.width, h = mask.height;
    if (row + radius < 0 || row - radius > h - 1 || x_hi + radius < 0 || x_lo - radius > w - 1) return;
    const auto y0 = static_cast<int64_t>(std::max<Wide>(0, row - radius));
    const auto y1 = static_cast<int64_t>(std::min<Wide>(h - 1, row + radius));
    // Clipped to -1..w so that the sums below stay in 64 bits.
    const auto lo = static_cast<int64_t>(std::clamp<Wide>(x_lo, -Wide{radius} - 1, w + radius));
    const auto hi = static_cast<int64_t>(std::clamp<Wide>(x_hi, -Wide{radius} - 1, w + radius));
    const auto r = static_cast<int64_t>(row);
    for (int64_t y = y0; y <= y1; ++y) {
      const auto d = static_cast<int64_t>(half_width(y >= r ? y - r : r - y));
      left[static_cast<size_t>(y)] = std::min(left[static_cast<size_t>(y)], lo - d);
      right[static_cast<size_t>(y)] = std::max(right[static_cast<size_t>(y)], hi + d);
    }
    top = std::min(top, y0);
    bottom = std::max(bottom, y1);
  }

  void fill_rows() {
    const int64_t w = mask.width;
    for (int64_t y = top; y <= bottom; ++y) {
      const int64_t x0 = std::max<int64_t>(0, left[static_cast<size_t>(y)]);
      const int64_t x1 = std::min<int64_t>(w - 1, right[static_cast<size_t>(y)]);
      if (x0 <= x1) {
        std::memset(mask.pixel(static_cast<uint32_t>(x0), static_cast<uint32_t>(y)), value,
                    static_cast<size_t>(x1 - x0 + 1));
        grow(x0, y, x1, y);
      }
      left[static_cast<size_t>(y)] = INT64_MAX;
      right[static_cast<size_t>(y)] = INT64_MIN;
    }
    top = INT64_MAX;
    bottom = -1;
  }

  void segment(StrokePoint a, StrokePoint b) {
    if (whole_mask_painted) return;
    if (covers_everything(a.x, a.y)) {
      std::fill(mask.data.begin(), mask.data.end(), value);
      whole_mask_painted = true;
      grow(0, 0, int64_t{mask.width} - 1, int64_t{mask.height} - 1);
      return;
    }
    const Segment s(a, b, mask.width, mask.height, radius);
    if (s.steps() == 0) return;
    top = INT64_MAX;
    bottom = -1;
    // Offset after `first` steps, then kept up to date step by step.
    UWide q = 0, rem = 0;
    if (s.major > 0) {
      const UWide p = s.minor * static_cast<UWide>(s.first);
      q = p / s.major;
      rem = p % s.major;
    }
    // From here the offset follows step by step, as offset(n) gives it.
    Wide run_row = 0, run_lo = 0, run_hi = 0;
    bool open = false;
    for (Wide n = s.first; n <= s.last; ++n) {
      const Wide offset = static_cast<Wide>(q) + (rem * 2 > s.major ? 1 : 0);
      const Wide along = s.major_start + n * s.major_sign, across = s.minor_start + offset * s.minor_sign;
      const Wide x = s.x_major ? along : across, y = s.x_major ? across : along;
      if (open && y == run_row) {
        run_lo = std::min(run_lo, x);
        run_hi = std::max(run_hi, x);
      } else {
        if (open) add_run(run_row, run_lo, run_hi);
        run_row = y;
        run_lo = run_hi = x;
        open = true;
      }
      rem += s.minor;
      if (rem >= s.major && s.major > 0) {
        rem -= s.major;
        ++q;
      }
    }
    if (open) add_run(run_row, run_lo, run_hi);
    fill_rows();
  }
};

// The work of painting `points` into a mask of width x height: steps walked, disc rows gathered, and bytes filled
// (counted sixteen to one).
Wide stroke_work(std::span<const StrokePoint> points, int64_t width, int64_t height, int64_t radius) {
  const Wide disc = 2 * Wide{radius} + 1;
  Wide work = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const Segment s(points[i == 0 ? 0 : i - 1], points[i], width, height, radius);
    work += s.steps() + s.rows() * std::min<Wide>(height, disc) +
            std::min<Wide>(height, s.rows() + disc) * (std::min<Wide>(width, s.columns() + disc) / 16 + 1);
  }
  return work;
}

// The mask's product bounds after only pixels inside `painted` changed, from `before`, the bounds before; none
// when only a scan of the whole mask tells them (a side of the old bounds kept no product pixel outside `painted`).
std::optional<std::optional<imaging::ProductBounds>> bounds_after_paint(
    const imaging::GrayImage& mask, const std::optional<imaging::ProductBounds>& before,
    const imaging::ProductBounds& painted) {
  const imaging::ProductBounds& p = painted;
  std::optional<imaging::ProductBounds> inside;
  for (uint32_t y = p.min_y; y <= p.max_y; ++y) {
    const uint8_t* row = mask.row(y);
    uint32_t x = p.min_x;
    while (x <= p.max_x && !imaging::is_product(row[x])) ++x;
    if (x > p.max_x) continue;
    uint32_t last = p.max_x;
    while (!imaging::is_product(row[last])) --last;
    if (!inside) inside = imaging::ProductBounds{x, y, last, y};
    inside->min_x = std::min(inside->min_x, x);
    inside->max_x = std::max(inside->max_x, last);
    inside->max_y = y;
  }
  if (!before) return inside;
  const imaging::ProductBounds& b = *before;
  // Painted over all of the old bounds: no product pixel is left outside.
  if (p.min_x <= b.min_x && p.min_y <= b.min_y && p.max_x >= b.max_x && p.max_y >= b.max_y) return inside;
  // A row of the old bounds still holds a product pixel outside `painted`: one it did not cross, or one found in
  // its columns beside it.
  const auto row_kept = [&](uint32_t y) {
    if (y < p.min_y || y > p.max_y) return true;
    const uint8_t* row = mask.row(y);
    for (uint32_t x = b.min_x; x <= b.max_x; ++x)
      if ((x < p.min_x || x > p.max_x) && imaging::is_product(row[x])) return true;
    return false;
  };
  const auto column_kept = [&](uint32_t x) {
    if (x < p.min_x || x > p.max_x) return true;
    for (uint32_t y = b.min_y; y <= b.max_y; ++y)
      if ((y < p.min_y || y > p.max_y) && imaging::is_product(*mask.pixel(x, y))) return true;
    return false;
  };
  if (!row_kept(b.min_y) || !row_kept(b.max_y) || !column_kept(b.min_x) || !column_kept(b.max_x)) return std::nullopt;
  // Every side keeps its pixel, and the pixels outside `painted` are the old ones: they still span `b` exactly.
  imaging::ProductBounds u = b;
  if (inside) {
    u.min_x = std::min(u.min_x, inside->min_x);
    u.min_y = std::min(u.min_y, inside->min_y);
    u.max_x = std::max(u.max_x, inside->max_x);
    u.max_y = std::max(u.max_y, inside->max_y);
  }
  return std::optional(u);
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

std::expected<void, std::string> check_stroke_points(size_t count) {
  if (count <= kMaxStrokePoints) return {};
  return std::unexpected(
      fmt::format("A brush stroke may hold at most {} points; this one holds {}. Paint it as several shorter strokes.",
                  kMaxStrokePoints, count));
}

std::expected<void, std::string> paint_brush_stroke(PreviewCacheEntry& entry, std::span<const StrokePoint> points,
                                                    uint8_t value, uint32_t radius) {
  if (auto ok = check_stroke_points(points.size()); !ok) return ok;
  if (!entry.mask || points.empty() || entry.mask->empty()) return {};
  imaging::GrayImage& mask = *entry.mask;
  // Painting holds the editor's lock: a stroke whose work the photo does not bound is refused before it starts.
  if (stroke_work(points, mask.width, mask.height, radius) > kMaxStrokeWork)
    return std::unexpected(std::string(
        "This brush stroke is too large to paint at once (its radius and length reach too far over the photo). "
        "Paint it as several shorter strokes or with a smaller brush."));
  PreviewView& view = entry.view;
  const bool had_geometry = view.geometry && view.geometry_of == mask.data.data() &&
                            view.geometry->photo_width == mask.width && view.geometry->photo_height == mask.height;
  StrokePainter painter(mask, value, radius);
  for (size_t i = 0; i < points.size() && !painter.whole_mask_painted; ++i)
    painter.segment(points[i == 0 ? 0 : i - 1], points[i]);
  // The geometry follows from the painted rectangle where it can; otherwise the next preview scans the mask.
  if (had_geometry) {
    std::optional<std::optional<imaging::ProductBounds>> moved{std::in_place, view.bounds};
    if (painter.painted) moved = bounds_after_paint(mask, view.bounds, *painter.painted);
    if (moved) {
      view.bounds = *moved;
      view.geometry = compositing::cut_geometry(*moved, mask.width, mask.height);
      view.geometry_follows_strokes = true;
    } else {
      view.geometry.reset();
    }
  }
  // The view's mask follows: its pixels that read the painted rectangle are resampled again from the whole mask,
  // as ensure_view made them.
  if (entry.view.mask && !entry.view.mask->empty()) {
    if (painter.painted)
      imaging::resize_region_into(mask, *painter.painted, *entry.view.mask, imaging::Filter::Lanczos3);
    entry.view.mask_follows_strokes = true;
  }
  return {};
}

const compositing::CutGeometry& mask_geometry(PreviewCacheEntry& entry) {
  PreviewView& view = entry.view;
  const imaging::GrayImage& mask = *entry.mask;
  if (!view.geometry || view.geometry_of != mask.data.data() || view.geometry->photo_width != mask.width ||
      view.geometry->photo_height != mask.height) {
    view.bounds = imaging::product_bounds(mask);
    view.geometry = compositing::cut_geometry(view.bounds, mask.width, mask.height);
    view.geometry_of = mask.data.data();
  }
  return *view.geometry;
}

void apply_selection_fill(PreviewCacheEntry& entry, uint32_t sample_x, uint32_t sample_y, float tolerance,
                          uint8_t value) {
  if (!entry.mask) return;
  entry.view.geometry_follows_strokes = false;
  entry.view.geometry.reset();  // the fill may move the product's bounds anywhere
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

}  // namespace brisquel::pipeline::cache
