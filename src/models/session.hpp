#pragma once
// ONNX Runtime sessions: one process-wide environment, the provider chain CUDA -> DirectML -> CPU,
// the record of the provider the last GPU-requested session landed on, and the helpers that every
// model module uses to feed one float tensor and read one back.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/imaging.hpp"

struct OrtSession;  // ONNX Runtime's opaque session (onnxruntime_c_api.h)

namespace brisquel::models::session {

inline constexpr const char* kTarget = "brisquel_lib::models::session";
// Target of the lines that ONNX Runtime itself writes.
inline constexpr const char* kOrtTarget = "onnxruntime";

inline constexpr uint64_t kGpuMemLimit = 4294967296ull;  // 4 GiB
inline constexpr const char* kCpuOnlySuffix = "-fp32";
inline constexpr size_t kModelThreads = 4;  // intra-op threads of the background, depth and upscaling models

// Declared order: cuda, directml, coreml, cpu.
enum class ExecutionProvider : uint8_t { Cuda, DirectMl, CoreMl, Cpu };

// "cuda", "directml", "coreml" or "cpu".
std::string_view execution_provider_name(ExecutionProvider provider);

struct SessionOptions {
  uint64_t mem_limit = kGpuMemLimit;  // bytes; reaches the CUDA provider only
  size_t threads = 4;                 // intra-op threads, whatever the provider
  bool use_gpu = true;                // false: CPU only
};

struct OrtSessionDeleter {
  void operator()(OrtSession* s) const;
};

// An ONNX Runtime session with its model's input and output names. Dropping it frees the session.
struct ModelSession {
  std::unique_ptr<OrtSession, OrtSessionDeleter> ort;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
};

struct CreatedSession {
  ModelSession session;
  ExecutionProvider provider = ExecutionProvider::Cpu;
};

// Builds a session on CUDA, else DirectML, else the CPU (or the CPU alone when use_gpu is false).
// The environment variable that keeps ONNX Runtime from starting its telemetry (a usage database under the
// user's cache folder and a debug log in the temporary folder), which its API can only stop afterwards.
inline constexpr const char* kDisableTelemetryVariable = "ORT_DISABLE_TELEMETRY";
// Sets it. The program calls this at start, before any thread; the runtime's environment calls it again.
void keep_runtime_quiet();

// The error is ONNX Runtime's message. Records the provider when use_gpu is true.
std::expected<CreatedSession, std::string> create_session(const std::filesystem::path& model_path,
                                                          const SessionOptions& options);

// 4 GiB, 4 threads, GPU unless the id ends with "-fp32", which logs the forcing line when `announce` (once per model
// loaded, not per set of options built).
SessionOptions session_options_for_model(std::string_view model_id, bool announce = true);

bool ends_with_cpu_only_suffix(std::string_view model_id);

// True when something stands at the path (its metadata can be read, links followed).
bool model_file_present(const std::filesystem::path& path);

// True when the ASCII-lower-cased text contains "failed to allocate" or "bfcarena".
bool is_gpu_oom_error(std::string_view text);

// True when ONNX Runtime lists "CUDAExecutionProvider"; logs the answer at trace.
bool cuda_provider_available();

// True when ONNX Runtime lists "DmlExecutionProvider"; false also when the list cannot be read.
bool directml_provider_available();

// The provider of the last session created with the GPU allowed; empty at start and after clearing.
std::optional<ExecutionProvider> last_execution_provider();
void set_last_execution_provider(std::optional<ExecutionProvider> provider);

// ---- Running a session with one float tensor ----

struct IoNames {
  std::string input;
  std::string output;
};

// Names of the model's first input and first output, read from the session now.
std::expected<IoNames, std::string> first_io_names(ModelSession& session);

// An owned copy of a float output with its shape.
struct FloatTensor {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// Lets another thread end the runs it is handed to: a run in progress ends early, a later one at once, both
// failing with ONNX Runtime's message.
struct RunStop;
std::shared_ptr<RunStop> new_run_stop();
void request_stop(RunStop& stop);

// Wraps `input` (kept by the caller, not copied) as a CPU float tensor of `shape`, runs the session with
// exactly that one named input, and copies the named output out as floats. Failures are ONNX Runtime's
// message unchanged. `on_tensor_created`, when given, is called with the whole milliseconds the tensor took,
// before the run starts.
std::expected<FloatTensor, std::string> run_single(ModelSession& session, const IoNames& names, std::span<float> input,
                                                   std::span<const int64_t> shape,
                                                   const std::function<void(uint64_t)>& on_tensor_created = {},
                                                   RunStop* stop = nullptr);

// Per-channel byte-to-float tables for filling input tensors.
using ChannelLut = std::array<std::array<float, 256>, 3>;
// p / 255 for every channel.
const ChannelLut& unit_scale_lut();

// Writes the region (x0, y0, w, h) of `image` as three channel planes R, G, B of w * h floats each, mapping
// every byte through `lut` of its channel. Rows run in parallel.
void fill_planes(const imaging::RgbImage& image, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                 const ChannelLut& lut, float* out);

struct MinMax {
  float lo;
  float hi;
};
// Smallest and largest value with NaN skipped, starting from the largest finite float and its negative.
MinMax min_max_skip_nan(std::span<const float> values);

// Whole milliseconds (truncated) since `start` on the monotonic clock.
uint64_t whole_ms_since(std::chrono::steady_clock::time_point start);

// "[1, 1, 1024, 1024]"
std::string format_shape(std::span<const int64_t> shape);

}  // namespace brisquel::models::session
