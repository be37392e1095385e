/*
 * Turns a photo into a product mask with a segmentation network. A remover is created once from a
 * model file and keeps the session together with the model id, because the id later decides how
 * raw output becomes bytes. For each photo, the pixels are squeezed to a fixed square, normalised
 * through a lookup table and run through the session; the first output plane then becomes an 8-bit
 * mask that is stretched back to the photo's size. Failures of the session steps travel up as the
 * error text of the expected result.
 */
#include "models/background.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "base/logging.hpp"

namespace brisquel::models::background {
namespace {

using Clock = std::chrono::steady_clock;
using session::whole_ms_since;

constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};

// ((p / 255) - mean) / std per channel, in single precision, as a table of the 256 byte values.
const session::ChannelLut& normalise_lut() {
  // The table is built on the first call, and the language guarantees that this happens once even
  // when threads race for it. Later photos look up each byte instead of dividing.
  static const session::ChannelLut lut = [] {
    session::ChannelLut t{};
    // In channel 0, byte 0 becomes (0 - 0.485) / 0.229, about -2.118, and byte 255 becomes about
    // 2.249.
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 256; ++p) t[c][p] = (static_cast<float>(p) / 255.0f - kMean[c]) / kStd[c];
    return t;
  }();
  return lut;
}

void log_output_stats(const std::vector<float>& data) {
  // The mean below divides by the element count, so an empty output has to leave here.
  if (data.empty()) return;
  const session::MinMax m = session::min_max_skip_nan(data);
  double sum = 0.0;  // whole-output sums in double
#pragma omp parallel for reduction(+ : sum) if (data.size() >= 65536)
  // Unlike the minimum and maximum, the sum does not skip NaN: a single NaN in the output makes
  // the logged mean NaN.
  for (int64_t i = 0; i < static_cast<int64_t>(data.size()); ++i) sum += data[i];
  const double mean = sum / static_cast<double>(data.size());
  logging::trace(kTarget, "[bg-removal] Output stats: min={:.4f}, max={:.4f}, mean={:.4f}, len={}", m.lo, m.hi, mean,
                 data.size());
}

}  // namespace

std::expected<BackgroundRemover, std::string> create_background_remover(const std::filesystem::path& model_path,
                                                                        std::string_view model_id,
                                                                        const session::SessionOptions& options) {
  logging::info(kTarget, "[bg-removal] Creating BackgroundRemover for model '{}'", model_id);
  auto created = session::create_session(model_path, options);
  if (!created) return std::unexpected(created.error());
  // The id is copied into the remover, so the caller's string view need not outlive this call.
  return BackgroundRemover{std::move(created->session), std::string(model_id), created->provider};
}

std::string unloadable_model_text(std::string_view model_id, std::string_view cause) {
  return fmt::format("Background model '{}' could not be loaded (the file is damaged, incomplete or not a model): {}",
                     model_id, cause);
}

// The match is a case-sensitive prefix, so both "ben2" and "ben2-fp32" take the min-max path. A
// new model id starting with these letters would take it too.
bool uses_min_max_postprocessing(std::string_view model_id) { return model_id.starts_with("ben2"); }

imaging::GrayImage postprocess_mask(std::string_view model_id, std::span<const float> plane, uint32_t width,
                                    uint32_t height) {
  imaging::GrayImage mask(width, height);
  // The shorter of plane and mask bounds both loops, so a plane with too few values is not read
  // past its end and the remaining mask pixels keep their initial value.
  const int64_t n = static_cast<int64_t>(std::min(plane.size(), mask.data.size()));
  const float* v = plane.data();
  uint8_t* m = mask.data.data();
  if (uses_min_max_postprocessing(model_id)) {
    logging::trace(kTarget, "[bg-removal] Using BEN2 postprocessing (min-max norm)");
    const session::MinMax mm = session::min_max_skip_nan(plane.first(static_cast<size_t>(n)));
    const float lo = mm.lo;
    const float range = mm.hi - lo;
    if (range > 0.0f) {  // a constant plane (or a NaN range) leaves the mask at zero
#pragma omp parallel for schedule(static) if (n >= 65536)
      // Scaling is relative to this plane's own extremes: the lowest value gives 0 and the highest
      // 255. With lo = -2 and hi = 6, a value of 0 gives 2 / 8 * 255 = 63.75, stored as 63.
      for (int64_t i = 0; i < n; ++i) m[i] = imaging::saturate_u8((v[i] - lo) / range * 255.0f);
    }
  } else {
    logging::trace(kTarget, "[bg-removal] Using BiRefNet postprocessing (sigmoid)");
#pragma omp parallel for schedule(static) if (n >= 65536)
    // Each value is mapped on its own, whatever the rest of the plane holds: 0 gives 127.5, stored
    // as 127. For a strongly negative value the exponential overflows to infinity and the quotient
    // becomes 0, which is still the right limit.
    for (int64_t i = 0; i < n; ++i) m[i] = imaging::saturate_u8(1.0f / (std::exp(-v[i]) + 1.0f) * 255.0f);
  }
  return mask;
}

