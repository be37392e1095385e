/*
 * Converts, resamples, crops, turns and warps images whose sample type and channel count are
 * template parameters; the Photo overloads visit the variant and call the typed form. A resize
 * first builds tables of source indices and weights per axis, then resample applies them band by
 * band, with vector kernels chosen at run time that give the same bits as the plain loops. Quarter
 * turns copy pixels by a coordinate mapping, while free rotation and perspective trace each output
 * pixel back to the source and interpolate. Loops go parallel above kParallelWork, with each
 * thread writing its own output rows.
 */
#include "imaging/imaging.hpp"

#include <algorithm>
#include <cstring>
#include <numbers>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
// Depends on the architecture only, not on compiler flags: the AVX functions carry a target
// attribute of their own and are called only after a check of the processor.
#define BRISQUEL_AVX_KERNELS 1
#endif

namespace brisquel::imaging {

namespace {

// Left undefined on purpose of the specialisations below: a sample type without its own set of
// conversions fails to compile instead of getting wrong ranges.
template <typename T>
struct SampleTraits;

template <>
struct SampleTraits<uint8_t> {
  static constexpr uint8_t kOpaque = 255;
  static uint8_t to_u8(uint8_t v) { return v; }
  static float to_unit(uint8_t v) { return static_cast<float>(v) / 255.0f; }
  static uint8_t store(float v) { return saturate_u8(v); }
};

template <>
struct SampleTraits<uint16_t> {
  static constexpr uint16_t kOpaque = 65535;
  // Scales with rounding to nearest: 128 gives (32640 + 32767) / 65535 = 0, 129 gives 65662 /
  // 65535 = 1. The largest product, 65535 * 255 = 16,711,425, fits easily into 32 bits.
  static uint8_t to_u8(uint16_t v) { return static_cast<uint8_t>((static_cast<uint32_t>(v) * 255u + 32767u) / 65535u); }
  static float to_unit(uint16_t v) { return static_cast<float>(v) / 65535.0f; }
  static uint16_t store(float v) { return saturate_u16(v); }
};

// Float samples have 1.0 as full level. store does not clamp, so the overshoot of a Lanczos resize
// survives in float images; it is cut only when to_u8 converts to bytes.
template <>
struct SampleTraits<float> {
  static constexpr float kOpaque = 1.0f;
  static uint8_t to_u8(float v) { return saturate_u8(v * 255.0f); }
  static float to_unit(float v) { return v; }
  static float store(float v) { return v; }
};

// Last step for sums kept in double. The vector kernels must follow the same order, double to
// float and then to the sample type, or their pixels would differ from the plain loops.
template <typename T>
T store_sample(double v) {
  // Rounding to float first absorbs the last-bit noise of normalised weights, so an exact level stays exact.
  return SampleTraits<T>::store(static_cast<float>(v));
}

// Calls f with the concrete image type and wraps the result as a Photo again. An f that returns
// its argument's type therefore keeps sample type and channel count.
template <typename F>
Photo map_photo(const Photo& photo, F&& f) {
  return std::visit([&](const auto& image) -> Photo { return f(image); }, photo);
}

// Integer luma with weights that sum to 10000; adding 5000 rounds to nearest. White gives
// 2,555,000 / 10000 = 255 and pure red 547,130 / 10000 = 54.
uint8_t luma709(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((2126u * r + 7152u * g + 722u * b + 5000u) / 10000u);
}

// Writes one pixel of `src` (C channels, sample type S) into `dst` with DC channels of type D; `conv` converts a
// sample. Grey to colour replicates, colour to grey is luma of the 8-bit values, alpha is dropped or opaque.
template <typename D, int DC, typename S, int SC, typename Conv>
Image<D, DC> convert_layout(const Image<S, SC>& src, Conv conv) {
  Image<D, DC> dst(src.width, src.height);
  // Signed 64-bit, since the pixel count can exceed 32 bits and it serves as the bound of the
  // parallel loop.
  const int64_t n = static_cast<int64_t>(src.pixel_count());
  const S* in = src.data.data();
  D* out = dst.data.data();
#pragma omp parallel for schedule(static) if (n * DC > kParallelWork)
  for (int64_t i = 0; i < n; ++i) {
    const S* p = in + i * SC;
    D* q = out + i * DC;
    if constexpr (DC == 1) {
      if constexpr (SC <= 2) {
        q[0] = conv(p[0]);
      } else {
        // The result is on the 0 to 255 scale whatever D is, and conv is not used. Colour to one
        // channel thus makes sense for 8-bit output only, which is how the callers in this file
        // use it.
        q[0] = luma709(SampleTraits<S>::to_u8(p[0]), SampleTraits<S>::to_u8(p[1]), SampleTraits<S>::to_u8(p[2]));
      }
    } else {
      if constexpr (SC <= 2) {
        q[0] = q[1] = q[2] = conv(p[0]);
      } else {
        q[0] = conv(p[0]);
        q[1] = conv(p[1]);
        q[2] = conv(p[2]);
      }
      if constexpr (DC == 4) {
        // With 2 or 4 source channels the last one is alpha, and it goes through the same
        // conversion as the colours; other sources get full opacity.
        if constexpr (SC == 2 || SC == 4) {
          q[3] = conv(p[SC - 1]);
        } else {
          q[3] = SampleTraits<D>::kOpaque;
        }
      }
    }
  }
  return dst;
}

template <int DC, typename S, int SC>
Image<uint8_t, DC> to_u8_layout(const Image<S, SC>& src) {
  return convert_layout<uint8_t, DC>(src, [](S v) { return SampleTraits<S>::to_u8(v); });
}

template <int DC, typename S, int SC>
Image<float, DC> to_float_layout(const Image<S, SC>& src) {
  return convert_layout<float, DC>(src, [](S v) { return SampleTraits<S>::to_unit(v); });
}

// Takes the photo over: when it already has the wanted layout its pixels are moved, not copied.
// Otherwise a converted image is built by way of to_u8_layout.
template <typename Target, int DC>
Target into_layout(Photo&& photo) {
  if (auto* same = std::get_if<Target>(&photo)) return std::move(*same);
  return std::visit([](const auto& image) { return to_u8_layout<DC>(image); }, photo);
}

// ----- resampling

struct Taps {
  // Weight k of output position i is weights[i * stride + k] and belongs to source index first[i]
  // + k, for k below count[i]. The fixed stride lets filter_row reach the weights of neighbouring
  // positions by plain offsets.
  uint32_t stride = 0;          // weights per output position (padded)
  std::vector<uint32_t> first;  // first source index per output position
  std::vector<uint32_t> count;  // source indices used per output position
  std::vector<double> weights;  // stride per output position, normalised to sum 1
};

// Product of sinc(x) and sinc(x / 3), written as one fraction. Near zero that fraction would be 0
// / 0, so its limit 1 is returned; from 3 on the window is closed.
double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weight falls linearly with distance: 0.75 at 0.25, and 0 from 1 on. Without shrinking this is
// linear interpolation between two neighbours.
double triangle(double x) {
  x = std::abs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// The taps of the output positions [first_out, first_out + outputs) of a resample from in_size to out_size, stored
// from index 0.
Taps make_taps(uint32_t in_size, uint32_t out_size, Filter filter, uint32_t first_out, uint32_t outputs) {
  const double ratio = static_cast<double>(in_size) / static_cast<double>(out_size);
  // When shrinking, the kernel is stretched by the ratio so that it covers all source pixels
  // behind an output pixel, which prevents aliasing. When enlarging it keeps its own width and
  // interpolates.
  const double scale = std::max(ratio, 1.0);
  const double radius = filter == Filter::Lanczos3 ? 3.0 : 1.0;
  const double support = radius * scale;
  Taps taps;
  // floor and ceil below widen the window by less than 2 in total, so the stride has room for it.
  // Going from 1000 to 250 with Lanczos gives ratio 4, support 12 and stride 24 + 2 = 26.
  taps.stride = static_cast<uint32_t>(std::ceil(2.0 * support)) + 2;
  taps.first.resize(outputs);
  taps.count.resize(outputs);
  taps.weights.assign(static_cast<size_t>(outputs) * taps.stride, 0.0);
  for (uint32_t i = 0; i < outputs; ++i) {
    // Pixel centres lie at half positions: with ratio 4, output 0 is centred at 2.0 in the source.
    // Using first_out + i, the position in the whole output, gives a partial table the same
    // weights as the full one.
    const double center = (static_cast<double>(first_out) + static_cast<double>(i) + 0.5) * ratio;
    // Taps outside the source are cut off, not mirrored or repeated. In the 1000 to 250 example,
    // output 0 would start at -10 and uses the 14 indices 0 to 13 instead.
    const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(center - support)));
    const int64_t hi = std::min<int64_t>(in_size, static_cast<int64_t>(std::ceil(center + support)));
    double* w = taps.weights.data() + static_cast<size_t>(i) * taps.stride;
    double sum = 0.0;
    int64_t n = 0;
    for (int64_t j = lo; j < hi && n < taps.stride; ++j, ++n) {
      const double x = (static_cast<double>(j) + 0.5 - center) / scale;
      w[n] = filter == Filter::Lanczos3 ? lanczos3(x) : triangle(x);
      sum += w[n];
    }
    if (sum == 0.0 || n == 0) {
      // Cannot happen for a sampling point inside the source; fall back to the nearest pixel.
      const int64_t j = std::clamp<int64_t>(static_cast<int64_t>(center), 0, static_cast<int64_t>(in_size) - 1);
      taps.first[i] = static_cast<uint32_t>(j);
      taps.count[i] = 1;
      std::fill(w, w + taps.stride, 0.0);
      w[0] = 1.0;
      continue;
    }
    // Dividing by the sum makes up for taps lost at the border and for the sampled kernel not
    // summing to 1, so an area of one colour keeps its level.
    for (int64_t k = 0; k < n; ++k) w[k] /= sum;
    taps.first[i] = static_cast<uint32_t>(lo);
    taps.count[i] = static_cast<uint32_t>(n);
  }
  return taps;
}

Taps make_taps(uint32_t in_size, uint32_t out_size, Filter filter) {
  return make_taps(in_size, out_size, filter, 0, out_size);
}

// The two passes run fused, one band of output rows at a time: each band filters only the source rows it needs
// horizontally into a thread-local float buffer and then filters that buffer vertically. Every sum is accumulated
// in double in tap order, exactly as a whole-image horizontal pass into floats followed by a vertical pass would.
using v2d = double __attribute__((vector_size(16)));

// The weighted sum of taps [0, n) for one pixel, each channel in double and in tap order. The channels of a pixel
// sit side by side in two-lane vectors; lanes beyond C carry neighbouring values and are dropped.
template <int C>
struct PixelSum {
  // Rounded up to whole vectors: three channels take two vectors, which is four lanes with the
  // last one unused.
  static constexpr int kVecs = (C + 1) / 2;
  v2d lanes[kVecs];
};

template <int C>
inline void add_tap(PixelSum<C>& acc, double w, const double* p) {
  for (int v = 0; v < PixelSum<C>::kVecs; ++v) {
    v2d x;
    // memcpy is an unaligned load. For odd C it also reads one double behind the pixel, so the
    // input row needs padding after its last pixel.
    __builtin_memcpy(&x, p + 2 * v, sizeof(x));
    acc.lanes[v] += w * x;
  }
}

template <int C>
inline void store_pixel(const PixelSum<C>& acc, float* o) {
  // Channel c sits in vector c / 2, lane c % 2: channel 2 is the first lane of the second vector.
  // The unused lane is never written out.
  for (int c = 0; c < C; ++c) o[c] = static_cast<float>(acc.lanes[c / 2][c % 2]);
}

// One source row, already widened to doubles (C per pixel, padded at the end), filtered horizontally into the output
// pixels [x_begin, x_end) of `out`. Four neighbouring output pixels with the same tap count are summed together so
// that their chains of additions overlap; each sum still runs in its own tap order. `Sum` holds one pixel's channel
// sums: `add(sum, w, p)` adds one tap, `store(sum, out)` writes the pixel.
template <int C, typename Sum, typename Add, typename Store>
[[gnu::always_inline]] inline void filter_row(const double* in, uint32_t x_begin, uint32_t x_end, const Taps& taps,
                                              float* out, Add add, Store store) {
  const uint32_t* count = taps.count.data();
  uint32_t x = x_begin;
  while (x < x_end) {
    const uint32_t n = count[x];
    const double* w = taps.weights.data() + static_cast<size_t>(x) * taps.stride;
    const double* p = in + static_cast<size_t>(taps.first[x]) * C;
    // One loop over k drives all four sums, so their tap counts must be equal. Near the borders,
    // where counts differ, and for the last few pixels the single-pixel branch takes over.
    if (x + 3 < x_end && count[x + 1] == n && count[x + 2] == n && count[x + 3] == n) {
      const size_t s = taps.stride;
      const double* p1 = in + static_cast<size_t>(taps.first[x + 1]) * C;
      const double* p2 = in + static_cast<size_t>(taps.first[x + 2]) * C;
      const double* p3 = in + static_cast<size_t>(taps.first[x + 3]) * C;
      // Value initialisation sets all lanes to zero, which the running sums rely on.
      Sum a0{}, a1{}, a2{}, a3{};
      for (uint32_t k = 0; k < n; ++k) {
        const size_t o = static_cast<size_t>(k) * C;
        add(a0, w[k], p + o);
        add(a1, w[s + k], p1 + o);
        add(a2, w[2 * s + k], p2 + o);
        add(a3, w[3 * s + k], p3 + o);
      }
      store(a0, out + static_cast<size_t>(x) * C);
      store(a1, out + static_cast<size_t>(x + 1) * C);
      store(a2, out + static_cast<size_t>(x + 2) * C);
      store(a3, out + static_cast<size_t>(x + 3) * C);
      x += 4;
    } else {
      Sum a{};
      for (uint32_t k = 0; k < n; ++k) add(a, w[k], p + static_cast<size_t>(k) * C);
      store(a, out + static_cast<size_t>(x) * C);
      ++x;
    }
  }
}

template <int C>
void horizontal_row(const double* in, uint32_t x_begin, uint32_t x_end, const Taps& taps, float* out) {
  filter_row<C, PixelSum<C>>(in, x_begin, x_end, taps, out, add_tap<C>, store_pixel<C>);
}

#if defined(BRISQUEL_AVX_KERNELS)
// The same sums with the three or four channels of a pixel in one four-lane vector (a fourth lane of three channels
// reads the neighbour or the padding and is dropped). Each lane multiplies and adds separately in tap order, as the
// two-lane form does: AVX has no fused multiply-add, so the results are the same bits.
using v4d = double __attribute__((vector_size(32)));

// Reads four doubles starting at p. With three channels the last pixel of a row reaches into the
// padding that resample adds behind it.
[[gnu::target("avx"), gnu::always_inline]] inline void add_tap_avx(v4d& acc, double w, const double* p) {
  v4d v;
  __builtin_memcpy(&v, p, sizeof(v));
  acc += w * v;
}

template <int C>
[[gnu::target("avx"), gnu::always_inline]] inline void store_lanes(const v4d& acc, float* o) {
  for (int c = 0; c < C; ++c) o[c] = static_cast<float>(acc[c]);
}

// filter_row is forced inline, so its loop becomes part of this function and is compiled for AVX
// too. It may run only when cpu_has_avx() is true; on another processor it would hit an illegal
// instruction.
template <int C>
[[gnu::target("avx")]] void horizontal_row_avx(const double* in, uint32_t x_begin, uint32_t x_end, const Taps& taps,
                                               float* out) {
  // One or two channels would leave half of the vector or more unused; they stay with the two-lane
  // form.
  static_assert(C == 3 || C == 4);
  filter_row<C, v4d>(in, x_begin, x_end, taps, out, add_tap_avx, store_lanes<C>);
}

// The processor is asked once; the initialisation of a local static is thread-safe, and later
// calls just read the result.
bool cpu_has_avx() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}
#endif

