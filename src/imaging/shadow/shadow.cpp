/*
 * Turns a byte mask of the product into shadow layers and flattens layers into one opaque picture.
 * simple_shadow is a complete path: contact_shadow_band marks and blurs a strip at each column's
 * lowest product pixel, and the strip's values become alpha. The other functions are separate
 * stages for richer shadows: the depth and distance fields shape strength masks, and
 * combine_shadow_components folds three such masks into one coloured layer. No state outlives a
 * call. The parallel loops write disjoint pixels, while the distance field runs serially because
 * each row needs the finished row before it.
 */
#include "imaging/shadow/shadow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "imaging/blur.hpp"

namespace brisquel::shadow {

using imaging::GrayF32Image;
using imaging::GrayImage;
using imaging::is_product;
using imaging::RgbaImage;
using imaging::saturate_u8;

using imaging::kParallelWork;

namespace {

// Columns scanned together, so that each row read is a short contiguous run; a chunk is also the
// unit of work handed to a thread.
constexpr int64_t kColumnChunk = 256;
constexpr float kDiagonalStep = 1.414f;
// Large enough that adding a step of 1 or 1.414 rounds back to the same value, so unreached pixels
// stay exactly equal to it through both distance passes.
constexpr float kUnreached = std::numeric_limits<float>::max();
constexpr float kNoProductDistance = 9999.0f;

// Larger images pass: callers walk the first image's width and height, so only the top-left part
// of the other one is read.
template <typename A, typename B>
void require_covers(const A& first, const B& other, const char* what) {
  if (other.width < first.width || other.height < first.height) {
    throw std::invalid_argument(std::string(what) + " is smaller than the first layer");
  }
}

}  // namespace

// Blur radius and distance are copied unscaled; the code that uses them multiplies by the
// reference size.
ShadowParams shadow_params_from(const ShadowSettings& settings) {
  ShadowParams p;
  p.opacity = settings.opacity;
  p.blur_radius = settings.blur_radius;
  p.light_azimuth = settings.light_azimuth;
  p.light_elevation = settings.light_elevation;
  p.distance = settings.shadow_distance;
  p.color = {0, 0, 0};
  p.enabled = true;
  return p;
}

RgbaImage simple_shadow(const GrayImage& silhouette, const ShadowParams& params,
                        std::optional<uint32_t> reference_size) {
  RgbaImage out(silhouette.width, silhouette.height);
  if (!params.enabled) return out;
  const uint32_t reference = reference_size.value_or(std::max(silhouette.width, silhouette.height));
  const float s = static_cast<float>(reference) * kReferenceScale;
  // With a reference of 2048 and a blur radius of 10, s is 2 and the size is 20 * 0.3 = 6; a
  // radius of 2 would give 1.2 and is raised to 2.
  const float blur_size = std::fmax(std::fmax(s * params.blur_radius, 1.0f) * 0.3f, 2.0f);
  const GrayImage band = contact_shadow_band(silhouette, blur_size);
  const int64_t n = static_cast<int64_t>(band.pixel_count());
#pragma omp parallel for schedule(static) if (n > kParallelWork)
  for (int64_t i = 0; i < n; ++i) {
    const float a = static_cast<float>(band.data[i]) / 255.0f * params.opacity;
    if (a > 0.0f) {
      uint8_t* px = out.data.data() + i * 4;
      px[0] = params.color[0];
      px[1] = params.color[1];
      px[2] = params.color[2];
      px[3] = saturate_u8(a * 255.0f);
    }
  }
  return out;
}

GrayImage contact_shadow_band(const GrayImage& silhouette, float blur_size) {
  const uint32_t w = silhouette.width;
  const uint32_t h = silhouette.height;
  GrayImage band(w, h);
  if (band.empty()) return band;
  const float larger = static_cast<float>(std::max(w, h));
  // A larger side of 2048 gives 16 rows; one of 300 gives about 2.3 and is raised to 3, which also
  // keeps the division by length below valid.
  const uint32_t length = imaging::saturate_u32(std::fmax(larger * kReferenceScale * 8.0f, 3.0f));
  std::vector<uint8_t> fade(length);
  for (uint32_t l = 0; l < length; ++l) {
    // With 16 rows, row 0 gets 255 and row 8 has t = 0.5, a quarter of the full strength.
    const float t = 1.0f - static_cast<float>(l) / static_cast<float>(length);
    fade[l] = saturate_u8(t * t * 255.0f);
  }
  // Each column chunk scans rows upward until every column in it has met its lowest product pixel.
  const int64_t chunks = (static_cast<int64_t>(w) + kColumnChunk - 1) / kColumnChunk;
#pragma omp parallel if (static_cast <int64_t>(silhouette.data.size()) > kParallelWork)
  {
    // Allocated once per thread and reused for each chunk it takes, hence the refill with -1
    // below. A narrower last chunk uses only the front part.
    std::vector<int64_t> lowest(static_cast<size_t>(std::min<int64_t>(w, kColumnChunk)));
#pragma omp for schedule(dynamic)
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
      const uint32_t c0 = static_cast<uint32_t>(chunk * kColumnChunk);
      const uint32_t c1 = std::min<uint32_t>(w, c0 + kColumnChunk);
      std::fill(lowest.begin(), lowest.end(), -1);
      uint32_t open = c1 - c0;
      // Testing y before decrementing lets row 0 be scanned without the unsigned counter wrapping;
      // `open` ends the scan once no column is still waiting.
      for (uint32_t y = h; y-- > 0 && open > 0;) {
        const uint8_t* row = silhouette.row(y);
        for (uint32_t x = c0; x < c1; ++x) {
          if (lowest[x - c0] < 0 && is_product(row[x])) {
            lowest[x - c0] = y;
            --open;
          }
        }
      }
      for (uint32_t x = c0; x < c1; ++x) {
        const int64_t y0 = lowest[x - c0];
        // A column without product pixels gets no band of its own; only the blur can bring values
        // into it.
        if (y0 < 0) continue;
        // The band starts on the lowest product pixel itself and is cut off at the image's bottom
        // edge. Chunks own separate columns, so threads never write the same pixel.
        for (uint32_t l = 0; l < length && y0 + l < h; ++l) band.pixel(x, static_cast<uint32_t>(y0 + l))[0] = fade[l];
      }
    }
  }
  return blur::triple_box_blur(band, blur_size);
}

