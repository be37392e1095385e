#include "imaging/shadow/shadow_render.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "imaging/blur.hpp"
#include "imaging/shadow/shadow.hpp"

namespace brisquel::shadow {
namespace {

constexpr float kDegToRad = 0.017453292f;

using imaging::GrayImage;
using imaging::RgbaImage;

// Extent of the product pixels (mask above 128).
struct Box {
  int64_t minx, maxx, miny, maxy;
  float width() const { return static_cast<float>(std::max<int64_t>(maxx - minx, 1)); }
  float height() const { return static_cast<float>(std::max<int64_t>(maxy - miny, 1)); }
};

std::optional<Box> silhouette_box(const GrayImage& mask) {
  int64_t minx = INT64_MAX, maxx = -1, miny = INT64_MAX, maxy = -1;
  const int64_t w = mask.width, h = mask.height;
  const bool parallel = w * h > imaging::kParallelWork;
#pragma omp parallel for schedule(static) reduction(min : minx, miny) reduction(max : maxx, maxy) if (parallel)
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* row = mask.row(static_cast<uint32_t>(y));
    int64_t first = -1, last = -1;
    for (int64_t x = 0; x < w; ++x) {
      if (row[x] > 128) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first < 0) continue;
    minx = std::min(minx, first);
    maxx = std::max(maxx, last);
    miny = std::min(miny, y);
    maxy = std::max(maxy, y);
  }
  if (maxx < 0) return std::nullopt;
  return Box{minx, maxx, miny, maxy};
}

// Rounds half away from zero to a whole pixel coordinate, as std::round then a saturating conversion would, without
// a library call in the per-step loops. Beyond +-2^62 and for NaN it takes the slow path.
inline int64_t round_coord(float v) {
  if (!(std::fabs(v) < 4.0e18f)) return imaging::saturate_i64(std::round(v));
  int64_t i = static_cast<int64_t>(v);
  const float frac = v - static_cast<float>(i);  // exact: v and its truncation lie within a factor of two
  if (frac >= 0.5f) {
    ++i;
  } else if (frac <= -0.5f) {
    --i;
  }
  return i;
}

// Everything a shadow type needs besides the mask.
struct Setup {
  ShadowParams params;
  float k;         // reference size / 1024
  float tan_elev;  // tan of the elevation clamped to 10..80 degrees
  float azimuth;   // radians
};

// Ambient darkening shared by the floor and depth-based types.
GrayImage ambient_part(const GrayImage& mask, float hb) {
  return blur::triple_box_blur(mask, std::fmax(0.03f * hb, 5.0f));
}

// The drop shadow's silhouette, shifted and blurred: all of it but the opacity.
GrayImage drop_shadow_blur(const GrayImage& mask, const Setup& st) {
  const int64_t w = mask.width, h = mask.height;
  const float d = std::fmax(st.params.distance * st.k, 0.0f);
  const int64_t o = std::min(round_coord(d * 0.7071f), std::max(w, h));  // beyond the image nothing lands

  // The silhouette moved o pixels left and o pixels down.
  GrayImage shifted(mask.width, mask.height);
#pragma omp parallel for schedule(static) if (w * h > imaging::kParallelWork)
  for (int64_t ty = std::min(o, h); ty < h; ++ty) {
    const uint8_t* src = mask.row(static_cast<uint32_t>(ty - o));
    uint8_t* dst = shifted.row(static_cast<uint32_t>(ty));
    for (int64_t tx = 0; tx + o < w; ++tx) dst[tx] = src[tx + o] > 128 ? 255 : 0;
  }

  const float radius =
      std::fmin(std::fmax(d * 0.5f * std::clamp(st.params.blur_radius / 12.0f, 0.15f, 5.0f), 1.0f), 60.0f);
  return blur::triple_box_blur(shifted, radius);
}

// The drop shadow from its blurred silhouette: the opacity applied outside the product.
RgbaImage drop_shadow_with(const GrayImage& mask, const GrayImage& blurred, float opacity) {
  RgbaImage out(mask.width, mask.height);
  const size_t n = mask.pixel_count();
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(n) * 4 > imaging::kParallelWork)
  for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
    if (mask.data[i] > 128) continue;
    const float a = static_cast<float>(blurred.data[i]) / 255.0f * opacity;
    if (a > 0.001f) out.data[i * 4 + 3] = imaging::saturate_u8(a * 255.0f);
  }
  return out;
}

