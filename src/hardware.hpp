#pragma once
// What NVIDIA GPU the machine has, read from the driver's tool `nvidia-smi`. The probes never fail: a missing
// or failing tool, or output of an unexpected shape, reads as "nothing found".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download.hpp"
#include "models/session.hpp"
#include "records.hpp"

namespace brisquel {
struct AppSettings;
}  // namespace brisquel

namespace brisquel::hardware {

inline constexpr std::string_view kLogTarget = "brisquel_lib::hardware";

// How the driver tool is found and run. The program is looked up in the search path (PATH unless
// `search_path` is given; relative entries are skipped) and killed after `timeout`.
struct GpuTool {
  std::string program = "nvidia-smi";
  std::chrono::milliseconds timeout{5000};
  std::optional<std::string> search_path;
};

// Standard output of the tool (invalid UTF-8 replaced) when it starts and exits with status 0; otherwise none.
std::optional<std::string> run_gpu_tool(const std::vector<std::string>& args, const GpuTool& tool = {});

// Logs the GPU's used, free and total memory at trace level under the label. Starts no process unless trace
// records of this module's target are enabled.
void log_vram_usage(std::string_view label, const GpuTool& tool = {});

// The first GPU's name.
std::optional<std::string> query_gpu_name(const GpuTool& tool = {});
// The first GPU's compute capability (for example 8.9); logged at info level when read.
std::optional<float> query_compute_capability(const GpuTool& tool = {});
// The driver's CUDA version token from the tool's summary table, for example "12.6".
std::optional<std::string> query_driver_cuda_version(const GpuTool& tool = {});
// The version token found in a summary table (the parsing of `query_driver_cuda_version`).
std::optional<std::string> parse_driver_cuda_version(std::string_view summary);
// True when the major version (the part before the first ".") is 12 or more.
bool driver_supports_cuda12(std::string_view version);

// ---- GPU information ----------------------------------------------------------------------------------

// Which GPU execution providers ONNX Runtime offers.
struct ProviderAvailability {
  bool cuda = false;
  bool directml = false;
};
ProviderAvailability provider_availability();

// The GPU information for the ONNX Runtime in use.
GpuInfo detect_gpu_info(const GpuTool& tool = {});
// The same for given provider availability.
GpuInfo detect_gpu_info_with(const ProviderAvailability& providers, const GpuTool& tool = {});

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

GpuSetupState gpu_setup_state(const std::filesystem::path& data_dir, bool skipped, const GpuTool& tool = {},
                              const download::GpuLibraryTable& table = download::native_gpu_libraries());

// "Not downloaded", "Downloaded", "Downloaded (<version>)", with ", failed to load: <error>" when present and a
// load error is given.
std::string format_lib_status(bool present, std::optional<std::string_view> version,
                              std::optional<std::string_view> load_error);

// The load errors of the last GPU library preload: replaced as a pair by every preload.
void record_gpu_preload_errors(std::optional<std::string> cuda_runtime_error, std::optional<std::string> cudnn_error);
std::pair<std::optional<std::string>, std::optional<std::string>> gpu_preload_errors();

// What the diagnostics read of the model runtime besides the driver tool and the files.
struct RuntimeFacts {
  ProviderAvailability providers;
  // The execution provider of the last created model session, none after unloading.
  std::optional<models::session::ExecutionProvider> recorded_provider;
  std::string ort_version;
};
RuntimeFacts current_runtime_facts();

// The diagnostics for a data folder; an empty path means there is no data folder (nothing is looked up
// relative to the working folder).
GpuDiagnostics gpu_diagnostics(const std::filesystem::path& data_dir, const GpuTool& tool = {},
                               const download::GpuLibraryTable& table = download::native_gpu_libraries());
GpuDiagnostics gpu_diagnostics_with(const std::filesystem::path& data_dir, const RuntimeFacts& facts,
                                    const GpuTool& tool = {},
                                    const download::GpuLibraryTable& table = download::native_gpu_libraries());
// The diagnostics for the resolved application data folder.
GpuDiagnostics gpu_diagnostics_for_app();

}  // namespace brisquel::hardware
