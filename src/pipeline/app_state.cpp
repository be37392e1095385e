#include "pipeline/app_state.hpp"

namespace brisquel {

models::residency::Checkpoint cache_checkpoint(const AppState& state) {
  return [&state](std::string_view label) { pipeline::cache::log_memory_snapshot(label, state.preview_caches); };
}

std::expected<void, std::string> ensure_bg_model(AppState& state,
                                                 const models::residency::ModelsDirResolver& models_dir,
                                                 std::string_view model_id) {
  return models::residency::ensure_bg_model(state.models, models_dir, model_id, cache_checkpoint(state));
}

std::expected<void, std::string> ensure_depth_estimator(AppState& state,
                                                        const models::residency::ModelsDirResolver& models_dir) {
  return models::residency::ensure_depth_estimator(state.models, models_dir);
}

void unload_models(AppState& state) { models::residency::unload_models(state.models); }

}  // namespace brisquel
