#pragma once
// The CUDA runtime folder `libs/cuda` of the application data folder: when it counts as installed, clean-up
// after an interrupted installation, the disk-space check, the installation of the CUDA runtime and cuDNN
// from NVIDIA's archives, and the preload of both into the process.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gpu/download.hpp"

namespace brisquel::cuda_runtime {

inline constexpr std::string_view kTarget = "brisquel_lib::cuda_runtime";
// The preload logs under the library's root target.
inline constexpr std::string_view kPreloadTarget = "brisquel_lib";

// True when `cudaRuntimeVersion` in the data folder's settings.json is the version this program installs and
// every runtime library file is in `libs/cuda`. False for an empty path (no data folder).
bool cuda_runtime_installed(const std::filesystem::path& data_dir,
                            const download::GpuLibraryTable& table = download::native_gpu_libraries());
// The same for the resolved application data folder; false when it cannot be resolved.
bool cuda_runtime_installed_for_app();

// At start: moves a leftover `libs/cuda.staging` aside to "cuda.staging.old-<pid>" and deletes every such
// folder on a detached thread. Never fails.
void cleanup_cuda_staging(const std::filesystem::path& data_dir);
// Deletes every entry of `libs` whose name begins with "cuda.staging.old-".
void remove_old_staging_dir(const std::filesystem::path& libs_dir);

// Needs two and a half times the download size free; an undeterminable free space lets the download go on.
std::expected<void, std::string> check_disk_space_for(const std::filesystem::path& path, uint64_t download_size,
                                                      const download::FreeSpaceProbe& free_space = {});
// The first entry of that exact name below the folder, depth first in listing order, not through links.
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& dir, std::string_view name);
// Replaces the runtime folder with the runtime libraries found in the unpacked archives: they are gathered in
// a folder beside `extracted` first, which then takes the runtime folder's place.
std::expected<void, std::string> install_staged_cuda_runtime(
    const std::filesystem::path& extracted, const std::filesystem::path& runtime_dir,
    const download::GpuLibraryTable& table = download::native_gpu_libraries());

// Installs what is missing of the CUDA runtime and cuDNN (with `gpu-download-progress`, `gpu-extract-started`
// and `gpu-extract-done` events), saves the installed versions, preloads both and unloads the models.
// Returns "done". One installation runs at a time; a second request meanwhile is refused.
std::expected<std::string, std::string> download_gpu_libs(const events::EventSink& events,
                                                          const download::GpuInstallOptions& options = {});

// The load errors of the last GPU library preload: replaced as a pair by every preload.
void record_gpu_preload_errors(std::optional<std::string> cuda_runtime_error, std::optional<std::string> cudnn_error);
std::pair<std::optional<std::string>, std::optional<std::string>> gpu_preload_errors();

// Loads the runtime libraries, then the cuDNN libraries, of the given folders into the process (in
// dependency order, stopping a list at its first failure) and records both load errors for the diagnostics.
// A folder not given is skipped and its error cleared.
void preload_gpu_runtime(const std::optional<std::filesystem::path>& cuda_dir,
                         const std::optional<std::filesystem::path>& cudnn_dir,
                         const download::GpuLibraryTable& table = download::native_gpu_libraries());

// The GPU steps of the desktop start-up after its memory snapshot: clean-up of an interrupted installation,
// then the preload of what is installed. Without a data folder nothing is looked up (not even relative to
// the working folder) and the recorded load errors are cleared.
void prepare_gpu_runtime(const std::optional<std::filesystem::path>& data_dir,
                         const download::GpuLibraryTable& table = download::native_gpu_libraries());

}  // namespace brisquel::cuda_runtime
