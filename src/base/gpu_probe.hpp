#pragma once
// What NVIDIA GPU the machine has, read from the driver's tool `nvidia-smi`. The probes never fail: a missing
// or failing tool, or output of an unexpected shape, reads as "nothing found".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisquel::gpu_probe {

inline constexpr std::string_view kTarget = "brisquel_lib::hardware";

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

}  // namespace brisquel::gpu_probe