using HorizontalRow = void (*)(const double*, uint32_t, uint32_t, const Taps&, float*);

// Both forms give identical bits, so the choice affects speed and not the pixels. Adding a kernel
// here means keeping that property.
template <int C>
HorizontalRow pick_horizontal_row() {
#if defined(BRISQUEL_AVX_KERNELS)
  if constexpr (C == 3 || C == 4) {
    if (cpu_has_avx()) return &horizontal_row_avx<C>;
  }
#endif
  return &horizontal_row<C>;
}

// Stores sums already narrowed to float with the sample type's clamp and truncation (store_sample's second half).
template <typename T>
inline void store_floats(const float* f, int n, T* out) {
  for (int j = 0; j < n; ++j) out[j] = SampleTraits<T>::store(f[j]);
}

// Columns [i, n) of a vertical row, one at a time.
template <typename T>
void vertical_tail(const float* const* rows, const double* w, uint32_t count, size_t i, size_t n, T* out) {
  // Picks up where the vector loop stopped: with n = 20 that loop handles 16 columns and this one
  // the last 4. Without SSE2, i is 0 and the whole row is done here.
  for (; i < n; ++i) {
    double acc = 0.0;
    for (uint32_t k = 0; k < count; ++k) acc += w[k] * static_cast<double>(rows[k][i]);
    out[i] = store_sample<T>(acc);
  }
}