GrayF32Image silhouette_depth(const GrayImage& depth, const GrayImage& silhouette) {
  require_covers(depth, silhouette, "silhouette");
  GrayF32Image out(depth.width, depth.height);
  // Start values reversed so that the first product pixel replaces both. Without any product pixel
  // they stay reversed, and the second pass then writes nothing.
  int lo = 255, hi = 0;
  const int64_t rows = depth.height;
  const uint32_t w = depth.width;
#pragma omp parallel for schedule(static) reduction(min   \
                                                    : lo) \
    reduction(max                                         \
              : hi) if (static_cast <int64_t>(depth.data.size()) > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* d = depth.row(static_cast<uint32_t>(y));
    const uint8_t* m = silhouette.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < w; ++x) {
      if (is_product(m[x])) {
        lo = std::min<int>(lo, d[x]);
        hi = std::max<int>(hi, d[x]);
      }
    }
  }
  // The floor of 1 avoids dividing by zero when the product has a single depth, which then maps to
  // 0 throughout. For depths 50 to 200, a byte of 125 becomes 75 / 150 = 0.5.
  const float range = std::fmax(static_cast<float>(hi - lo), 1.0f);
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(depth.data.size()) > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* d = depth.row(static_cast<uint32_t>(y));
    const uint8_t* m = silhouette.row(static_cast<uint32_t>(y));
    float* o = out.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < w; ++x) {
      if (is_product(m[x])) o[x] = static_cast<float>(d[x] - lo) / range;
    }
  }
  return out;
}

