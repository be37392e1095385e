// Geometry: crops, quarter turns and mirrors, turns about the centre and projective warps.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "imaging/imaging.hpp"
#include "imaging/imaging_detail.hpp"

namespace brisquel::imaging {

namespace {

using detail::map_photo;
using detail::SampleTraits;

// Builds an image of out_w x out_h whose pixel (x, y) is the source pixel src_of(x, y); walks the output in tiles so
// that quarter turns of large images stay cache-friendly.
template <typename T, int C, typename F>
Image<T, C> remap(const Image<T, C>& src, uint32_t out_w, uint32_t out_h, F src_of) {
  // `src_of` must return coordinates inside `src` for each output pixel, because `pixel` checks
  // nothing. With an empty output the loops never call it, so the `h - 1` and `w - 1` in the
  // callers' lambdas cannot wrap around.
  Image<T, C> dst(out_w, out_h);
  constexpr uint32_t kTile = 64;
  // Rounds up so that a partial last tile is kept: 130 rows give (130 + 63) / 64 = 3 tile rows,
  // the last holding rows 128 and 129.
  const int64_t tile_rows = (static_cast<int64_t>(out_h) + kTile - 1) / kTile;
  const int64_t work = static_cast<int64_t>(dst.pixel_count()) * C;
#pragma omp parallel for schedule(static) if (work > kParallelWork)
  // Each thread writes its own band of output rows and only reads the source, so no locking is
  // needed.
  for (int64_t ty = 0; ty < tile_rows; ++ty) {
    const uint32_t y0 = static_cast<uint32_t>(ty) * kTile;
    const uint32_t y1 = std::min(out_h, y0 + kTile);
    for (uint32_t x0 = 0; x0 < out_w; x0 += kTile) {
      const uint32_t x1 = std::min(out_w, x0 + kTile);
      for (uint32_t y = y0; y < y1; ++y) {
        // Found again for each row of the tile, because the next row starts a whole image width
        // further on, not where the tile's row ended.
        T* out = dst.pixel(x0, y);
        for (uint32_t x = x0; x < x1; ++x, out += C) {
          const auto [sx, sy] = src_of(x, y);
          std::memcpy(out, src.pixel(sx, sy), sizeof(T) * C);
        }
      }
    }
  }
  return dst;
}

// Blends the four source pixels around (sx, sy), or writes `fill` when the point lies outside. The
// image must not be empty, since `width - 1` would wrap around; both callers return early in that
// case.
template <typename T, int C>
inline void sample_bilinear(const Image<T, C>& img, float sx, float sy,
                            const std::type_identity_t<std::array<T, C>>& fill, T* out) {
  // Written so that NaN fails the test too.
  if (!(sx >= 0.0f && sy >= 0.0f && sx <= static_cast<float>(img.width - 1) &&
        sy <= static_cast<float>(img.height - 1))) {
    for (int c = 0; c < C; ++c) out[c] = fill[c];
    return;
  }
  // The test above rules out negatives and NaN, so truncating is the same as rounding down and the
  // cast is well defined.
  const uint32_t x0 = static_cast<uint32_t>(sx);
  const uint32_t y0 = static_cast<uint32_t>(sy);
  // On the last column x0 + 1 would lie outside the image. It is clamped back to x0, and because
  // fx is 0 there the doubled neighbour changes nothing. The last row works the same way.
  const uint32_t x1 = std::min(x0 + 1, img.width - 1);
  const uint32_t y1 = std::min(y0 + 1, img.height - 1);
  const float fx = sx - static_cast<float>(x0);
  const float fy = sy - static_cast<float>(y0);
  const T* p00 = img.pixel(x0, y0);
  const T* p10 = img.pixel(x1, y0);
  const T* p01 = img.pixel(x0, y1);
  const T* p11 = img.pixel(x1, y1);
  for (int c = 0; c < C; ++c) {
    // Lerp form: equal neighbours give exactly their value.
    const float a = static_cast<float>(p00[c]);
    const float b = static_cast<float>(p10[c]);
    const float d = static_cast<float>(p01[c]);
    const float e = static_cast<float>(p11[c]);
    const float top = a + (b - a) * fx;
    const float bottom = d + (e - d) * fx;
    // Integer samples are truncated here. With 10 and 20 above, 30 and 40 below, fx = 0.5 and fy =
    // 0.25, top is 15, bottom is 35 and the result is 20; a blend of 10.5 would be stored as 10.
    out[c] = SampleTraits<T>::store(top + (bottom - top) * fy);
  }
}

// Row-major product a * b. Applied to a point, it acts as `b` first and `a` second, which fixes
// the argument order in projection_from_points.
std::array<double, 9> multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
  return r;
}

// Cofactor expansion along the first row.
double determinant(const std::array<double, 9>& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Inverse of a 3x3 matrix, or none when it is singular relative to its own scale (Hadamard bound).
std::optional<std::array<double, 9>> invert(const std::array<double, 9>& m) {
  const double det = determinant(m);
  // The product of the row lengths is the largest value |det| can reach. Scaling a row scales both
  // alike, so their ratio measures how close the rows are to being dependent, whatever units the
  // matrix uses.
  double bound = 1.0;
  for (int i = 0; i < 3; ++i) {
    bound *= std::sqrt(m[i * 3] * m[i * 3] + m[i * 3 + 1] * m[i * 3 + 1] + m[i * 3 + 2] * m[i * 3 + 2]);
  }
  // The finite check is needed because a NaN determinant would fail both comparisons and pass as
  // invertible. A row of zeros makes the bound 0.
  if (!std::isfinite(det) || bound == 0.0 || std::abs(det) <= 1e-10 * bound) return std::nullopt;
  const double k = 1.0 / det;
  // The transposed cofactors divided by the determinant, in the same row-major order as the input.
  return std::array<double, 9>{
      (m[4] * m[8] - m[5] * m[7]) * k, (m[2] * m[7] - m[1] * m[8]) * k, (m[1] * m[5] - m[2] * m[4]) * k,
      (m[5] * m[6] - m[3] * m[8]) * k, (m[0] * m[8] - m[2] * m[6]) * k, (m[2] * m[3] - m[0] * m[5]) * k,
      (m[3] * m[7] - m[4] * m[6]) * k, (m[1] * m[6] - m[0] * m[7]) * k, (m[0] * m[4] - m[1] * m[3]) * k};
}

// Similarity that moves the points' centroid to the origin and their mean distance to sqrt(2).
std::optional<std::array<double, 9>> normalising_transform(const std::array<PointF, 4>& p) {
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
  // The mean distance is 0 when all four points coincide, and then no scale exists. The negated
  // test also refuses NaN.
  if (!(mean > 0.0) || !std::isfinite(mean)) return std::nullopt;
  const double s = std::numbers::sqrt2 / mean;
  // Scales first, then shifts by the scaled centroid. A square from (0, 0) to (200, 200) has
  // centroid (100, 100) and mean distance 141.4, so s is 0.01 and the corners land on -1 and 1.
  return std::array<double, 9>{s, 0, -s * cx, 0, s, -s * cy, 0, 0, 1};
}

// Keeps mapped points in double precision until a caller rounds them to float.
struct PointD {
  double x = 0;
  double y = 0;
};

// Applies a homography; `ok` tells whether the point maps to a finite place.
PointD apply(const std::array<double, 9>& m, double x, double y, bool* ok = nullptr) {
  // The homogeneous divisor. It is 1 for the matrices of normalising_transform, whose last row is
  // 0, 0, 1, and varies across the plane for a true perspective.
  const double w = m[6] * x + m[7] * y + m[8];
  // A NaN divisor also reports false. warp checks this flag before it uses the returned point.
  if (ok) *ok = std::abs(w) > 1e-300;
  return {(m[0] * x + m[1] * y + m[2]) / w, (m[3] * x + m[4] * y + m[5]) / w};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Geometry

template <typename T, int C>
Image<T, C> crop(const Image<T, C>& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // Clamping the corner first keeps the subtractions below from wrapping. In an image 100 wide, x
  // = 80 with width 50 leaves 20 columns, and x = 150 becomes 100 and leaves none.
  const uint32_t x0 = std::min(x, image.width);
  const uint32_t y0 = std::min(y, image.height);
  const uint32_t w = static_cast<uint32_t>(std::min<uint64_t>(width, image.width - x0));
  const uint32_t h = static_cast<uint32_t>(std::min<uint64_t>(height, image.height - y0));
  Image<T, C> dst(w, h);
  // One side can be 0 while the other is not, so the row loop could still run; there is nothing to
  // copy then.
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
  // Inside the lambda `image` is a concrete Image, so the call picks the template as an exact
  // match. Going through a conversion to Photo would call this function again without end. The
  // other Photo overloads below rely on the same rule.
  return map_photo(photo, [&](const auto& image) { return crop(image, x, y, width, height); });
}

template <typename T, int C>
Image<T, C> rotate90(const Image<T, C>& image) {
  const uint32_t h = image.height;
  return remap(image, image.height, image.width, [h](uint32_t x, uint32_t y) {
    // The source's left column, read from the bottom up, becomes the top row. For a 3 x 2 source
    // the output is 2 x 3: its pixel (0, 0) reads (0, 1) and its pixel (1, 0) reads (0, 0).
    return std::pair<uint32_t, uint32_t>{y, h - 1 - x};
  });
}

template <typename T, int C>
Image<T, C> rotate270(const Image<T, C>& image) {
  const uint32_t w = image.width;
  return remap(image, image.height, image.width, [w](uint32_t x, uint32_t y) {
    // The source's right column, read downwards, becomes the top row, which undoes rotate90.
    return std::pair<uint32_t, uint32_t>{w - 1 - y, x};
  });
}

template <typename T, int C>
Image<T, C> transpose(const Image<T, C>& image) {
  return remap(image, image.height, image.width, [](uint32_t x, uint32_t y) {
    return std::pair<uint32_t, uint32_t>{y, x};
  });
}

// Gives the same result as transpose followed by rotate180: output (0, 0) reads the source's
// bottom-right pixel.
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
    // The two columns close in on each other, and the middle one of an odd width stays put: width
    // 5 swaps 0 with 4 and 1 with 3. The test for 0 keeps `w - 1` from wrapping to a huge index.
    for (uint32_t a = 0, b = w == 0 ? 0 : w - 1; a < b; ++a, --b) {
      // Swaps whole pixels of C samples, so the channel order within a pixel is kept.
      std::swap_ranges(row + static_cast<size_t>(a) * C, row + static_cast<size_t>(a) * C + C,
                       row + static_cast<size_t>(b) * C);
    }
  }
}

template <typename T, int C>
void flip_vertical_in_place(Image<T, C>& image) {
  // Only the upper half is walked, since each step swaps a pair; going over all rows would undo
  // the flip. The middle row of an odd height needs no move.
  const int64_t half = image.height / 2;
  const size_t n = static_cast<size_t>(image.width) * C;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(image.data.size()) > kParallelWork)
  for (int64_t y = 0; y < half; ++y) {
    T* top = image.row(static_cast<uint32_t>(y));
    std::swap_ranges(top, top + n, image.row(image.height - 1 - static_cast<uint32_t>(y)));
  }
}

