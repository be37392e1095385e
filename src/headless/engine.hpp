#pragma once
// The model sessions of one console batch, and their loaders.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "headless/core.hpp"
#include "models/background.hpp"
#include "models/depth.hpp"
#include "models/session.hpp"

namespace brisquel::headless {

struct HeadlessEngine {
  std::filesystem::path models_folder;                 // a model file is <id>.onnx in it
  std::optional<std::filesystem::path> iat_model_path;  // the shipped exposure model, when found
  std::optional<models::background::BackgroundRemover> bg_remover;
  std::optional<std::string> model_id;  // id of the background model last loaded; kept when the session is lost
  std::optional<std::string> lost_after;  // failure text of the photo whose recovery lost the session
  std::optional<models::depth::DepthEstimator> depth_estimator;
  std::optional<models::session::ExecutionProvider> bg_provider;  // provider of the background session as loaded
};

// Builds the remover for <models_folder>/<id>.onnx and replaces the engine's one; on failure the engine
// is unchanged and the error is gpu_out_of_memory or gpu_init_failed.
std::expected<void, HeadlessError> engine_load_bg_remover(HeadlessEngine& engine, const std::string& model_id);

// Loads the depth model into the engine (model_missing when its file is absent).
std::expected<void, HeadlessError> engine_load_depth_estimator(HeadlessEngine& engine);

// The depth model's path when a file is there; model_missing otherwise. Reads only models_folder.
std::expected<std::filesystem::path, HeadlessError> depth_model_path(const HeadlessEngine& engine);

// Drops the remover and builds it again for model_id. The error is the load error's message alone.
std::expected<void, std::string> engine_reload_bg_remover(HeadlessEngine& engine);

}  // namespace brisquel::headless
