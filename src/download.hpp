#pragma once
// Downloads: the folders below the application data folder, the built-in model catalogue, and the model
// files fetched from it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisquel::download {

inline constexpr std::string_view kLogTarget = "brisquel_lib::download";

// ---- Folders below the application data folder ----------------------------------------------------------

// `models`, `libs/cuda` and `libs/cudnn` below the given data folder. Only composed: nothing is created or tested.
std::filesystem::path models_dir_in(const std::filesystem::path& data_dir);
std::filesystem::path cuda_runtime_dir_in(const std::filesystem::path& data_dir);
std::filesystem::path cudnn_dir_in(const std::filesystem::path& data_dir);

// The same below the resolved application data folder, or "Failed to get app data dir: {}".
std::expected<std::filesystem::path, std::string> app_data_dir();
std::expected<std::filesystem::path, std::string> models_dir();
std::expected<std::filesystem::path, std::string> cuda_runtime_dir();
std::expected<std::filesystem::path, std::string> cudnn_dir();

// ---- Model catalogue ---------------------------------------------------------------------------------------

struct ModelCatalogueEntry {
  std::string id;  // the model file is `<id>.onnx` in the models folder
  std::string name;
  std::string description;
  std::string url;  // full download address
  uint64_t size_mb = 0;
  std::optional<std::string> sha256;  // lower-case hex digest of the file, when known
};

// Where the catalogue's files are hosted (scheme and host, no trailing "/"). Tests point both at a local server.
struct CatalogueHosts {
  std::string model_hosting = "https://huggingface.co";
  std::string code_hosting = "https://github.com";
};

// The eight downloadable models in their fixed order (consumers looking for a suitable model take the first).
std::vector<ModelCatalogueEntry> model_catalogue(const CatalogueHosts& hosts = {});

// The entry with exactly this id, or none.
std::optional<ModelCatalogueEntry> find_model(std::string_view id, const CatalogueHosts& hosts = {});

// True when `id` names a catalogue entry; check ids from outside before building a path from them.
bool is_catalogue_model(std::string_view id);

// Model id and whether `<id>.onnx` exists (any kind of entry) in the models folder.
using ModelDownloadStatus = std::pair<std::string, bool>;

// One status per catalogue entry, in catalogue order.
std::vector<ModelDownloadStatus> model_download_states_in(const std::filesystem::path& models_dir);
// The same for the application's models folder, or the error of `models_dir`.
std::expected<std::vector<ModelDownloadStatus>, std::string> model_download_states();

}  // namespace brisquel::download
