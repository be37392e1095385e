#include "imaging/imaging_resample_kernels.hpp"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define BRISQUEL_AVX_KERNELS 1
#endif

#include "imaging/imaging_detail.hpp"

namespace brisquel::imaging::detail {

namespace {

// The two passes run fused, one band of output rows at a time: each band filters only the source rows it needs
// horizontally into a thread-local float buffer and then filters that buffer vertically. Every sum is accumulated
// in double in tap order, exactly as a whole-image horizontal pass into floats followed by a vertical pass would.
using v2d = double __attribute__((vector_size(16)));

// The weighted sum of taps [0, n) for one pixel, each channel in double and in tap order. The channels of a pixel
// sit side by side in two-lane vectors; lanes beyond C carry neighbouring values and are dropped.
template <int C>
struct PixelSum {
  static constexpr int kVecs = (C + 1) / 2;
  v2d lanes[kVecs];
};

template <int C>
inline void add_tap(PixelSum<C>& acc, double w, const double* p) {
  for (int v = 0; v < PixelSum<C>::kVecs; ++v) {
    v2d x;
    __builtin_memcpy(&x, p + 2 * v, sizeof(x));
    acc.lanes[v] += w * x;
  }
}

template <int C>
inline void store_pixel(const PixelSum<C>& acc, float* o) {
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
    if (x + 3 < x_end && count[x + 1] == n && count[x + 2] == n && count[x + 3] == n) {
      const size_t s = taps.stride;
      const double* p1 = in + static_cast<size_t>(taps.first[x + 1]) * C;
      const double* p2 = in + static_cast<size_t>(taps.first[x + 2]) * C;
      const double* p3 = in + static_cast<size_t>(taps.first[x + 3]) * C;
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

[[gnu::target("avx"), gnu::always_inline]] inline void add_tap_avx(v4d& acc, double w, const double* p) {
  v4d v;
  __builtin_memcpy(&v, p, sizeof(v));
  acc += w * v;
}

template <int C>
[[gnu::target("avx"), gnu::always_inline]] inline void store_lanes(const v4d& acc, float* o) {
  for (int c = 0; c < C; ++c) o[c] = static_cast<float>(acc[c]);
}

template <int C>
[[gnu::target("avx")]] void horizontal_row_avx(const double* in, uint32_t x_begin, uint32_t x_end, const Taps& taps,
                                               float* out) {
  static_assert(C == 3 || C == 4);
  filter_row<C, v4d>(in, x_begin, x_end, taps, out, add_tap_avx, store_lanes<C>);
}

// One channel: four neighbouring outputs with the same tap count in the four lanes. Each output's products of four
// taps are made in one vector, the four vectors transposed so that a vector holds one tap of every output, and added
// tap by tap: each lane multiplies and adds in its tap order, as the two-lane form does.
[[gnu::target("avx")]] void horizontal_row_1_avx(const double* in, uint32_t x_begin, uint32_t x_end, const Taps& taps,
                                                 float* out) {
  const uint32_t* count = taps.count.data();
  const uint32_t* first = taps.first.data();
  const size_t s = taps.stride;
  const auto one = [&](uint32_t x) {
    const double* w = taps.weights.data() + static_cast<size_t>(x) * s;
    const double* p = in + first[x];
    double a = 0.0;
    for (uint32_t k = 0; k < count[x]; ++k) a += w[k] * p[k];
    out[x] = static_cast<float>(a);
  };
  uint32_t x = x_begin;
  while (x < x_end) {
    const uint32_t n = count[x];
    if (!(x + 3 < x_end && count[x + 1] == n && count[x + 2] == n && count[x + 3] == n)) {
      one(x++);
      continue;
    }
    const double* w0 = taps.weights.data() + static_cast<size_t>(x) * s;
    const double *w1 = w0 + s, *w2 = w1 + s, *w3 = w2 + s;
    const double *p0 = in + first[x], *p1 = in + first[x + 1], *p2 = in + first[x + 2], *p3 = in + first[x + 3];
    __m256d acc = _mm256_setzero_pd();
    uint32_t k = 0;
    for (; k + 4 <= n; k += 4) {
      const __m256d q0 = _mm256_mul_pd(_mm256_loadu_pd(w0 + k), _mm256_loadu_pd(p0 + k));
      const __m256d q1 = _mm256_mul_pd(_mm256_loadu_pd(w1 + k), _mm256_loadu_pd(p1 + k));
      const __m256d q2 = _mm256_mul_pd(_mm256_loadu_pd(w2 + k), _mm256_loadu_pd(p2 + k));
      const __m256d q3 = _mm256_mul_pd(_mm256_loadu_pd(w3 + k), _mm256_loadu_pd(p3 + k));
      const __m256d t0 = _mm256_unpacklo_pd(q0, q1);  // q0[0] q1[0] q0[2] q1[2]
      const __m256d t1 = _mm256_unpackhi_pd(q0, q1);  // q0[1] q1[1] q0[3] q1[3]
      const __m256d t2 = _mm256_unpacklo_pd(q2, q3);
      const __m256d t3 = _mm256_unpackhi_pd(q2, q3);
      acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t0, t2, 0x20));  // tap k of the four outputs
      acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t1, t3, 0x20));  // tap k + 1
      acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t0, t2, 0x31));  // tap k + 2
      acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t1, t3, 0x31));  // tap k + 3
    }
    alignas(32) double a[4];
    _mm256_store_pd(a, acc);
    for (; k < n; ++k) {
      a[0] += w0[k] * p0[k];
      a[1] += w1[k] * p1[k];
      a[2] += w2[k] * p2[k];
      a[3] += w3[k] * p3[k];
    }
    for (int j = 0; j < 4; ++j) out[x + j] = static_cast<float>(a[j]);
    x += 4;
  }
}