std::expected<imaging::GrayImage, std::string> remove_background(BackgroundRemover& remover,
                                                                 const imaging::Photo& photo, session::RunStop* stop) {
  const auto t_total = Clock::now();
  const uint32_t width = imaging::width_of(photo);
  const uint32_t height = imaging::height_of(photo);
  logging::info(kTarget, "[bg-removal] Starting inference (model='{}', input={}x{})", remover.model_id, width, height);

  // Preprocessing: squeeze to the model's square in the photo's own layout, then 8-bit RGB, then the
  // normalised channel planes.
  const auto t_pre = Clock::now();
  // The aspect ratio is not kept: a 4000x2000 photo shrinks about 3.9 times across and 1.95 times
  // down. The final resize to the photo's width and height undoes this distortion. Resizing first
  // also means the RGB conversion handles only the small square.
  const imaging::RgbImage small =
      imaging::into_rgb8(imaging::resize(photo, kInputSize, kInputSize, imaging::Filter::Lanczos3));
  std::vector<float> input(static_cast<size_t>(3) * kInputSize * kInputSize);
  session::fill_planes(small, 0, 0, kInputSize, kInputSize, normalise_lut(), input.data());
  logging::trace(kTarget, "[bg-removal] Preprocess: {}ms (resize to {}x{}, normalize)", whole_ms_since(t_pre),
                 kInputSize, kInputSize);

  auto names = session::first_io_names(remover.session);
  if (!names) return std::unexpected(names.error());
  logging::trace(kTarget, "[bg-removal] Input tensor: '{}', Output tensor: '{}'", names->input, names->output);

  const int64_t shape[] = {1, 3, kInputSize, kInputSize};
  auto t_inf = Clock::now();
  auto output = session::run_single(
      remover.session, *names, input, shape,
      [&](uint64_t ms) {
        logging::trace(kTarget, "[bg-removal] Tensor creation: {}ms", ms);
        // Restarting the clock once the tensor exists keeps its creation out of the inference time
        // logged below.
        t_inf = Clock::now();
      },
      stop);
  if (!output) return std::unexpected(output.error());
  logging::trace(kTarget, "[bg-removal] ONNX inference: {}ms (output shape: {})", whole_ms_since(t_inf),
                 session::format_shape(output->shape));
  input = {};

  const auto& dims = output->shape;
  // These checks have to precede the casts to 32 bits and the plane pointer below: a negative or
  // oversized dimension would turn into a wrong size, and with N or C at 0 there would be no first
  // plane to read.
  if (dims.size() != 4 || dims[0] < 1 || dims[1] < 1 || dims[2] < 0 || dims[3] < 0 ||
      dims[2] > std::numeric_limits<uint32_t>::max() || dims[3] > std::numeric_limits<uint32_t>::max())
    return std::unexpected(fmt::format(
        "Background model output has shape {}; expected four dimensions [N, C, H, W] with N and C at least 1",
        session::format_shape(dims)));

  // The statistics take a pass over the whole output, so they are computed only when the trace
  // line will be written.
  if (logging::enabled(logging::Level::Trace, kTarget)) log_output_stats(output->data);

  const auto t_post = Clock::now();
  const uint32_t out_h = static_cast<uint32_t>(dims[2]);
  const uint32_t out_w = static_cast<uint32_t>(dims[3]);
  // Widening before the multiplication keeps the product from wrapping in 32 bits.
  const size_t plane = static_cast<size_t>(out_w) * out_h;
  // Only batch 0, channel 0 is used; it lies at the start of the data, so its length alone selects
  // it.
  imaging::GrayImage mask = postprocess_mask(remover.model_id, {output->data.data(), plane}, out_w, out_h);

  // Background pixels are mostly exact zeros: only the part around the product is resampled.
  imaging::GrayImage full = imaging::resize_sparse(mask, width, height, imaging::Filter::Lanczos3);
  logging::trace(kTarget, "[bg-removal] Postprocess + resize to {}x{}: {}ms", width, height, whole_ms_since(t_post));
  logging::info(kTarget, "[bg-removal] Total remove_background: {}ms", whole_ms_since(t_total));
  return full;
}

}  // namespace brisquel::models::background