// Scales the non-zero values of the rows above the base by a smoothstep that is 0 up to `band` rows above it.
void fade_above_base(GrayImage& img, int64_t maxy, float hb) {
  const int64_t band = imaging::saturate_i64(std::fmax(0.18f * hb, 24.0f));
  const int64_t s = std::max<int64_t>(maxy - band, 0);
  const int64_t span = std::max<int64_t>(maxy - s, 1);
  const int64_t rows = std::min<int64_t>(maxy, img.height);
#pragma omp parallel for schedule(static) if (rows * img.width > imaging::kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    float v = 0.0f;
    if (y > s) {
      const float t = static_cast<float>(y - s) / static_cast<float>(span);
      v = t * t * (3.0f - 2.0f * t);
    }
    uint8_t* row = img.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < img.width; ++x) {
      if (row[x] != 0) row[x] = imaging::saturate_u8(static_cast<float>(row[x]) * v);
    }
  }
}

RgbaImage floor_shadow(const GrayImage& mask, const Setup& st) {
  const auto box = silhouette_box(mask);
  if (!box) return RgbaImage(mask.width, mask.height);
  const float hb = box->height(), wb = box->width();
  const float minx = static_cast<float>(box->minx), maxx = static_cast<float>(box->maxx);
  const float miny = static_cast<float>(box->miny), maxy = static_cast<float>(box->maxy);

  const float larger = static_cast<float>(std::max(mask.width, mask.height));
  const float l1 = std::fmin(hb / std::fmax(st.tan_elev, 0.1f), 1.5f * larger);
  const float len = std::fmin(l1, std::fmax(maxy - std::fmax(0.04f * hb, 2.0f), 0.0f));
  const float hw = wb * 0.5f;
  const float fx = minx + hw + std::sin(st.azimuth) * len;
  const float fh = std::fmax((10.0f - std::fmin(l1 / hb, 9.5f)) * hw / 10.0f, 0.5f);

  // The silhouette's top is laid back to the far edge; its base stays on the base line.
  const std::array<imaging::PointF, 4> from = {imaging::PointF{minx, miny}, {maxx, miny}, {minx, maxy}, {maxx, maxy}};
  const std::array<imaging::PointF, 4> to = {
      imaging::PointF{fx - fh, maxy - len}, {fx + fh, maxy - len}, {minx, maxy}, {maxx, maxy}};
  const auto projection = imaging::projection_from_points(from, to);
  if (!projection) return RgbaImage(mask.width, mask.height);

  const float b = std::fmax(st.params.blur_radius * st.k, 1.0f);
  const GrayImage cast = blur::triple_box_blur(imaging::warp(mask, *projection), std::fmax(0.4f * b, 3.0f));

  const auto dist = silhouette_distance(mask);
  const float c = std::fmin(std::fmax(0.5f * b, 4.0f), 0.15f * hb);
  const float c1 = std::fmax(c, 1.0f);
  GrayImage ring(mask.width, mask.height);
  const size_t n = mask.pixel_count();
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(n) > imaging::kParallelWork)
  for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
    const float di = dist.data[i];
    if (di > 0.0f && di <= c1) {
      const float q = 1.0f - di / c1;
      ring.data[i] = imaging::saturate_u8(q * q * 255.0f);
    }
  }
  GrayImage contact = blur::triple_box_blur(ring, std::fmax(0.4f * c, 1.0f));
  ring = {};
  GrayImage ambient = ambient_part(mask, hb);
  fade_above_base(contact, box->maxy, hb);
  fade_above_base(ambient, box->maxy, hb);
  return combine_shadow_components(cast, contact, ambient, st.params);
}

