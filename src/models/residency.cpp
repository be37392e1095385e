/*
 * Fills and empties the slots of a ResidentModels record that the caller owns and passes to each
 * function. A request for a background model goes through ensure_bg_model, which checks the id,
 * works out the file path and returns early if that file's model is already resident; otherwise
 * load_bg_model makes room, builds the new remover and swaps it in. The remover and its recorded
 * path are read together to decide on reuse. The depth estimator is loaded separately and may stay
 * absent without an error.
 */
#include "models/residency.hpp"

#include "base/gpu_probe.hpp"
#include "base/memory_debug.hpp"
#include "models/catalogue.hpp"

namespace brisquel::models::residency {
namespace {

// The residency lines belong to the library's root module.
constexpr const char* kTarget = "brisquel_lib";

}  // namespace

// The prefix separates background models from other catalogue entries; an id with the right prefix
// that the catalogue does not list is still refused.
bool is_background_model_id(std::string_view model_id) {
  return (model_id.starts_with("birefnet-") || model_id.starts_with("ben2")) && catalogue::is_catalogue_model(model_id);
}

std::expected<void, std::string> ensure_bg_model(ResidentModels& models, const ModelsDirResolver& models_dir,
                                                 std::string_view model_id, const Checkpoint& checkpoint) {
  // The id comes from the front end or the settings file: only a catalogue background model may name a file.
  if (!is_background_model_id(model_id))
    return std::unexpected(fmt::format("Unknown background-removal model '{}'", model_id));
  auto folder = models_dir();
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path path = *folder / fmt::format("{}.onnx", model_id);

  // Both tests are needed: retry_after_gpu_oom drops the remover but leaves the recorded path, so
  // the path could match with nothing loaded.
  if (models.bg_remover && models.loaded_bg_model_path == path) {
    logging::trace(kTarget, "[app] BG model '{}' already loaded, reusing", model_id);
    return {};
  }
  // load_bg_model has no such test, so an absent file is told apart here from one that fails to
  // load.
  if (!session::model_file_present(path)) return std::unexpected(fmt::format("Model {} not downloaded", model_id));

  return load_bg_model(models, path, model_id, checkpoint);
}

std::expected<void, std::string> load_bg_model(ResidentModels& models, const std::filesystem::path& path,
                                               std::string_view model_id, const Checkpoint& checkpoint) {
  if (!models.bg_remover) {
    logging::info(kTarget, "[app] Loading BG model '{}' (first load)", model_id);
  } else {
    logging::info(kTarget, "[app] Switching BG model from '{}' to '{}'", models.loaded_bg_model_path.string(),
                  model_id);
  }
  // A failed build below leaves the old remover in place, but the upscaler is already gone.
  if (models.upscaler) {
    logging::trace(kTarget, "[app] Dropping upscaler to free VRAM for BG model");
    models.upscaler.reset();
  }
  const auto options = session::session_options_for_model(model_id);
  // The new session is created while the old one still exists; the old one goes only on success.
  auto remover = background::create_background_remover(path, model_id, options);
  // Returning here leaves the remover and its recorded path untouched, so they still describe the
  // earlier model.
  if (!remover) return std::unexpected(background::unloadable_model_text(model_id, remover.error()));
  models.bg_remover.reset();
  models.bg_remover.emplace(std::move(*remover));
  models.loaded_bg_model_path = path;
  // The flag is read from the id alone; false does not prove that the GPU was reached.
  logging::info(kTarget, "[app] BG model '{}' ready (forced_cpu={})", model_id,
                session::ends_with_cpu_only_suffix(model_id));
  gpu_probe::log_vram_usage("after BG model load");
  if (checkpoint) {
    checkpoint("after_bg_model_load");
  } else {
    memory_debug::log_checkpoint("after_bg_model_load");
  }
  return {};
}

std::expected<void, std::string> ensure_depth_estimator(ResidentModels& models, const ModelsDirResolver& models_dir) {
  if (models.depth_estimator) return {};
  auto folder = models_dir();
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path path = *folder / fmt::format("{}.onnx", depth::kModelId);
  // Success does not promise an estimator, so callers must test depth_estimator. The next call
  // looks for the file again.
  if (!session::model_file_present(path)) return {};  // shadows work without a depth map
  session::SessionOptions options;
  options.mem_limit = session::kGpuMemLimit;
  options.threads = session::kModelThreads;
  options.use_gpu = true;
  auto created = session::create_session(path, options);
  if (!created)
    return std::unexpected(
        fmt::format("The depth model ({}) could not be loaded (the file is damaged, incomplete or not a model): {}",
                    depth::kModelId, created.error()));
  models.depth_estimator.emplace(depth::DepthEstimator{std::move(created->session)});
  return {};
}

void unload_models(ResidentModels& models) {
  models.bg_remover.reset();
  models.loaded_bg_model_path.clear();
  models.depth_estimator.reset();
  models.upscaler.reset();
  session::set_last_execution_provider(std::nullopt);
}

}  // namespace brisquel::models::residency