#if defined(__SSE2__)
// Eight sums already narrowed to float stored as bytes: max(x, 0) returns 0 for NaN; then at most 255; then
// truncation toward zero.
inline void store_eight_u8(__m128 lo, __m128 hi, uint8_t* out) {
  const __m128 zero = _mm_setzero_ps();
  const __m128 top = _mm_set1_ps(255.0f);
  // The order of the operands matters: _mm_max_ps returns its second one when either is NaN, so
  // zero has to stay on the right.
  const __m128i ilo = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(lo, zero), top));
  const __m128i ihi = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(hi, zero), top));
  // The values are already within 0 to 255, so neither of the two saturating packs changes them.
  // The second pack yields the eight bytes twice, and only the low half is stored.
  const __m128i words = _mm_packs_epi32(ilo, ihi);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}
#endif

// One output row of the vertical pass: `rows[k]` is the k-th source row (floats) of the output row's taps. Eight
// columns at a time, each summed in double in tap order.
template <typename T>
void vertical_row(const float* const* rows, const double* w, uint32_t count, size_t n, T* out) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    // Eight columns need four sums of two doubles each: a0 and a1 for the first four floats, a2
    // and a3 for the others. movehl brings the upper two floats down for the conversion.
    __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd(), a2 = _mm_setzero_pd(), a3 = _mm_setzero_pd();
    for (uint32_t k = 0; k < count; ++k) {
      const float* r = rows[k] + i;
      const __m128d wk = _mm_set1_pd(w[k]);
      const __m128 f0 = _mm_loadu_ps(r);
      const __m128 f1 = _mm_loadu_ps(r + 4);
      a0 = _mm_add_pd(a0, _mm_mul_pd(wk, _mm_cvtps_pd(f0)));
      a1 = _mm_add_pd(a1, _mm_mul_pd(wk, _mm_cvtps_pd(_mm_movehl_ps(f0, f0))));
      a2 = _mm_add_pd(a2, _mm_mul_pd(wk, _mm_cvtps_pd(f1)));
      a3 = _mm_add_pd(a3, _mm_mul_pd(wk, _mm_cvtps_pd(_mm_movehl_ps(f1, f1))));
    }
    // Narrow to float first, as store_sample does.
    const __m128 lo = _mm_movelh_ps(_mm_cvtpd_ps(a0), _mm_cvtpd_ps(a1));
    const __m128 hi = _mm_movelh_ps(_mm_cvtpd_ps(a2), _mm_cvtpd_ps(a3));
    if constexpr (std::is_same_v<T, uint8_t>) {
      store_eight_u8(lo, hi, out + i);
    } else {
      // Types other than bytes go through a small buffer and the scalar store, so that their
      // clamping is defined in SampleTraits alone.
      alignas(16) float f[8];
      _mm_store_ps(f, lo);
      _mm_store_ps(f + 4, hi);
      store_floats<T>(f, 8, out + i);
    }
  }
#endif
  // The remaining n % 8 columns, or all of them when the vector loop was not compiled in.
  vertical_tail<T>(rows, w, count, i, n, out);
}

#if defined(BRISQUEL_AVX_KERNELS)
// The 8-bit vertical row with four-lane sums: the same products and additions per lane, in the same order.
[[gnu::target("avx")]] void vertical_row_u8_avx(const float* const* rows, const double* w, uint32_t count, size_t n,
                                                uint8_t* out) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Two vectors of four doubles hold the same eight columns that the SSE2 form spreads over
    // four. Products and additions stay separate instructions, in the same order for each column.
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
    for (uint32_t k = 0; k < count; ++k) {
      const float* r = rows[k] + i;
      const __m256d wk = _mm256_set1_pd(w[k]);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(wk, _mm256_cvtps_pd(_mm_loadu_ps(r))));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(wk, _mm256_cvtps_pd(_mm_loadu_ps(r + 4))));
    }
    store_eight_u8(_mm256_cvtpd_ps(a0), _mm256_cvtpd_ps(a1), out + i);
  }
  vertical_tail<uint8_t>(rows, w, count, i, n, out);
}
#endif

template <typename T>
using VerticalRow = void (*)(const float* const*, const double*, uint32_t, size_t, T*);

template <typename T>
VerticalRow<T> pick_vertical_row() {
#if defined(BRISQUEL_AVX_KERNELS)
  // The AVX form exists for bytes only; other sample types use vertical_row on all processors.
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (cpu_has_avx()) return &vertical_row_u8_avx;
  }
#endif
  return &vertical_row<T>;
}

// The output pixels a resample computes: columns [x0, x1) and rows [y0, y1); the others stay zero.
struct OutputWindow {
  uint32_t x0, x1, y0, y1;
};

// Resamples to width x height; `horizontal` / `vertical` are absent for an axis whose size stays. Only the pixels
// of `window` are computed, each exactly as a whole-image resample computes it.
template <typename T, int C>
Image<T, C> resample(const Image<T, C>& src, uint32_t width, uint32_t height, const Taps* horizontal,
                     const Taps* vertical, const OutputWindow& window) {
  Image<T, C> dst(width, height);
  if (window.x0 >= window.x1 || window.y0 >= window.y1) return dst;
  // Lengths and column bounds count samples, not pixels: column 10 of an RGB image starts at
  // sample 30.
  const size_t in_len = static_cast<size_t>(src.width) * C;
  const size_t out_len = static_cast<size_t>(width) * C;
  const size_t col0 = static_cast<size_t>(window.x0) * C, col1 = static_cast<size_t>(window.x1) * C;
  const uint32_t rows_out = window.y1 - window.y0;
  // Output rows per band: enough that the source rows two neighbouring bands share stay a small part of the work.
  uint32_t band = 16;
  if (vertical != nullptr) {
    const double ratio = static_cast<double>(src.height) / height;
    const double overlap = static_cast<double>(vertical->stride);
    // Shrinking 4000 rows to 1000 with Lanczos gives ratio 4 and stride 26, so ceil(8 * 26 / 4) =
    // 52 rows per band. The band height changes only speed and memory, since each output row is
    // summed from the same taps in any case.
    band = static_cast<uint32_t>(std::clamp(std::ceil(8.0 * overlap / ratio), 8.0, 4096.0));
  }
  const int64_t bands = (static_cast<int64_t>(rows_out) + band - 1) / band;
  // Rough count of multiplications, compared with kParallelWork to keep small images on one
  // thread.
  const int64_t work = static_cast<int64_t>(col1 - col0) * rows_out *
                       ((horizontal ? horizontal->stride : 1) + (vertical ? vertical->stride : 1));
  const HorizontalRow horizontal_pass = pick_horizontal_row<C>();
  const VerticalRow<T> vertical_pass = pick_vertical_row<T>();
#pragma omp parallel if (work > kParallelWork)
  {
    // Each thread has its own buffers. The 4 extra doubles are the padding that the horizontal
    // kernels may read behind the last pixel.
    std::vector<double> widened(horizontal != nullptr ? in_len + 4 : 0);
    std::vector<float> rows;
    std::vector<const float*> taps_rows;
#pragma omp for schedule(dynamic)
    for (int64_t b = 0; b < bands; ++b) {
      const uint32_t y0 = window.y0 + static_cast<uint32_t>(b) * band;
      const uint32_t y1 = std::min(window.y1, y0 + band);
      uint32_t lo = y0, hi = y1;
      if (vertical != nullptr) {
        // The first source index never falls from one output row to the next, so the band's first
        // row has the lowest. The end is taken as the maximum over the band.
        lo = vertical->first[y0];
        hi = lo;
        for (uint32_t y = y0; y < y1; ++y) hi = std::max(hi, vertical->first[y] + vertical->count[y]);
      }
      // The buffer is reused from band to band and may hold old values outside the window's
      // columns. Neither pass reads those, as both stay within the window.
      rows.resize(static_cast<size_t>(hi - lo) * out_len);
      for (uint32_t sy = lo; sy < hi; ++sy) {
        const T* in = src.row(sy);
        float* out = rows.data() + static_cast<size_t>(sy - lo) * out_len;
        if (horizontal != nullptr) {
          // Widened once per row, because each source sample takes part in several output pixels.
          for (size_t i = 0; i < in_len; ++i) widened[i] = static_cast<double>(in[i]);
          horizontal_pass(widened.data(), window.x0, window.x1, *horizontal, out);
        } else {
          // Converting 8 and 16-bit samples to float is exact, so an axis that is only copied
          // loses nothing.
          for (size_t i = col0; i < col1; ++i) out[i] = static_cast<float>(in[i]);
        }
      }
      for (uint32_t y = y0; y < y1; ++y) {
        T* out = dst.row(y);
        if (vertical == nullptr) {
          // Without a vertical table the band reads exactly its own rows, so lo equals y0 and each
          // output row has one buffered row.
          const float* in = rows.data() + static_cast<size_t>(y - lo) * out_len;
          for (size_t i = col0; i < col1; ++i) out[i] = store_sample<T>(static_cast<double>(in[i]));
          continue;
        }
        const uint32_t count = vertical->count[y];
        // Set anew for each output row, since the pointers go into rows, whose storage can move
        // when a later band resizes it. They point at the window's first column, which matches the
        // length and output offset passed below.
        taps_rows.resize(count);
        for (uint32_t k = 0; k < count; ++k)
          taps_rows[k] = rows.data() + static_cast<size_t>(vertical->first[y] + k - lo) * out_len + col0;
        vertical_pass(taps_rows.data(), vertical->weights.data() + static_cast<size_t>(y) * vertical->stride, count,
                      col1 - col0, out + col0);
      }
    }
  }
  return dst;
}

