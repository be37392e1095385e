/*
 * Turns a photo into a depth map by squeezing it to the model's square input, running the session
 * once and stretching the raw output to 8-bit levels. The map is then resized back to the photo's
 * own width and height, so callers can index both alike. A failed name lookup, run or shape check
 * comes back as an error string.
 */
#include "models/depth.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace brisquel::models::depth {

std::expected<imaging::GrayImage, std::string> estimate_depth(DepthEstimator& estimator, const imaging::Photo& photo) {
  const uint32_t width = imaging::width_of(photo);
  const uint32_t height = imaging::height_of(photo);
  const imaging::RgbImage small =
      imaging::into_rgb8(imaging::resize(photo, kInputSize, kInputSize, imaging::Filter::Lanczos3));
  std::vector<float> input(static_cast<size_t>(3) * kInputSize * kInputSize);
  session::fill_planes(small, 0, 0, kInputSize, kInputSize, session::unit_scale_lut(), input.data());

  auto names = session::first_io_names(estimator.session);
  if (!names) return std::unexpected(names.error());
  const int64_t shape[] = {1, 3, kInputSize, kInputSize};
  auto output = session::run_single(estimator.session, *names, input, shape);
  if (!output) return std::unexpected(output.error());
  input = {};

  const auto& dims = output->shape;
  // The loop below reads the output through a bare pointer, so too small a shape must be turned
  // away here. Larger sides pass, and the stride then skips the surplus columns.
  if (dims.size() != 3 || dims[0] < 1 || dims[1] < kInputSize || dims[2] < kInputSize)
    return std::unexpected(
        fmt::format("Depth model output has shape {}; expected three dimensions [N, H, W] of at least [1, {}, {}]",
                    session::format_shape(dims), kInputSize, kInputSize));

  // lo and hi come from every element; the map reads batch 0, the first 518 rows and columns.
  const session::MinMax mm = session::min_max_skip_nan(output->data);
  float range = mm.hi - mm.lo;
  // A flat output would divide by zero; the negated test also catches NaN. With lo 2 and hi 10, a
  // value of 6 becomes 0.5 * 255 = 127.5.
  if (!(range >= 1e-6f)) range = 1e-6f;
  const float lo = mm.lo;
  const size_t stride = static_cast<size_t>(dims[2]);
  const float* v = output->data.data();
  imaging::GrayImage map(kInputSize, kInputSize);
#pragma omp parallel for schedule(static)
  for (int64_t y = 0; y < static_cast<int64_t>(kInputSize); ++y) {
    const float* row = v + static_cast<size_t>(y) * stride;
    uint8_t* out = map.row(static_cast<uint32_t>(y));
    for (uint32_t x = 0; x < kInputSize; ++x) out[x] = imaging::saturate_u8((row[x] - lo) / range * 255.0f);
  }
  return imaging::resize(map, width, height, imaging::Filter::Lanczos3);
}

}  // namespace brisquel::models::depth
