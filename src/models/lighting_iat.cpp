/*
 * Corrects a photo's exposure with a small network run on the CPU. A photo within the size limit
 * is replaced by the network's output; a larger one is shrunk, and the change the network made to
 * the small copy is carried over to full size as interpolated per-channel ratios, which keeps the
 * fine detail. The session lives in a slot that is filled once and then shared, with runs taking
 * turns under its lock. Failures the code expects travel back as error strings, while an exception
 * that escapes a run disables the slot for later calls.
 */
#include "models/lighting_iat.hpp"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <vector>

#include "base/logging.hpp"
#include "base/paths.hpp"

namespace brisquel::models::lighting_iat {
namespace {

using imaging::RgbImage;
using Clock = std::chrono::steady_clock;

// Below this many pixels a loop runs on the calling thread alone.
constexpr size_t kParallelPixels = size_t{1} << 16;

uint64_t whole_ms_since(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Leaves slot.state filled on success and on failure alike. Exceptions are caught here because one
// escaping would leave the caller's once-flag unset, and the next call would try the creation
// again.
void create_iat_session(IatSlot& slot, const std::filesystem::path& model_path) {
  session::SessionOptions options;
  options.mem_limit = session::kGpuMemLimit;
  options.threads = kThreads;
  options.use_gpu = false;
  try {
    auto created = session::create_session(model_path, options);
    if (created) {
      logging::info(kTarget, "[IAT] Session created (cpu, model is too small to justify GPU workspace)");
      slot.gpu = false;
      slot.state.emplace(std::move(created->session));
    } else {
      slot.state.emplace(std::unexpected(std::move(created.error())));
    }
  } catch (const std::exception& e) {
    slot.state.emplace(std::unexpected(std::string(e.what())));
  }
}

// Bilinear sampling positions along one axis: full-size index -> two map indices and a weight.
struct Axis {
  std::vector<uint32_t> i0, i1;
  std::vector<float> t;
};

// Lines up the first and last positions of both axes. With full 5 and small 3 the step is 2 / 4 =
// 0.5, so index 3 lands at 1.5: neighbours 1 and 2, weight 0.5. small must be at least 1, or small
// - 1 wraps around.
Axis sample_axis(uint32_t full, uint32_t small) {
  Axis a;
  a.i0.resize(full);
  a.i1.resize(full);
  a.t.resize(full);
  // A one-pixel axis divides by 1 instead of 0, and its single index maps to 0.
  const float step = static_cast<float>(small - 1) / static_cast<float>(std::max<uint32_t>(full - 1, 1));
  for (uint32_t i = 0; i < full; ++i) {
    const float f = static_cast<float>(i) * step;
    // Keeps the index inside the map should rounding push the last position too far; at the end
    // both neighbours are the same entry.
    const uint32_t i0 = std::min(imaging::saturate_u32(f), small - 1);
    a.i0[i] = i0;
    a.i1[i] = std::min(i0 + 1, small - 1);
    a.t[i] = f - static_cast<float>(i0);
  }
  return a;
}

// The photo is written only after the network has succeeded, so a returned error leaves it as it
// was.
std::expected<void, std::string> exposure_step(session::ModelSession& session, RgbImage& photo, bool gpu,
                                               std::pair<uint32_t, uint32_t> reach) {
  const uint32_t width = photo.width;
  const uint32_t height = photo.height;
  const auto [w, h] = network_size(width, height);
  logging::trace(kTarget, "[IAT] input={}x{}, downscaled={}x{}, gpu={}, max_dim={}", width, height, w, h, gpu, kMaxDim);
  const auto total = Clock::now();

  if (w == width && h == height) {
    auto out = run_iat(session, photo);
    if (!out) return std::unexpected(std::move(out.error()));
    // This path ignores reach and swaps in a new image, so row pointers taken from the photo
    // earlier no longer hold.
    photo = std::move(*out);
    logging::info(kTarget, "[IAT] total: {}ms (direct, no downscale)", whole_ms_since(total));
    return {};
  }

  auto t = Clock::now();
  const RgbImage small = imaging::resize(photo, w, h, imaging::Filter::Triangle);
  logging::trace(kTarget, "[IAT] downscale: {}ms", whole_ms_since(t));

  t = Clock::now();
  auto enhanced = run_iat(session, small);
  if (!enhanced) return std::unexpected(std::move(enhanced.error()));
  logging::trace(kTarget, "[IAT] inference: {}ms", whole_ms_since(t));

  t = Clock::now();
  transfer_correction_in_place(photo, small, *enhanced, reach);
  logging::trace(kTarget, "[IAT] correction map: {}ms", whole_ms_since(t));
  logging::info(kTarget, "[IAT] total: {}ms", whole_ms_since(total));
  return {};
}

}  // namespace

// The slot is built on the first call and lives until the process ends, so callers using it share
// one session.
IatSlot& process_slot() {
  static IatSlot slot;
  return slot;
}

std::optional<std::filesystem::path> find_iat_model(const std::filesystem::path& base) {
  std::filesystem::path path = base / kModelsFolder / kModelFile;
  // With the error code overload a file system error counts as not found instead of throwing.
  std::error_code ec;
  // Anything standing there counts (a folder too); the contents are not checked.
  if (std::filesystem::exists(path, ec)) return path;
  return std::nullopt;
}

// A missing directory gives none silently; a directory without the model is also logged.
std::optional<std::filesystem::path> resolve_iat_model_path(const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  auto path = find_iat_model(*resource_dir);
  if (!path) logging::warn(kLookupTarget, "IAT model not found under {}", resource_dir->string());
  return path;
}

std::optional<std::filesystem::path> resolve_desktop_iat_model_path() {
  auto dir = paths::resource_dir();
  if (!dir) return std::nullopt;
  return resolve_iat_model_path(*dir);
}

// One scale serves both sides, which keeps the proportions. A photo of 2 * kMaxDim by 3 gets scale
// 0.5 and becomes kMaxDim by 2, since 1.5 rounds up. A side that would round to 0 is raised to 1.
// Sizes within the limit come back unchanged, which is how exposure_step recognises the direct
// path.
std::pair<uint32_t, uint32_t> network_size(uint32_t width, uint32_t height) {
  const uint32_t longest = std::max(width, height);
  if (longest <= kMaxDim) return {width, height};
  const double scale = static_cast<double>(kMaxDim) / static_cast<double>(longest);
  const auto side = [](double v) { return std::max<uint32_t>(imaging::saturate_cast<uint32_t>(std::round(v)), 1); };
  return {side(static_cast<double>(width) * scale), side(scale * static_cast<double>(height))};
}

RgbImage transfer_correction(const RgbImage& photo, const RgbImage& small, const RgbImage& enhanced) {
  RgbImage out = photo;
  transfer_correction_in_place(out, small, enhanced);
  return out;
}

// Multiplies each full-size pixel by how much its neighbourhood changed between small and
// enhanced. These two must have the same size, because one index walks both. Pixels at or beyond
// reach keep their values.
void transfer_correction_in_place(RgbImage& photo, const RgbImage& small, const RgbImage& enhanced,
                                  std::pair<uint32_t, uint32_t> reach) {
  const uint32_t width = photo.width;
  const uint32_t height = photo.height;
  const uint32_t x_end = std::min(width, reach.first), y_end = std::min(height, reach.second);
  const uint32_t w = small.width;
  const uint32_t h = small.height;
  if (photo.empty() || small.empty()) return;

  // Ratio maps, interleaved R, G, B per small pixel. Unclamped: 255 over 0 gives 256.
  std::vector<float> map(small.data.size());
  const size_t count = map.size();
#pragma omp parallel for schedule(static) if (small.pixel_count() >= kParallelPixels)
  for (size_t i = 0; i < count; ++i) {
    // Adding 1 to both sides avoids dividing by zero and leaves 0 over 0 at a ratio of 1. A level
    // going from 50 to 101 gives 102 / 51 = 2, so a full-size 40 there becomes 80.
    map[i] = (static_cast<float>(enhanced.data[i]) + 1.0f) / (static_cast<float>(small.data[i]) + 1.0f);
  }

  // The axes span the whole photo, not just reach, so a pixel gets the same factor however far the
  // loops go.
  const Axis xs = sample_axis(width, w);
  const Axis ys = sample_axis(height, h);
#pragma omp parallel for schedule(static) if (photo.pixel_count() >= kParallelPixels)
  for (uint32_t y = 0; y < y_end; ++y) {
    const float ty = ys.t[y];
    const float* row0 = map.data() + static_cast<size_t>(ys.i0[y]) * w * 3;
    const float* row1 = map.data() + static_cast<size_t>(ys.i1[y]) * w * 3;
    uint8_t* o = photo.row(y);  // each pixel is read, then written over
    for (uint32_t x = 0; x < x_end; ++x, o += 3) {
      const float tx = xs.t[x];
      const size_t a = static_cast<size_t>(xs.i0[x]) * 3;
      const size_t b = static_cast<size_t>(xs.i1[x]) * 3;
      for (int c = 0; c < 3; ++c) {
        // Blends along x in both map rows, then along y. Ratios 1.0 and 2.0 with tx 0.5 and ty 0
        // give 1.5.
        const float factor = (row0[a + c] * (1.0f - tx) + row0[b + c] * tx) * (1.0f - ty) +
                             (row1[a + c] * (1.0f - tx) + row1[b + c] * tx) * ty;
        o[c] = imaging::saturate_u8(static_cast<float>(o[c]) * factor);
      }
    }
  }
}

// Returns an image of the input's size, which transfer_correction_in_place depends on.
std::expected<RgbImage, std::string> run_iat(session::ModelSession& session, const RgbImage& image) {
  const size_t width = image.width;
  const size_t height = image.height;
  const size_t plane = width * height;

  std::vector<float> input(plane * 3);
#pragma omp parallel for schedule(static) if (plane >= kParallelPixels)
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* p = image.row(static_cast<uint32_t>(y));
    for (size_t x = 0; x < width; ++x, p += 3) {
      // Splits interleaved pixels into one plane per channel, scaled to 0..1. In a 4 by 2 image a
      // plane holds 8 values, so green at x 1, y 1 goes to 8 + 4 + 1 = 13.
      for (size_t c = 0; c < 3; ++c) input[c * plane + y * width + x] = static_cast<float>(p[c]) / 255.0f;
    }
  }
  const int64_t shape[4] = {1, 3, static_cast<int64_t>(height), static_cast<int64_t>(width)};

