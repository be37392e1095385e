/*
 * Combines the answers of the driver tool, the execution providers of ONNX Runtime and the library
 * files on disk into a model recommendation, a GPU set-up state and a diagnostics report. The
 * variants ending in _with hold the decisions and take the runtime facts as arguments; their
 * shorter namesakes collect those facts and pass them on. Set-up state and diagnostics share one
 * check of the files, so they use the same rule for what is installed. The report first predicts a
 * provider and then lets the one recorded by the last model session overrule the prediction.
 */
#include "gpu/hardware.hpp"

#include <fmt/format.h>

#include <onnxruntime_c_api.h>

#include <dlfcn.h>

#include <mutex>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "gpu/cuda_runtime.hpp"

// ---- GPU information ----------------------------------------------------------------------------------

namespace brisquel::hardware {

namespace fs = std::filesystem;

ProviderAvailability provider_availability() {
  ProviderAvailability p;
  p.cuda = models::session::cuda_provider_available();
  p.directml = models::session::directml_provider_available();
  return p;
}

GpuInfo detect_gpu_info(const gpu_probe::GpuTool& tool) { return detect_gpu_info_with(provider_availability(), tool); }

GpuInfo detect_gpu_info_with(const ProviderAvailability& providers, const gpu_probe::GpuTool& tool) {
  GpuInfo info;
  info.has_cuda = providers.cuda;
  info.gpu_name = gpu_probe::query_gpu_name(tool);
  if (providers.cuda) {
    const auto capability = gpu_probe::query_compute_capability(tool);
    // A tool that gives no capability counts as no FP16. With CUDA offered, 8.6 recommends
    // "quality" and 6.1 "fast"; DirectML is looked at only when CUDA is not offered.
    info.supports_fp16 = capability && *capability >= 7.0f;
    if (!info.supports_fp16) {
      logging::warn(kTarget, "[hardware] CUDA available but GPU does not support FP16 — will use FP32 models on CPU");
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
  // Joining onto an empty path would give relative paths, so the check stops before touching the
  // disk.
  if (data_dir.empty()) return s;
  s.cuda_runtime = cuda_runtime::cuda_runtime_installed(data_dir, table);
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as absent instead of throwing.
  s.cudnn = fs::exists(download::cudnn_dir_in(data_dir) / table.cudnn_marker(), ec);
  return s;
}

bool gpu_setup_skipped(const AppSettings& settings) {
  return settings.gpuSetupSkipped == true && settings.gpuSetupSkipFlow == 2u;
}

GpuSetupState gpu_setup_state(const fs::path& data_dir, bool skipped, const gpu_probe::GpuTool& tool,
                              const download::GpuLibraryTable& table) {
  // The order matters: a skipped set-up asks the tool nothing, and the files are checked only once
  // the driver is known to support CUDA 12, so a download is never proposed for a driver that
  // could not use it.
  if (skipped) return {GpuSetupState::Skipped{}};
  auto name = gpu_probe::query_gpu_name(tool);
  if (!name) return {GpuSetupState::NoNvidiaGpu{}};
  auto version = gpu_probe::query_driver_cuda_version(tool);
  if (!version || !gpu_probe::driver_supports_cuda12(*version)) return {GpuSetupState::DriverTooOld{*name, version}};
  const auto libs = gpu_libs_present(data_dir, table);
  if (libs.cuda_runtime && libs.cudnn) return {GpuSetupState::Ready{*name}};
  GpuSetupState::NeedsGpuLibs needs;
  needs.gpu_name = *name;
  needs.needs_cuda_runtime = !libs.cuda_runtime;
  needs.needs_cudnn = !libs.cudnn;
  // Counts only what is missing. With the Linux table a missing cuDNN alone gives 881 MB, both
  // missing 1351 + 881 = 2232.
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

RuntimeFacts current_runtime_facts() {
  RuntimeFacts f;
  f.providers = provider_availability();
  f.recorded_provider = models::session::last_execution_provider();
  f.ort_version = OrtGetApiBase()->GetVersionString();
  // The field defaults to true, so it is cleared before the lookup; if the path of the runtime
  // cannot be found, the library counts as missing.
  f.cuda_library = false;
  Dl_info info{};
  // Asks the dynamic linker which loaded file holds OrtGetApiBase; the CUDA provider library is
  // then looked for in that file's folder.
  if (dladdr(reinterpret_cast<const void*>(&OrtGetApiBase), &info) != 0 && info.dli_fname != nullptr) {
    std::error_code ec;
    f.cuda_library = fs::exists(fs::path(info.dli_fname).parent_path() / "libonnxruntime_providers_cuda.so", ec);
  }
  return f;
}

GpuDiagnostics gpu_diagnostics(const fs::path& data_dir, const gpu_probe::GpuTool& tool,
                               const download::GpuLibraryTable& table) {
  return gpu_diagnostics_with(data_dir, current_runtime_facts(), tool, table);
}

GpuDiagnostics gpu_diagnostics_with(const fs::path& data_dir, const RuntimeFacts& facts, const gpu_probe::GpuTool& tool,
                                    const download::GpuLibraryTable& table) {
  using models::session::ExecutionProvider;
  GpuDiagnostics d;
  d.gpu_name = gpu_probe::query_gpu_name(tool);
  d.driver_cuda_version = gpu_probe::query_driver_cuda_version(tool);
  const auto capability = gpu_probe::query_compute_capability(tool);
  const auto libs = gpu_libs_present(data_dir, table);
  // These locals own the error texts; the status calls below only receive views into them.
  const auto [cuda_error, cudnn_error] = cuda_runtime::gpu_preload_errors();

  d.cuda_runtime_status = format_lib_status(libs.cuda_runtime, download::kCudaRuntimeVersion, cuda_error);
  d.cudnn_status = format_lib_status(libs.cudnn, std::nullopt, cudnn_error);
  // Listed by the runtime and its library present: only then can a restart or a download make CUDA work.
  const bool cuda_in_build = facts.providers.cuda && facts.cuda_library;
  d.ort_cuda_status = cuda_in_build
                          ? fmt::format("Ready ({})", facts.ort_version)
                          : fmt::format("Not part of this build (ONNX Runtime {} runs on the CPU)", facts.ort_version);
  const bool driver_ok = d.driver_cuda_version && gpu_probe::driver_supports_cuda12(*d.driver_cuda_version);

  // The first match wins: usable CUDA, then DirectML, then files that wait for a restart, then the
  // CPU with a reason.
  if (cuda_in_build && libs.cuda_runtime && libs.cudnn && driver_ok) {
    d.provider = "CUDA (expected)";
    d.status = "GPU Active";
    d.gpu_active = true;
  } else if (facts.providers.directml) {
    d.provider = "DirectML (expected)";
    d.status = "GPU Active";
    d.gpu_active = true;
  } else if (!facts.providers.cuda && facts.cuda_library && libs.cuda_runtime && libs.cudnn) {
    d.provider = "CUDA (pending restart)";
    d.status = "GPU libraries ready — restart to activate";
  } else {
    std::string_view reason;
    // Tested first because a download cannot help a runtime without CUDA. Without a GPU name the
    // later branches give the missing GPU as the reason instead.
    if (d.gpu_name && !cuda_in_build) {
      reason = "the CUDA provider is not part of this build";
    } else if (!libs.cuda_runtime) {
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

  if (facts.recorded_provider) {
    switch (*facts.recorded_provider) {
      case ExecutionProvider::Cpu:
        // Reads the predicted provider, so it has to run before the next line overwrites it with
        // "CPU".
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
  // An empty path would otherwise read settings.json from the working folder.
  if (!data_dir.empty()) {
    d.setup_skipped = gpu_setup_skipped(settings::load_settings_or_default(data_dir / "settings.json"));
  }
  return d;
}

GpuDiagnostics gpu_diagnostics_for_app() {
  // A folder that cannot be resolved becomes an empty path, and both libraries then show as not
  // downloaded.
  auto dir = download::app_data_dir();
  return gpu_diagnostics(dir ? *dir : fs::path());
}

}  // namespace brisquel::hardware