template <typename T, int C>
void rotate180_in_place(Image<T, C>& image) {
  // The two mirrors together send (x, y) to (w - 1 - x, h - 1 - y), a half turn. Their order does
  // not matter.
  flip_vertical_in_place(image);
  flip_horizontal_in_place(image);
}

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

template <typename T, int C>
Image<T, C> rotate_about_center(const Image<T, C>& image, float radians,
                                const std::type_identity_t<std::array<T, C>>& fill) {
  Image<T, C> dst(image.width, image.height);
  if (dst.empty()) return dst;
  const float cs = std::cos(radians);
  const float sn = std::sin(radians);
  // The centre follows the header's convention of no half-pixel offset. At width 4 it is 2.0, so a
  // half turn makes column 0 sample near x = 4, outside 0..3, and yields `fill`; rotate180 is the
  // exact half turn.
  const float cx = static_cast<float>(image.width) * 0.5f;
  const float cy = static_cast<float>(image.height) * 0.5f;
  const int64_t rows = image.height;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(dst.data.size()) > kParallelWork)
  // Walks the output and looks backwards into the source, so each output pixel gets exactly one
  // value and the turn leaves no holes.
  for (int64_t y = 0; y < rows; ++y) {
    const float dy = static_cast<float>(y) - cy;
    T* out = dst.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < image.width; ++x, out += C) {
      const float dx = static_cast<float>(x) - cx;
      // Inverse of the clockwise turn (y runs down).
      const float sx = cs * dx + sn * dy + cx;
      // For a quarter turn cs is about 0 and sn is 1. In a 4 x 4 image output (3, 2) has dx = 1
      // and dy = 0 and samples about (2, 1): what was above the centre moves to its right.
      const float sy = cs * dy - sn * dx + cy;
      sample_bilinear(image, sx, sy, fill, out);
    }
  }
  return dst;
}

