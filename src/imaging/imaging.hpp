#pragma once
// Pixel types shared by every module and every pixel operation of the program. Images are contiguous, rows top to
// bottom, channels interleaved. Operations take const references and return new images unless named *_in_place.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brisquel::imaging {

template <typename T, int C>
struct Image {
  using Sample = T;
  static constexpr int kChannels = C;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<T> data;  // width * height * C samples

  Image() = default;
  // A new image is all zero (an RGBA image starts fully transparent black).
  Image(uint32_t w, uint32_t h) : width(w), height(h), data(static_cast<size_t>(w) * h * C, T{}) {}
  Image(uint32_t w, uint32_t h, T fill) : width(w), height(h), data(static_cast<size_t>(w) * h * C, fill) {}

  size_t pixel_count() const { return static_cast<size_t>(width) * height; }
  bool empty() const { return width == 0 || height == 0; }
  T* pixel(uint32_t x, uint32_t y) { return data.data() + (static_cast<size_t>(y) * width + x) * C; }
  const T* pixel(uint32_t x, uint32_t y) const { return data.data() + (static_cast<size_t>(y) * width + x) * C; }
  T* row(uint32_t y) { return data.data() + static_cast<size_t>(y) * width * C; }
  const T* row(uint32_t y) const { return data.data() + static_cast<size_t>(y) * width * C; }
};

using GrayImage = Image<uint8_t, 1>;  // masks, depth maps, shadow strengths; product where value > 128
using GrayAlphaImage = Image<uint8_t, 2>;
using RgbImage = Image<uint8_t, 3>;
using RgbaImage = Image<uint8_t, 4>;  // straight alpha
using Gray16Image = Image<uint16_t, 1>;
using GrayAlpha16Image = Image<uint16_t, 2>;
using Rgb16Image = Image<uint16_t, 3>;
using Rgba16Image = Image<uint16_t, 4>;
using Rgb32FImage = Image<float, 3>;
using Rgba32FImage = Image<float, 4>;
using GrayF32Image = Image<float, 1>;  // float planes and fields (distances, heights, luminance)

// A decoded photo in whatever layout its decoder produced. Float photos hold 0..1.
using Photo = std::variant<GrayImage, GrayAlphaImage, RgbImage, RgbaImage, Gray16Image, GrayAlpha16Image, Rgb16Image,
                           Rgba16Image, Rgb32FImage, Rgba32FImage>;

// ---------------------------------------------------------------------------------------------------------------
// Numeric helpers