// The output positions [begin, end) along one axis whose taps read some of the source positions [lo, hi].
std::pair<uint32_t, uint32_t> outputs_reading(const Taps* taps, uint32_t out_size, uint32_t lo, uint32_t hi) {
  if (taps == nullptr) return {lo, hi + 1};  // the axis is copied
  // Starts as an inverted range, so that no hit at all ends in the empty pair {0, 0}.
  uint32_t begin = out_size, end = 0;
  for (uint32_t i = 0; i < out_size; ++i) {
    const uint32_t first = taps->first[i];
    // The taps cover first up to but not including first + count, while lo and hi are both
    // included. Taps 10 to 15 (first 10, count 6) meet a range starting at 15, because 16 > 15,
    // but not one starting at 16.
    if (first <= hi && first + taps->count[i] > lo) {
      begin = std::min(begin, i);
      end = i + 1;
    }
  }
  return begin < end ? std::pair{begin, end} : std::pair{0u, 0u};
}

// ----- geometry helpers

// Builds an image of out_w x out_h whose pixel (x, y) is the source pixel src_of(x, y); walks the output in tiles so
// that quarter turns of large images stay cache-friendly.
template <typename T, int C, typename F>
Image<T, C> remap(const Image<T, C>& src, uint32_t out_w, uint32_t out_h, F src_of) {
  Image<T, C> dst(out_w, out_h);
  // A quarter turn reads the source down its columns. Working in blocks of 64 x 64 pixels keeps
  // the touched source rows few enough to stay in the cache.
  constexpr uint32_t kTile = 64;
  const int64_t tile_rows = (static_cast<int64_t>(out_h) + kTile - 1) / kTile;
  const int64_t work = static_cast<int64_t>(dst.pixel_count()) * C;
#pragma omp parallel for schedule(static) if (work > kParallelWork)
  // Each thread gets whole rows of tiles, so no two threads write the same output row.
  for (int64_t ty = 0; ty < tile_rows; ++ty) {
    const uint32_t y0 = static_cast<uint32_t>(ty) * kTile;
    const uint32_t y1 = std::min(out_h, y0 + kTile);
    for (uint32_t x0 = 0; x0 < out_w; x0 += kTile) {
      const uint32_t x1 = std::min(out_w, x0 + kTile);
      for (uint32_t y = y0; y < y1; ++y) {
        T* out = dst.pixel(x0, y);
        for (uint32_t x = x0; x < x1; ++x, out += C) {
          // The mapped position is not range-checked; each mapping passed in must stay inside src
          // for all outputs.
          const auto [sx, sy] = src_of(x, y);
          std::memcpy(out, src.pixel(sx, sy), sizeof(T) * C);
        }
      }
    }
  }
  return dst;
}

// The source pixels a bilinear sample at (sx, sy) of a width x height image reads: columns x0..x1, rows y0..y1.
struct BilinearTaps {
  uint32_t x0, x1, y0, y1;
};

// Accepts points from the first to the last pixel position of both axes. For a width of 100, x
// from 0 to 99 is inside, and 99.5 counts as outside although only half a step away.
inline std::optional<BilinearTaps> bilinear_taps(uint32_t width, uint32_t height, float sx, float sy) {
  // Written so that NaN fails the test too.
  if (!(sx >= 0.0f && sy >= 0.0f && sx <= static_cast<float>(width - 1) && sy <= static_cast<float>(height - 1)))
    return std::nullopt;
  // Truncation equals floor here, since the test above has ruled out negative values.
  const uint32_t x0 = static_cast<uint32_t>(sx);
  const uint32_t y0 = static_cast<uint32_t>(sy);
  // On the last column or row the second neighbour is the pixel itself: width 100 and sx = 99 give
  // x0 = x1 = 99. Its weight is 0 there, so it only keeps the read in range.
  return BilinearTaps{x0, std::min(x0 + 1, width - 1), y0, std::min(y0 + 1, height - 1)};
}

// Samples a width x height image of which `img` holds the part whose top-left corner is (ox, oy); that part must
// hold every pixel the sample reads.
template <typename T, int C>
inline void sample_bilinear_part(const Image<T, C>& img, uint32_t ox, uint32_t oy, uint32_t width, uint32_t height,
                                 float sx, float sy, const std::type_identity_t<std::array<T, C>>& fill, T* out) {
  // Tested against the size of the full image, not of the part, so the choice between fill and
  // sample is the same as with the whole image at hand.
  const auto taps = bilinear_taps(width, height, sx, sy);
  if (!taps) {
    for (int c = 0; c < C; ++c) out[c] = fill[c];
    return;
  }
  const auto [x0, x1, y0, y1] = *taps;
  // Both fractions lie in [0, 1), the distance from the upper left of the four neighbours.
  const float fx = sx - static_cast<float>(x0);
  const float fy = sy - static_cast<float>(y0);
  const T* p00 = img.pixel(x0 - ox, y0 - oy);
  const T* p10 = img.pixel(x1 - ox, y0 - oy);
  const T* p01 = img.pixel(x0 - ox, y1 - oy);
  const T* p11 = img.pixel(x1 - ox, y1 - oy);
  for (int c = 0; c < C; ++c) {
    // Lerp form: equal neighbours give exactly their value.
    const float a = static_cast<float>(p00[c]);
    const float b = static_cast<float>(p10[c]);
    const float d = static_cast<float>(p01[c]);
    const float e = static_cast<float>(p11[c]);
    // With a = 10, b = 20 and fx = 0.25 the top is 12.5; with a bottom of 30 and fy = 0.5 the
    // value before storing is 12.5 + 17.5 * 0.5 = 21.25.
    const float top = a + (b - a) * fx;
    const float bottom = d + (e - d) * fx;
    out[c] = SampleTraits<T>::store(top + (bottom - top) * fy);
  }
}

template <typename T, int C>
inline void sample_bilinear(const Image<T, C>& img, float sx, float sy,
                            const std::type_identity_t<std::array<T, C>>& fill, T* out) {
  sample_bilinear_part(img, 0, 0, img.width, img.height, sx, sy, fill, out);
}

// Row-major product a * b. Applied to a point, b acts first and a second, which fixes the order of
// the factors in projection_from_points.
std::array<double, 9> multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
  return r;
}

