#pragma once
// Which models the desktop state holds: load, switch and drop them, and retry a GPU-heavy step once after
// GPU memory ran out.
#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "app_state.hpp"
#include "logging.hpp"
#include "models/session.hpp"

namespace brisquel {

// Resolves the models folder of the application data folder, or gives its error text; the desktop passes
// download::models_dir, tests a folder of their own.
using ModelsDirResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

// True for the background-removal models of the catalogue (ids beginning "birefnet-" or "ben2").
bool is_background_model_id(std::string_view model_id);

// Loads, or switches to, the background model <models>/<id>.onnx; reuses the resident one for the same file.
// Drops the upscaler before building. Errors: an id outside the catalogue's background models, the resolver's text, "Model {} not downloaded",
// "Failed to load BG removal model '{}': {}".
std::expected<void, std::string> ensure_bg_model(AppState& state, const ModelsDirResolver& models_dir,
                                                 std::string_view model_id);

// Loads the depth estimator when its file is present; a missing file is no error.
std::expected<void, std::string> ensure_depth_estimator(AppState& state, const ModelsDirResolver& models_dir);

// Drops every model and empties the record of the last execution provider.
void unload_models(AppState& state);

}  // namespace brisquel

namespace brisquel::models::session {

// A step run with the resident models: (remover or null, depth estimator or null, preview caches) ->
// std::expected<T, std::string>. When its error is a GPU out-of-memory text, the remover is dropped, built again
// for `model_id`, and the step runs once more; that second result is returned as it comes.
template <typename Step>
auto run_with_gpu_retry(AppState& state, const ModelsDirResolver& models_dir, std::string_view model_id, Step&& step) {
  auto run = [&] {
    return step(state.bg_remover ? &*state.bg_remover : nullptr,
                state.depth_estimator ? &*state.depth_estimator : nullptr, state.preview_caches);
  };
  auto first = run();
  using Result = decltype(first);
  if (first.has_value() || !is_gpu_oom_error(first.error())) return first;
  logging::warn(kTarget,
                "GPU out of memory ({}); reloading the model session to defragment GPU memory and retrying once",
                first.error());
  state.bg_remover.reset();
  auto rebuilt = ensure_bg_model(state, models_dir, model_id);
  if (!rebuilt)
    return Result(std::unexpect,
                  fmt::format("{}; reloading the model to retry also failed: {}", first.error(), rebuilt.error()));
  return Result(run());
}

// The preview step (process_single_preview with the caller's own arguments bound) under the retry protocol.
template <typename Step>
auto preview_with_gpu_retry(AppState& state, const ModelsDirResolver& models_dir, std::string_view model_id,
                            Step&& step) {
  return run_with_gpu_retry(state, models_dir, model_id, std::forward<Step>(step));
}

// The export step (export_photo with the caller's own arguments bound) under the retry protocol.
template <typename Step>
auto export_with_gpu_retry(AppState& state, const ModelsDirResolver& models_dir, std::string_view model_id,
                           Step&& step) {
  return run_with_gpu_retry(state, models_dir, model_id, std::forward<Step>(step));
}

}  // namespace brisquel::models::session
