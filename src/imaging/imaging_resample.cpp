// Resampling: filter taps, the fused two-pass resampler over bands of rows, cover and box-average resizes. The row
// kernels are in imaging_resample_kernels.cpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <vector>

#include "imaging/imaging.hpp"
#include "imaging/imaging_detail.hpp"
#include "imaging/imaging_resample_kernels.hpp"

namespace brisquel::imaging {

namespace {

using detail::bounds_where;
using detail::HorizontalRow;
using detail::map_photo;
using detail::pick_horizontal_row;
using detail::pick_vertical_row;
using detail::store_sample;
using detail::Taps;
using detail::VerticalRow;

// The product sinc(x) * sinc(x / 3), written as one fraction. It is negative for x between 1 and
// 2, about -0.135 at 1.5, so a weighted sum can overshoot the source range and relies on the clamp
// applied when the sample is stored.
double lanczos3(double x) {
  x = std::abs(x);
  // At zero the formula would be 0 / 0 and yield NaN; the limit is 1.
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

double triangle(double x) {
  x = std::abs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// Builds, for each output position along one axis, the first source position it reads, the number
// of taps and their weights. Both sizes must be non-zero, which the callers check first. Shrinking
// 4 to 2 with the triangle gives ratio 2 and support 2. Output 0 has its centre at 1.0, reads
// sources 0 to 2 with raw weights 0.75, 0.75 and 0.25, and after division by 1.75 they are 3/7,
// 3/7 and 1/7.
Taps make_taps(uint32_t in_size, uint32_t out_size, Filter filter) {
  const double ratio = static_cast<double>(in_size) / static_cast<double>(out_size);
  // Shrinking stretches the filter by the ratio so that no source pixel is skipped; enlarging
  // keeps its natural width, as a narrower one could fall between source pixels.
  const double scale = std::max(ratio, 1.0);
  const double radius = filter == Filter::Lanczos3 ? 3.0 : 1.0;
  const double support = radius * scale;
  Taps taps;
  // Rounding the two ends outward adds less than one position on each side, so two spare slots
  // hold the widest window. Slots past `count` stay zero.
  taps.stride = static_cast<uint32_t>(std::ceil(2.0 * support)) + 2;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(static_cast<size_t>(out_size) * taps.stride, 0.0);
  for (uint32_t i = 0; i < out_size; ++i) {
    // Pixels are measured at their centres, hence the half added here and again for j below.
    // Without it the result would shift against the source.
    const double center = (static_cast<double>(i) + 0.5) * ratio;
    // Taps beyond the image edge are cut off, not mirrored or repeated; the division by `sum`
    // makes up for their missing weight.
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
    // Weights that add up to 1 keep a flat area at its value, also at the edges where the window
    // was cut.
    for (int64_t k = 0; k < n; ++k) w[k] /= sum;
    taps.first[i] = static_cast<uint32_t>(lo);
    taps.count[i] = static_cast<uint32_t>(n);
  }
  return taps;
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
  // The result has the full output size even for a small window, so window coordinates are also
  // coordinates in `dst`.
  Image<T, C> dst(width, height);
  if (window.x0 >= window.x1 || window.y0 >= window.y1) return dst;
  // Lengths and column bounds from here on count samples, not pixels, so they already include C.
  const size_t in_len = static_cast<size_t>(src.width) * C;
  const size_t out_len = static_cast<size_t>(width) * C;
  const size_t col0 = static_cast<size_t>(window.x0) * C, col1 = static_cast<size_t>(window.x1) * C;
  const uint32_t rows_out = window.y1 - window.y0;
  // Output rows per band: enough that the source rows two neighbouring bands share stay a small part of the work.
  uint32_t band = 16;
  // A band of 8 * stride / ratio output rows consumes about 8 * stride source rows, against
  // roughly one stride shared with its neighbour. Halving the height with Lanczos gives stride 14
  // and ratio 2, hence 56 output rows. The clamp keeps bands between 8 and 4096 rows.
  if (vertical != nullptr) {
    const double ratio = static_cast<double>(src.height) / height;
    const double overlap = static_cast<double>(vertical->stride);
    band = static_cast<uint32_t>(std::clamp(std::ceil(8.0 * overlap / ratio), 8.0, 4096.0));
  }
  // Rounds up, so the last band may be shorter: 100 rows in bands of 16 make 7 bands, the last
  // with 4 rows.
  const int64_t bands = (static_cast<int64_t>(rows_out) + band - 1) / band;
  // A rough operation count that just decides whether to use threads. An axis without taps counts
  // as one operation per sample.
  const int64_t work = static_cast<int64_t>(col1 - col0) * rows_out *
                       ((horizontal ? horizontal->stride : 1) + (vertical ? vertical->stride : 1));
  const HorizontalRow horizontal_pass = pick_horizontal_row<C>();
  const VerticalRow<T> vertical_pass = pick_vertical_row<T>();
#pragma omp parallel if (work > kParallelWork)
  {
    // These buffers are declared inside the parallel region, so each thread owns a set and reuses
    // it across bands. The four extra doubles are padding: the row kernels load whole vectors and
    // may read past the last pixel's channels.
    std::vector<double> widened(horizontal != nullptr ? in_len + 4 : 0);
    std::vector<float> rows;
    std::vector<const float*> taps_rows;
#pragma omp for schedule(dynamic)
    // Bands write separate rows of `dst` and share nothing but read-only input, so they can finish
    // in any order. Source rows needed by two bands are filtered once in each.
    for (int64_t b = 0; b < bands; ++b) {
      const uint32_t y0 = window.y0 + static_cast<uint32_t>(b) * band;
      const uint32_t y1 = std::min(window.y1, y0 + band);
      uint32_t lo = y0, hi = y1;
      if (vertical != nullptr) {
        // Window centres grow with y, so the band's first output row has the lowest source row.
        // The end is the largest over the band's rows.
        lo = vertical->first[y0];
        hi = lo;
        for (uint32_t y = y0; y < y1; ++y) hi = std::max(hi, vertical->first[y] + vertical->count[y]);
      }
      // Later bands may find old values here. That does no harm, because samples col0 to col1 of
      // every row are rewritten below and the vertical step reads no others.
      rows.resize(static_cast<size_t>(hi - lo) * out_len);
      for (uint32_t sy = lo; sy < hi; ++sy) {
        const T* in = src.row(sy);
        float* out = rows.data() + static_cast<size_t>(sy - lo) * out_len;
        if (horizontal != nullptr) {
          // The whole row is widened even for a narrow window, since taps of columns inside the
          // window may read source pixels outside it.
          for (size_t i = 0; i < in_len; ++i) widened[i] = static_cast<double>(in[i]);
          horizontal_pass(widened.data(), window.x0, window.x1, *horizontal, out);
        } else {
          for (size_t i = col0; i < col1; ++i) out[i] = static_cast<float>(in[i]);
        }
      }
      for (uint32_t y = y0; y < y1; ++y) {
        T* out = dst.row(y);
        // With no vertical taps, buffer row y - lo already is the output row; it just has to pass
        // through the same conversion to T as the vertical kernel's sums.
        if (vertical == nullptr) {
          const float* in = rows.data() + static_cast<size_t>(y - lo) * out_len;
          for (size_t i = col0; i < col1; ++i) out[i] = store_sample<T>(static_cast<double>(in[i]));
          continue;
        }
        const uint32_t count = vertical->count[y];
        taps_rows.resize(count);
        // Tap rows are found relative to the band's first source row: with lo = 10 and first[y] =
        // 12, tap 1 is buffer row 3. The pointers start at col0, so the kernel's column 0 matches
        // `out + col0` below.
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
  uint32_t begin = out_size, end = 0;
  for (uint32_t i = 0; i < out_size; ++i) {
    const uint32_t first = taps->first[i];
    // Tests whether the source range [first, first + count) meets [lo, hi]. Taps starting at 3
    // with count 4 read 3 to 6, so they match lo = 6 but not lo = 7.
    if (first <= hi && first + taps->count[i] > lo) {
      begin = std::min(begin, i);
      end = i + 1;
    }
  }
  // If no output reads the range, the empty pair {0, 0} makes the callers' window empty.
  return begin < end ? std::pair{begin, end} : std::pair{0u, 0u};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Resampling

template <typename T, int C>
Image<T, C> resize(const Image<T, C>& image, uint32_t width, uint32_t height, Filter filter) {
  // The same size returns a copy without filtering, so its samples are unchanged. It also means
  // that at least one axis has taps when `resample` is called.
  if (width == image.width && height == image.height) return image;
  // Must come before make_taps, which divides by the output size. An empty source gives a zeroed
  // image of the requested size.
  if (image.empty() || width == 0 || height == 0) return Image<T, C>(width, height);
  std::optional<Taps> horizontal, vertical;
  if (width != image.width) horizontal = make_taps(image.width, width, filter);
  if (height != image.height) vertical = make_taps(image.height, height, filter);
  return resample(image, width, height, horizontal ? &*horizontal : nullptr, vertical ? &*vertical : nullptr,
                  OutputWindow{0, width, 0, height});
}

Photo resize(const Photo& photo, uint32_t width, uint32_t height, Filter filter) {
  return map_photo(photo, [&](const auto& image) { return resize(image, width, height, filter); });
}

// Gives the same pixels as `resize` for less work on a mostly zero image: an output whose taps
// read nothing but zeros is zero, which `dst` already holds, so just the outputs that can reach a
// non-zero pixel are computed.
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
  // The source bounds include their maximum, while the returned output range excludes its end, as
  // OutputWindow expects.
  const auto [x0, x1] = outputs_reading(h, width, nonzero->min_x, nonzero->max_x);
  const auto [y0, y1] = outputs_reading(v, height, nonzero->min_y, nonzero->max_y);
  return resample(image, width, height, h, v, OutputWindow{x0, x1, y0, y1});
}

// Recomputes in `dst` the pixels that depend on the `changed` rectangle of `image` and leaves the
// others alone. For `dst` to equal a full resize afterwards, it must already hold the resize of
// the earlier image, made with the same filter.
void resize_region_into(const GrayImage& image, const ProductBounds& changed, GrayImage& dst, Filter filter) {
  if (image.empty() || dst.empty()) return;
  // The empty check above keeps width - 1 and height - 1 from wrapping around. A rectangle partly
  // outside the image is trimmed, and one wholly outside fails the next test.
  const uint32_t max_x = std::min(changed.max_x, image.width - 1), max_y = std::min(changed.max_y, image.height - 1);
  if (changed.min_x > max_x || changed.min_y > max_y) return;
  std::optional<Taps> horizontal, vertical;
  if (dst.width != image.width) horizontal = make_taps(image.width, dst.width, filter);
  if (dst.height != image.height) vertical = make_taps(image.height, dst.height, filter);
  const Taps* h = horizontal ? &*horizontal : nullptr;
  const Taps* v = vertical ? &*vertical : nullptr;
  const auto [x0, x1] = outputs_reading(h, dst.width, changed.min_x, max_x);
  const auto [y0, y1] = outputs_reading(v, dst.height, changed.min_y, max_y);
  if (x0 >= x1 || y0 >= y1) return;
  if (h == nullptr && v == nullptr) {
    // One channel of one byte makes the column count the byte count.
    for (uint32_t y = y0; y < y1; ++y) std::memcpy(dst.pixel(x0, y), image.pixel(x0, y), x1 - x0);
    return;
  }
  const GrayImage part = resample(image, dst.width, dst.height, h, v, OutputWindow{x0, x1, y0, y1});
  // `part` is zero outside the window, so copying more than the window would wipe valid pixels of
  // `dst`.
  for (uint32_t y = y0; y < y1; ++y) std::memcpy(dst.pixel(x0, y), part.pixel(x0, y), x1 - x0);
}

template <typename T, int C>
Image<T, C> resize_to_cover(const Image<T, C>& image, uint32_t width, uint32_t height, Filter filter) {
  // Also protects the divisions by the source width and height below.
  if (image.empty()) return Image<T, C>(width, height);
  // The larger ratio fills both axes and leaves the surplus on one. For 400 x 200 to 100 x 100 the
  // ratios are 0.25 and 0.5, so the image becomes 200 x 100 and the crop starts at x = 50.
  const float scale = std::max(static_cast<float>(width) / static_cast<float>(image.width),
                               static_cast<float>(height) / static_cast<float>(image.height));
  // Float rounding could leave a side one pixel short; the unsigned `sw - width` in the crop would
  // then wrap around, so the target size is the lower limit.
  const uint32_t sw = std::max({round_u32(static_cast<float>(image.width) * scale), uint32_t{1}, width});
  const uint32_t sh = std::max({round_u32(static_cast<float>(image.height) * scale), uint32_t{1}, height});
  const Image<T, C> scaled = resize(image, sw, sh, filter);
  // An odd surplus takes the extra pixel from the right or bottom: of 5 columns, 2 go on the left
  // and 3 on the right.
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
    // The product is made in 64 bits because index times size can exceed 32. Shrinking 5 to 2
    // gives [0, 2) and [2, 5): whole pixels, with no gap or overlap.
    const uint32_t lo = static_cast<uint32_t>(static_cast<uint64_t>(i) * in / out);
    const uint32_t hi = static_cast<uint32_t>(static_cast<uint64_t>(i + 1) * in / out);
    // When enlarging, lo and hi can coincide; the span is then widened to one pixel, so `count`
    // below is never zero. Going from 2 to 4, outputs 0 and 1 read source 0, and outputs 2 and 3
    // read source 1.
    return std::pair<uint32_t, uint32_t>{std::min(lo, in - 1), std::max(hi, std::min(lo, in - 1) + 1)};
  };
  const int64_t rows = height;
  const int64_t work = static_cast<int64_t>(image.pixel_count() + dst.pixel_count()) * C;
#pragma omp parallel if (work > kParallelWork)
  {
    // Holds the running sums of one output row. Each thread has its own and reuses it, hence the
    // reset for every y.
    std::vector<double> acc(static_cast<size_t>(width) * C);
#pragma omp for schedule(static)
    for (int64_t y = 0; y < rows; ++y) {
      const auto [y0, y1] = span_of(static_cast<uint32_t>(y), image.height, height);
      std::fill(acc.begin(), acc.end(), 0.0);
      // Source rows are read one after another, adding to all columns of the output row, instead
      // of finishing one box at a time; this follows the memory order.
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
// Instantiations for every layout the program uses.

#define BRISQUEL_IMAGING_INSTANTIATE(T, C)                                              \
  template Image<T, C> resize(const Image<T, C>&, uint32_t, uint32_t, Filter);          \
  template Image<T, C> resize_to_cover(const Image<T, C>&, uint32_t, uint32_t, Filter); \
  template Image<T, C> resize_box_average(const Image<T, C>&, uint32_t, uint32_t);

// The templates are defined in this source file, so other files can link just the layouts
// instantiated here. A new layout has to be in this list.
BRISQUEL_IMAGING_FOR_EACH_LAYOUT(BRISQUEL_IMAGING_INSTANTIATE)

#undef BRISQUEL_IMAGING_INSTANTIATE

}  // namespace brisquel::imaging