bool cpu_has_avx() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}
#endif

// Stores sums already narrowed to float with the sample type's clamp and truncation (store_sample's second half).
template <typename T>
inline void store_floats(const float* f, int n, T* out) {
  for (int j = 0; j < n; ++j) out[j] = SampleTraits<T>::store(f[j]);
}

// Columns [i, n) of a vertical row, one at a time.
template <typename T>
void vertical_tail(const float* const* rows, const double* w, uint32_t count, size_t i, size_t n, T* out) {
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
  const __m128i ilo = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(lo, zero), top));
  const __m128i ihi = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(hi, zero), top));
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
      alignas(16) float f[8];
      _mm_store_ps(f, lo);
      _mm_store_ps(f + 4, hi);
      store_floats<T>(f, 8, out + i);
    }
  }
#endif
  vertical_tail<T>(rows, w, count, i, n, out);
}

#if defined(BRISQUEL_AVX_KERNELS)
// The 8-bit vertical row with four-lane sums: the same products and additions per lane, in the same order.
[[gnu::target("avx")]] void vertical_row_u8_avx(const float* const* rows, const double* w, uint32_t count, size_t n,
                                                uint8_t* out) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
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

}  // namespace

template <int C>
HorizontalRow pick_horizontal_row() {
#if defined(BRISQUEL_AVX_KERNELS)
  if constexpr (C == 3 || C == 4) {
    if (cpu_has_avx()) return &horizontal_row_avx<C>;
  }
  if constexpr (C == 1) {
    if (cpu_has_avx()) return &horizontal_row_1_avx;
  }
#endif
  return &horizontal_row<C>;
}

template <int C>
HorizontalRow portable_horizontal_row() {
  return &horizontal_row<C>;
}

template <typename T>
VerticalRow<T> pick_vertical_row() {
#if defined(BRISQUEL_AVX_KERNELS)
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (cpu_has_avx()) return &vertical_row_u8_avx;
  }
#endif
  return &vertical_row<T>;
}

template HorizontalRow pick_horizontal_row<1>();
template HorizontalRow pick_horizontal_row<2>();
template HorizontalRow pick_horizontal_row<3>();
template HorizontalRow pick_horizontal_row<4>();
template HorizontalRow portable_horizontal_row<1>();
template HorizontalRow portable_horizontal_row<3>();
template HorizontalRow portable_horizontal_row<4>();
template VerticalRow<uint8_t> pick_vertical_row<uint8_t>();
template VerticalRow<uint16_t> pick_vertical_row<uint16_t>();
template VerticalRow<float> pick_vertical_row<float>();

}  // namespace brisquel::imaging::detail
