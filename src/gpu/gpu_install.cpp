// The GPU library installation: verified download of an archive and the cuDNN step (space, download, unpacking,
// checks, settings).
#include "gpu/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <algorithm>
#include <cmath>

#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "gpu/archive.hpp"
#include "gpu/download_detail.hpp"
#include "imaging/imaging.hpp"

namespace brisquel::download {

namespace fs = std::filesystem;
using namespace detail;

// ---- Verified download of one GPU library archive ---------------------------------------------------------

std::expected<void, std::string> download_to_file(const events::EventSink& events, const HttpClient& client,
                                                  std::string_view phase, uint64_t base, uint64_t total,
                                                  const std::string& url, std::string_view expected_sha256,
                                                  const fs::path& destination) {
  const std::string label = url_label(url);
  // The destination is itself a temporary archive (unpacked, then removed): written in place, not through a link.
  File file;
  Sha256 digest;
  uint64_t written = 0;
  int32_t last_percent = -1;

  StreamHandlers handlers;
  // The file is created only for a 2xx answer, so an error page is never stored as an archive.
  handlers.on_response = [&](const HttpResponse& r) -> std::expected<void, std::string> {
    if (r.status < 200 || r.status > 299) {
      return std::unexpected(fmt::format("HTTP {} downloading {}", status_text(r.status), label));
    }
    // O_TRUNC drops what an earlier attempt left, and O_NOFOLLOW makes the open fail when the last
    // part of the path is a symbolic link.
    file.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (file.fd < 0) {
      return std::unexpected(fmt::format("Failed to create {}: {}", destination.string(), os_error_text(errno)));
    }
    return {};
  };
  handlers.on_piece = [&](std::string_view piece) -> std::expected<void, std::string> {
    digest.update(piece);
    if (auto ok = write_all(file.fd, piece); !ok) return std::unexpected(fmt::format("Write error: {}", ok.error()));
    written += piece.size();
    // base is what earlier archives of the same job brought in, so several downloads can share one
    // progress bar: base 300, written 100 and total 800 give 50 percent.
    const uint64_t downloaded = base + written;
    // total comes from the caller, not from the server, so more data than expected could pass 100;
    // the cap prevents that.
    const double percent = std::fmin(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0, 100.0);
    const int32_t whole = imaging::saturate_cast<int32_t>(percent);
    // Many pieces share one whole percent; only a change is sent.
    if (whole != last_percent) {
      last_percent = whole;
      events::emit(events, events::kGpuDownloadProgress,
                   to_json_text(GpuDownloadProgress{std::string(phase), downloaded, total, percent},
                                serialize_gpu_download_progress));
    }
    return {};
  };

  auto streamed = http_get_streamed(client, url, handlers);
  if (!streamed) {
    const auto& f = streamed.error();
    // Every kind returns, so the code below runs only after a complete transfer.
    switch (f.kind) {
      case HttpFailure::Kind::Send:
        if (auto plain = unreachable_text(f, "Connect and press Retry.")) return std::unexpected(std::move(*plain));
        return std::unexpected(fmt::format("Failed to download {}: {}", label, f.text));
      case HttpFailure::Kind::Stall:
        return std::unexpected(stall_text(client.policy));
      case HttpFailure::Kind::Body:
        return std::unexpected(fmt::format("Download error: {}", f.text));
      case HttpFailure::Kind::Handler:
        // The handlers above already wrote a full message, so nothing is added.
        return std::unexpected(f.text);
    }
  }
  // Closed explicitly because some write errors show up only at close, and the destructor would
  // drop them. On the earlier error returns the destructor closes the file and the partial archive
  // stays for the caller to remove.
  if (auto closed = file.close(); !closed) return std::unexpected(fmt::format("Flush error: {}", closed.error()));
  // An exact text comparison, so the expected digest must be lowercase hex.
  if (digest.hex_digest() != expected_sha256) {
    return std::unexpected(fmt::format("{} failed its integrity check (SHA-256 mismatch). Please try again.", label));
  }
  return {};
}

// A folder given in the options replaces the app's own data folder.
std::expected<fs::path, std::string> install_data_dir(const GpuInstallOptions& options) {
  if (options.data_dir) return *options.data_dir;
  return app_data_dir();
}

// ---- cuDNN installation -----------------------------------------------------------------------------------

namespace {

std::string path_text(const fs::path& p) { return json::utf8_lossy(p.native()); }

// Something stands at the path (links followed).
bool exists_at(const fs::path& p) {
  // A failed check counts as absent, and so does a link whose target is missing.
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

void remove_temp_archive(const fs::path& path) {
  std::error_code ec;
  // Looks at the entry itself and not at a link's target, so a dangling link is found and removed
  // as well.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  // Removed as a file: a folder of that name fails and stays.
  if (::unlink(path.c_str()) != 0) {
    // Only logged: a leftover archive does not fail the installation.
    logging::warn(kTarget, "[cudnn] Failed to delete temp archive {}: {}", path.string(), os_error_text(errno));
  }
}

// Lets a caller clear the archive without running an installation. Without a data folder it does
// nothing.
void cleanup_cudnn_temp_archive(const std::optional<fs::path>& data_dir, const GpuLibraryTable& table) {
  if (!data_dir) return;
  remove_temp_archive(*data_dir / table.cudnn_temp_archive_name());
}

// Checks that each required name exists, not what the files contain; the archive's digest was
// compared before unpacking. The first missing name ends the check.
std::expected<void, std::string> verify_cudnn_install(const fs::path& cudnn_dir, const GpuLibraryTable& table) {
  for (const auto& name : table.cudnn_required) {
    if (!exists_at(cudnn_dir / name)) {
      logging::error(kTarget, "[cudnn] Verification failed: {} not found", (cudnn_dir / name).string());
      return std::unexpected(fmt::format("cuDNN extraction incomplete: {} not found. Please try again.", name));
    }
  }
  logging::info(kTarget, "[cudnn] Verification passed: all required libraries present");
  return {};
}

// Downloads, unpacks and flattens the archive into cudnn_dir, which ensure_cudnn sets to its
// staging folder. On failure it leaves the archive and any unpacked files behind, and ensure_cudnn
// clears both.
std::expected<void, std::string> install_cudnn(const events::EventSink& events, const GpuInstallOptions& options,
                                               const fs::path& temp_archive, const fs::path& cudnn_dir) {
  const auto& table = *options.table;
  const std::string url = options.cudnn_redist_url + "/" + table.cudnn_package.path;
  logging::info(kTarget, "[cudnn] Downloading cuDNN {} from {}", kCudnnVersion, url);
  auto client = build_http_client(options.network);
  if (!client) return std::unexpected(client.error());
  // A single archive, so base is 0 and its size from the table is the whole total.
  auto downloaded = download_to_file(events, *client, "cudnn", 0, table.cudnn_package.size, url,
                                     table.cudnn_package.sha256, temp_archive);
  if (!downloaded) return downloaded;
  logging::info(kTarget, "[cudnn] Download complete and verified ({} bytes), extracting...", table.cudnn_package.size);
  // Sent only once the digest has matched, when the download phase is over. The event carries no
  // data, hence the JSON null.
  events::emit(events, events::kGpuExtractStarted, "null");

  std::error_code ec;
  fs::create_directories(cudnn_dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create cudnn dir: {}", os_error_text(ec)));
  // Runs only on a verified archive, because download_to_file fails on a mismatch.
  if (auto unpacked = archive::extract_archive(temp_archive, cudnn_dir); !unpacked) return unpacked;

  // The archive unpacks into one folder named after it; its library folder moves up into the cuDNN folder.
  std::optional<fs::path> nested;
  {
    fs::directory_iterator it(cudnn_dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read cudnn dir: {}", os_error_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(fmt::format("Failed to read dir entry: {}", os_error_text(ec)));
      const std::string name = path_text(it->path().filename());
      // Both parts are needed: "cudnn-x-archive" matches, while "libcudnn.so" does not and is
      // passed over.
      if (name.starts_with("cudnn-") && name.find("-archive") != std::string::npos) {
        nested = it->path();
        break;
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop simply stops.
    // Without this check a read error would look like a folder with no match.
    if (ec) return std::unexpected(fmt::format("Failed to read dir entry: {}", os_error_text(ec)));
  }
  if (!nested) {
    // Not an error here: an archive may hold its libraries at the top level. verify_cudnn_install
    // decides afterwards whether they are really there.
    logging::info(kTarget, "[cudnn] No nested archive directory found, libs may already be in place");
    return {};
  }
  const fs::path lib_dir = *nested / table.cudnn_lib_subdir;
  if (!exists_at(lib_dir))
    return std::unexpected(fmt::format("Expected lib directory not found: {}", lib_dir.string()));
  fs::create_directories(cudnn_dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create lib dir: {}", os_error_text(ec)));
  {
    fs::directory_iterator it(lib_dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read lib dir: {}", os_error_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(fmt::format("Failed to read lib entry: {}", os_error_text(ec)));
      const fs::path target = cudnn_dir / it->path().filename();
      std::error_code rename_ec;
      // A rename is tried first because it moves no data. The copy below is the fallback when it
      // fails.
      fs::rename(it->path(), target, rename_ec);
      if (!rename_ec) continue;
      std::error_code copy_ec;
      // Links are copied as links, so library names that point to one another do not turn into
      // several full copies. Files already at the target are overwritten.
      fs::copy(it->path(), target,
               fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks | fs::copy_options::recursive,
               copy_ec);
      if (copy_ec) {
        return std::unexpected(
            fmt::format("Failed to copy {}: {}", path_text(it->path().filename()), os_error_text(copy_ec)));
      }
      std::error_code ignored;
      // A failure can be ignored, since the whole unpacked folder is removed after the loop.
      fs::remove_all(it->path(), ignored);
    }
    if (ec) return std::unexpected(fmt::format("Failed to read lib entry: {}", os_error_text(ec)));
  }
  fs::remove_all(*nested, ec);
  // Only a warning, because the libraries have already been moved out.
  if (ec) logging::warn(kTarget, "[cudnn] Failed to clean up archive dir: {}", os_error_text(ec));
  return {};
}

// Returns the cuDNN folder, installing it first if needed. The order is space check, staging,
// download and unpacking, verification, swap into place, settings. Every failure before the swap
// leaves an existing cuDNN folder untouched.
std::expected<fs::path, std::string> ensure_cudnn(const events::EventSink& events, const GpuInstallOptions& options) {
  const auto& table = *options.table;
  auto data_dir = install_data_dir(options);
  if (!data_dir) return std::unexpected(data_dir.error());
  const fs::path cudnn_dir = cudnn_dir_in(*data_dir);
  // The marker library alone decides. When it is there the function returns without events, a
  // download or a change to the settings.
  if (exists_at(cudnn_dir / table.cudnn_marker())) {
    logging::info(kTarget, "[cudnn] cuDNN already present at {}", cudnn_dir.string());
    return cudnn_dir;
  }
  std::error_code ec;
  // Created before the space check, so that there is a folder to measure, and the archive is
  // stored in it later.
  fs::create_directories(*data_dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create app data dir: {}", os_error_text(ec)));

  // A function in the options takes the place of the system query.
  const auto free = options.free_space ? options.free_space(*data_dir) : paths::available_disk_space(*data_dir);
  // Only a known shortage stops the installation; if the space cannot be read, the code below
  // warns and goes on.
  if (free && *free < table.cudnn_min_free_bytes) {
    // The need is cut to whole units and the free space keeps one decimal: 3 GiB needed with 1.5
    // GiB free reads "Need ~3 GB free, only 1.5 GB available".
    return std::unexpected(fmt::format("Not enough disk space. Need ~{} GB free, only {} GB available.",
                                       table.cudnn_min_free_bytes / kGiB,
                                       one_decimal(static_cast<double>(*free) / static_cast<double>(kGiB))));
  }
  if (!free) logging::warn(kTarget, "[cudnn] Could not check disk space: {}", free.error());

  // Unpacked and checked in the staging folder, then renamed into place: a cuDNN folder holding the marker
  // library is always complete.
  const fs::path staging_root = cudnn_dir.parent_path() / kGpuStagingName;
  // The staging root lies beside the final folder, under the same parent, so the last step can be
  // a rename and not a copy.
  const fs::path staging = staging_root / "cudnn";
  // Uses its own error code, so calling it does not overwrite the ec of the step before.
  const auto drop_staging = [&] {
    std::error_code rm;
    fs::remove_all(staging_root, rm);
    if (rm) logging::warn(kTarget, "[cudnn] Failed to clean up staging dir: {}", os_error_text(rm));
  };
  // Clears what an interrupted run left; otherwise old libraries could make an incomplete unpack
  // pass verification.
  drop_staging();

  const fs::path temp_archive = *data_dir / table.cudnn_temp_archive_name();
  // A link left under this name would make the O_NOFOLLOW open in download_to_file fail.
  remove_temp_archive(temp_archive);
  auto installed = install_cudnn(events, options, temp_archive, staging);
  // Placed before the result is checked, so the archive goes away after a failure as well.
  remove_temp_archive(temp_archive);
  if (!installed) {
    drop_staging();
    return std::unexpected(installed.error());
  }
  // Checked while still in staging, so an incomplete set never replaces the existing folder.
  if (auto verified = verify_cudnn_install(staging, table); !verified) {
    drop_staging();
    return std::unexpected(verified.error());
  }
  fs::remove_all(cudnn_dir, ec);  // an incomplete folder without the marker library
  // The old folder has to go first, because a rename cannot replace a folder that has contents. If
  // removing it failed, the rename is skipped and ec keeps that error for the message below.
  if (!ec) fs::rename(staging, cudnn_dir, ec);
  drop_staging();
  if (ec) return std::unexpected(fmt::format("Failed to move cuDNN into place: {}", os_error_text(ec)));
  // Sent only after the swap, so a listener that acts on it finds the final folder.
  events::emit(events, events::kGpuExtractDone, "null");

  // Written after the swap, so the settings are not pointed at a folder that failed to get into
  // place.
  AppSettings update;
  update.cudnnVersion = std::string(kCudnnVersion);
  update.cudnnDir = path_text(cudnn_dir);
  if (auto saved = settings::save_settings_at(*data_dir / "settings.json", update); !saved) {
    return std::unexpected(saved.error());
  }
  logging::info(kTarget, "[cudnn] cuDNN {} ready at {}", kCudnnVersion, cudnn_dir.string());
  return cudnn_dir;
}

}  // namespace brisquel::download
