#pragma once
// The desktop program's shared state. Every member but the cancel flag is touched only while the caller
// holds the state's lock.
#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/records.hpp"
#include "models/residency.hpp"
#include "pipeline/cache.hpp"

namespace brisquel {

// A photo loaded and cut out on a worker thread for a run's next export while the current photo exports, with the
// settings it was made with.
struct PhotoAhead {
  std::string key;
  std::string model_id;
  uint32_t rotation = 0;
  std::future<std::expected<pipeline::cache::PreviewCacheEntry, std::string>> entry;
};

struct AppState {
  models::residency::ResidentModels models;
  // Read by a running batch without the lock; only ever set to true by the cancel command.
  std::shared_ptr<std::atomic<bool>> batch_cancel = std::make_shared<std::atomic<bool>>(false);
  pipeline::cache::PreviewCaches preview_caches;
  // While its worker runs, the worker uses models.bg_remover: only the export that takes it runs beside it.
  std::optional<PhotoAhead> photo_ahead;
};

// Starts preparing `image_path` (loaded with config.source_rotation, cut out with the resident remover, which must
// be loaded) on a worker thread; whatever was prepared before is dropped first.
void start_photo_ahead(AppState& state, const std::string& image_path, const ProcessingConfig& config);

// Waits for the photo prepared ahead and hands it over when it is `key` made with this model and rotation and
// prepared without failure; anything else prepared is dropped. Nothing is left running either way.
std::optional<pipeline::cache::PreviewCacheEntry> take_photo_ahead(AppState& state, const std::string& key,
                                                                   std::string_view model_id, uint32_t rotation);

// Waits for the photo prepared ahead and drops it: every command but the export that takes it calls this first,
// so that nothing reloads or replaces the remover while the worker uses it.
void drop_photo_ahead(AppState& state);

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
