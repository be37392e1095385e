#pragma once
// The desktop program's shared state. Every member but the cancel flag is touched only while the caller
// holds the state's lock.
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "models/residency.hpp"
#include "pipeline/cache.hpp"

namespace brisquel {

struct AppState {
  models::residency::ResidentModels models;
  // Read by a running batch without the lock; only ever set to true by the cancel command.
  std::shared_ptr<std::atomic<bool>> batch_cancel = std::make_shared<std::atomic<bool>>(false);
  pipeline::cache::PreviewCaches preview_caches;
};

// The residency of the desktop state: models::residency's calls on `state.models`, whose memory checkpoints
// list the preview caches too.
models::residency::Checkpoint cache_checkpoint(const AppState& state);
std::expected<void, std::string> ensure_bg_model(AppState& state,
                                                 const models::residency::ModelsDirResolver& models_dir,
                                                 std::string_view model_id);
std::expected<void, std::string> ensure_depth_estimator(AppState& state,
                                                        const models::residency::ModelsDirResolver& models_dir);
void unload_models(AppState& state);

// A step (remover or null, depth estimator or null, preview caches) under the GPU retry of the residency.
template <typename Step>
auto run_with_gpu_retry(AppState& state, const models::residency::ModelsDirResolver& models_dir,
                        std::string_view model_id, Step&& step) {
  return models::residency::run_with_gpu_retry(
      state.models, models_dir, model_id,
      [&](models::background::BackgroundRemover* remover, models::depth::DepthEstimator* depth) {
        return step(remover, depth, state.preview_caches);
      },
      cache_checkpoint(state));
}

}  // namespace brisquel
