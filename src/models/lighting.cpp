#include "models/lighting.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "imaging/blur.hpp"

namespace brisquel::models::lighting {
namespace {

using imaging::GrayImage;
using imaging::RgbImage;

constexpr size_t kBuckets = 65536;
// Below this many pixels a loop runs on the calling thread alone.
constexpr size_t kParallelPixels = size_t{1} << 16;
// Below this many pixels the percentiles come from a partial sort of a copy of the luminances.
constexpr size_t kSelectByCopyPixels = size_t{1} << 20;

// Float luminances are never negative, so their bit patterns sort like their values.
inline uint32_t float_bits(float v) { return std::bit_cast<uint32_t>(v); }

// Index of the bucket that holds the element of `rank` (0-based), and the rank inside it.
std::pair<uint32_t, uint64_t> locate(const std::vector<uint64_t>& hist, uint64_t rank) {
  for (uint32_t i = 0; i < hist.size(); ++i) {
    if (rank < hist[i]) return {i, rank};
    rank -= hist[i];
  }
  return {static_cast<uint32_t>(hist.size() - 1), 0};
}

inline size_t float_to_index(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return SIZE_MAX;
  return static_cast<size_t>(v);
}

// sRGB level -> linear value.
std::array<double, 256> srgb_decode_table() {
  std::array<double, 256> t{};
  for (int v = 0; v < 256; ++v) {
    const double c = v / 255.0;
    t[v] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  }
  return t;
}

// Linear value in 0..1 -> sRGB level, truncated.
uint8_t srgb_encode_level(double v) {
  const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  return imaging::saturate_cast<uint8_t>(e * 255.0);
}

// The encoding is monotonic, so a level is found by comparing against the smallest linear value of
// each level: first[k - 1] holds the first value that encodes to k or more (infinity when none). A
// coarse table of the level at every 1/4096 step gives the starting point; the steepest part of the
// curve rises less than one level per step, so one comparison nearly always settles it.
struct EncodeThresholds {
  static constexpr int kSteps = 4096;
  std::array<double, 256> first{};
  std::array<uint8_t, kSteps + 1> start{};

  EncodeThresholds() {
    const uint8_t top = srgb_encode_level(1.0);
    const uint8_t bottom = srgb_encode_level(0.0);
    for (int k = 1; k < 256; ++k) {
      if (k > top) {
        first[k - 1] = INFINITY;
      } else if (k <= bottom) {
        first[k - 1] = 0.0;
      } else {
        // Bisection over the bit patterns of non-negative doubles, which sort like their values:
        // level(lo) < k <= level(hi).
        uint64_t lo = 0, hi = std::bit_cast<uint64_t>(1.0);
        while (hi - lo > 1) {
          const uint64_t mid = lo + (hi - lo) / 2;
          (srgb_encode_level(std::bit_cast<double>(mid)) >= k ? hi : lo) = mid;
        }
        first[k - 1] = std::bit_cast<double>(hi);
      }
    }
    first[255] = INFINITY;
    for (int i = 0; i <= kSteps; ++i) start[i] = search(static_cast<double>(i) / kSteps, 0);
  }

  uint8_t search(double v, unsigned level) const {
    while (first[level] <= v) ++level;
    return static_cast<uint8_t>(level);
  }

  // v in 0..1
  uint8_t level(double v) const {
    unsigned l = start[static_cast<size_t>(v * kSteps)];
    l += first[l] <= v;
    return search(v, l);
  }
};

const EncodeThresholds& encode_thresholds() {
  static const EncodeThresholds t;
  return t;
}

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      m[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    }
  }
  return m;
}

inline bool counts_for_balance(const uint8_t* p) {
  const bool near_black = p[0] <= 5 && p[1] <= 5 && p[2] <= 5;
  const bool near_white = p[0] >= 250 && p[1] >= 250 && p[2] >= 250;
  return !near_black && !near_white;
}

inline bool in_product(const GrayImage* mask, uint32_t x, uint32_t y) {
  if (mask == nullptr) return true;
  if (x >= mask->width || y >= mask->height) return false;
  return imaging::is_product(mask->data[static_cast<size_t>(y) * mask->width + x]);
}

// Pixel rectangle [x0, x1) x [y0, y1).
struct Span {
  uint32_t x0, y0, x1, y1;
};

