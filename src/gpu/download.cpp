/*
 * Composes the paths of the model and GPU library folders, and reports which catalogue models are
 * present on disk. The functions ending in _in work on a folder the caller gives; their
 * counterparts resolve the application data folder first and pass its error on. The status list
 * can then be written out as JSON.
 */
#include "gpu/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>

#include "base/atomic_file.hpp"
#include "base/logging.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "gpu/archive.hpp"
#include "imaging/imaging.hpp"
#include "models/catalogue.hpp"

namespace brisquel::download {

namespace fs = std::filesystem;

// ---- Folders ----------------------------------------------------------------------------------------------

fs::path models_dir_in(const fs::path& data_dir) { return data_dir / "models"; }
fs::path cuda_runtime_dir_in(const fs::path& data_dir) { return data_dir / "libs" / "cuda"; }
fs::path cudnn_dir_in(const fs::path& data_dir) { return data_dir / "libs" / "cudnn"; }

std::expected<fs::path, std::string> app_data_dir() {
  auto dir = paths::app_data_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to get app data dir: {}", dir.error()));
  return dir;
}

namespace {
// Resolves the data folder, then hands it to one of the _in functions, so the three folder getters
// share one error path. compose is not called when resolving fails.
std::expected<fs::path, std::string> below_data_dir(fs::path (*compose)(const fs::path&)) {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return compose(*dir);
}
}  // namespace

std::expected<fs::path, std::string> models_dir() { return below_data_dir(models_dir_in); }
std::expected<fs::path, std::string> cuda_runtime_dir() { return below_data_dir(cuda_runtime_dir_in); }
std::expected<fs::path, std::string> cudnn_dir() { return below_data_dir(cudnn_dir_in); }

std::vector<ModelDownloadStatus> model_download_states_in(const fs::path& models_dir) {
  std::vector<ModelDownloadStatus> out;
  for (const auto& e : models::catalogue::model_catalogue()) {
    std::error_code ec;
    // The suffix is appended to the id as text, so an id with a dot keeps its whole name: "a1.5"
    // gives "a1.5.onnx". A path that cannot be examined counts as not downloaded.
    out.emplace_back(e.id, fs::exists(models_dir / (e.id + ".onnx"), ec));
  }
  return out;
}

std::expected<std::vector<ModelDownloadStatus>, std::string> model_download_states() {
  auto dir = models_dir();
  if (!dir) return std::unexpected(dir.error());
  return model_download_states_in(*dir);
}

}  // namespace brisquel::download

// ---- JSON forms ---------------------------------------------------------------------------------------

namespace brisquel {

// Writes an array of pairs, such as [["a",true],["b",false]], in the order of the list; an empty
// list gives [].
void serialize_model_download_states(json::Writer& w, const std::vector<ModelDownloadStatus>& states) {
  w.begin_array();
  for (const auto& [id, present] : states) w.begin_array().value(id).value(present).end_array();
  w.end_array();
}

}  // namespace brisquel
