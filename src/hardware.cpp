/*
 * Runs the driver tool, parses its text and combines the results with the providers of ONNX
 * Runtime and the library files on disk into a model recommendation, a set-up state and a
 * diagnostics report. The queries go through run_gpu_tool and give an empty result for a missing
 * tool, a failed run or unreadable output alike. Errors from loading the GPU libraries are shared
 * state behind a mutex, and a report shows only those recorded before it is made. The report
 * predicts a provider, then lets the recorded one overrule it.
 */
#include "hardware.hpp"

#include <fmt/format.h>

#include <onnxruntime_c_api.h>

#include <charconv>
#include <mutex>

#include "logging.hpp"
#include "cuda_runtime.hpp"
#include "json.hpp"
#include "process.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace brisquel::hardware {
namespace {

// An unsigned 32-bit decimal number with an optional leading "+" and nothing else.
std::optional<uint32_t> parse_u32(std::string_view s) {
  // from_chars takes no plus sign, so one is removed by hand: "+12" gives 12, while "+" alone and
  // an empty text give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "12.4" gives "12". Without a dot, find returns npos and substr keeps the whole text.
std::string_view major_part(std::string_view version) { return version.substr(0, version.find('.')); }

// A decimal float: optional sign, digits with an optional fraction and exponent, or the words inf, infinity,
// nan; nothing else around it.
std::optional<float> parse_f32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this "+-1" would pass, as from_chars accepts the minus left after the plus is
    // removed.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  // from_chars would also accept the form nan(...), so a parenthesis is refused up front.
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
  float v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Looks the program up in the search path given by the tool and runs it with a timeout, discarding
// its error output. A program not found, a failed run and an unsuccessful exit all give the same
// empty result, so callers cannot tell them apart.
std::optional<std::string> run_gpu_tool(const std::vector<std::string>& args, const GpuTool& tool) {
  auto program = process::find_in_path(tool.program, tool.search_path);
  if (!program) return std::nullopt;
  process::Command cmd;
  cmd.program = *program;
  cmd.args = args;
  cmd.stderr_mode = process::Output::Null;
  cmd.new_process_group = true;
  process::RunOptions opts;
  opts.timeout = tool.timeout;
  auto result = process::run(cmd, opts);
  if (!result || !result->success()) return std::nullopt;
  return json::utf8_lossy(result->stdout_text);
}

void log_vram_usage(std::string_view label, const GpuTool& tool) {
  // Leaves before the tool is started, so callers pay for a process only when trace logging is on.
  if (!logging::enabled(logging::Level::Trace, kLogTarget)) return;
  auto out = run_gpu_tool({"--query-gpu=memory.used,memory.free,memory.total", "--format=csv,noheader,nounits"}, tool);
  if (!out) return;
  const auto line = text::trim(text::first_line(*out));
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const auto comma = line.find(',', start);
    // On the last part comma is npos; the length is then far too large and substr cuts it at the
    // end. "1024, 7000, 8192" gives three trimmed parts.
    parts.push_back(text::trim(line.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3) return;
  logging::trace(kLogTarget, "[VRAM] {} — used: {} MB, free: {} MB, total: {} MB", label, parts[0], parts[1], parts[2]);
}

std::optional<std::string> query_gpu_name(const GpuTool& tool) {
  auto out = run_gpu_tool({"--query-gpu=name", "--format=csv,noheader,nounits"}, tool);
  if (!out) return std::nullopt;
  // Trimming the whole output first drops blank lines ahead of the name, which would otherwise be
  // taken as the first line. With several GPUs only the first is named.
  const auto trimmed = text::trim(*out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(text::trim(text::first_line(trimmed)));
}

std::optional<float> query_compute_capability(const GpuTool& tool) {
  auto out = run_gpu_tool({"--query-gpu=compute_cap", "--format=csv,noheader,nounits"}, tool);
  if (!out || out->empty()) return std::nullopt;
  auto value = parse_f32(text::trim(text::first_line(*out)));
  if (!value) return std::nullopt;
  logging::info(kLogTarget, "[hardware] NVIDIA compute capability: {:.1f}", *value);
  return value;
}

std::optional<std::string> parse_driver_cuda_version(std::string_view summary) {
  constexpr std::string_view kField = "CUDA Version:";
  const auto at = summary.find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  // From "CUDA Version: 12.4 |" the token is "12.4". Where the table border touches the number,
  // "12.4|" loses the bar in the loop below.
  std::string_view token = text::first_word(summary.substr(at + kField.size()));
  if (token.empty()) return std::nullopt;
  while (!token.empty() && token.back() == '|') token.remove_suffix(1);
  // Only the major part has to be a number, so "N/A" and a token made of bars are refused, yet the
  // full "12.4" is returned.
  if (!parse_u32(major_part(token))) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> query_driver_cuda_version(const GpuTool& tool) {
  // Without arguments the tool prints its summary table, the text that carries the CUDA version.
  auto out = run_gpu_tool({}, tool);
  if (!out) return std::nullopt;
  auto version = parse_driver_cuda_version(*out);
  logging::info(kLogTarget, "[hardware] NVIDIA driver CUDA version: {}",
                version ? fmt::format("Some(\"{}\")", *version) : std::string("None"));
  return version;
}

bool driver_supports_cuda12(std::string_view version) {
  auto major = parse_u32(major_part(version));
  // Compares numbers, not text: "9.1" would sort after "12" as text but is too old here. An
  // unreadable version counts as unsupported.
  return major && *major >= 12;
}

}  // namespace brisquel::hardware

// ---- GPU information ----------------------------------------------------------------------------------

namespace brisquel::hardware {

namespace fs = std::filesystem;

ProviderAvailability provider_availability() {
  ProviderAvailability p;
  p.cuda = models::session::cuda_provider_available();
  p.directml = models::session::directml_provider_available();
  return p;
}

GpuInfo detect_gpu_info(const GpuTool& tool) { return detect_gpu_info_with(provider_availability(), tool); }

GpuInfo detect_gpu_info_with(const ProviderAvailability& providers, const GpuTool& tool) {
  GpuInfo info;
  info.has_cuda = providers.cuda;
  info.gpu_name = query_gpu_name(tool);
  if (providers.cuda) {
    const auto capability = query_compute_capability(tool);
    // Capability 7.0 itself is enough. No answer gives false, and so does a parsed nan, since
    // comparing it with 7 is false.
    info.supports_fp16 = capability && *capability >= 7.0f;
    if (!info.supports_fp16) {
      logging::warn(kLogTarget, "[hardware] CUDA available but GPU does not support FP16 — will use FP32 models on CPU");
    }
  } else {
    info.supports_fp16 = providers.directml;
  }
  info.recommended_model = info.supports_fp16 ? "quality" : "fast";
  return info;
}

// ---- Set-up state and diagnostics ---------------------------------------------------------------------

GpuLibsStatus gpu_libs_present(const fs::path& data_dir, const download::GpuLibraryTable& table) {
  GpuLibsStatus s;
  if (data_dir.empty()) return s;
  s.cuda_runtime = cuda_runtime::cuda_runtime_installed(data_dir, table);
  std::error_code ec;
  // Only the marker file is checked for cuDNN, not each of its libraries.
  s.cudnn = fs::exists(download::cudnn_dir_in(data_dir) / table.cudnn_marker(), ec);
  return s;
}

bool gpu_setup_skipped(const AppSettings& settings) {
  // Both values must match: a skip stored with another flow number does not count.
  return settings.gpuSetupSkipped == true && settings.gpuSetupSkipFlow == 2u;
}

GpuSetupState gpu_setup_state(const fs::path& data_dir, bool skipped, const GpuTool& tool,
                              const download::GpuLibraryTable& table) {
  if (skipped) return {GpuSetupState::Skipped{}};
  auto name = query_gpu_name(tool);
  if (!name) return {GpuSetupState::NoNvidiaGpu{}};
  auto version = query_driver_cuda_version(tool);
  // The version may be empty here, when the tool named a GPU but no CUDA version could be read; it
  // is passed on that way.
  if (!version || !driver_supports_cuda12(*version)) return {GpuSetupState::DriverTooOld{*name, version}};
  const auto libs = gpu_libs_present(data_dir, table);
  if (libs.cuda_runtime && libs.cudnn) return {GpuSetupState::Ready{*name}};
  GpuSetupState::NeedsGpuLibs needs;
  needs.gpu_name = *name;
  needs.needs_cuda_runtime = !libs.cuda_runtime;
  needs.needs_cudnn = !libs.cudnn;
  // With the Windows table, a missing cuDNN alone gives 650 MB and both missing 716 + 650 = 1366.
  needs.download_mb = (libs.cuda_runtime ? 0 : table.cuda_download_mb) + (libs.cudnn ? 0 : table.cudnn_download_mb);
  return {needs};
}

std::string format_lib_status(bool present, std::optional<std::string_view> version,
                              std::optional<std::string_view> load_error) {
  if (!present) return "Not downloaded";
  std::string text = version ? fmt::format("Downloaded ({})", *version) : std::string("Downloaded");
  if (load_error) text = fmt::format("{}, failed to load: {}", text, *load_error);
  return text;
}

namespace {

struct PreloadErrors {
  std::mutex m;
  std::optional<std::string> cuda;
  std::optional<std::string> cudnn;
};
PreloadErrors& preload_errors() {
  static PreloadErrors e;
  return e;
}

}  // namespace

void record_gpu_preload_errors(std::optional<std::string> cuda_runtime_error, std::optional<std::string> cudnn_error) {
  auto& e = preload_errors();
  std::lock_guard lock(e.m);
  // Both are replaced under one lock, so a reader never sees errors of two different recordings
  // mixed. An empty value clears an earlier error.
  e.cuda = std::move(cuda_runtime_error);
  e.cudnn = std::move(cudnn_error);
}

std::pair<std::optional<std::string>, std::optional<std::string>> gpu_preload_errors() {
  auto& e = preload_errors();
  std::lock_guard lock(e.m);
  // The copies are made before the lock is released, so a later recording does not affect the
  // caller's texts.
  return {e.cuda, e.cudnn};
}

RuntimeFacts current_runtime_facts() {
  RuntimeFacts f;
  f.providers = provider_availability();
  f.recorded_provider = models::session::last_execution_provider();
  f.ort_version = OrtGetApiBase()->GetVersionString();
  return f;
}

GpuDiagnostics gpu_diagnostics(const fs::path& data_dir, const GpuTool& tool, const download::GpuLibraryTable& table) {
  return gpu_diagnostics_with(data_dir, current_runtime_facts(), tool, table);
}

GpuDiagnostics gpu_diagnostics_with(const fs::path& data_dir, const RuntimeFacts& facts, const GpuTool& tool,
                                    const download::GpuLibraryTable& table) {
  using models::session::ExecutionProvider;
  GpuDiagnostics d;
  d.gpu_name = query_gpu_name(tool);
  d.driver_cuda_version = query_driver_cuda_version(tool);
  const auto capability = query_compute_capability(tool);
  const auto libs = gpu_libs_present(data_dir, table);
  const auto [cuda_error, cudnn_error] = gpu_preload_errors();

  d.cuda_runtime_status = format_lib_status(libs.cuda_runtime, download::kCudaRuntimeVersion, cuda_error);
  d.cudnn_status = format_lib_status(libs.cudnn, std::nullopt, cudnn_error);
  d.ort_cuda_status = fmt::format("Ready ({})", facts.ort_version);
  const bool driver_ok = d.driver_cuda_version && driver_supports_cuda12(*d.driver_cuda_version);

  if (facts.providers.cuda && libs.cuda_runtime && libs.cudnn && driver_ok) {
    d.provider = "CUDA (expected)";
    d.status = "GPU Active";
    d.gpu_active = true;
  } else if (facts.providers.directml) {
    d.provider = "DirectML (expected)";
    d.status = "GPU Active";
    d.gpu_active = true;
  } else if (!facts.providers.cuda && libs.cuda_runtime && libs.cudnn) {
    d.provider = "CUDA (pending restart)";
    d.status = "GPU libraries ready — restart to activate";
  } else {
    std::string_view reason;
    // Names the most basic obstacle first: no GPU, then an old driver, and only then a missing
    // download. With a GPU, driver CUDA 11.8 and no runtime, the text is about the driver.
    if (!libs.cuda_runtime) {
      reason = !d.gpu_name ? "No NVIDIA GPU detected"
               : driver_ok ? "CUDA runtime not downloaded"
                           : "NVIDIA driver too old (needs CUDA 12 support)";
    } else if (d.gpu_name && driver_ok) {
      reason = libs.cudnn ? "Unknown" : "cuDNN not downloaded";
    } else {
      reason = !d.gpu_name ? "No NVIDIA GPU detected" : "NVIDIA driver too old (needs CUDA 12 support)";
    }
    d.provider = "CPU only";
    d.status = fmt::format("CPU Mode — {}", reason);
  }

  // What a session really used outweighs the prediction; without a record the prediction stands.
  if (facts.recorded_provider) {
    switch (*facts.recorded_provider) {
      case ExecutionProvider::Cpu:
        // "CUDA (expected)" is recognised here, before the assignment below replaces it; a
        // predicted "CPU only" keeps its more exact reason.
        if (d.provider.starts_with("CUDA")) d.status = "CPU Mode — CUDA failed to start (see log)";
        d.provider = "CPU";
        d.gpu_active = false;
        break;
      case ExecutionProvider::Cuda:
      case ExecutionProvider::DirectMl:
      case ExecutionProvider::CoreMl:
        d.provider = *facts.recorded_provider == ExecutionProvider::Cuda       ? "CUDA"
                     : *facts.recorded_provider == ExecutionProvider::DirectMl ? "DirectML"
                                                                               : "CoreML";
        d.status = "GPU Active";
        d.gpu_active = true;
        break;
    }
  }

  if (capability) d.compute_capability = fmt::format("{:.1f}", *capability);
  if (!data_dir.empty()) {
    d.setup_skipped = gpu_setup_skipped(settings::load_settings_or_default(data_dir / "settings.json"));
  }
  return d;
}

GpuDiagnostics gpu_diagnostics_for_app() {
  auto dir = download::app_data_dir();
  return gpu_diagnostics(dir ? *dir : fs::path());
}

}  // namespace brisquel::hardware