// Local contrast (on the tone-mapped photo) and the strength mix with the unprocessed photo, in
// one pass; `work` is replaced by the result inside `mixed`. The blur runs over the columns and rows before
// `reach`, which holds every window of `mixed`, from the left and top edges as over the whole photo: its running
// sums, and so its values, are the same there. It reads every row's luminance before the first pixel changes,
// and each blurred run of a row is applied at once, so no whole luminance plane is held.
void contrast_and_mix(RgbImage& work, const RgbImage& original, const PhotoStats& stats, float strength,
                      std::pair<uint32_t, uint32_t> reach, Span mixed) {
  const uint32_t reach_x = reach.first;
  const float amount = stats.range > 200.0f ? 0.1f : (stats.range > 150.0f ? 0.2f : 0.3f);
  const float keep = 1.0f - strength;
  blur::box_blur_f32_streamed(
      reach_x, reach.second, contrast_radius(work.width, work.height),
      [&work, reach_x](uint32_t y, float* l) {
        const uint8_t* p = work.row(y);
        for (uint32_t x = 0; x < reach_x; ++x, p += 3) l[x] = luminance(p[0], p[1], p[2]);
      },
      [&](uint32_t y, uint32_t x0, const float* b, uint32_t count) {
        if (y < mixed.y0 || y >= mixed.y1) return;
        const uint32_t from = std::max(x0, mixed.x0), to = std::min(x0 + count, mixed.x1);
        if (from >= to) return;
        b += from - x0;
        uint8_t* p = work.row(y) + static_cast<size_t>(from) * 3;
        const uint8_t* u = original.row(y) + static_cast<size_t>(from) * 3;
        for (uint32_t x = 0; x < to - from; ++x, p += 3, u += 3) {
          const float l = luminance(p[0], p[1], p[2]);
          uint8_t c[3] = {p[0], p[1], p[2]};
          if (l > 0.0f) {
            float target = (l - b[x]) * amount + l;
            if (l > 200.0f) target = std::fmax(l, target);
            const float factor = std::clamp(target / l, 0.8f, 1.3f);
            for (int k = 0; k < 3; ++k) c[k] = imaging::saturate_u8(static_cast<float>(c[k]) * factor);
          }
          for (int k = 0; k < 3; ++k) {
            p[k] = imaging::saturate_u8(static_cast<float>(c[k]) * strength + static_cast<float>(u[k]) * keep);
          }
        }
      });
}

}  // namespace

PhotoStats photo_stats(const RgbImage& photo) {
  const size_t n = photo.pixel_count();
  if (n == 0) return {};
  const uint32_t w = photo.width;
  const uint32_t h = photo.height;
  const size_t lo_index = std::min(float_to_index(static_cast<float>(n) * 0.01f), n - 1);
  const size_t hi_index = std::min(float_to_index(static_cast<float>(n) * 0.99f), n - 1);
  const bool parallel = n >= kParallelPixels;

  // Row sums in double, added in row order so that the mean does not depend on the thread count.
  std::vector<double> row_sums(h);
  const auto mean_of_rows = [&] {
    double total = 0.0;
    for (double s : row_sums) total += s;
    return static_cast<float>(total / static_cast<double>(n));
  };
  PhotoStats s;

  if (n < kSelectByCopyPixels) {
    std::vector<float> lum(n);
#pragma omp parallel for schedule(static) if (parallel)
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* p = photo.row(y);
      float* l = lum.data() + static_cast<size_t>(y) * w;
      double sum = 0.0;
      for (uint32_t x = 0; x < w; ++x, p += 3) {
        l[x] = luminance(p[0], p[1], p[2]);
        sum += l[x];
      }
      row_sums[y] = sum;
    }
    std::nth_element(lum.begin(), lum.begin() + lo_index, lum.end());
    s.low = lum[lo_index];
    std::nth_element(lum.begin() + lo_index, lum.begin() + hi_index, lum.end());
    s.high = lum[hi_index];
    s.range = s.high - s.low;
    s.mean = mean_of_rows();
    return s;
  }

  // Large photos: radix selection without a copy. Pass one histograms the upper 16 bits of every
  // luminance; pass two the lower 16 bits inside the two buckets that hold the wanted ranks.
  std::vector<uint64_t> upper(kBuckets, 0);
#pragma omp parallel
  {
    std::vector<uint64_t> local(kBuckets, 0);
#pragma omp for schedule(static)
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* p = photo.row(y);
      double sum = 0.0;
      for (uint32_t x = 0; x < w; ++x, p += 3) {
        const float l = luminance(p[0], p[1], p[2]);
        sum += l;
        ++local[float_bits(l) >> 16];
      }
      row_sums[y] = sum;
    }
#pragma omp critical
    for (size_t i = 0; i < kBuckets; ++i) upper[i] += local[i];
  }
  const auto [lo_bucket, lo_rank] = locate(upper, lo_index);
  const auto [hi_bucket, hi_rank] = locate(upper, hi_index);

  std::vector<uint64_t> lo_lower(kBuckets, 0);
  std::vector<uint64_t> hi_lower(kBuckets, 0);
