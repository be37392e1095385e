// Model download: one catalogue model fetched into the models folder, verified, and never twice at once.
#include "gpu/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <mutex>
#include <set>

#include "base/atomic_file.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "gpu/download_detail.hpp"
#include "imaging/imaging.hpp"
#include "models/catalogue.hpp"

namespace brisquel::download {

namespace fs = std::filesystem;
using namespace detail;

// ---- Model download ------------------------------------------------------------------------------------

namespace {

// Ids of the model downloads running in this process.
std::mutex& active_mutex() {
  // Being local to the function, the mutex exists from its first use, whatever order other statics
  // are built in.
  static std::mutex m;
  return m;
}
// Use this set only while holding active_mutex.
std::set<std::string>& active_downloads() {
  static std::set<std::string> s;
  return s;
}

// Claims a model id for as long as the object lives. It guards against a second download in this
// process; the file lock taken in on_response guards against other processes.
struct ActiveDownload {
  std::string id;
  bool held = false;
  explicit ActiveDownload(std::string model_id) : id(std::move(model_id)) {
    std::lock_guard lock(active_mutex());
    // insert reports false for an id already in the set, so checking and claiming are one step
    // under the lock.
    held = active_downloads().insert(id).second;
  }
  ~ActiveDownload() {
    // An object that lost the claim must not erase the id, or it would release the download that
    // holds it.
    if (!held) return;
    std::lock_guard lock(active_mutex());
    active_downloads().erase(id);
  }
};

std::string already_downloading(std::string_view id) {
  return fmt::format("Model {} is already being downloaded. Please wait for it to finish.", id);
}

}  // namespace

// Checks for the file, claims the id, streams into the temporary file under a lock, verifies, then
// renames. Returns the path of the finished model. Calls that find the model already there send no
// completion event.
std::expected<std::string, std::string> download_model(std::string_view model_id, const events::EventSink& events,
                                                       const ModelDownloadOptions& options) {
  auto entry = models::catalogue::find_model(model_id, options.hosts);
  if (!entry) return std::unexpected(fmt::format("Unknown model: {}", model_id));
  // There is no break, so of several overrides for the same id the last one counts.
  for (const auto& [id, digest] : options.sha256_overrides) {
    if (id == entry->id) entry->sha256 = digest;
  }

  fs::path dir;
  if (options.models_dir) {
    dir = *options.models_dir;
  } else {
    auto resolved = models_dir();
    if (!resolved) return std::unexpected(resolved.error());
    dir = *resolved;
  }
  // Both names are built from the catalogue entry's id, not from the caller's text.
  const fs::path final_path = dir / (entry->id + ".onnx");
  const fs::path tmp_path = dir / (entry->id + ".onnx.tmp");
  // A failed check counts as absent.
  const auto present = [&] {
    std::error_code ec;
    return fs::exists(final_path, ec);
  };
  const auto result_path = [&] { return json::utf8_lossy(final_path.native()); };
  if (!options.replace && present()) return result_path();

  // Held until the function returns, on success and failure alike. A second call for the same
  // model gets a message at once instead of waiting.
  ActiveDownload active(entry->id);
  if (!active.held) return std::unexpected(already_downloading(entry->id));

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));

  auto client = build_http_client(options.network);
  if (!client) return std::unexpected(client.error());

  atomic_file::StagedFile file;
  Sha256 digest;
  uint64_t downloaded = 0;
  std::optional<uint64_t> declared;
  // The value -1 stands for no percentage. Without a declared length the value worked out for each
  // piece stays -1 as well, so no progress event is sent.
  int32_t last_percent = -1;
  bool finished_elsewhere = false;

  StreamHandlers handlers;
  handlers.on_response = [&](const HttpResponse& r) -> std::expected<void, std::string> {
    // Comes first, so an error response never opens or locks the temporary file.
    if (r.status < 200 || r.status > 299) return std::unexpected(fmt::format("HTTP {}", status_text(r.status)));
    declared = r.content_length;
    // The temporary file doubles as the cross-process lock of this model's download.
    // A failed download leaves it behind; the next attempt empties it once it holds the lock.
    auto opened = file.open(
        final_path,
        atomic_file::Options{.temp_name = tmp_path.filename().native(), .truncate = false, .keep_on_failure = true});
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Does not wait: a lock held elsewhere is reported at once. The lock belongs to the open
    // descriptor and lasts while that stays open.
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::unexpected(already_downloading(entry->id));
      return std::unexpected(os_error_text(errno));
    }
    // Looks again now that the lock is held, because the earlier check was made before the
    // request.
    if (!options.replace && present()) {
      // Another process finished the same model while this request was on its way.
      finished_elsewhere = true;
      // This error only stops the transfer. Its text is not shown, since finished_elsewhere is
      // checked before the result.
      return std::unexpected(std::string());
    }
    // Emptied only under the lock; done earlier, it would wipe the data another process is
    // writing.
    if (::ftruncate(file.fd, 0) != 0) return std::unexpected(os_error_text(errno));
    return {};
  };
  handlers.on_piece = [&](std::string_view piece) -> std::expected<void, std::string> {
    if (auto ok = file.write_all(piece); !ok) return std::unexpected(ok.error());
    // Hashed as it arrives, so the file need not be read again. Without an expected digest there
    // is nothing to compare and hashing is skipped.
    if (entry->sha256) digest.update(piece);
    downloaded += piece.size();
    int32_t whole = -1;
    std::optional<double> percent;
    if (declared) {
      // With 50 MiB of a declared 200 MiB this gives 25.0.
      const double p = static_cast<double>(downloaded) / static_cast<double>(*declared) * 100.0;
      whole = imaging::saturate_cast<int32_t>(p);
      percent = p;
    }
    // One event per change of the whole number, not one per piece, which keeps the listener from
    // being flooded.
    if (whole != last_percent) {
      last_percent = whole;
      events::emit(events, events::kModelDownloadProgress,
                   to_json_text(ModelDownloadProgress{entry->id, downloaded, declared, percent},
                                serialize_model_download_progress));
    }
    return {};
  };

  auto streamed = http_get_streamed(*client, entry->url, handlers);
  // Must come before the error check, because this success reaches us as a handler failure.
  if (finished_elsewhere) return result_path();
  if (!streamed) {
    if (streamed.error().kind == HttpFailure::Kind::Stall) return std::unexpected(stall_text(options.network));
    // Only connection failures get the plain advice. Others keep their own text, for example "HTTP
    // 404 Not Found" from on_response.
    if (auto plain =
            unreachable_text(streamed.error(), "Connect and press Retry, or use a model file you already have."))
      return std::unexpected(std::move(*plain));
    return std::unexpected(streamed.error().text);
  }
  // An empty body is a complete transfer to the HTTP client, so it has to be caught here, ahead of
  // the digest check, to get a clear message.
  if (downloaded == 0) {
    return std::unexpected(
        fmt::format("The server sent an empty file for model {}. Please try again later.", entry->id));
  }
  // Comes before the rename, so the file gets its final name only after the sync succeeded.
  if (auto synced = file.sync(); !synced) return std::unexpected(std::move(synced.error()));
  // On a mismatch the function returns without commit.
  if (entry->sha256 && digest.hex_digest() != *entry->sha256) {
    return std::unexpected(
        fmt::format("{}.onnx failed its integrity check (SHA-256 mismatch). Please try again.", entry->id));
  }
  // Renamed while the lock is held, so no other download can start on a half-renamed file.
  if (auto placed = file.commit(); !placed) return std::unexpected(std::move(placed.error()));

  // Sent after the rename, so a listener can open the model at once. The payload is the id as a
  // JSON string.
  events::emit(events, events::kModelDownloadComplete, [&] {
    std::string out;
    json::Writer(out).value(entry->id);
    return out;
  }());
  return result_path();
}

}  // namespace brisquel::download
