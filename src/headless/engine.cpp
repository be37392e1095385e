#include "headless/engine.hpp"

#include <fmt/format.h>

namespace brisquel::headless {
namespace {

ErrorCode load_failure_code(const std::string& message) {
  return models::session::is_gpu_oom_error(message) ? ErrorCode::GpuOutOfMemory : ErrorCode::GpuInitFailed;
}

}  // namespace

std::expected<void, HeadlessError> engine_load_bg_remover(HeadlessEngine& engine, const std::string& model_id) {
  // The caller chose a downloaded model; a missing file fails in the session creation.
  const std::filesystem::path path = engine.models_folder / fmt::format("{}.onnx", model_id);
  const auto options = models::session::session_options_for_model(model_id);
  auto remover = models::background::create_background_remover(path, model_id, options);
  if (!remover) {
    std::string message = fmt::format("Failed to load model '{}': {}", model_id, remover.error());
    ErrorCode code = load_failure_code(message);
    return std::unexpected(HeadlessError::make(code, std::move(message)));
  }
  engine.bg_provider = remover->provider;
  engine.bg_remover.reset();
  engine.bg_remover.emplace(std::move(*remover));
  engine.model_id = model_id;
  return {};
}

std::expected<std::filesystem::path, HeadlessError> depth_model_path(const HeadlessEngine& engine) {
  std::filesystem::path path = engine.models_folder / fmt::format("{}.onnx", models::depth::kModelId);
  if (models::session::model_file_present(path)) return path;
  return std::unexpected(HeadlessError::make(
      ErrorCode::ModelMissing,
      fmt::format("The depth model for Realistic shadows ({}) isn't downloaded. Pick a Realistic shadow once in the "
                  "Brisquel app to download it, or pass --shadow off.",
                  models::depth::kModelId)));
}

std::expected<void, HeadlessError> engine_load_depth_estimator(HeadlessEngine& engine) {
  auto path = depth_model_path(engine);
  if (!path) return std::unexpected(path.error());
  models::session::SessionOptions options;
  options.mem_limit = models::session::kGpuMemLimit;
  options.threads = 4;
  options.use_gpu = true;
  auto created = models::session::create_session(*path, options);
  if (!created) {
    std::string message = fmt::format("Failed to load the depth model: {}", created.error());
    ErrorCode code = load_failure_code(message);
    return std::unexpected(HeadlessError::make(code, std::move(message)));
  }
  engine.depth_estimator.reset();
  engine.depth_estimator.emplace(models::depth::DepthEstimator{std::move(created->session)});
  return {};
}

std::expected<void, std::string> engine_reload_bg_remover(HeadlessEngine& engine) {
  if (!engine.model_id) return std::unexpected(std::string("no background model loaded"));
  const std::string id = *engine.model_id;
  engine.bg_remover.reset();  // free its GPU memory before the new session asks for memory
  auto loaded = engine_load_bg_remover(engine, id);
  if (!loaded) return std::unexpected(std::move(loaded.error().message));
  return {};
}

}  // namespace brisquel::headless