#pragma omp parallel
  {
    std::vector<uint64_t> lo_local(kBuckets, 0);
    std::vector<uint64_t> hi_local(kBuckets, 0);
#pragma omp for schedule(static)
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* p = photo.row(y);
      for (uint32_t x = 0; x < w; ++x, p += 3) {
        const uint32_t bits = float_bits(luminance(p[0], p[1], p[2]));
        if ((bits >> 16) == lo_bucket) ++lo_local[bits & 0xFFFF];
        if ((bits >> 16) == hi_bucket) ++hi_local[bits & 0xFFFF];
      }
    }
#pragma omp critical
    for (size_t i = 0; i < kBuckets; ++i) {
      lo_lower[i] += lo_local[i];
      hi_lower[i] += hi_local[i];
    }
  }

  s.low = std::bit_cast<float>((lo_bucket << 16) | locate(lo_lower, lo_rank).first);
  s.high = std::bit_cast<float>((hi_bucket << 16) | locate(hi_lower, hi_rank).first);
  s.range = s.high - s.low;
  s.mean = mean_of_rows();
  return s;
}

Matrix3 white_balance_matrix(double r, double g, double b) {
  static constexpr Matrix3 kToXyz = {
      {{0.4124564, 0.3575761, 0.1804375}, {0.2126729, 0.7151522, 0.0721750}, {0.0193339, 0.1191920, 0.9503041}}};
  static constexpr Matrix3 kBradford = {
      {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  static constexpr Matrix3 kBradfordInverse = {
      {{0.9869929, -0.1470543, 0.1599627}, {0.4323053, 0.5183603, 0.0492912}, {-0.0085287, 0.0400428, 0.9684867}}};
  static constexpr Matrix3 kToRgb = {
      {{3.2404542, -1.5371385, -0.4985314}, {-0.9692660, 1.8760108, 0.0415560}, {0.0556434, -0.2040259, 1.0572252}}};
  // Cone responses of the D65 white.
  static constexpr double kWhite[3] = {0.941428535, 1.040417467, 1.089532651};

  const double rgb[3] = {r, g, b};
  double xyz[3], lms[3];
  for (int i = 0; i < 3; ++i) xyz[i] = kToXyz[i][0] * rgb[0] + kToXyz[i][1] * rgb[1] + kToXyz[i][2] * rgb[2];
  for (int i = 0; i < 3; ++i) {
    lms[i] = std::max(kBradford[i][0] * xyz[0] + kBradford[i][1] * xyz[1] + kBradford[i][2] * xyz[2], 1e-10);
  }
  Matrix3 gains{};
  for (int i = 0; i < 3; ++i) gains[i][i] = kWhite[i] / lms[i];
  return multiply(multiply(multiply(multiply(kToRgb, kBradfordInverse), gains), kBradford), kToXyz);
}

namespace {

const std::array<double, 256>& linear_levels() {
  static const std::array<double, 256> linear = srgb_decode_table();
  return linear;
}

// The white balance's correction, measured on the counted pixels; none when no pixel counts.
std::optional<Matrix3> balance_matrix(const RgbImage& photo, const GrayImage* mask) {
  const uint32_t w = photo.width;
  const uint32_t h = photo.height;
  static const std::array<double, 256> linear6 = [] {
    std::array<double, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = std::pow(linear_levels()[v], 6.0);
    return t;
  }();

  struct Sums {
    double r = 0, g = 0, b = 0;
    uint64_t count = 0;
  };
  std::vector<Sums> rows(h);
  const bool parallel = photo.pixel_count() >= kParallelPixels;
#pragma omp parallel for schedule(static) if (parallel)
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* p = photo.row(y);
    Sums s;
    for (uint32_t x = 0; x < w; ++x, p += 3) {
      if (!in_product(mask, x, y) || !counts_for_balance(p)) continue;
      s.r += linear6[p[0]];
      s.g += linear6[p[1]];
      s.b += linear6[p[2]];
      ++s.count;
    }
    rows[y] = s;
  }
  Sums total;
  for (const Sums& s : rows) {
    total.r += s.r;
    total.g += s.g;
    total.b += s.b;
    total.count += s.count;
  }
  if (total.count == 0) return std::nullopt;

  const double count = static_cast<double>(total.count);
  double e[3] = {std::pow(total.r / count, 1.0 / 6.0), std::pow(total.g / count, 1.0 / 6.0),
                 std::pow(total.b / count, 1.0 / 6.0)};
  const double m = std::max({e[0], e[1], e[2], 1e-10});
  for (double& v : e) v /= m;
  return white_balance_matrix(e[0], e[1], e[2]);
}

// The balanced pixels of the columns and rows before `reach`, written into `out` (the photo's size).
void balance_into(const RgbImage& photo, const Matrix3& c, RgbImage& out, std::pair<uint32_t, uint32_t> reach) {
  const std::array<double, 256>& linear = linear_levels();
  const EncodeThresholds& encode = encode_thresholds();
  const uint32_t w = reach.first;
  const uint32_t h = reach.second;
  const bool parallel = static_cast<size_t>(w) * h >= kParallelPixels;
#pragma omp parallel for schedule(static) if (parallel)
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* p = photo.row(y);
    uint8_t* o = out.row(y);
    for (uint32_t x = 0; x < w; ++x, p += 3, o += 3) {
      const double lr = linear[p[0]], lg = linear[p[1]], lb = linear[p[2]];
      for (int k = 0; k < 3; ++k) {
        const double v = std::clamp(c[k][0] * lr + c[k][1] * lg + c[k][2] * lb, 0.0, 1.0);
        o[k] = encode.level(v);
      }
    }
  }
}

}  // namespace

