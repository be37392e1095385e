/*
 * Installs the CUDA runtime into the data folder, decides at start whether it is there, and loads
 * it and cuDNN into the process. download_gpu_libs is the installing path: archives are fetched
 * and unpacked in the staging folder, the wanted libraries are gathered and renamed into place,
 * the version is saved, then cuDNN follows and both are preloaded. prepare_gpu_runtime is the
 * start-up path: it clears what an interrupted run left, then preloads what it finds. Both paths
 * end in preload_gpu_runtime, which keeps its load errors in a mutex-guarded pair that
 * gpu_preload_errors reads. An atomic flag admits one installation at a time.
 */
#include "gpu/cuda_runtime.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "gpu/archive.hpp"

namespace brisquel::cuda_runtime {

namespace fs = std::filesystem;
using download::GpuLibraryTable;

namespace {

constexpr std::string_view kStagingName = download::kGpuStagingName;
// Must stay longer than the staging name itself: "cuda.staging" does not begin with this prefix,
// so the background deletion passes over the folder a new installation may be filling.
constexpr std::string_view kOldStagingPrefix = "cuda.staging.old-";

std::string path_text(const fs::path& p) { return json::utf8_lossy(p.native()); }

// The error_code overload does not throw; a path that cannot be examined counts as absent. Links
// are followed, so a dangling link is absent too.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

bool cuda_runtime_installed(const fs::path& data_dir, const GpuLibraryTable& table) {
  if (data_dir.empty()) return false;
  const auto stored = settings::load_settings_or_default(data_dir / "settings.json");
  // The version is saved only after the libraries are in place, so a run that died before that
  // point fails here and is installed again. The file checks below catch libraries deleted later.
  if (stored.cudaRuntimeVersion != download::kCudaRuntimeVersion) return false;
  const fs::path dir = download::cuda_runtime_dir_in(data_dir);
  for (const auto& lib : table.cuda_libraries) {
    if (!exists_at(dir / lib)) return false;
  }
  return true;
}

bool cuda_runtime_installed_for_app() {
  auto dir = download::app_data_dir();
  return dir && cuda_runtime_installed(*dir);
}

void remove_old_staging_dir(const fs::path& libs_dir) {
  std::error_code ec;
  fs::directory_iterator it(libs_dir, ec);
  if (ec) return;
  // Names are collected first and deleted afterwards, so the folder is not changed while it is
  // being listed.
  std::vector<fs::path> old;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (path_text(it->path().filename()).starts_with(kOldStagingPrefix)) old.push_back(it->path());
  }
  for (const auto& p : old) {
    std::error_code rm;
    fs::remove_all(p, rm);
    if (rm) {
      logging::warn(kTarget, "[cuda-runtime] Failed to remove leftover staging dir: {}", os_error_text(rm));
    } else {
      logging::info(kTarget, "[cuda-runtime] Removed leftover staging dir {}", p.string());
    }
  }
}

void cleanup_cuda_staging(const fs::path& data_dir) {
  const fs::path runtime_dir = download::cuda_runtime_dir_in(data_dir);
  if (!runtime_dir.has_parent_path()) return;
  const fs::path libs = runtime_dir.parent_path();
  const fs::path staging = libs / kStagingName;
  if (exists_at(staging)) {
    std::error_code ec;
    // A rename takes the name away at once, however large the folder is, so an installation can
    // start with a fresh staging folder while the old one is still being deleted. Process 4321
    // leaves "cuda.staging.old-4321". If the rename fails, the folder stays and
    // install_cuda_runtime removes it before its next download.
    fs::rename(staging, libs / fmt::format("{}{}", kOldStagingPrefix, ::getpid()), ec);
    if (ec) logging::warn(kTarget, "[cuda-runtime] Failed to move leftover staging dir aside: {}", os_error_text(ec));
  }
  // The path is captured by value because the thread outlives this call. Folders that earlier runs
  // did not finish deleting are picked up as well, even when there was nothing to rename now.
  std::thread([libs] { remove_old_staging_dir(libs); }).detach();
}

std::expected<void, std::string> check_disk_space_for(const fs::path& path, uint64_t download_size,
                                                      const download::FreeSpaceProbe& free_space) {
  // Leaves room for the archives and their unpacked content side by side. Multiplying before
  // dividing keeps the half: 3 bytes need 7, not 6. A download of 2,000,000,000 bytes needs
  // 5,000,000,000, shown as 5.0 GB; having exactly that much is enough.
  const uint64_t needed = download_size * 5 / 2;
  const auto available = free_space ? free_space(path) : paths::available_disk_space(path);
  if (!available) {
    logging::warn(kTarget, "[cuda-runtime] Could not check disk space: {}", available.error());
    return {};
  }
  if (*available < needed) {
    return std::unexpected(fmt::format("Not enough disk space. Need ~{:.1f} GB free, only {:.1f} GB available.",
                                       static_cast<double>(needed) / 1e9, static_cast<double>(*available) / 1e9));
  }
  return {};
}

std::optional<fs::path> find_file_recursive(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto& entry = *it;
    // Tested before the kind of entry, so a link bearing the wanted name is returned although
    // links to folders are not entered. Not entering them also keeps a link to a parent folder
    // from causing endless recursion.
    if (entry.path().filename() == name) return entry.path();
    std::error_code kind;
    if (entry.is_directory(kind) && !entry.is_symlink(kind)) {
      if (auto found = find_file_recursive(entry.path(), name)) return found;
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> install_staged_cuda_runtime(const fs::path& extracted, const fs::path& runtime_dir,
                                                             const GpuLibraryTable& table) {
  // Assembled beside the unpacked archives, then renamed into place: the runtime folder is never left
  // half-filled, and an incomplete download leaves the installed runtime as it was.
  const fs::path assembled = extracted.parent_path() / "runtime";
  std::error_code ec;
  // Clears what an earlier attempt gathered, so that no library from it slips into the new runtime
  // folder.
  fs::remove_all(assembled, ec);
  fs::create_directories(assembled, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create CUDA runtime dir: {}", os_error_text(ec)));
  for (const auto& lib : table.cuda_libraries) {
    auto found = find_file_recursive(extracted, lib);
    if (!found) {
      return std::unexpected(fmt::format("CUDA runtime download incomplete: {} not found. Please try again.", lib));
    }
    // A soname link in the archive is copied as the file it names.
    fs::copy_file(*found, assembled / lib, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fmt::format("Failed to install {}: {}", lib, os_error_text(ec)));
  }
  // Reached only when every library has been copied. The old folder has to go first because a
  // rename cannot replace a folder that still has content. If the process dies between the two
  // steps, the library files are missing, cuda_runtime_installed answers false and the next
  // installation starts over.
  if (exists_at(runtime_dir)) {
    fs::remove_all(runtime_dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to remove old CUDA runtime: {}", os_error_text(ec)));
  }
  fs::create_directories(runtime_dir.parent_path(), ec);
  if (!ec) fs::rename(assembled, runtime_dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create CUDA runtime dir: {}", os_error_text(ec)));
  return {};
}

namespace {

std::atomic<bool>& install_running() {
  static std::atomic<bool> running{false};
  return running;
}

// The CUDA runtime step: downloads into `libs/cuda.staging`, unpacks, installs, saves the version.
std::expected<void, std::string> install_cuda_runtime(const events::EventSink& events,
                                                      const download::GpuInstallOptions& options,
                                                      const fs::path& data_dir, const fs::path& runtime_dir) {
  const auto& table = *options.table;
  if (!runtime_dir.has_parent_path()) return std::unexpected(std::string("Invalid CUDA runtime directory"));
  const fs::path staging = runtime_dir.parent_path() / kStagingName;
  std::error_code ec;
  if (exists_at(staging)) {
    fs::remove_all(staging, ec);
    if (ec) return std::unexpected(fmt::format("Failed to clean up previous CUDA download: {}", os_error_text(ec)));
  }
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create CUDA staging dir: {}", os_error_text(ec)));

  // Run on the spot as a lambda so that each early return inside ends only this part and still
  // reaches the removal of the staging folder below. The exceptions caught around unpacking and
  // installing become error texts for the same reason.
  const auto staged = [&]() -> std::expected<void, std::string> {
    const uint64_t total = table.cuda_download_bytes();
    if (auto space = check_disk_space_for(staging, total, options.free_space); !space) return space;
    auto client = download::build_http_client(options.network);
    if (!client) return std::unexpected(client.error());
    std::vector<fs::path> archives;
    uint64_t base = 0;
    for (const auto& package : table.cuda_packages) {
      const std::string url = options.cuda_redist_url + "/" + package.path;
      // Keeps the part after the last slash: "x/linux/a.tar.xz" is stored as "a.tar.xz". The
      // archives lie side by side in the staging folder, so the file names in the table must
      // differ.
      const std::string file = url.substr(url.rfind('/') + 1);
      logging::info(kTarget, "[cuda-runtime] Downloading {}", url);
      auto got =
          download::download_to_file(events, *client, "cuda-runtime", base, total, url, package.sha256, staging / file);
      if (!got) return got;
      archives.push_back(staging / file);
      // Moves the start of the next archive's progress along, so the percentage runs once over all
      // archives. With sizes 300 and 100 and a total of 400, the second archive starts at 75
      // percent.
      base += package.size;
    }
    events::emit(events, events::kGpuExtractStarted, "null");
    const fs::path extracted = staging / "extracted";
    std::error_code mk;
    fs::create_directory(extracted, mk);
    if (mk) return std::unexpected(fmt::format("Failed to create extract dir: {}", os_error_text(mk)));
    for (const auto& a : archives) {
      try {
        if (auto unpacked = archive::extract_archive(a, extracted); !unpacked) return unpacked;
      } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Extraction task failed: {}", e.what()));
      }
    }
    try {
      if (auto installed = install_staged_cuda_runtime(extracted, runtime_dir, table); !installed) return installed;
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("CUDA runtime install failed: {}", e.what()));
    }
    events::emit(events, events::kGpuExtractDone, "null");
    return {};
  }();

  // Runs after success and failure alike. On success the gathered libraries have already been
  // renamed out of this folder, so only archives and unpacked files are lost. A failed removal is
  // just logged, since the next installation or start clears the folder.
  fs::remove_all(staging, ec);
  if (ec) logging::warn(kTarget, "[cuda-runtime] Failed to clean up staging dir: {}", os_error_text(ec));
  if (!staged) return staged;

  AppSettings update;
  update.cudaRuntimeVersion = std::string(download::kCudaRuntimeVersion);
  // Last on purpose: the saved version vouches for the files. If saving fails, the libraries are
  // in place but the call reports the error, and without the matching version a later call
  // installs them again.
  if (auto saved = settings::save_settings_at(data_dir / "settings.json", update); !saved) return saved;
  logging::info(kTarget, "[cuda-runtime] CUDA {} ready at {}", download::kCudaRuntimeVersion, runtime_dir.string());
  return {};
}

}  // namespace

std::expected<std::string, std::string> download_gpu_libs(const events::EventSink& events,
                                                          const download::GpuInstallOptions& options) {
  // exchange sets the flag and returns its former value in one step, so of two simultaneous calls
  // exactly one sees false and goes on.
  if (install_running().exchange(true)) {
    return std::unexpected(std::string("GPU libraries are already being installed. Please wait for it to finish."));
  }
  // Declared after the refusal above, so a refused call does not clear the flag of the running
  // installation. From here on every return resets it.
  struct Release {
    ~Release() { install_running() = false; }
  } release;

  auto data_dir = download::install_data_dir(options);
  if (!data_dir) return std::unexpected(data_dir.error());
  const fs::path runtime_dir = download::cuda_runtime_dir_in(*data_dir);
  if (cuda_runtime_installed(*data_dir, *options.table)) {
    logging::info(kTarget, "[cuda-runtime] CUDA {} already present at {}", download::kCudaRuntimeVersion,
                  runtime_dir.string());
  } else if (auto installed = install_cuda_runtime(events, options, *data_dir, runtime_dir); !installed) {
    return std::unexpected(installed.error());
  }

  // Comes after the CUDA step has removed its staging folder, which cuDNN then uses for its own
  // work. If this fails, the CUDA runtime stays installed and the next call goes straight to
  // cuDNN.
  auto cudnn_dir = download::ensure_cudnn(events, options);
  if (!cudnn_dir) return std::unexpected(cudnn_dir.error());

  // Load failures do not fail the installation: they are logged and recorded for
  // gpu_preload_errors, and the result is still "done".
  preload_gpu_runtime(runtime_dir, *cudnn_dir, *options.table);
  if (options.unload_models) options.unload_models();
  return std::string("done");
}

namespace {

// Loads the libraries in order; the error of the first that fails.
std::optional<std::string> preload_list(const fs::path& dir, const std::vector<std::string>& libraries) {
  // The order matters: RTLD_GLOBAL offers the symbols of each loaded library to those after it,
  // and RTLD_NOW resolves function references immediately, so a missing one shows up here and not
  // in the middle of a later call. An empty list counts as success.
  for (const auto& lib : libraries) {
    const fs::path full = dir / lib;
    // Kept loaded for the life of the process.
    if (::dlopen(full.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      const char* why = ::dlerror();
      return fmt::format("Failed to preload `{}`: {}", lib,
                         why != nullptr ? why : "dlopen failed, but the system did not report the error");
    }
  }
  return std::nullopt;
}

}  // namespace

void preload_gpu_runtime(const std::optional<fs::path>& cuda_dir, const std::optional<fs::path>& cudnn_dir,
                         const GpuLibraryTable& table) {
  std::optional<std::string> cuda_error;
  std::optional<std::string> cudnn_error;
  if (cuda_dir) {
    logging::info(kPreloadTarget, "[app] Preloading CUDA runtime from: {}", cuda_dir->string());
    cuda_error = preload_list(*cuda_dir, table.cuda_libraries);
    if (cuda_error) {
      logging::warn(kPreloadTarget, "[app] CUDA runtime preload failed: {} — GPU may fall back", *cuda_error);
    } else {
      logging::info(kPreloadTarget, "[app] CUDA runtime preloaded successfully");
    }
  }
  if (cudnn_dir) {
    logging::info(kPreloadTarget, "[app] Preloading cuDNN from: {}", cudnn_dir->string());
    cudnn_error = preload_list(*cudnn_dir, table.cudnn_libraries);
    if (cudnn_error) {
      logging::warn(kPreloadTarget, "[app] cuDNN preload failed: {} — GPU may fall back to CPU", *cudnn_error);
    } else {
      logging::info(kPreloadTarget, "[app] cuDNN preloaded successfully");
    }
  }
  // Recorded even when both are empty, which wipes the errors of an earlier preload.
  record_gpu_preload_errors(std::move(cuda_error), std::move(cudnn_error));
}

void prepare_gpu_runtime(const std::optional<fs::path>& data_dir, const GpuLibraryTable& table) {
  std::optional<fs::path> cuda;
  std::optional<fs::path> cudnn;
  if (data_dir) {
    cleanup_cuda_staging(*data_dir);
    download::cleanup_cudnn_temp_archive(data_dir, table);
    if (cuda_runtime_installed(*data_dir, table)) cuda = download::cuda_runtime_dir_in(*data_dir);
    const fs::path cudnn_dir = download::cudnn_dir_in(*data_dir);
    std::error_code ec;
    // Looks at the entry itself without following a link, and does not check the libraries. A
    // dangling link or an incomplete folder therefore still reaches the preload, where it leaves a
    // recorded error instead of being passed over silently.
    if (fs::exists(fs::symlink_status(cudnn_dir, ec))) cudnn = cudnn_dir;
  }
  preload_gpu_runtime(cuda, cudnn, table);
}

namespace {

// Both errors share one mutex, so a reader gets the pair of a single preload and never a mix of
// two. Readers receive copies and hold no lock afterwards.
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
  e.cuda = std::move(cuda_runtime_error);
  e.cudnn = std::move(cudnn_error);
}

std::pair<std::optional<std::string>, std::optional<std::string>> gpu_preload_errors() {
  auto& e = preload_errors();
  std::lock_guard lock(e.m);
  return {e.cuda, e.cudnn};
}

}  // namespace brisquel::cuda_runtime