GrayF32Image silhouette_distance(const GrayImage& silhouette) {
  const uint32_t w = silhouette.width;
  const uint32_t h = silhouette.height;
  GrayF32Image field(w, h, kUnreached);
  if (field.empty()) return field;
  for (size_t i = 0; i < silhouette.data.size(); ++i) {
    if (is_product(silhouette.data[i])) field.data[i] = 0.0f;
  }
  // Forward pass: left and upper neighbours.
  {
    float* row = field.row(0);
    for (uint32_t x = 1; x < w; ++x) row[x] = std::min(row[x], row[x - 1] + 1.0f);
  }
  for (uint32_t y = 1; y < h; ++y) {
    float* row = field.row(y);
    const float* up = field.row(y - 1);
    // Column 0 has no left neighbours, so it is handled apart from the loop.
    row[0] = std::min(row[0], up[0] + 1.0f);
    if (w > 1) row[0] = std::min(row[0], up[1] + kDiagonalStep);
    for (uint32_t x = 1; x < w; ++x) {
      float v = std::min(row[x], up[x] + 1.0f);
      v = std::min(v, row[x - 1] + 1.0f);
      v = std::min(v, up[x - 1] + kDiagonalStep);
      if (x + 1 < w) v = std::min(v, up[x + 1] + kDiagonalStep);
      row[x] = v;
    }
  }
  // Backward pass: right and lower neighbours.
  {
    float* row = field.row(h - 1);
    // Starts at the second-last column, since the last has no right neighbour; a one-column image
    // skips the loop.
    for (uint32_t x = w - 1; x-- > 0;) row[x] = std::min(row[x], row[x + 1] + 1.0f);
  }
  for (uint32_t y = h - 1; y-- > 0;) {
    float* row = field.row(y);
    const float* down = field.row(y + 1);
    // Runs right to left so that row[x + 1] already holds its final distance.
    for (uint32_t x = w; x-- > 0;) {
      float v = std::min(row[x], down[x] + 1.0f);
      if (x + 1 < w) {
        v = std::min(v, row[x + 1] + 1.0f);
        v = std::min(v, down[x + 1] + kDiagonalStep);
      }
      if (x >= 1) v = std::min(v, down[x - 1] + kDiagonalStep);
      row[x] = v;
    }
  }
  for (float& v : field.data) {
    // One product pixel is enough for the sweeps to reach the whole image, so this replaces either
    // every value or none.
    if (v == kUnreached) v = kNoProductDistance;
  }
  return field;
}

RgbaImage combine_shadow_components(const GrayImage& a, const GrayImage& b, const GrayImage& ambient,
                                    const ShadowParams& params) {
  require_covers(a, b, "component B");
  require_covers(a, ambient, "ambient component");
  RgbaImage out(a.width, a.height);
  const float ambient_opacity = 0.25f * params.opacity;
  const int64_t rows = a.height;
  const uint32_t w = a.width;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(a.data.size()) > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* pa = a.row(static_cast<uint32_t>(y));
    const uint8_t* pb = b.row(static_cast<uint32_t>(y));
    const uint8_t* pc = ambient.row(static_cast<uint32_t>(y));
    uint8_t* o = out.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < w; ++x) {
      const float ea = static_cast<float>(pa[x]) / 255.0f * params.opacity;
      const float eb = static_cast<float>(pb[x]) / 255.0f * params.opacity;
      const float ec = static_cast<float>(pc[x]) / 255.0f * ambient_opacity;
      // Taking the maximum keeps overlapping components from adding up. At opacity 0.5, bytes 200,
      // 100 and 255 give about 0.392, 0.196 and 0.125, so the alpha comes from 0.392.
      const float e = std::fmax(std::fmax(ea, eb), ec);
      if (e > 0.001f) {
        uint8_t* px = o + static_cast<size_t>(x) * 4;
        px[0] = params.color[0];
        px[1] = params.color[1];
        px[2] = params.color[2];
        px[3] = saturate_u8(std::fmin(e * 255.0f, 255.0f));
      }
    }
  }
  return out;
}

// The middle is laid over the bottom first, then the top over that result. A top of 200 at alpha
// 128 with a transparent middle over a bottom of 100 gives about 150.
RgbaImage merge_layers(const RgbaImage& top, const RgbaImage& middle, const RgbaImage& bottom) {
  require_covers(top, middle, "middle layer");
  require_covers(top, bottom, "bottom layer");
  RgbaImage out(top.width, top.height);
  const int64_t rows = top.height;
  const uint32_t w = top.width;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(top.data.size()) > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* t = top.row(static_cast<uint32_t>(y));
    const uint8_t* m = middle.row(static_cast<uint32_t>(y));
    const uint8_t* b = bottom.row(static_cast<uint32_t>(y));
    uint8_t* o = out.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < w; ++x, t += 4, m += 4, b += 4, o += 4) {
      const float at = static_cast<float>(t[3]) / 255.0f;
      const float am = static_cast<float>(m[3]) / 255.0f;
      for (int c = 0; c < 3; ++c) {
        o[c] = saturate_u8(
            merged_channel(static_cast<float>(t[c]), at, static_cast<float>(m[c]), am, static_cast<float>(b[c])));
      }
      o[3] = 255;
    }
  }
  return out;
}

}  // namespace brisquel::shadow