double determinant(const std::array<double, 9>& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Inverse of a 3x3 matrix, or none when it is singular relative to its own scale (Hadamard bound).
std::optional<std::array<double, 9>> invert(const std::array<double, 9>& m) {
  const double det = determinant(m);
  // The product of the row lengths is the largest value the determinant can have. Comparing with
  // it makes the test independent of scale: multiplying the matrix by 10 raises both sides by
  // 1000.
  double bound = 1.0;
  for (int i = 0; i < 3; ++i) {
    bound *= std::sqrt(m[i * 3] * m[i * 3] + m[i * 3 + 1] * m[i * 3 + 1] + m[i * 3 + 2] * m[i * 3 + 2]);
  }
  if (!std::isfinite(det) || bound == 0.0 || std::abs(det) <= 1e-10 * bound) return std::nullopt;
  // The adjugate, the transposed cofactors, divided by the determinant.
  const double k = 1.0 / det;
  return std::array<double, 9>{
      (m[4] * m[8] - m[5] * m[7]) * k, (m[2] * m[7] - m[1] * m[8]) * k, (m[1] * m[5] - m[2] * m[4]) * k,
      (m[5] * m[6] - m[3] * m[8]) * k, (m[0] * m[8] - m[2] * m[6]) * k, (m[2] * m[3] - m[0] * m[5]) * k,
      (m[3] * m[7] - m[4] * m[6]) * k, (m[1] * m[6] - m[0] * m[7]) * k, (m[0] * m[4] - m[1] * m[3]) * k};
}

// Similarity that moves the points' centroid to the origin and their mean distance to sqrt(2).
std::optional<std::array<double, 9>> normalising_transform(const std::array<PointF, 4>& p) {
  // Makes the equations in projection_from_points well conditioned, whatever the pixel
  // coordinates. For the corners of a 100 x 100 square the centroid is (50, 50), the mean distance
  // 70.71 and s = 0.02, so the corners land at -1 and 1.
  double cx = 0, cy = 0;
  for (const auto& q : p) {
    cx += q.x;
    cy += q.y;
  }
  cx /= 4;
  cy /= 4;
  double mean = 0;
  for (const auto& q : p) mean += std::hypot(q.x - cx, q.y - cy);
  mean /= 4;
  // Four equal points have mean distance 0 and no scale. The negated comparison also catches NaN
  // from bad input.
  if (!(mean > 0.0) || !std::isfinite(mean)) return std::nullopt;
  const double s = std::numbers::sqrt2 / mean;
  return std::array<double, 9>{s, 0, -s * cx, 0, s, -s * cy, 0, 0, 1};
}

struct PointD {
  double x = 0;
  double y = 0;
};

// Applies a homography; `ok` tells whether the point maps to a finite place.
PointD apply(const std::array<double, 9>& m, double x, double y, bool* ok = nullptr) {
  // The perspective divisor. Near zero the point goes to infinity, and the division below then
  // gives infinite or undefined coordinates; callers that do not pass ok get them as they are.
  const double w = m[6] * x + m[7] * y + m[8];
  if (ok) *ok = std::abs(w) > 1e-300;
  return {(m[0] * x + m[1] * y + m[2]) / w, (m[3] * x + m[4] * y + m[5]) / w};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Masks

namespace {

// The bounds of the pixels for which `inside(value)` holds, or none when there is none.
template <typename Inside>
std::optional<ProductBounds> bounds_where(const GrayImage& mask, Inside inside) {
  // The minima start at the largest value and the maxima at -1, so the first hit replaces them
  // all. A max_y still at -1 means that no pixel matched.
  int64_t min_x = std::numeric_limits<int64_t>::max(), min_y = min_x;
  int64_t max_x = -1, max_y = -1;
  const int64_t rows = mask.height;
  const uint32_t w = mask.width;
#pragma omp parallel for schedule(static) reduction(min             \
                                                    : min_x, min_y) \
    reduction(max                                                   \
              : max_x, max_y) if (static_cast <int64_t>(mask.data.size()) > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* row = mask.row(static_cast<uint32_t>(y));
    // Each row is searched from both ends, and the pixels between the first and last hit are not
    // read. In a row 0 0 1 0 1 0 with a test for non-zero, first is 2 and last is 4.
    int64_t first = -1;
    for (uint32_t x = 0; x < w; ++x) {
      if (inside(row[x])) {
        first = x;
        break;
      }
    }
    if (first < 0) continue;
    int64_t last = first;
    // Runs from w - 1 down to first. The comparison happens before the decrement, so the unsigned
    // counter cannot wrap even when first is 0.
    for (uint32_t x = w; x-- > static_cast<uint32_t>(first);) {
      if (inside(row[x])) {
        last = x;
        break;
      }
    }
    min_x = std::min(min_x, first);
    max_x = std::max(max_x, last);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  // The four bounds are inclusive: a single hit at (3, 5) gives minima and maxima of 3 and 5, so a
  // width is max - min + 1.
  if (max_y < 0) return std::nullopt;
  return ProductBounds{static_cast<uint32_t>(min_x), static_cast<uint32_t>(min_y), static_cast<uint32_t>(max_x),
                       static_cast<uint32_t>(max_y)};
}

}  // namespace

std::optional<ProductBounds> product_bounds(const GrayImage& mask) { return bounds_where(mask, is_product); }

// ---------------------------------------------------------------------------------------------------------------
// Photo layouts

uint32_t width_of(const Photo& photo) {
  return std::visit([](const auto& image) { return image.width; }, photo);
}

uint32_t height_of(const Photo& photo) {
  return std::visit([](const auto& image) { return image.height; }, photo);
}

// Layouts with an even channel count, 2 and 4, are those with alpha.
bool has_alpha(const Photo& photo) {
  return std::visit([](const auto& image) { return std::decay_t<decltype(image)>::kChannels % 2 == 0; }, photo);
}

// Counts samples times their size, so a 100 x 50 photo with three 16-bit channels gives 15,000 * 2
// = 30,000 bytes.
size_t byte_size(const Photo& photo) {
  return std::visit(
      [](const auto& image) { return image.data.size() * sizeof(typename std::decay_t<decltype(image)>::Sample); },
      photo);
}

RgbImage to_rgb8(const Photo& photo) {
  return std::visit([](const auto& image) { return to_u8_layout<3>(image); }, photo);
}

RgbImage to_rgb8(const RgbaImage& image) { return to_u8_layout<3>(image); }

// Photos without alpha become fully opaque; grey is repeated in all three colour channels.
RgbaImage to_rgba8(const Photo& photo) {
  return std::visit([](const auto& image) { return to_u8_layout<4>(image); }, photo);
}

GrayImage to_gray8(const Photo& photo) {
  return std::visit([](const auto& image) { return to_u8_layout<1>(image); }, photo);
}

// Integer samples are divided by their maximum to lie in 0 to 1; float samples pass unchanged and
// unclamped, and alpha is dropped.
Rgb32FImage to_rgb32f(const Photo& photo) {
  return std::visit([](const auto& image) { return to_float_layout<3>(image); }, photo);
}

Rgba32FImage to_rgba32f(const Photo& photo) {
  return std::visit([](const auto& image) { return to_float_layout<4>(image); }, photo);
}

// Meant for callers that no longer need the photo: it may be left without its pixels. Only a photo
// of another layout costs a conversion.
RgbImage into_rgb8(Photo&& photo) { return into_layout<RgbImage, 3>(std::move(photo)); }
RgbaImage into_rgba8(Photo&& photo) { return into_layout<RgbaImage, 4>(std::move(photo)); }
GrayImage into_gray8(Photo&& photo) { return into_layout<GrayImage, 1>(std::move(photo)); }

// None means that the layout has no alpha, which differs from an alpha that is opaque throughout.
// The channel is the last sample of each pixel, scaled to 8 bits.
std::optional<GrayImage> alpha8(const Photo& photo) {
  return std::visit(
      [](const auto& image) -> std::optional<GrayImage> {
        using Img = std::decay_t<decltype(image)>;
        using S = typename Img::Sample;
        constexpr int C = Img::kChannels;
        if constexpr (C % 2 != 0) {
          return std::nullopt;
        } else {
          GrayImage alpha(image.width, image.height);
          const int64_t n = static_cast<int64_t>(image.pixel_count());
#pragma omp parallel for schedule(static) if (n > kParallelWork)
          for (int64_t i = 0; i < n; ++i) alpha.data[i] = SampleTraits<S>::to_u8(image.data[i * C + C - 1]);
          return alpha;
        }
      },
      photo);
}

// ---------------------------------------------------------------------------------------------------------------
// Resampling

template <typename T, int C>
Image<T, C> resize(const Image<T, C>& image, uint32_t width, uint32_t height, Filter filter) {
  // An unchanged size returns an exact copy, without the rounding of a filter pass.
  if (width == image.width && height == image.height) return image;
  // Taps cannot be built for a zero size on either side, as the ratio would divide by zero or
  // leave no source pixel to read.
  if (image.empty() || width == 0 || height == 0) return Image<T, C>(width, height);
  // Only an axis that changes gets a table; a null pointer tells resample to copy the other one.
  // The optionals own the tables until resample has returned.
  std::optional<Taps> horizontal, vertical;
  if (width != image.width) horizontal = make_taps(image.width, width, filter);
  if (height != image.height) vertical = make_taps(image.height, height, filter);
  return resample(image, width, height, horizontal ? &*horizontal : nullptr, vertical ? &*vertical : nullptr,
                  OutputWindow{0, width, 0, height});
}

Photo resize(const Photo& photo, uint32_t width, uint32_t height, Filter filter) {
  return map_photo(photo, [&](const auto& image) { return resize(image, width, height, filter); });
}

// Gives the same image as resize, but computes only the outputs whose taps touch a non-zero pixel.
// The others would be sums of zeros, and resample leaves them zero, so a mask with a small shape
// costs little.
GrayImage resize_sparse(const GrayImage& image, uint32_t width, uint32_t height, Filter filter) {
  if (width == image.width && height == image.height) return image;
  if (image.empty() || width == 0 || height == 0) return GrayImage(width, height);
  // The rows and columns holding the non-zero pixels.
  const auto nonzero = bounds_where(image, [](uint8_t v) { return v != 0; });
  if (!nonzero) return GrayImage(width, height);
  std::optional<Taps> horizontal, vertical;
  if (width != image.width) horizontal = make_taps(image.width, width, filter);
  if (height != image.height) vertical = make_taps(image.height, height, filter);
  const Taps* h = horizontal ? &*horizontal : nullptr;
  const Taps* v = vertical ? &*vertical : nullptr;
  // Turns the inclusive source bounds into half-open output ranges. They come from the real tap
  // tables, so the spread of the filter around the shape is included.
  const auto [x0, x1] = outputs_reading(h, width, nonzero->min_x, nonzero->max_x);
  const auto [y0, y1] = outputs_reading(v, height, nonzero->min_y, nonzero->max_y);
  return resample(image, width, height, h, v, OutputWindow{x0, x1, y0, y1});
}

// Computes only the part `rect` of the image scaled to width x height; rect is in pixels of that
// scaled image. For a 4000 x 3000 source scaled to 1000 x 750, a rect of 200 x 100 computes only
// those 200 x 100 pixels, each as a full resize would.
template <typename T, int C>
Image<T, C> resize_region(const Image<T, C>& image, uint32_t width, uint32_t height, Filter filter,
                          const PixelRect& rect) {
  if (rect.width == 0 || rect.height == 0) return Image<T, C>(rect.width, rect.height);
  if (image.empty()) return Image<T, C>(rect.width, rect.height);
  const bool same_w = width == image.width, same_h = height == image.height;
  if (same_w && same_h) return crop(image, rect.x, rect.y, rect.width, rect.height);
  // An axis that keeps its size is copied: the source is cut to the part along it.
  Image<T, C> cut;
  // At most one of the two cuts runs, since both sizes being equal has returned above. The axis
  // that is resampled stays uncut, because its taps hold indices into the whole source.
  if (same_w) cut = crop(image, rect.x, 0, rect.width, image.height);
  if (same_h) cut = crop(image, 0, rect.y, image.width, rect.height);
  const Image<T, C>& src = same_w || same_h ? cut : image;
  std::optional<Taps> horizontal, vertical;
  // The tables start at the rect's offset but are stored from index 0, which fits the destination
  // of rect size.
  if (!same_w) horizontal = make_taps(image.width, width, filter, rect.x, rect.width);
  if (!same_h) vertical = make_taps(image.height, height, filter, rect.y, rect.height);
  return resample(src, rect.width, rect.height, horizontal ? &*horizontal : nullptr, vertical ? &*vertical : nullptr,
                  OutputWindow{0, rect.width, 0, rect.height});
}

template <typename T, int C>
Image<T, C> resize_to_cover(const Image<T, C>& image, uint32_t width, uint32_t height, Filter filter) {
  if (image.empty()) return Image<T, C>(width, height);
  // The larger of the two ratios makes both sides reach the target. Covering 100 x 100 with a 400
  // x 300 image takes max(0.25, 0.333), so it is scaled to 133 x 100 and 16 columns are cut at the
  // left.
  const float scale = std::max(static_cast<float>(width) / static_cast<float>(image.width),
                               static_cast<float>(height) / static_cast<float>(image.height));
  // Rounding in single precision could end one pixel short; the maximum with the target size
  // prevents that, and with it a wrap of sw - width in the crop below.
  const uint32_t sw = std::max({round_u32(static_cast<float>(image.width) * scale), uint32_t{1}, width});
  const uint32_t sh = std::max({round_u32(static_cast<float>(image.height) * scale), uint32_t{1}, height});
  const Image<T, C> scaled = resize(image, sw, sh, filter);
  return crop(scaled, (sw - width) / 2, (sh - height) / 2, width, height);
}

Photo resize_to_cover(const Photo& photo, uint32_t width, uint32_t height, Filter filter) {
  return map_photo(photo, [&](const auto& image) { return resize_to_cover(image, width, height, filter); });
}

template <typename T, int C>
Image<T, C> resize_box_average(const Image<T, C>& image, uint32_t width, uint32_t height) {
  if (width == image.width && height == image.height) return image;
  Image<T, C> dst(width, height);
  if (image.empty() || dst.empty()) return dst;
  // Source span [lo, hi) of output index i along an axis of `in` source and `out` output pixels.
  auto span_of = [](uint32_t i, uint32_t in, uint32_t out) {
    // Spans meet without gaps: 10 source pixels to 4 outputs give [0, 2), [2, 5), [5, 7) and [7,
    // 10). The product is formed in 64 bits, since index times size can exceed 32.
    const uint32_t lo = static_cast<uint32_t>(static_cast<uint64_t>(i) * in / out);
    const uint32_t hi = static_cast<uint32_t>(static_cast<uint64_t>(i + 1) * in / out);
    // Each span gets at least one pixel. When enlarging 2 pixels to 5, output 0 has lo = hi = 0
    // and is widened to [0, 1), so source pixels are repeated.
    return std::pair<uint32_t, uint32_t>{std::min(lo, in - 1), std::max(hi, std::min(lo, in - 1) + 1)};
  };
  const int64_t rows = height;
  const int64_t work = static_cast<int64_t>(image.pixel_count() + dst.pixel_count()) * C;
#pragma omp parallel if (work > kParallelWork)
  {
    // One row of sums per thread, in double, so sums of 8 and 16-bit samples stay exact. It is
    // cleared for each output row.
    std::vector<double> acc(static_cast<size_t>(width) * C);
#pragma omp for schedule(static)
    for (int64_t y = 0; y < rows; ++y) {
      const auto [y0, y1] = span_of(static_cast<uint32_t>(y), image.height, height);
      std::fill(acc.begin(), acc.end(), 0.0);
      for (uint32_t sy = y0; sy < y1; ++sy) {
        const T* in = image.row(sy);
        for (uint32_t x = 0; x < width; ++x) {
          const auto [x0, x1] = span_of(x, image.width, width);
          for (uint32_t sx = x0; sx < x1; ++sx) {
            for (int c = 0; c < C; ++c) acc[static_cast<size_t>(x) * C + c] += in[static_cast<size_t>(sx) * C + c];
          }
        }
      }
      T* out = dst.row(static_cast<uint32_t>(y));
      for (uint32_t x = 0; x < width; ++x) {
        const auto [x0, x1] = span_of(x, image.width, width);
        // At least 1, because neither span is empty. All source pixels of the box weigh the same;
        // there are no fractional weights at its edges.
        const double count = static_cast<double>(x1 - x0) * static_cast<double>(y1 - y0);
        for (int c = 0; c < C; ++c) {
          out[static_cast<size_t>(x) * C + c] = store_sample<T>(acc[static_cast<size_t>(x) * C + c] / count);
        }
      }
    }
  }
  return dst;
}

Photo resize_box_average(const Photo& photo, uint32_t width, uint32_t height) {
  return map_photo(photo, [&](const auto& image) { return resize_box_average(image, width, height); });
}

// ---------------------------------------------------------------------------------------------------------------
// Geometry

template <typename T, int C>
Image<T, C> crop(const Image<T, C>& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // The start is clamped first, so the subtractions below cannot wrap. The result may be smaller
  // than asked for: in an image 100 wide, x = 90 with width 20 gives 10 columns, and x = 150 gives
  // an empty image.
  const uint32_t x0 = std::min(x, image.width);
  const uint32_t y0 = std::min(y, image.height);
  const uint32_t w = static_cast<uint32_t>(std::min<uint64_t>(width, image.width - x0));
  const uint32_t h = static_cast<uint32_t>(std::min<uint64_t>(height, image.height - y0));
  Image<T, C> dst(w, h);
  if (dst.empty()) return dst;
  const size_t row_bytes = static_cast<size_t>(w) * C * sizeof(T);
  const int64_t rows = h;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(dst.data.size()) > kParallelWork)
  for (int64_t r = 0; r < rows; ++r) {
    std::memcpy(dst.row(static_cast<uint32_t>(r)), image.pixel(x0, y0 + static_cast<uint32_t>(r)), row_bytes);
  }
  return dst;
}

Photo crop(const Photo& photo, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  return map_photo(photo, [&](const auto& image) { return crop(image, x, y, width, height); });
}

// Clockwise quarter turn; width and height change places. The source's top-left pixel lands at
// output x = h - 1, y = 0, the top right.
template <typename T, int C>
Image<T, C> rotate90(const Image<T, C>& image) {
  const uint32_t h = image.height;
  return remap(image, image.height, image.width, [h](uint32_t x, uint32_t y) {
    return std::pair<uint32_t, uint32_t>{y, h - 1 - x};
  });
}

// Quarter turn counter-clockwise: the top-left pixel goes to x = 0, y = w - 1, the bottom left.
template <typename T, int C>
Image<T, C> rotate270(const Image<T, C>& image) {
  const uint32_t w = image.width;
  return remap(image, image.height, image.width, [w](uint32_t x, uint32_t y) {
    return std::pair<uint32_t, uint32_t>{w - 1 - y, x};
  });
}

// Mirrors at the diagonal through the top-left corner, which keeps its place, while the top right
// and bottom left change places.
template <typename T, int C>
Image<T, C> transpose(const Image<T, C>& image) {
  return remap(image, image.height, image.width, [](uint32_t x, uint32_t y) {
    return std::pair<uint32_t, uint32_t>{y, x};
  });
}

// Mirrors at the other diagonal: the top right keeps its place and the top left goes to the bottom
// right.
template <typename T, int C>
Image<T, C> transverse(const Image<T, C>& image) {
  const uint32_t w = image.width, h = image.height;
  return remap(image, image.height, image.width, [w, h](uint32_t x, uint32_t y) {
    return std::pair<uint32_t, uint32_t>{w - 1 - y, h - 1 - x};
  });
}

template <typename T, int C>
void flip_horizontal_in_place(Image<T, C>& image) {
  const int64_t rows = image.height;
  const uint32_t w = image.width;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(image.data.size()) > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    T* row = image.row(static_cast<uint32_t>(y));
    // An empty row needs the test for 0, or w - 1 would wrap. With an odd width the loop stops at
    // the middle pixel, which stays.
    for (uint32_t a = 0, b = w == 0 ? 0 : w - 1; a < b; ++a, --b) {
      // Whole pixels of C samples are exchanged, so the channel order within a pixel is kept.
      std::swap_ranges(row + static_cast<size_t>(a) * C, row + static_cast<size_t>(a) * C + C,
                       row + static_cast<size_t>(b) * C);
    }
  }
}

