#include "models/residency.hpp"

#include "download.hpp"
#include "hardware.hpp"
#include "memory_debug.hpp"

namespace brisquel {
namespace {

// The residency lines belong to the library's root module.
constexpr const char* kAppTarget = "brisquel_lib";

}  // namespace

bool is_background_model_id(std::string_view model_id) {
  return (model_id.starts_with("birefnet-") || model_id.starts_with("ben2")) &&
         download::is_catalogue_model(model_id);
}

std::expected<void, std::string> ensure_bg_model(AppState& state, const ModelsDirResolver& models_dir,
                                                 std::string_view model_id) {
  // The id comes from the front end or the settings file: only a catalogue background model may name a file.
  if (!is_background_model_id(model_id))
    return std::unexpected(fmt::format("Unknown background-removal model '{}'", model_id));
  auto folder = models_dir();
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path path = *folder / fmt::format("{}.onnx", model_id);

  if (state.bg_remover && state.loaded_bg_model_path == path) {
    logging::trace(kAppTarget, "[app] BG model '{}' already loaded, reusing", model_id);
    return {};
  }
  if (!models::session::model_file_present(path)) return std::unexpected(fmt::format("Model {} not downloaded", model_id));

  if (!state.bg_remover) {
    logging::info(kAppTarget, "[app] Loading BG model '{}' (first load)", model_id);
  } else {
    logging::info(kAppTarget, "[app] Switching BG model from '{}' to '{}'", state.loaded_bg_model_path.string(),
                  model_id);
  }
  if (state.upscaler) {
    logging::trace(kAppTarget, "[app] Dropping upscaler to free VRAM for BG model");
    state.upscaler.reset();
  }
  const auto options = models::session::session_options_for_model(model_id);
  // The new session is created while the old one still exists; the old one goes only on success.
  auto remover = models::background::create_background_remover(path, model_id, options);
  if (!remover)
    return std::unexpected(fmt::format("Failed to load BG removal model '{}': {}", model_id, remover.error()));
  state.bg_remover.reset();
  state.bg_remover.emplace(std::move(*remover));
  state.loaded_bg_model_path = path;
  logging::info(kAppTarget, "[app] BG model '{}' ready (forced_cpu={})", model_id,
                models::session::ends_with_cpu_only_suffix(model_id));
  hardware::log_vram_usage("after BG model load");
  memory_debug::log_memory_snapshot("after_bg_model_load", state.preview_caches);
  return {};
}

std::expected<void, std::string> ensure_depth_estimator(AppState& state, const ModelsDirResolver& models_dir) {
  if (state.depth_estimator) return {};
  auto folder = models_dir();
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path path = *folder / fmt::format("{}.onnx", models::depth::kModelId);
  if (!models::session::model_file_present(path)) return {};  // shadows work without a depth map
  models::session::SessionOptions options;
  options.mem_limit = models::session::kGpuMemLimit;
  options.threads = 4;
  options.use_gpu = true;
  auto created = models::session::create_session(path, options);
  if (!created) return std::unexpected(fmt::format("Failed to load depth estimator: {}", created.error()));
  state.depth_estimator.emplace(models::depth::DepthEstimator{std::move(created->session)});
  return {};
}

void unload_models(AppState& state) {
  state.bg_remover.reset();
  state.loaded_bg_model_path.clear();
  state.depth_estimator.reset();
  state.upscaler.reset();
  models::session::set_last_execution_provider(std::nullopt);
}

}  // namespace brisquel
