#pragma once
// The model sessions a process keeps resident (background remover, depth estimator, upscaler): one loader per
// kind, switching and dropping them, and one retry of a GPU-heavy step after GPU memory ran out.
#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/logging.hpp"
#include "models/background.hpp"
#include "models/depth.hpp"
#include "models/session.hpp"
#include "models/upscaler.hpp"

namespace brisquel::models::residency {

// The resident sessions. Not synchronised: the owner guards it (the desktop state's lock, the console engine's
// one thread).
struct ResidentModels {
  // Model file the background remover was built from; empty when none was loaded.
  std::filesystem::path loaded_bg_model_path;
  std::optional<background::BackgroundRemover> bg_remover;
  std::optional<depth::DepthEstimator> depth_estimator;
  std::optional<upscaler::Upscaler> upscaler;
};

// Resolves the models folder of the application data folder, or gives its error text; the desktop passes
// download::models_dir, tests a folder of their own.
using ModelsDirResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

// Takes the memory checkpoint of a model load under its label. The desktop passes one that lists its preview
// caches too; without one, the checkpoint line holds the resident memory alone.
using Checkpoint = std::function<void(std::string_view label)>;

// True for the background-removal models of the catalogue (ids beginning "birefnet-" or "ben2").
bool is_background_model_id(std::string_view model_id);

// Loads, or switches to, the background model <models>/<id>.onnx; reuses the resident one for the same file.
// Drops the upscaler before building. Errors: an id outside the catalogue's background models, the resolver's
// text, "Model {} not downloaded", background::unloadable_model_text. A load ends with the checkpoint
// "after_bg_model_load".
std::expected<void, std::string> ensure_bg_model(ResidentModels& models, const ModelsDirResolver& models_dir,
                                                 std::string_view model_id, const Checkpoint& checkpoint = {});

// Builds the background remover of `model_id` from the file at `path` and puts it in place of the resident one,
// which goes only once the new one is built. The caller has checked the id. Drops the upscaler before building.
// Error: background::unloadable_model_text. A load ends with the checkpoint "after_bg_model_load".
std::expected<void, std::string> load_bg_model(ResidentModels& models, const std::filesystem::path& path,
                                               std::string_view model_id, const Checkpoint& checkpoint = {});

// Loads the depth estimator when its file is present; a missing file is no error. Error: "The depth model (...)
// could not be loaded (the file is damaged, incomplete or not a model): {}".
std::expected<void, std::string> ensure_depth_estimator(ResidentModels& models, const ModelsDirResolver& models_dir);

// Drops every model and empties the record of the last execution provider.
void unload_models(ResidentModels& models);

// A step run with the resident models: (remover or null, depth estimator or null) -> std::expected<T, std::string>.
// When its error is a GPU out-of-memory text, `before_retry` runs (when set), the remover is dropped and built
// again by `reload` (() -> std::expected<void, std::string>), and the step runs once more; that second result is
// returned as it comes. A failed reload leaves no remover and joins both texts.
template <typename Step, typename Reload>
auto retry_after_gpu_oom(ResidentModels& models, Step&& step, Reload&& reload,
                         const std::function<void()>& before_retry = {}) {
  auto run = [&] {
    return step(models.bg_remover ? &*models.bg_remover : nullptr,
                models.depth_estimator ? &*models.depth_estimator : nullptr);
  };
  auto first = run();
  using Result = decltype(first);
  if (first.has_value() || !session::is_gpu_oom_error(first.error())) return first;
  logging::info(session::kTarget,
                "GPU out of memory ({}); reloading the model session to defragment GPU memory and retrying once",
                first.error());
  if (before_retry) before_retry();
  models.bg_remover.reset();
  auto rebuilt = reload();
  if (!rebuilt)
    return Result(std::unexpect,
                  fmt::format("{}; reloading the model to retry also failed: {}", first.error(), rebuilt.error()));
  return Result(run());
}

// retry_after_gpu_oom with the remover built again by ensure_bg_model for `model_id`.
template <typename Step>
auto run_with_gpu_retry(ResidentModels& models, const ModelsDirResolver& models_dir, std::string_view model_id,
                        Step&& step, const Checkpoint& checkpoint = {}) {
  return retry_after_gpu_oom(models, std::forward<Step>(step),
                             [&] { return ensure_bg_model(models, models_dir, model_id, checkpoint); });
}

}  // namespace brisquel::models::residency