template <typename T, int C>
void flip_vertical_in_place(Image<T, C>& image) {
  // Half the height, rounded down: of 5 rows, 0 and 4 as well as 1 and 3 change places and row 2
  // stays. The pairs are disjoint, so threads do not touch each other's rows.
  const int64_t half = image.height / 2;
  const size_t n = static_cast<size_t>(image.width) * C;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(image.data.size()) > kParallelWork)
  for (int64_t y = 0; y < half; ++y) {
    T* top = image.row(static_cast<uint32_t>(y));
    std::swap_ranges(top, top + n, image.row(image.height - 1 - static_cast<uint32_t>(y)));
  }
}

// A half turn is both mirrorings together, and their order does not matter. This needs no second
// image, unlike the quarter turns, which change the shape.
template <typename T, int C>
void rotate180_in_place(Image<T, C>& image) {
  flip_vertical_in_place(image);
  flip_horizontal_in_place(image);
}

// The const forms here copy first and then run the in-place version on the copy, so the two cannot
// drift apart.
template <typename T, int C>
Image<T, C> flip_horizontal(const Image<T, C>& image) {
  Image<T, C> copy = image;
  flip_horizontal_in_place(copy);
  return copy;
}

template <typename T, int C>
Image<T, C> flip_vertical(const Image<T, C>& image) {
  Image<T, C> copy = image;
  flip_vertical_in_place(copy);
  return copy;
}

