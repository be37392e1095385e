#pragma once
// One photo's step of a run (Process All's preview, Export All's export) with the models of the desktop state: the
// run's next photo cut out beside it on a worker, or alone with the GPU retry.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "commands/desktop_commands.hpp"
#include "models/session.hpp"
#include "pipeline/app_state.hpp"

namespace brisquel::commands {

// The run's next photo named beside a step (`nextImagePath`, `nextSourceRotation`), if any.
inline std::expected<std::optional<NextPhoto>, std::string> next_photo_arg(const Args& a) {
  BRISQUEL_ARG(path, a.optional("nextImagePath", read_path));
  BRISQUEL_ARG(rotation, a.optional("nextSourceRotation", read_u32));
  if (!path) return std::nullopt;
  return NextPhoto{*path, rotation.value_or(0)};
}

// Cuts this photo out (the remover to itself), then starts cutting the run's next photo out on a worker unless it is
// this photo or is already cut out with the configured model. True when the next photo is being prepared.
bool cut_out_and_start_next(AppState& state, const AppHandle& app, const std::string& image_path,
                            const ProcessingConfig& config, const NextPhoto& next);

// Runs `work` with the pixel loops on the cores the model preparing the next photo leaves.
void beside_model(const std::function<void()>& work);

// `run(remover, depth, caches)` beside the next photo's preparation (a GPU memory failure then ends the preparation
// and is retried), or with the GPU retry when it needs the remover, or once as it is.
template <typename Run>
auto run_photo_step(AppState& state, const models::residency::ModelsDirResolver& models_dir,
                    const std::string& model_id, bool beside, bool needs_remover, Run&& run) {
  auto with_retry = [&] { return run_with_gpu_retry(state, models_dir, model_id, run); };
  auto* remover = state.models.bg_remover ? &*state.models.bg_remover : nullptr;
  auto* depth = state.models.depth_estimator ? &*state.models.depth_estimator : nullptr;
  if (!beside) return needs_remover ? with_retry() : run(remover, depth, state.preview_caches);
  decltype(run(remover, depth, state.preview_caches)) result = std::unexpected(std::string());
  beside_model([&] { result = run(remover, depth, state.preview_caches); });
  if (!result && models::session::is_gpu_oom_error(result.error())) {
    drop_photo_ahead(state);
    result = with_retry();
  }
  return result;
}

}  // namespace brisquel::commands
