/*
 * Opens ONNX Runtime sessions on CUDA, DirectML or the CPU and runs models through one float input
 * and one float output. create_session tries the providers in that order, each attempt with its
 * own session options, and returns the session with the provider that took it. A caller can then
 * get the tensor names from first_io_names, lay out pixels with fill_planes and pass both to
 * run_single, which copies the result out of the runtime's memory. The process shares one runtime
 * environment, built on first use, and one record of the last provider, guarded by a mutex.
 * Failures while opening or running a session come back as error text.
 */
#include "models/session.hpp"

#include <cpu_provider_factory.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "startup/cpu_budget.hpp"

namespace brisquel::models::session {
namespace {

using Clock = std::chrono::steady_clock;

// ONNX Runtime's messages become one-line records of our logger. Its info level is chatty (graph
// transformers), so it maps to debug; verbose maps to trace.
logging::Level level_of(OrtLoggingLevel severity) {
  // The runtime's error and fatal severities both take the default branch, so a severity unknown
  // here is also logged as an error.
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
      return logging::Level::Trace;
    case ORT_LOGGING_LEVEL_INFO:
      return logging::Level::Debug;
    case ORT_LOGGING_LEVEL_WARNING:
      return logging::Level::Warn;
    default:
      return logging::Level::Error;
  }
}

// Works as the inverse of level_of: it picks the most talkative runtime level whose records the
// logger would still write. With the logger at Info, Debug is off and Warn is on, so the answer is
// WARNING; the runtime's own info records would map to Debug and be dropped anyway. With
// everything off it answers FATAL, the runtime's highest severity.
OrtLoggingLevel ort_level_for_logger() {
  if (logging::enabled(logging::Level::Trace, kOrtTarget)) return ORT_LOGGING_LEVEL_VERBOSE;
  if (logging::enabled(logging::Level::Debug, kOrtTarget)) return ORT_LOGGING_LEVEL_INFO;
  if (logging::enabled(logging::Level::Warn, kOrtTarget)) return ORT_LOGGING_LEVEL_WARNING;
  if (logging::enabled(logging::Level::Error, kOrtTarget)) return ORT_LOGGING_LEVEL_ERROR;
  return ORT_LOGGING_LEVEL_FATAL;
}

void ORT_API_CALL ort_log(void*, OrtLoggingLevel severity, const char* category, const char*, const char* code_location,
                          const char* message) {
  logging::Level level = level_of(severity);
  // The runtime's level is only brought up to date when a session is created, and fatal records
  // pass even with the logger off, so the filter has to be asked again for each record.
  if (!logging::enabled(level, kOrtTarget)) return;
  std::string line = "[";
  line += category != nullptr ? category : "onnxruntime";
  line += "] ";
  // Keeps the record on one line: the message "a\r\nb\n" becomes "a b", since carriage returns
  // vanish, line feeds and tabs turn into spaces, and trailing spaces are cut below. A null
  // message leaves just the category.
  for (const char* p = message; p != nullptr && *p != '\0'; ++p) {
    char c = *p;
    if (c == '\r') continue;
    line.push_back(c == '\n' || c == '\t' ? ' ' : c);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // The source location is added to verbose records only, the ones that level_of maps to Trace.
  if (code_location != nullptr && *code_location != '\0' && level == logging::Level::Trace) {
    line += " (";
    line += code_location;
    line += ")";
  }
  logging::write(level, kOrtTarget, line);
}

// One environment for the whole process. Never destroyed: sessions held in static records may outlive
// any destruction order we could choose. Telemetry is off before the environment exists (its set-up would
// already write a usage database and a debug log) and through the API once it does.
Ort::Env& env() {
  // Initialisation of a local static runs once even when several threads arrive together. If it
  // throws, the static stays unset and the next call tries again.
  static Ort::Env* e = [] {
    keep_runtime_quiet();
    auto* created = new Ort::Env(ort_level_for_logger(), "brisquel", ort_log, nullptr);
    created->DisableTelemetryEvents();
    return created;
  }();
  return *e;
}

// Follows the logger's current filter so that ONNX Runtime builds no records we would drop.
void sync_env_level() { env().UpdateEnvWithCustomLogLevel(ort_level_for_logger()); }

// The mutex and the slot below are local statics, so they exist from first use whatever the order
// of static initialisation. The slot does not lock by itself: hold this mutex for every read or
// write of it.
std::mutex& last_provider_mutex() {
  static std::mutex m;
  return m;
}
std::optional<ExecutionProvider>& last_provider_slot() {
  static std::optional<ExecutionProvider> p;
  return p;
}

// A listed provider is one the runtime was built with, which says nothing about a working device
// or driver. create_session therefore only logs the answer and tries the provider regardless.
bool provider_listed(const char* name) {
  try {
    auto providers = Ort::GetAvailableProviders();
    return std::find(providers.begin(), providers.end(), name) != providers.end();
  } catch (...) {
    return false;
  }
}

// Takes over a non-null status. The message belongs to the status, so it is copied before the
// release, and the caller must not use the status afterwards.
std::string error_text(OrtStatus* status) {
  std::string text = Ort::GetApi().GetErrorMessage(status);
  Ort::GetApi().ReleaseStatus(status);
  return text;
}

// Graph optimisation level 3, the intra-op thread count (never more than the cores this process may use), memory
// pattern off. The pool's threads sleep when a run ends instead of spinning.
std::expected<Ort::SessionOptions, std::string> new_session_options(size_t threads) {
  try {
    Ort::SessionOptions so;
    so.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);  // level 3
    // The cap of 1048576 keeps the count within the range of int before the cast.
    so.SetIntraOpNumThreads(static_cast<int>(std::min<size_t>(cpu_budget::model_threads(threads), 1u << 20)));
    // DirectML does not support memory patterns, and these options serve the DirectML attempt as
    // well as the others.
    so.DisableMemPattern();
    so.AddConfigEntry("session.intra_op.allow_spinning", "0");
    so.AddConfigEntry("session.inter_op.allow_spinning", "0");
    return so;
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The names are copied into strings because each allocated name is freed at the end of its
// statement. They are stored in index order, so position i matches the model's input or output i.
std::expected<ModelSession, std::string> open_session(const std::filesystem::path& path, Ort::SessionOptions& so) {
  try {
    Ort::Session s(env(), path.c_str(), so);
    ModelSession out;
    Ort::AllocatorWithDefaultOptions alloc;
    for (size_t i = 0, n = s.GetInputCount(); i < n; ++i)
      out.input_names.emplace_back(s.GetInputNameAllocated(i, alloc).get());
    for (size_t i = 0, n = s.GetOutputCount(); i < n; ++i)
      out.output_names.emplace_back(s.GetOutputNameAllocated(i, alloc).get());
    // Ownership passes to the ModelSession only here. If a name query above throws, the local
    // session object still frees the handle.
    out.ort.reset(s.release());
    return out;
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// When the registration fails, the status still has to be released, and the session runs on the
// CPU provider that ONNX Runtime adds by default.
std::expected<ModelSession, std::string> create_cpu_session(const std::filesystem::path& path, size_t threads) {
  auto so = new_session_options(threads);
  if (!so) return std::unexpected(so.error());
  // A failure to register the arena-less CPU provider does not stop the creation.
  if (OrtStatus* st = OrtSessionOptionsAppendExecutionProvider_CPU(*so, 0)) Ort::GetApi().ReleaseStatus(st);
  return open_session(path, *so);
}

// CUDA, and only CUDA, with device 0, the memory limit and the heuristic convolution search.
std::expected<ModelSession, std::string> try_cuda(const std::filesystem::path& path, const SessionOptions& options) {
  auto so = new_session_options(options.threads);
  if (!so) return std::unexpected(so.error());
  const OrtApi& api = Ort::GetApi();
  OrtCUDAProviderOptionsV2* cuda = nullptr;
  if (OrtStatus* st = api.CreateCUDAProviderOptions(&cuda)) return std::unexpected(error_text(st));
  // Frees the provider options on every way out, including the error returns below.
  std::unique_ptr<OrtCUDAProviderOptionsV2, void (*)(OrtCUDAProviderOptionsV2*)> guard(
      cuda, [](OrtCUDAProviderOptionsV2* p) { Ort::GetApi().ReleaseCUDAProviderOptions(p); });
  // The limit is passed in bytes as decimal text. The string must live until the update call,
  // because the values array points into its buffer.
  std::string limit = std::to_string(options.mem_limit);
  const char* keys[] = {"device_id", "gpu_mem_limit", "cudnn_conv_algo_search"};
  const char* values[] = {"0", limit.c_str(), "HEURISTIC"};
  // The count 3 must match the length of both arrays, whose entries pair up by position.
  if (OrtStatus* st = api.UpdateCUDAProviderOptions(cuda, keys, values, 3)) return std::unexpected(error_text(st));
  if (OrtStatus* st = api.SessionOptionsAppendExecutionProvider_CUDA_V2(*so, cuda))
    return std::unexpected(error_text(st));
  return open_session(path, *so);
}

// DirectML with device index 0. Builds without it (every Linux build) answer with a clear error.
std::expected<ModelSession, std::string> try_directml(Ort::SessionOptions& so, const std::filesystem::path& path) {
  const char* keys[] = {"device_id"};
  const char* values[] = {"0"};
  if (OrtStatus* st = Ort::GetApi().SessionOptionsAppendExecutionProvider(so, "DML", keys, values, 1))
    return std::unexpected(error_text(st));
  return open_session(path, so);
}

// A path such as "models/" has an empty file name and is shown as "unknown". The result is used in
// log lines only.
std::string display_name(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty()) return "unknown";
  return name.string();
}

}  // namespace

void keep_runtime_quiet() {
  // Read by ONNX Runtime when its environment is created; set once, before, so no thread reads it meanwhile.
  static std::once_flag once;
  // The last argument makes the value replace one already set in the process environment.
  std::call_once(once, [] { ::setenv(kDisableTelemetryVariable, "1", 1); });
}

void OrtSessionDeleter::operator()(OrtSession* s) const {
  if (s != nullptr) Ort::GetApi().ReleaseSession(s);
}

std::string_view execution_provider_name(ExecutionProvider provider) {
  switch (provider) {
    case ExecutionProvider::Cuda:
      return "cuda";
    case ExecutionProvider::DirectMl:
      return "directml";
    case ExecutionProvider::CoreMl:
      return "coreml";
    case ExecutionProvider::Cpu:
      return "cpu";
  }
  // Reached only by a value outside the enumeration. Having no default branch lets the compiler
  // warn when a new provider lacks a case.
  return "cpu";
}

std::expected<CreatedSession, std::string> create_session(const std::filesystem::path& model_path,
                                                          const SessionOptions& options) {
  // Two clocks run: t0 also covers the set-up of the environment on a first call and the provider
  // listing, while t1 below covers just the attempts to open the model.
  const auto t0 = Clock::now();
  const std::string name = display_name(model_path);
  // Must come before the session is opened, so that its load messages follow the current filter;
  // on the first call this also builds the environment.
  sync_env_level();
  logging::trace(kTarget, "[session] Creating session for '{}' (use_gpu={}, threads={}, mem_limit={}MB)", name,
                 options.use_gpu, options.threads, options.mem_limit / 1048576);
  logging::trace(kTarget, "[session] CUDA available: {}", provider_listed("CUDAExecutionProvider"));
  logging::trace(kTarget, "[session] DirectML available: {}", provider_listed("DmlExecutionProvider"));
  const auto t1 = Clock::now();

  CreatedSession out;
  if (!options.use_gpu) {
    logging::trace(kTarget, "[session] GPU disabled, using CPU only");
    auto s = create_cpu_session(model_path, options.threads);
    if (!s) return std::unexpected(s.error());
    out.session = std::move(*s);
    out.provider = ExecutionProvider::Cpu;
  } else {
    logging::trace(kTarget, "[session] Requesting providers: [CUDA]");
    // Any failure leads to the next provider, not just a missing GPU: a damaged model file is
    // tried on CUDA, DirectML and the CPU in turn. The caller then receives the CPU attempt's
    // error, and the two earlier texts appear only in the log.
    auto cuda = try_cuda(model_path, options);
    if (cuda) {
      out.session = std::move(*cuda);
      out.provider = ExecutionProvider::Cuda;
    } else {
      logging::info(kTarget, "[session] CUDA unavailable ({}), falling back to DirectML", cuda.error());
      logging::trace(kTarget, "[session] Requesting providers: [DirectML]");
      // The CUDA attempt's options are gone with it, so DirectML starts from a fresh set. A
      // failure here ends the creation, as create_cpu_session begins with the same call.
      auto so = new_session_options(options.threads);
      if (!so) return std::unexpected(so.error());
      auto dml = try_directml(*so, model_path);
      if (dml) {
        out.session = std::move(*dml);
        out.provider = ExecutionProvider::DirectMl;
      } else {
        logging::info(kTarget, "[session] DirectML unavailable ({}), falling back to CPU", dml.error());
        auto cpu = create_cpu_session(model_path, options.threads);
        if (!cpu) return std::unexpected(cpu.error());
        out.session = std::move(*cpu);
        out.provider = ExecutionProvider::Cpu;
      }
    }
    // Only requests for the GPU are recorded, so a model kept on the CPU by choice does not
    // overwrite the outcome of the last GPU request. A GPU request that fell back to the CPU is
    // recorded as Cpu.
    set_last_execution_provider(out.provider);
  }
  logging::trace(kTarget, "[session] '{}' loaded in {}ms", name, whole_ms_since(t1));
  logging::info(kTarget, "[session] '{}' ready on {} ({}ms)", name, execution_provider_name(out.provider),
                whole_ms_since(t0));
  return out;
}

bool ends_with_cpu_only_suffix(std::string_view model_id) { return model_id.ends_with(kCpuOnlySuffix); }

// Accepts anything at the path, a folder included, and does not look at the content. Links are
// followed, so a dangling one counts as absent, as does a path whose status cannot be read.
bool model_file_present(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

// The suffix of the id alone decides between GPU and CPU; the memory limit is set either way but
// is read only by the CUDA attempt. Passing announce as false silences the log line and changes
// nothing else.
SessionOptions session_options_for_model(std::string_view model_id, bool announce) {
  SessionOptions o;
  o.mem_limit = kGpuMemLimit;
  o.threads = kModelThreads;
  o.use_gpu = !ends_with_cpu_only_suffix(model_id);
  if (!o.use_gpu && announce) logging::info(kTarget, "[session] FP32 model '{}' — forcing CPU execution", model_id);
  return o;
}

// Errors arrive here as plain text, so the wording is the only evidence left. BFCArena is the name
// of ONNX Runtime's arena allocator; the search words must stay in lower case because the text is
// lowered first. A match is what makes retry_after_gpu_oom rebuild the remover and run its step
// again.
bool is_gpu_oom_error(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  return lower.find("failed to allocate") != std::string::npos || lower.find("bfcarena") != std::string::npos;
}

bool cuda_provider_available() {
  bool available = provider_listed("CUDAExecutionProvider");
  logging::trace(kTarget, "[session] CUDA availability check: {}", available);
  return available;
}

bool directml_provider_available() { return provider_listed("DmlExecutionProvider"); }

std::optional<ExecutionProvider> last_execution_provider() {
  std::lock_guard lock(last_provider_mutex());
  return last_provider_slot();
}

void set_last_execution_provider(std::optional<ExecutionProvider> provider) {
  std::lock_guard lock(last_provider_mutex());
  last_provider_slot() = provider;
}

// Reads the names at index 0 and ignores further inputs and outputs. The unowned wrapper borrows
// the handle, so the ModelSession keeps ownership.
std::expected<IoNames, std::string> first_io_names(ModelSession& session) {
  if (!session.ort) return std::unexpected(std::string("Model session is not loaded"));
  try {
    Ort::UnownedSession s(session.ort.get());
    if (s.GetInputCount() == 0) return std::unexpected(std::string("Model has no inputs"));
    if (s.GetOutputCount() == 0) return std::unexpected(std::string("Model has no outputs"));
    Ort::AllocatorWithDefaultOptions alloc;
    IoNames names;
    names.input = s.GetInputNameAllocated(0, alloc).get();
    names.output = s.GetOutputNameAllocated(0, alloc).get();
    return names;
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

struct RunStop {
  Ort::RunOptions options;  // its terminate flag is safe to set from any thread
};

std::shared_ptr<RunStop> new_run_stop() { return std::make_shared<RunStop>(); }

// The flag stays set, since nothing here clears it: a later run given the same RunStop is ended
// too, so each stoppable job needs a new one. The ended run comes back from run_single as error
// text.
void request_stop(RunStop& stop) { stop.options.SetTerminate(); }

std::expected<FloatTensor, std::string> run_single(ModelSession& session, const IoNames& names, std::span<float> input,
                                                   std::span<const int64_t> shape,
                                                   const std::function<void(uint64_t)>& on_tensor_created,
                                                   RunStop* stop) {
  if (!session.ort) return std::unexpected(std::string("Model session is not loaded"));
  try {
    auto t = Clock::now();
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    // The tensor wraps the caller's buffer without copying it, so the buffer must stay alive and
    // unchanged until the run returns. A shape that needs more elements than the buffer holds
    // makes this call throw, which ends as error text below.
    Ort::Value in = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape.data(), shape.size());
    if (on_tensor_created) on_tensor_created(whole_ms_since(t));
    Ort::UnownedSession s(session.ort.get());
    const char* in_names[] = {names.input.c_str()};
    const char* out_names[] = {names.output.c_str()};
    // A null handle stands for the runtime's default options, which give nobody a flag to set.
    const Ort::RunOptions unstoppable{nullptr};
    std::vector<Ort::Value> outputs =
        s.Run(stop != nullptr ? stop->options : unstoppable, in_names, &in, 1, out_names, 1);
    Ort::Value& out = outputs.at(0);
    auto info = out.GetTensorTypeAndShapeInfo();
    // GetTensorData does not check the element type, so this test must come first: a
    // half-precision output of 8 elements holds 16 bytes, while reading it as float would take 32.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return std::unexpected(std::string("Model output '") + names.output + "' is not a float tensor");
    FloatTensor result;
    result.shape = info.GetShape();
    const size_t count = info.GetElementCount();
    const float* data = out.GetTensorData<float>();
    // The copy is needed because the runtime's output buffer is freed when the outputs vector goes
    // out of scope.
    result.data.assign(data, data + count);
    return result;
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Maps a byte to 0..1 in the same way for all three channels: 0 gives 0, 51 gives 0.2 and 255
// gives 1. The table is built once and then only read, so threads can share it.
const ChannelLut& unit_scale_lut() {
  static const ChannelLut lut = [] {
    ChannelLut t{};
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 256; ++p) t[c][p] = static_cast<float>(p) / 255.0f;
    return t;
  }();
  return lut;
}

// Turns interleaved RGB into three consecutive planes, so the output needs room for 3 * w * h
// floats and the region must lie inside the image. For a 4 x 2 region a plane has 8 entries, and
// the pixel at column 1, row 1 lands at 5, 13 and 21. Rows write to separate places, which lets
// them run in parallel without locks; regions below 65536 pixels, such as 256 x 255, stay on one
// thread.
void fill_planes(const imaging::RgbImage& image, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                 const ChannelLut& lut, float* out) {
  const size_t plane = static_cast<size_t>(w) * h;
  float* r = out;
  float* g = out + plane;
  float* b = out + 2 * plane;
#pragma omp parallel for schedule(static) if (plane >= 65536)
  for (int64_t yy = 0; yy < static_cast<int64_t>(h); ++yy) {
    const uint8_t* src = image.pixel(x0, y0 + static_cast<uint32_t>(yy));
    const size_t o = static_cast<size_t>(yy) * w;
    for (uint32_t xx = 0; xx < w; ++xx) {
      r[o + xx] = lut[0][src[3 * xx]];
      g[o + xx] = lut[1][src[3 * xx + 1]];
      b[o + xx] = lut[2][src[3 * xx + 2]];
    }
  }
}

MinMax min_max_skip_nan(std::span<const float> values) {
  float lo = std::numeric_limits<float>::max();
  // The negated maximum is used because min() of a float is the smallest positive normal value.
  // Empty or all-NaN input leaves both start values in place, so the result has its low bound
  // above its high one, and callers must allow for that before dividing by the range.
  float hi = -std::numeric_limits<float>::max();
  const float* v = values.data();
  const int64_t n = static_cast<int64_t>(values.size());
#pragma omp parallel for reduction(min : lo) reduction(max : hi) if (n >= 65536)
  for (int64_t i = 0; i < n; ++i) {
    const float x = v[i];  // comparisons with NaN are false, so NaN never moves either bound
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  return {lo, hi};
}

// The duration is cut down, not rounded: 1.9 ms gives 1. The steady clock does not jump when the
// system time is changed.
uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The dimensions 1, 3, 512, 512 give "[1, 3, 512, 512]", and an empty shape, as a scalar has,
// gives "[]".
std::string format_shape(std::span<const int64_t> shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += "]";
  return out;
}

}  // namespace brisquel::models::session