template <typename T, int C>
Image<T, C> rotate180(const Image<T, C>& image) {
  Image<T, C> copy = image;
  rotate180_in_place(copy);
  return copy;
}

// This and the following overloads select the typed form for the layout the photo holds; the
// result keeps that layout.
Photo rotate90(const Photo& photo) {
  return map_photo(photo, [](const auto& image) { return rotate90(image); });
}
Photo rotate180(const Photo& photo) {
  return map_photo(photo, [](const auto& image) { return rotate180(image); });
}
Photo rotate270(const Photo& photo) {
  return map_photo(photo, [](const auto& image) { return rotate270(image); });
}
Photo flip_horizontal(const Photo& photo) {
  return map_photo(photo, [](const auto& image) { return flip_horizontal(image); });
}
Photo flip_vertical(const Photo& photo) {
  return map_photo(photo, [](const auto& image) { return flip_vertical(image); });
}
Photo transpose(const Photo& photo) {
  return map_photo(photo, [](const auto& image) { return transpose(image); });
}
Photo transverse(const Photo& photo) {
  return map_photo(photo, [](const auto& image) { return transverse(image); });
}

// Turns clockwise for positive angles and keeps the size, so corners turned out of the frame are
// lost and uncovered ones get the fill. Walking the output and looking backwards leaves no holes.
template <typename T, int C>
Image<T, C> rotate_about_center(const Image<T, C>& image, float radians,
                                const std::type_identity_t<std::array<T, C>>& fill) {
  Image<T, C> dst(image.width, image.height);
  if (dst.empty()) return dst;
  const float cs = std::cos(radians);
  const float sn = std::sin(radians);
  // The centre is half the size in pixel indices: for a width and height of 100, pixel (50, 50)
  // maps to itself.
  const float cx = static_cast<float>(image.width) * 0.5f;
  const float cy = static_cast<float>(image.height) * 0.5f;
  const int64_t rows = image.height;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(dst.data.size()) > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    const float dy = static_cast<float>(y) - cy;
    T* out = dst.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < image.width; ++x, out += C) {
      const float dx = static_cast<float>(x) - cx;
      // Inverse of the clockwise turn (y runs down).
      const float sx = cs * dx + sn * dy + cx;
      // For a quarter turn, an output point 10 to the right of the centre reads the source 10
      // above it, which is what a clockwise turn brings there.
      const float sy = cs * dy - sn * dx + cy;
      sample_bilinear(image, sx, sy, fill, out);
    }
  }
  return dst;
}

// Gives part `rect` of the image scaled to width x height and then turned about its centre,
// without building the whole scaled image. It finds the scaled pixels that the part reads,
// computes just their bounding box and samples from it.
template <typename T, int C>
Image<T, C> resized_turned_region(const Image<T, C>& image, uint32_t width, uint32_t height, Filter filter,
                                  float radians, const PixelRect& rect,
                                  const std::type_identity_t<std::array<T, C>>& fill) {
  if (radians == 0.0f || rect.width == 0 || rect.height == 0) return resize_region(image, width, height, filter, rect);
  // As rotate_about_center on the scaled image: the same single-precision source point for every output pixel.
  const float cs = std::cos(radians);
  const float sn = std::sin(radians);
  const float cx = static_cast<float>(width) * 0.5f;
  const float cy = static_cast<float>(height) * 0.5f;
  // Used by the search and by the sampling loop, so both see the same coordinates. If they
  // differed even by a rounding step, the second loop could read a pixel outside the computed
  // part.
  auto source_of = [&](uint32_t x, uint32_t y) {
    const float dx = static_cast<float>(x) - cx;
    const float dy = static_cast<float>(y) - cy;
    return std::pair{cs * dx + sn * dy + cx, cs * dy - sn * dx + cy};
  };
  // The scaled pixels the part reads.
  uint32_t bx0 = UINT32_MAX, bx1 = 0, by0 = UINT32_MAX, by1 = 0;
  const int64_t rows = rect.height;
#pragma omp parallel for schedule(static) reduction(min         \
                                                    : bx0, by0) \
    reduction(max                                               \
              : bx1, by1) if (static_cast <int64_t>(rect.width) * rect.height > kParallelWork)
  for (int64_t r = 0; r < rows; ++r) {
    const uint32_t y = rect.y + static_cast<uint32_t>(r);
    for (uint32_t x = rect.x; x < rect.x + rect.width; ++x) {
      const auto [sx, sy] = source_of(x, y);
      // Points outside the scaled image read no pixel and do not widen the box; they get the fill
      // later.
      if (const auto taps = bilinear_taps(width, height, sx, sy)) {
        bx0 = std::min(bx0, taps->x0);
        bx1 = std::max(bx1, taps->x1);
        by0 = std::min(by0, taps->y0);
        by1 = std::max(by1, taps->y1);
      }
    }
  }
  Image<T, C> dst(rect.width, rect.height);
  Image<T, C> part;
  // When no point falls inside, the bounds are still inverted and part stays empty. The sampling
  // below then writes the fill throughout and never touches it.
  if (bx0 <= bx1 && by0 <= by1)
    part = resize_region(image, width, height, filter, PixelRect{bx0, by0, bx1 - bx0 + 1, by1 - by0 + 1});
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(dst.data.size()) > kParallelWork)
  for (int64_t r = 0; r < rows; ++r) {
    const uint32_t y = rect.y + static_cast<uint32_t>(r);
    T* out = dst.row(static_cast<uint32_t>(r));
    for (uint32_t x = rect.x; x < rect.x + rect.width; ++x, out += C) {
      const auto [sx, sy] = source_of(x, y);
      // bx0 and by0 shift positions in the scaled image into the part; width and height remain
      // those of the whole scaled image, which decides about the fill.
      sample_bilinear_part(part, bx0, by0, width, height, sx, sy, fill, out);
    }
  }
  return dst;
}