// Float to integer the way the pixel code needs it: NaN gives 0, values beyond the type's range saturate, everything
// else truncates toward zero. A plain cast is undefined for those inputs.
template <typename I, typename F>
constexpr I saturate_cast(F v) {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  if (v != v) return I{0};
  if (v <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // The maximum rounds up to a power of two as a float, so >= catches every value the cast cannot hold.
  if (v >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// A float pixel value as a byte: clamp into 0..255, truncate toward zero, NaN gives 0 (254.9 -> 254).
constexpr uint8_t saturate_u8(float v) { return saturate_cast<uint8_t>(v); }
constexpr uint16_t saturate_u16(float v) { return saturate_cast<uint16_t>(v); }
constexpr uint32_t saturate_u32(float v) { return saturate_cast<uint32_t>(v); }
constexpr int32_t saturate_i32(float v) { return saturate_cast<int32_t>(v); }
constexpr int64_t saturate_i64(float v) { return saturate_cast<int64_t>(v); }

// Rounds half away from zero, then saturates into unsigned 32 bits (NaN and negatives give 0).
inline uint32_t round_u32(float v) { return saturate_cast<uint32_t>(std::round(v)); }

// Pixel loops run in parallel (OpenMP, over rows) above this many samples of work; below it thread start-up costs more.
inline constexpr int64_t kParallelWork = 1 << 18;

// A mask pixel belongs to the product when its value is above 128.
inline constexpr uint8_t kProductThreshold = 128;
constexpr bool is_product(uint8_t mask_value) { return mask_value > kProductThreshold; }

// Smallest and largest column and row (inclusive) of a mask's product pixels.
struct ProductBounds {
  uint32_t min_x = 0;
  uint32_t min_y = 0;
  uint32_t max_x = 0;
  uint32_t max_y = 0;
  bool operator==(const ProductBounds&) const = default;
};

// The bounds of the pixels above 128, or none when there is none.
std::optional<ProductBounds> product_bounds(const GrayImage& mask);

// ---------------------------------------------------------------------------------------------------------------
// Photo layouts

uint32_t width_of(const Photo& photo);
uint32_t height_of(const Photo& photo);
bool has_alpha(const Photo& photo);
// Bytes held by the pixel buffer.
size_t byte_size(const Photo& photo);

// Conversions. 16-bit samples map to 8 bits by nearest level; float samples (0..1) by x255 then saturate_u8; 8-bit
// samples to float by /255. Grey becomes R = G = B; colour becomes grey by Rec. 709 luma on 8-bit values
// ((2126 R + 7152 G + 722 B) / 10000, rounded). Alpha is dropped without compositing; a missing alpha is opaque.
RgbImage to_rgb8(const Photo& photo);
RgbImage to_rgb8(const RgbaImage& image);  // without first copying it into a Photo
RgbaImage to_rgba8(const Photo& photo);
GrayImage to_gray8(const Photo& photo);
Rgb32FImage to_rgb32f(const Photo& photo);
Rgba32FImage to_rgba32f(const Photo& photo);
// As above, but a photo already in the target layout is moved, not copied.
RgbImage into_rgb8(Photo&& photo);
RgbaImage into_rgba8(Photo&& photo);
GrayImage into_gray8(Photo&& photo);

// The alpha channel as an 8-bit grey image, or none when the layout has no alpha.
std::optional<GrayImage> alpha8(const Photo& photo);

// ---------------------------------------------------------------------------------------------------------------
// Resampling

enum class Filter {
  Triangle,  // linear, support 1
  Lanczos3,  // sinc windowed by sinc, support 3
};

// Resamples to exactly width x height: separable (horizontal then vertical), the filter widened by the scale factor
// when shrinking, weights normalised to sum 1, intermediate values unrounded. An axis whose size is unchanged is not
// filtered, so an unchanged size gives an exact copy. Results are clamped to the sample range and truncated (8 and
// 16 bits); float images are not clamped. An empty source gives a zero image of the target size.
template <typename T, int C>
Image<T, C> resize(const Image<T, C>& image, uint32_t width, uint32_t height, Filter filter);
// The same in the photo's own layout.
Photo resize(const Photo& photo, uint32_t width, uint32_t height, Filter filter);
// resize for a mask that is zero outside a part of it: output pixels whose filter reads only zero pixels are left
// zero without being computed. The result is resize's, byte for byte.
GrayImage resize_sparse(const GrayImage& image, uint32_t width, uint32_t height, Filter filter);
// Brings `dst`, the resize of `image` to dst's size with `filter`, up to date after the image's pixels inside
// `changed` (inclusive bounds) changed: only the outputs that read them are computed again, each as resize does.
void resize_region_into(const GrayImage& image, const ProductBounds& changed, GrayImage& dst, Filter filter);

// Scales by the larger of width / W and height / H (single precision), each side rounded to the nearest pixel and at
// least 1 (and at least the target), resamples, and keeps the centre width x height (offset half the excess, rounded
// down).
template <typename T, int C>
Image<T, C> resize_to_cover(const Image<T, C>& image, uint32_t width, uint32_t height, Filter filter);
Photo resize_to_cover(const Photo& photo, uint32_t width, uint32_t height, Filter filter);

// Fast box average to exactly width x height: each output pixel is the mean (truncated) of the source pixels its box
// covers; when enlarging the box covers part of one source pixel, which is copied.
template <typename T, int C>
Image<T, C> resize_box_average(const Image<T, C>& image, uint32_t width, uint32_t height);
Photo resize_box_average(const Photo& photo, uint32_t width, uint32_t height);

// ---------------------------------------------------------------------------------------------------------------
// Geometry

// The rectangle x, y, width, height clipped to the image (an empty result when it lies outside).
template <typename T, int C>
Image<T, C> crop(const Image<T, C>& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
Photo crop(const Photo& photo, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Quarter turns clockwise (rotate270 is a quarter turn anticlockwise), mirrors, and the two diagonal mirrors
// (transpose: (x, y) -> (y, x); transverse: the mirror across the other diagonal).
template <typename T, int C>
Image<T, C> rotate90(const Image<T, C>& image);
template <typename T, int C>
Image<T, C> rotate180(const Image<T, C>& image);
template <typename T, int C>
Image<T, C> rotate270(const Image<T, C>& image);
template <typename T, int C>
Image<T, C> flip_horizontal(const Image<T, C>& image);
template <typename T, int C>
Image<T, C> flip_vertical(const Image<T, C>& image);
template <typename T, int C>
Image<T, C> transpose(const Image<T, C>& image);
template <typename T, int C>
Image<T, C> transverse(const Image<T, C>& image);
template <typename T, int C>
void flip_horizontal_in_place(Image<T, C>& image);
template <typename T, int C>
void flip_vertical_in_place(Image<T, C>& image);
template <typename T, int C>
void rotate180_in_place(Image<T, C>& image);

Photo rotate90(const Photo& photo);
Photo rotate180(const Photo& photo);
Photo rotate270(const Photo& photo);
Photo flip_horizontal(const Photo& photo);
Photo flip_vertical(const Photo& photo);
Photo transpose(const Photo& photo);
Photo transverse(const Photo& photo);

// Turns the image clockwise on screen (rows running down) by `radians` about (width * 0.5, height * 0.5), keeping
// its size. Each output pixel (x, y) samples the source bilinearly at the inverse-turned point, with integer pixel
// coordinates and no half-pixel offset; a point outside 0..width-1 x 0..height-1 gives `fill`. Every channel is
// interpolated independently (straight alpha is not premultiplied). Single-precision arithmetic.
template <typename T, int C>
Image<T, C> rotate_about_center(const Image<T, C>& image, float radians,
                                const std::type_identity_t<std::array<T, C>>& fill = {});

struct PointF {
  float x = 0;
  float y = 0;
};

// A plane projective transform (homography) with its inverse; maps source points to destination points.
struct Projection {
  std::array<double, 9> forward{};  // row-major 3x3
  std::array<double, 9> inverse{};
  PointF map(PointF p) const;
};

// The projection that takes from[i] to to[i] for the four pairs, or none when the points are degenerate (three in a
// line, or the transform would be singular).
std::optional<Projection> projection_from_points(const std::array<PointF, 4>& from, const std::array<PointF, 4>& to);

// Warps the image by the projection, keeping its size: each output pixel samples the source bilinearly at the
// inverse-projected point; points outside the source give `fill`.
template <typename T, int C>
Image<T, C> warp(const Image<T, C>& image, const Projection& projection,
                 const std::type_identity_t<std::array<T, C>>& fill = {});

}  // namespace brisquel::imaging