RgbImage white_balance(const RgbImage& photo, const GrayImage* mask) {
  const std::optional<Matrix3> c = balance_matrix(photo, mask);
  if (!c) return photo;
  RgbImage out(photo.width, photo.height);
  balance_into(photo, *c, out, {photo.width, photo.height});
  return out;
}

std::array<uint8_t, 256> tone_curve(float mean) {
  const float gamma = std::clamp(std::pow(mean / 255.0f, 0.3f), 0.75f, 1.0f);
  std::array<uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    const float x = static_cast<float>(v) / 255.0f;
    const float t = std::clamp((x - 0.7f) / 0.3f, 0.0f, 1.0f);
    const float y = t * x + (1.0f - t) * std::pow(x, gamma);
    table[v] = imaging::saturate_u8(std::fmin(std::fmax(y, x) * 255.0f, 255.0f));
  }
  return table;
}

uint32_t contrast_radius(uint32_t width, uint32_t height) {
  return std::clamp<uint32_t>(std::min(width, height) / 20, 5, 50);
}

RgbImage apply_lighting(const imaging::Photo& photo, const GrayImage* mask, float strength,
                        const std::optional<std::filesystem::path>& iat_model, lighting_iat::IatSlot& slot) {
  if (const auto* rgb = std::get_if<RgbImage>(&photo)) return apply_lighting(*rgb, mask, strength, iat_model, slot);
  const RgbImage converted = imaging::to_rgb8(photo);
  return apply_lighting(converted, mask, strength, iat_model, slot);
}

RgbImage apply_lighting_within(const RgbImage& photo, const GrayImage* mask, float strength,
                               const std::optional<std::filesystem::path>& iat_model, const PhotoStats& stats,
                               Window wanted, lighting_iat::IatSlot& slot) {
  if (photo.empty()) return photo;
  const uint32_t w = photo.width;
  const uint32_t h = photo.height;
  const auto clip = [](uint64_t v, uint32_t side) { return static_cast<uint32_t>(std::min<uint64_t>(v, side)); };
  const Span mixed{clip(wanted.x, w), clip(wanted.y, h), clip(uint64_t{wanted.x} + wanted.width, w),
                   clip(uint64_t{wanted.y} + wanted.height, h)};
  // Every contrast window of the wanted pixels, counted from the photo's left and top edges.
  const uint32_t radius = contrast_radius(w, h);
  const std::pair reach{clip(uint64_t{mixed.x1} + radius, w), clip(uint64_t{mixed.y1} + radius, h)};
  strength = std::fmin(std::fmax(strength, 0.0f), 1.0f);

  RgbImage work;
  if (const std::optional<Matrix3> balance = balance_matrix(photo, mask)) {
    work = RgbImage(w, h);
    // The exposure network is fed the whole balanced photo.
    balance_into(photo, *balance, work, iat_model ? std::pair{w, h} : reach);
  } else {
    work = photo;
  }

  if (iat_model) {
    if (auto exposed = lighting_iat::apply_iat_exposure_in_place(work, *iat_model, slot, reach); !exposed) {
      logging::warn(kTarget, "IAT exposure correction failed, skipping: {}", exposed.error());
    }
  }

  if (!(stats.range > 180.0f && stats.mean > 160.0f)) {
    const std::array<uint8_t, 256> curve = tone_curve(stats.mean);
    const size_t len = static_cast<size_t>(reach.first) * 3;
#pragma omp parallel for schedule(static) if (len * reach.second >= 3 * kParallelPixels)
    for (uint32_t y = 0; y < reach.second; ++y) {
      uint8_t* d = work.row(y);
      for (size_t i = 0; i < len; ++i) d[i] = curve[d[i]];
    }
  }

  contrast_and_mix(work, photo, stats, strength, reach, mixed);
  return work;
}

RgbImage apply_lighting(const RgbImage& photo, const GrayImage* mask, float strength,
                        const std::optional<std::filesystem::path>& iat_model, lighting_iat::IatSlot& slot) {
  if (photo.empty()) return photo;
  return apply_lighting_within(photo, mask, strength, iat_model, photo_stats(photo),
                               Window{0, 0, photo.width, photo.height}, slot);
}

}  // namespace brisquel::models::lighting