// Raises dst to v unless it already holds more; safe while other threads do the same.
inline void store_max(uint8_t& dst, uint8_t v) {
  std::atomic_ref<uint8_t> cell(dst);
  uint8_t cur = cell.load(std::memory_order_relaxed);
  while (cur < v && !cell.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

RgbaImage realistic_shadow(const GrayImage& mask, const GrayImage& depth, const Setup& st, const Box& box) {
  const int64_t w = mask.width, h = mask.height;
  const float hb = box.height();
  const auto heights = silhouette_depth(depth, mask);
  const float sa = std::sin(st.azimuth), ca = std::cos(st.azimuth);
  const float f = 0.25f * hb / std::fmax(st.tan_elev, 0.1f);

  // Each product pixel draws a line away from the light, fading from its strength to 0.4 of it; every pixel
  // keeps the largest value drawn over it.
  GrayImage cast(mask.width, mask.height);
  const bool parallel = (box.maxy - box.miny + 1) * (box.maxx - box.minx + 1) * 8 > imaging::kParallelWork;
#pragma omp parallel for schedule(dynamic, 8) if (parallel)
  for (int64_t y = box.miny; y <= box.maxy; ++y) {
    const uint8_t* mrow = mask.row(static_cast<uint32_t>(y));
    const float* hrow = heights.data.data() + y * w;
    const float fy = static_cast<float>(y);
    for (int64_t x = box.minx; x <= box.maxx; ++x) {
      const float v = hrow[x];
      if (mrow[x] <= 128 || !(v >= 0.01f)) continue;
      const float len = f * v;
      const int64_t steps = std::max<int64_t>(imaging::saturate_i64(std::ceil(len)), 1);
      const float strength = std::fmin(0.8f * v + 0.2f, 1.0f);
      const float fx = static_cast<float>(x);
      const float dx = (fx + sa * len) - fx;
      const float dy = (fy + ca * len) - fy;
      const float fsteps = static_cast<float>(steps);
      for (int64_t i = 1; i <= steps; ++i) {
        const float t = static_cast<float>(i) / fsteps;
        const int64_t px = round_coord(fx + dx * t);
        const int64_t py = round_coord(fy + dy * t);
        if (px < 0 || py < 0 || px >= w || py >= h) continue;
        store_max(cast.data[py * w + px], imaging::saturate_u8((1.0f - 0.6f * t) * strength * 255.0f));
      }
    }
  }

  const float b = std::fmax(st.params.blur_radius * st.k, 1.0f);
  const GrayImage sharp = blur::triple_box_blur(cast, std::fmax(0.15f * b, 2.0f));
  const GrayImage soft = blur::triple_box_blur(cast, std::fmax(0.8f * b, 8.0f));
  cast = {};
  const auto dist = silhouette_distance(mask);
  const float reach = std::fmax(f, 1.0f);
  GrayImage combined(mask.width, mask.height);
  const size_t n = mask.pixel_count();
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(n) > imaging::kParallelWork)
  for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
    const float wt = std::clamp(dist.data[i] / reach, 0.0f, 1.0f);
    combined.data[i] =
        imaging::saturate_u8(static_cast<float>(soft.data[i]) * wt + static_cast<float>(sharp.data[i]) * (1.0f - wt));
  }
  const GrayImage contact = contact_shadow_band(mask, std::fmax(0.2f * b, 2.0f));
  return combine_shadow_components(combined, contact, ambient_part(mask, hb), st.params);
}

