/*
 * Ties the shared state to the model residency and prepares one photo ahead of its export.
 * start_photo_ahead launches a worker that borrows the resident remover; take_photo_ahead or
 * drop_photo_ahead later waits for it and empties the slot. The worker must end before the remover
 * is unloaded or replaced.
 */
#include "pipeline/app_state.hpp"

#include <omp.h>

#include "pipeline/export.hpp"
#include "pipeline/mod.hpp"
#include "startup/cpu_budget.hpp"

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

void unload_models(AppState& state) {
  // The worker may still hold a reference to the remover, so it has to end before the models are
  // unloaded.
  drop_photo_ahead(state);
  models::residency::unload_models(state.models);
}

void start_photo_ahead(AppState& state, const std::string& image_path, const ProcessingConfig& config) {
  drop_photo_ahead(state);
  const int threads = static_cast<int>(cpu_budget::model_threads(models::session::kModelThreads));
  PhotoAhead ahead{pipeline::cache_key(image_path), config.bg_model_id, config.source_rotation, {}};
  ahead.entry =
      std::async(std::launch::async,
                 [&remover = *state.models.bg_remover, image_path, config,
                  threads]() -> std::expected<pipeline::cache::PreviewCacheEntry, std::string> {
                   // The OpenMP thread count is a setting of the calling thread, so it is made
                   // inside the worker; made outside, it would not apply here.
                   omp_set_num_threads(threads);
                   // A private map keeps the worker off state.preview_caches, which it may not
                   // touch without the state's lock.
                   pipeline::cache::PreviewCaches caches;
                   if (auto made = pipeline::exporting::prepare_cut_out(remover, caches, image_path, config); !made)
                     return std::unexpected(std::move(made.error()));
                   return std::move(caches.begin()->second);
                 });
  state.photo_ahead = std::move(ahead);
}

std::optional<pipeline::cache::PreviewCacheEntry> take_photo_ahead(AppState& state, const std::string& key,
                                                                   std::string_view model_id, uint32_t rotation) {
  if (!state.photo_ahead) return std::nullopt;
  // Emptying the slot first leaves it clear even if get() rethrows an exception from the worker.
  PhotoAhead ahead = std::move(*state.photo_ahead);
  state.photo_ahead.reset();
  auto entry = ahead.entry.get();
  if (!entry || ahead.key != key || ahead.model_id != model_id || ahead.rotation != rotation) return std::nullopt;
  return std::move(*entry);
}

void drop_photo_ahead(AppState& state) {
  if (!state.photo_ahead) return;
  // Waits without reading the result, so a failed preparation is discarded silently.
  state.photo_ahead->entry.wait();
  state.photo_ahead.reset();
}

}  // namespace brisquel