PointF Projection::map(PointF p) const {
  const PointD q = apply(forward, p.x, p.y);
  return {static_cast<float>(q.x), static_cast<float>(q.y)};
}

std::optional<Projection> projection_from_points(const std::array<PointF, 4>& from, const std::array<PointF, 4>& to) {
  // Both point sets are brought to coordinates around 1 before solving. Otherwise the products x *
  // u could reach millions beside entries of 1, and the fixed pivot limit below would depend on
  // the image size.
  const auto tf = normalising_transform(from);
  const auto tt = normalising_transform(to);
  if (!tf || !tt) return std::nullopt;
  // Solve for the normalised homography with h8 = 1: two equations per pair, Gaussian elimination with pivoting.
  double a[8][9] = {};
  for (int i = 0; i < 4; ++i) {
    const PointD p = apply(*tf, from[i].x, from[i].y);
    const PointD q = apply(*tt, to[i].x, to[i].y);
    const double x = p.x, y = p.y, u = q.x, v = q.y;
    // From u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1), multiplied out so that it is linear in
    // h0..h7. The ninth column is the right-hand side. The next row does the same for v with
    // h3..h5.
    double r0[9] = {x, y, 1, 0, 0, 0, -x * u, -y * u, u};
    double r1[9] = {0, 0, 0, x, y, 1, -x * v, -y * v, v};
    std::copy(r0, r0 + 9, a[2 * i]);
    std::copy(r1, r1 + 9, a[2 * i + 1]);
  }
  for (int col = 0; col < 8; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 8; ++r) {
      // Taking the largest entry as pivot keeps the factors small and limits rounding error.
      if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
    }
    // Without a usable pivot the equations do not fix all eight unknowns. The negated form also
    // refuses NaN.
    if (!(std::abs(a[pivot][col]) > 1e-10)) return std::nullopt;
    std::swap(a[col], a[pivot]);
    // Clears the column above the pivot as well as below it, so no back substitution is needed
    // afterwards.
    for (int r = 0; r < 8; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      // Starts at `col` because the pivot row is already cleared to its left. `f` is computed
      // beforehand, as this loop overwrites the entry it comes from.
      for (int c = col; c < 9; ++c) a[r][c] -= f * a[col][c];
    }
  }
  std::array<double, 9> hn{};
  // Only the diagonal is left, so each unknown is its right-hand side divided by its pivot.
  for (int i = 0; i < 8; ++i) hn[i] = a[i][8] / a[i][i];
  hn[8] = 1.0;
  if (!invert(hn)) return std::nullopt;  // e.g. the destination points all on one line
  const auto tt_inv = invert(*tt);
  if (!tt_inv) return std::nullopt;
  Projection projection;
  // Read from right to left: normalise the source point, apply the solved transform, then undo the
  // destination's normalising.
  projection.forward = multiply(*tt_inv, multiply(hn, *tf));
  // Both matrices must exist before a Projection is returned, since map uses `forward` and warp
  // uses `inverse`.
  const auto inverse = invert(projection.forward);
  if (!inverse) return std::nullopt;
  projection.inverse = *inverse;
  return projection;
}