// Range of steps i in [lo, hi] for which p0 - dir * i can round into [a, b]; conservative by one pixel.
void clip_steps(double p0, double dir, double a, double b, double& lo, double& hi) {
  a -= 1.0;
  b += 1.0;
  if (std::fabs(dir) < 1e-12) {
    if (p0 < a || p0 > b) hi = lo - 1.0;
    return;
  }
  const double i1 = (p0 - a) / dir, i2 = (p0 - b) / dir;
  lo = std::max(lo, std::floor(std::min(i1, i2)));
  hi = std::min(hi, std::ceil(std::max(i1, i2)));
}

// Maximum of a float field over square tiles, to let a rising ray skip what cannot reach it.
struct TileMax {
  static constexpr int64_t kShift = 4;
  static constexpr int64_t kTile = int64_t{1} << kShift;
  int64_t columns = 0;
  std::vector<float> max;
  float at(int64_t x, int64_t y) const { return max[(y >> kShift) * columns + (x >> kShift)]; }
};

TileMax tile_max(const imaging::GrayF32Image& field, int64_t w, int64_t h) {
  TileMax t;
  t.columns = (w + TileMax::kTile - 1) >> TileMax::kShift;
  const int64_t rows = (h + TileMax::kTile - 1) >> TileMax::kShift;
  t.max.assign(static_cast<size_t>(t.columns * rows), 0.0f);
  for (int64_t y = 0; y < h; ++y) {
    float* tile_row = t.max.data() + (y >> TileMax::kShift) * t.columns;
    const float* row = field.data.data() + y * w;
    for (int64_t x = 0; x < w; ++x) tile_row[x >> TileMax::kShift] = std::fmax(tile_row[x >> TileMax::kShift], row[x]);
  }
  return t;
}

// One of the twelve rays of the hyper-realistic shadow: its direction and, per step i, the sample's offset from
// the marching pixel. The sample is round(x - rs * i) (and likewise in y) in single precision; that equals x plus a
// fixed offset unless rs * i lies so close to a half that the float subtraction or the rounding of halves away from
// zero could tip it, in which case the step is marked kExact and computed in full.
struct RaySteps {
  static constexpr int32_t kExact = INT32_MIN;
  struct Offset {
    int32_t dx, dy;
  };
  float rs, rc;
  std::vector<Offset> offsets;  // index i = 1 .. m
  float inv_x, inv_y;           // steps per pixel of travel along x and y

  // How many further steps from the sample (sx, sy) surely stay inside its tile. The exact position lies within
  // half a pixel of the sample; 0.01 more covers single-precision error.
  int64_t steps_inside_tile(int64_t sx, int64_t sy) const {
    constexpr int64_t kLast = TileMax::kTile - 1;
    // The ray moves by -rs per step in x: towards the tile's left edge when rs > 0.
    const int64_t room_x = rs > 0 ? (sx & kLast) : kLast - (sx & kLast);
    const int64_t room_y = rc > 0 ? (sy & kLast) : kLast - (sy & kLast);
    const float kx = rs == 0 ? 1e9f : (static_cast<float>(room_x) - 0.01f) * inv_x;
    const float ky = rc == 0 ? 1e9f : (static_cast<float>(room_y) - 0.01f) * inv_y;
    const float k = kx < ky ? kx : ky;  // neither is NaN
    return k <= 0 ? 0 : static_cast<int64_t>(k < 1e9f ? k : 1e9f);
  }
};

int32_t step_offset(float along, bool exact) {
  // 2^-8 covers the rounding of x - along while |x - along| stays below 2^15.
  const double v = -static_cast<double>(along);
  if (exact) return RaySteps::kExact;
  const double frac = std::fabs(v - std::trunc(v));
  if (!(std::fabs(v) <= 1e9) || std::fabs(frac - 0.5) < 0.00390625) return RaySteps::kExact;
  return static_cast<int32_t>(std::lround(v));
}