// Calculates in double and narrows at the end. It does not report points with a divisor near zero,
// whose result is not a usable place.
PointF Projection::map(PointF p) const {
  const PointD q = apply(forward, p.x, p.y);
  return {static_cast<float>(q.x), static_cast<float>(q.y)};
}

// Finds the perspective transform that takes the four points `from` to `to`, and its inverse. Both
// sets are normalised first, the transform is solved between them and the normalisation is then
// undone. None is returned when the points do not determine an invertible transform.
std::optional<Projection> projection_from_points(const std::array<PointF, 4>& from, const std::array<PointF, 4>& to) {
  const auto tf = normalising_transform(from);
  const auto tt = normalising_transform(to);
  if (!tf || !tt) return std::nullopt;
  // Solve for the normalised homography with h8 = 1: two equations per pair, Gaussian elimination with pivoting.
  double a[8][9] = {};
  for (int i = 0; i < 4; ++i) {
    const PointD p = apply(*tf, from[i].x, from[i].y);
    const PointD q = apply(*tt, to[i].x, to[i].y);
    const double x = p.x, y = p.y, u = q.x, v = q.y;
    // From u * (h6 * x + h7 * y + 1) = h0 * x + h1 * y + h2, with the unknowns moved to the left;
    // the ninth entry is the right-hand side. The second row is the same for v with h3 to h5.
    double r0[9] = {x, y, 1, 0, 0, 0, -x * u, -y * u, u};
    double r1[9] = {0, 0, 0, x, y, 1, -x * v, -y * v, v};
    std::copy(r0, r0 + 9, a[2 * i]);
    std::copy(r1, r1 + 9, a[2 * i + 1]);
  }
  for (int col = 0; col < 8; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 8; ++r) {
      // Taking the largest entry as pivot keeps the factors f at or below 1 for the rows below and
      // so limits rounding errors.
      if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
    }
    // No usable pivot means that the pairs do not fix all eight unknowns. Written as a negation so
    // that NaN is refused too.
    if (!(std::abs(a[pivot][col]) > 1e-10)) return std::nullopt;
    std::swap(a[col], a[pivot]);
    // Clears the column above the pivot as well as below, so no back substitution is needed: at
    // the end each unknown is its right-hand side divided by the diagonal entry.
    for (int r = 0; r < 8; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      // Starting at col is enough, because earlier steps have already made the pivot row zero
      // further left.
      for (int c = col; c < 9; ++c) a[r][c] -= f * a[col][c];
    }
  }
  std::array<double, 9> hn{};
  for (int i = 0; i < 8; ++i) hn[i] = a[i][8] / a[i][i];
  hn[8] = 1.0;
  if (!invert(hn)) return std::nullopt;  // e.g. the destination points all on one line
  const auto tt_inv = invert(*tt);
  if (!tt_inv) return std::nullopt;
  Projection projection;
  // Read from right to left: normalise the source point, apply the solved transform, undo the
  // destination's normalisation.
  projection.forward = multiply(*tt_inv, multiply(hn, *tf));
  // Stored with the projection because warp needs it for each pixel. A forward matrix that cannot
  // be inverted is refused here, so a returned projection has both directions.
  const auto inverse = invert(projection.forward);
  if (!inverse) return std::nullopt;
  projection.inverse = *inverse;
  return projection;
}

// The output has the size of the input. Each output pixel is traced back through the inverse
// matrix, so no gaps appear where the transform stretches the image; what lies outside the source
// gets the fill.
template <typename T, int C>
Image<T, C> warp(const Image<T, C>& image, const Projection& projection,
                 const std::type_identity_t<std::array<T, C>>& fill) {
  Image<T, C> dst(image.width, image.height);
  if (dst.empty()) return dst;
  const auto& m = projection.inverse;
  const int64_t rows = image.height;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(dst.data.size()) > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    T* out = dst.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < image.width; ++x, out += C) {
      bool ok = false;
      const PointD s = apply(m, static_cast<double>(x), static_cast<double>(y), &ok);
      // The divisor is practically zero, so there is no source position to sample.
      if (!ok) {
        for (int c = 0; c < C; ++c) out[c] = fill[c];
        continue;
      }
      // Coordinates that become infinite or NaN in single precision fail the range test in
      // bilinear_taps and also end as fill.
      sample_bilinear(image, static_cast<float>(s.x), static_cast<float>(s.y), fill, out);
    }
  }
  return dst;
}

// ---------------------------------------------------------------------------------------------------------------
// Instantiations for every layout the program uses.

#define BRISQUEL_IMAGING_INSTANTIATE(T, C)                                                                            \
  template Image<T, C> resize(const Image<T, C>&, uint32_t, uint32_t, Filter);                                        \
  template Image<T, C> resize_to_cover(const Image<T, C>&, uint32_t, uint32_t, Filter);                               \
  template Image<T, C> resize_box_average(const Image<T, C>&, uint32_t, uint32_t);                                    \
  template Image<T, C> crop(const Image<T, C>&, uint32_t, uint32_t, uint32_t, uint32_t);                              \
  template Image<T, C> rotate90(const Image<T, C>&);                                                                  \
  template Image<T, C> rotate180(const Image<T, C>&);                                                                 \
  template Image<T, C> rotate270(const Image<T, C>&);                                                                 \
  template Image<T, C> flip_horizontal(const Image<T, C>&);                                                           \
  template Image<T, C> flip_vertical(const Image<T, C>&);                                                             \
  template Image<T, C> transpose(const Image<T, C>&);                                                                 \
  template Image<T, C> transverse(const Image<T, C>&);                                                                \
  template void flip_horizontal_in_place(Image<T, C>&);                                                               \
  template void flip_vertical_in_place(Image<T, C>&);                                                                 \
  template void rotate180_in_place(Image<T, C>&);                                                                     \
  template Image<T, C> rotate_about_center(const Image<T, C>&, float, const std::type_identity_t<std::array<T, C>>&); \
  template Image<T, C> resize_region(const Image<T, C>&, uint32_t, uint32_t, Filter, const PixelRect&);               \
  template Image<T, C> resized_turned_region(const Image<T, C>&, uint32_t, uint32_t, Filter, float, const PixelRect&, \
                                             const std::type_identity_t<std::array<T, C>>&);                          \
  template Image<T, C> warp(const Image<T, C>&, const Projection&, const std::type_identity_t<std::array<T, C>>&);

// The templates are defined in this .cpp, so other source files can link only to the combinations
// listed here. A new layout needs its own line; float with two channels has none.
BRISQUEL_IMAGING_INSTANTIATE(uint8_t, 1)
BRISQUEL_IMAGING_INSTANTIATE(uint8_t, 2)
BRISQUEL_IMAGING_INSTANTIATE(uint8_t, 3)
BRISQUEL_IMAGING_INSTANTIATE(uint8_t, 4)
BRISQUEL_IMAGING_INSTANTIATE(uint16_t, 1)
BRISQUEL_IMAGING_INSTANTIATE(uint16_t, 2)
BRISQUEL_IMAGING_INSTANTIATE(uint16_t, 3)
BRISQUEL_IMAGING_INSTANTIATE(uint16_t, 4)
BRISQUEL_IMAGING_INSTANTIATE(float, 1)
BRISQUEL_IMAGING_INSTANTIATE(float, 3)
BRISQUEL_IMAGING_INSTANTIATE(float, 4)

#undef BRISQUEL_IMAGING_INSTANTIATE

}  // namespace brisquel::imaging