  Ort::Value tensor{nullptr};
  try {
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor borrows the input vector's memory, so that vector must stay alive and unresized
    // until Run returns.
    tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }

  std::vector<Ort::Value> outputs;
  try {
    // A non-owning view: the session still belongs to the ModelSession and is not released when s
    // goes away.
    Ort::UnownedSession s(session.ort.get());
    const char* in_names[] = {kInputName};
    const char* out_names[] = {kOutputName};
    outputs = s.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
  } catch (const Ort::Exception& e) {
    return std::unexpected(fmt::format("IAT inference failed: {}", e.what()));
  }

  // Read straight from the runtime's buffer: only [0, c, y, x] inside the input's size is used.
  const float* data = nullptr;
  std::vector<int64_t> dims;
  try {
    const auto info = outputs.at(0).GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return std::unexpected(fmt::format("IAT output '{}' is not a float tensor", kOutputName));
    }
    dims = info.GetShape();
    // This pointer belongs to outputs[0], so outputs has to outlive the copy loop below.
    data = outputs[0].GetTensorData<float>();
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Guards the unchecked reads below. An output larger than the input is accepted and its top left
  // part used.
  if (dims.size() != 4 || dims[0] < 1 || dims[1] < 3 || dims[2] < shape[2] || dims[3] < shape[3]) {
    return std::unexpected(fmt::format("IAT output '{}' has shape {}, expected at least {}", kOutputName,
                                       session::format_shape(dims), session::format_shape(shape)));
  }
  // Strides come from the output's own shape, since its rows and planes may be longer than the
  // image's.
  const size_t out_w = static_cast<size_t>(dims[3]);
  const size_t out_plane = static_cast<size_t>(dims[2]) * out_w;