std::vector<RaySteps> ray_steps(float azimuth, uint32_t m, int64_t larger_side) {
  const bool exact = larger_side + m >= 32768;
  std::vector<RaySteps> rays(12);
  for (int k = 0; k < 12; ++k) {
    const float angle = azimuth + (static_cast<float>(k) / 12.0f - 0.5f) * 2.0f * 0.08726646f;
    RaySteps& r = rays[k];
    r.rs = std::sin(angle);
    r.rc = std::cos(angle);
    r.inv_x = 1.0f / std::fabs(r.rs);  // infinite when the ray keeps its column; not read then
    r.inv_y = 1.0f / std::fabs(r.rc);
    r.offsets.resize(static_cast<size_t>(m) + 1);
    for (uint32_t i = 1; i <= m; ++i) {
      const float fi = static_cast<float>(i);
      r.offsets[i] = {step_offset(r.rs * fi, exact), step_offset(r.rc * fi, exact)};
    }
  }
  return rays;
}

RgbaImage hyper_realistic_shadow(const GrayImage& mask, const GrayImage& depth, const Setup& st, const Box& box) {
  const int64_t w = mask.width, h = mask.height;
  const float hb = box.height();
  imaging::GrayF32Image heights = silhouette_depth(depth, mask);
  const float hs = 0.25f * hb;
  const uint32_t m = imaging::saturate_u32(std::fmin(hs / std::fmax(st.tan_elev, 0.01f), 0.5f * hb));
  const auto dist = silhouette_distance(mask);

  // The ray's height after i steps, added up step by step.
  std::vector<float> ray_height(static_cast<size_t>(m) + 1, 0.0f);
  for (uint32_t i = 1; i <= m; ++i) ray_height[i] = ray_height[i - 1] + st.tan_elev;

  // How high each pixel stands, in pixels: a function of its depth byte on the product and 0 elsewhere, so the
  // march reads one byte per step and looks the height up. Tiles of kTile x kTile pixels keep their highest.
  std::array<float, 256> level{};
  std::vector<uint8_t> code(mask.pixel_count());
  uint8_t ground = 255;  // a depth byte whose height is 0: the product's lowest
  for (size_t i = 0; i < code.size(); ++i) {
    if (mask.data[i] <= 128) continue;
    const uint8_t d = depth.data[i];
    code[i] = d;
    level[d] = heights.data[i] * hs;
    if (level[d] == 0.0f) ground = std::min(ground, d);
  }
  for (size_t i = 0; i < code.size(); ++i)
    if (mask.data[i] <= 128) code[i] = ground;
  TileMax tiles = tile_max(heights, w, h);
  for (float& v : tiles.max) v *= hs;  // scaling by a positive factor keeps the maximum
  heights = {};

  const std::vector<RaySteps> rays_steps = ray_steps(st.azimuth, m, std::max(w, h));

  // Twelve rays from every background pixel near the product march towards the light; a ray that passes under
  // the product's height field darkens the pixel by how deep it passes. Heights are 0 outside the product's box,
  // so only the steps whose sample can fall inside the box are visited.
  GrayImage rays(mask.width, mask.height);
  const float fm = static_cast<float>(m);
#pragma omp parallel for schedule(dynamic, 4) if (w * h * 8 > imaging::kParallelWork)
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* mrow = mask.row(static_cast<uint32_t>(y));
    const float* drow = dist.data.data() + y * w;
    uint8_t* out = rays.row(static_cast<uint32_t>(y));
    const float fy = static_cast<float>(y);
    for (int64_t x = 0; x < w; ++x) {
      if (mrow[x] > 128 || !(drow[x] <= fm)) continue;
      const float fx = static_cast<float>(x);
      float sum = 0.0f;
      for (const RaySteps& ray : rays_steps) {
        double lo = 1.0, hi = static_cast<double>(m);
        clip_steps(fx, ray.rs, static_cast<double>(box.minx), static_cast<double>(box.maxx), lo, hi);
        clip_steps(fy, ray.rc, static_cast<double>(box.miny), static_cast<double>(box.maxy), lo, hi);
        const int64_t last = static_cast<int64_t>(hi);
        for (int64_t i = static_cast<int64_t>(lo); i <= last; ++i) {
          const RaySteps::Offset o = ray.offsets[i];
          int64_t sx = x + o.dx, sy = y + o.dy;
          if (o.dx == RaySteps::kExact || o.dy == RaySteps::kExact) {
            const float fi = static_cast<float>(i);
            sx = round_coord(fx - ray.rs * fi);
            sy = round_coord(fy - ray.rc * fi);
          }
          if (static_cast<uint64_t>(sx) >= static_cast<uint64_t>(w) ||
              static_cast<uint64_t>(sy) >= static_cast<uint64_t>(h)) {
            break;
          }
          const float t = level[code[sy * w + sx]];
          const float rh = ray_height[i];
          if (t > rh) {
            sum += std::clamp((t - rh) / hs, 0.0f, 1.0f);
            break;
          }
          // The ray only rises: while it stays in a tile that nothing in rises above it, no step can hit.
          if (tiles.at(sx, sy) <= rh) i += ray.steps_inside_tile(sx, sy);
        }
      }
      out[x] = imaging::saturate_u8(std::clamp(sum / 12.0f, 0.0f, 1.0f) * 255.0f);
    }
  }

  const float b = std::fmax(st.params.blur_radius * st.k, 1.0f);
  const GrayImage cast = blur::triple_box_blur(rays, std::fmax(0.1f * b, 1.0f));
  rays = {};
  const GrayImage contact = contact_shadow_band(mask, std::fmax(0.2f * b, 2.0f));
  return combine_shadow_components(cast, contact, ambient_part(mask, hb), st.params);
}

}  // namespace