template <typename T, int C>
Image<T, C> warp(const Image<T, C>& image, const Projection& projection,
                 const std::type_identity_t<std::array<T, C>>& fill) {
  Image<T, C> dst(image.width, image.height);
  if (dst.empty()) return dst;
  // The inverse is used because the loop starts from output pixels and asks where each comes from.
  const auto& m = projection.inverse;
  const int64_t rows = image.height;
#pragma omp parallel for schedule(static) if (static_cast <int64_t>(dst.data.size()) > kParallelWork)
  for (int64_t y = 0; y < rows; ++y) {
    T* out = dst.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < image.width; ++x, out += C) {
      bool ok = false;
      const PointD s = apply(m, static_cast<double>(x), static_cast<double>(y), &ok);
      // The point has no finite source position, so it counts as outside the image.
      if (!ok) {
        for (int c = 0; c < C; ++c) out[c] = fill[c];
        continue;
      }
      // The perspective division is done in double, and only the finished coordinates are rounded
      // to float.
      sample_bilinear(image, static_cast<float>(s.x), static_cast<float>(s.y), fill, out);
    }
  }
  return dst;
}

// ---------------------------------------------------------------------------------------------------------------
// Instantiations for every layout the program uses.

#define BRISQUEL_IMAGING_INSTANTIATE(T, C)                                                                            \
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
  template Image<T, C> warp(const Image<T, C>&, const Projection&, const std::type_identity_t<std::array<T, C>>&);

// The template bodies are visible only in this file, so other files link against these
// instantiations. A layout missing from the list, such as Image<float, 2>, would compile elsewhere
// but fail to link.
BRISQUEL_IMAGING_FOR_EACH_LAYOUT(BRISQUEL_IMAGING_INSTANTIATE)

#undef BRISQUEL_IMAGING_INSTANTIATE

}  // namespace brisquel::imaging
