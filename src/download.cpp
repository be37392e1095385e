/*
 * Composes the storage folders, holds the built-in model list and tells which model files are on
 * disk; it transfers nothing itself. The functions that take a folder work on that folder, while
 * their counterparts without one resolve the application data folder first and pass on its error.
 * The catalogue is built anew for each lookup or status query, so no state is shared between
 * calls.
 */
#include "download.hpp"

#include <fmt/format.h>

#include "paths.hpp"

namespace brisquel::download {

namespace fs = std::filesystem;

// ---- Folders ----------------------------------------------------------------------------------------------

fs::path models_dir_in(const fs::path& data_dir) { return data_dir / "models"; }
fs::path cuda_runtime_dir_in(const fs::path& data_dir) { return data_dir / "libs" / "cuda"; }
fs::path cudnn_dir_in(const fs::path& data_dir) { return data_dir / "libs" / "cudnn"; }

// The message prefix is added here alone; the functions built on this one hand the error on
// unchanged, so it appears once.
std::expected<fs::path, std::string> app_data_dir() {
  auto dir = paths::app_data_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to get app data dir: {}", dir.error()));
  return dir;
}

namespace {
// Takes the composing function as a plain pointer, so the three folder functions share one path
// for resolving and failing.
std::expected<fs::path, std::string> below_data_dir(fs::path (*compose)(const fs::path&)) {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return compose(*dir);
}
}  // namespace

std::expected<fs::path, std::string> models_dir() { return below_data_dir(models_dir_in); }
std::expected<fs::path, std::string> cuda_runtime_dir() { return below_data_dir(cuda_runtime_dir_in); }
std::expected<fs::path, std::string> cudnn_dir() { return below_data_dir(cudnn_dir_in); }

// ---- Catalogue --------------------------------------------------------------------------------------------

std::vector<ModelCatalogueEntry> model_catalogue(const CatalogueHosts& hosts) {
  const auto hub = [&](std::string_view path) { return hosts.model_hosting + std::string(path); };
  const auto code = [&](std::string_view path) { return hosts.code_hosting + std::string(path); };
  return {
      {"birefnet-full", "Quality (BiRefNet Full)", "Best quality, 490 MB, requires GPU with 2GB+ VRAM",
       hub("/onnx-community/BiRefNet-ONNX/resolve/main/onnx/model_fp16.onnx"), 490, std::nullopt},
      {"ben2", "Balanced (BEN2)", "Strong quality, 235 MB, good balance of speed and accuracy, requires GPU",
       hub("/onnx-community/BEN2-ONNX/resolve/main/onnx/model_fp16.onnx"), 235, std::nullopt},
      {"birefnet-lite", "Fast (BiRefNet Lite)", "Good quality, 115 MB, fastest inference, requires GPU",
       hub("/onnx-community/BiRefNet_lite-ONNX/resolve/main/onnx/model_fp16.onnx"), 115, std::nullopt},
      {"birefnet-full-fp32", "Quality FP32 (BiRefNet Full)", "Best quality, 928 MB, works on CPU and GPU",
       hub("/onnx-community/BiRefNet-ONNX/resolve/main/onnx/model.onnx"), 928, std::nullopt},
      {"birefnet-lite-fp32", "Fast FP32 (BiRefNet Lite)", "Good quality, 214 MB, works on CPU and GPU",
       hub("/onnx-community/BiRefNet_lite-ONNX/resolve/main/onnx/model.onnx"), 214, std::nullopt},
      {"ben2-fp32", "Balanced FP32 (BEN2)", "Strong quality, 403 MB, works on CPU and GPU",
       hub("/brisquel/BEN2-FP32-ONNX/resolve/main/onnx/model.onnx"), 403, std::nullopt},
      {"realesrgan-x4", "HFA2k x4 (Upscaler)", "4x high-fidelity upscaling, 64 MB, works on CPU and GPU",
       code("/brisquel/models/raw/refs/heads/main/4xHFA2k/4xHFA2k_fp32.onnx"), 64, std::nullopt},
      {"depth-anything-v2-small", "Depth Estimation (Shadow)", "Shape-aware shadows, 99 MB, works on CPU and GPU",
       hub("/onnx-community/depth-anything-v2-small/resolve/main/onnx/model.onnx"), 99, std::nullopt},
  };
}

std::optional<ModelCatalogueEntry> find_model(std::string_view id, const CatalogueHosts& hosts) {
  for (auto& e : model_catalogue(hosts)) {
    // The comparison is exact and case-sensitive, so "BEN2" does not find "ben2". The entry can be
    // moved out because the list is a temporary that nothing else uses.
    if (e.id == id) return std::move(e);
  }
  return std::nullopt;
}

// The default hosts are enough here, since they affect the addresses but not the ids. An id such
// as "../x" equals no entry and gives false.
bool is_catalogue_model(std::string_view id) { return find_model(id).has_value(); }

std::vector<ModelDownloadStatus> model_download_states_in(const fs::path& models_dir) {
  std::vector<ModelDownloadStatus> out;
  for (const auto& e : model_catalogue()) {
    std::error_code ec;
    // For "ben2" this looks for "ben2.onnx". Presence is the whole test: neither size nor digest
    // is compared. The error_code overload does not throw, so a folder that cannot be examined
    // counts as not downloaded.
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
