#pragma once
// What the machine offers for GPU inference: the GPU found by the driver tool, the execution providers of ONNX
// Runtime, the GPU set-up state and the diagnostics.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/gpu_probe.hpp"
#include "base/records.hpp"
#include "gpu/download.hpp"
#include "models/session.hpp"

namespace brisquel {
struct AppSettings;
}  // namespace brisquel

namespace brisquel::hardware {

inline constexpr std::string_view kTarget = gpu_probe::kTarget;

// ---- GPU information ----------------------------------------------------------------------------------

// Which GPU execution providers ONNX Runtime offers.
struct ProviderAvailability {
  bool cuda = false;
  bool directml = false;
};
ProviderAvailability provider_availability();

// The GPU information for the ONNX Runtime in use.
GpuInfo detect_gpu_info(const gpu_probe::GpuTool& tool = {});
// The same for given provider availability.
GpuInfo detect_gpu_info_with(const ProviderAvailability& providers, const gpu_probe::GpuTool& tool = {});

// ---- Set-up state and diagnostics ---------------------------------------------------------------------

struct GpuLibsStatus {
  bool cuda_runtime = false;  // installed (version in the settings and every file present)
  bool cudnn = false;         // the cuDNN marker library is present
};
// For an empty path (no data folder) nothing is present.
GpuLibsStatus gpu_libs_present(const std::filesystem::path& data_dir,
                               const download::GpuLibraryTable& table = download::native_gpu_libraries());

// True when the user skipped the GPU set-up: `gpuSetupSkipped` true and `gpuSetupSkipFlow` 2.
bool gpu_setup_skipped(const AppSettings& settings);

GpuSetupState gpu_setup_state(const std::filesystem::path& data_dir, bool skipped, const gpu_probe::GpuTool& tool = {},
                              const download::GpuLibraryTable& table = download::native_gpu_libraries());

// "Not downloaded", "Downloaded", "Downloaded (<version>)", with ", failed to load: <error>" when present and a
// load error is given.
std::string format_lib_status(bool present, std::optional<std::string_view> version,
                              std::optional<std::string_view> load_error);

// What the diagnostics read of the model runtime besides the driver tool and the files.
struct RuntimeFacts {
  ProviderAvailability providers;
  // The execution provider of the last created model session, none after unloading.
  std::optional<models::session::ExecutionProvider> recorded_provider;
  std::string ort_version;
  // ONNX Runtime's CUDA provider library stands beside the runtime library; a CPU build has none.
  bool cuda_library = true;
};
RuntimeFacts current_runtime_facts();

// The diagnostics for a data folder; an empty path means there is no data folder (nothing is looked up
// relative to the working folder).
GpuDiagnostics gpu_diagnostics(const std::filesystem::path& data_dir, const gpu_probe::GpuTool& tool = {},
                               const download::GpuLibraryTable& table = download::native_gpu_libraries());
GpuDiagnostics gpu_diagnostics_with(const std::filesystem::path& data_dir, const RuntimeFacts& facts,
                                    const gpu_probe::GpuTool& tool = {},
                                    const download::GpuLibraryTable& table = download::native_gpu_libraries());
// The diagnostics for the resolved application data folder.
GpuDiagnostics gpu_diagnostics_for_app();

}  // namespace brisquel::hardware