namespace {

Setup setup_of(const GrayImage& mask, const ShadowSettings& s, std::optional<uint32_t> reference_size) {
  Setup st;
  st.params = shadow_params_from(s);
  const uint32_t ref = reference_size.value_or(std::max(mask.width, mask.height));
  st.k = static_cast<float>(ref) * kReferenceScale;
  st.tan_elev = std::tan(std::fmin(std::fmax(s.light_elevation, 10.0f), 80.0f) * kDegToRad);
  st.azimuth = s.light_azimuth * kDegToRad;
  return st;
}

}  // namespace

GrayImage drop_shadow_blur(const GrayImage& mask, const ShadowSettings& settings,
                           std::optional<uint32_t> reference_size) {
  return drop_shadow_blur(mask, setup_of(mask, settings, reference_size));
}

RgbaImage drop_shadow_from(const GrayImage& mask, const GrayImage& blurred, float opacity) {
  return drop_shadow_with(mask, blurred, opacity);
}

RgbaImage render_shadow(const GrayImage& mask, const GrayImage* depth, const ProcessingConfig& config,
                        std::optional<uint32_t> reference_size) {
  const ShadowSettings& s = config.shadow;
  const Setup st = setup_of(mask, s, reference_size);

  switch (s.shadow_type) {
    case ShadowType::DropShadow:
      return drop_shadow_with(mask, drop_shadow_blur(mask, st), st.params.opacity);
    case ShadowType::FloorShadow:
      return floor_shadow(mask, st);
    case ShadowType::Realistic:
    case ShadowType::HyperRealistic:
      if (depth) {
        const auto box = silhouette_box(mask);
        if (!box) return RgbaImage(mask.width, mask.height);
        return s.shadow_type == ShadowType::Realistic ? realistic_shadow(mask, *depth, st, *box)
                                                      : hyper_realistic_shadow(mask, *depth, st, *box);
      }
      break;
    case ShadowType::Simple:
    case ShadowType::Off:
      break;
  }
  return simple_shadow(mask, st.params, reference_size);
}

}  // namespace brisquel::shadow