  RgbImage out(image.width, image.height);
#pragma omp parallel for schedule(static) if (plane >= kParallelPixels)
  for (size_t y = 0; y < height; ++y) {
    uint8_t* o = out.row(static_cast<uint32_t>(y));
    for (size_t x = 0; x < width; ++x, o += 3) {
      for (size_t c = 0; c < 3; ++c) o[c] = imaging::saturate_u8(data[c * out_plane + y * out_w + x] * 255.0f);
    }
  }
  return out;
}

std::expected<void, std::string> apply_iat_exposure_in_place(RgbImage& photo, const std::filesystem::path& model_path,
                                                             IatSlot& slot, std::pair<uint32_t, uint32_t> reach) {
  // The first call on a slot decides the model; a different path given later has no effect.
  // Simultaneous first callers wait here until the state is filled.
  std::call_once(slot.created, [&] { create_iat_session(slot, model_path); });
  // A failed creation is remembered, so later calls return the same error without another attempt.
  if (!slot.state->has_value()) return std::unexpected(slot.state->error());

  // Held for the whole step, so calls sharing a slot run one after another.
  std::unique_lock guard(slot.lock);
  if (slot.poisoned) return std::unexpected(std::string("IAT session lock: poisoned lock: another task failed inside"));
  try {
    return exposure_step(**slot.state, photo, slot.gpu, reach);
  } catch (...) {
    // Set while the lock is still held, so the next caller sees it. Errors that are returned
    // rather than thrown do not mark the slot, and it stays usable.
    slot.poisoned = true;
    throw;
  }
}

// Works on a copy, so the caller's photo stays intact whatever the outcome.
std::expected<RgbImage, std::string> apply_iat_exposure(const RgbImage& photo, const std::filesystem::path& model_path,
                                                        IatSlot& slot) {
  RgbImage out = photo;
  if (auto done = apply_iat_exposure_in_place(out, model_path, slot); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace brisquel::models::lighting_iat
