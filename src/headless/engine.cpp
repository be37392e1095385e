/*
 * Owns the path from a batch request to a finished export: it preloads the GPU libraries, loads
 * the sessions the batch needs into one HeadlessEngine, then exports photos with them. The engine
 * is the shared state, and the export steps read its sessions at the moment of each call, so a
 * session replaced between two attempts is picked up without being passed along. A background
 * session can be lost when its reload fails after GPU memory ran out. `lost_after` then carries
 * that failure to the next photo that needs the model, which tries the reload again before its
 * export.
 */
#include "headless/engine.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "gpu/cuda_runtime.hpp"
#include "gpu/hardware.hpp"
#include "models/catalogue.hpp"
#include "models/residency.hpp"
#include "pipeline/export.hpp"

namespace brisquel::headless {
namespace {

constexpr std::string_view kTarget = "brisquel_lib::headless::engine";

// Every provider falls back to the CPU, so a session that still cannot be made is the file's fault unless GPU memory
// ran out.
ErrorCode load_failure_code(const std::string& message) {
  return models::session::is_gpu_oom_error(message) ? ErrorCode::GpuOutOfMemory : ErrorCode::ModelMissing;
}

}  // namespace

std::expected<void, HeadlessError> engine_load_bg_remover(HeadlessEngine& engine, const std::string& model_id) {
  // The caller chose a downloaded model; a missing file fails in the session creation.
  const std::filesystem::path path = engine.models_folder / fmt::format("{}.onnx", model_id);
  if (auto loaded = models::residency::load_bg_model(engine.models, path, model_id); !loaded) {
    // The code is worked out in its own statement because the next one moves the message away, and
    // the order in which call arguments are evaluated isn't fixed.
    ErrorCode code = load_failure_code(loaded.error());
    return std::unexpected(HeadlessError::make(code, std::move(loaded.error())));
  }
  engine.bg_provider = engine.models.bg_remover->provider;
  // Set only after a successful load, so a failed one leaves the former id, which
  // engine_reload_bg_remover needs for a later attempt.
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
  // Checked first so that an absent file gives the message telling the user what to do, not a
  // session error. The path itself is dropped, as the residency takes only the folder.
  if (auto path = depth_model_path(engine); !path) return std::unexpected(path.error());
  const models::residency::ModelsDirResolver folder = [&engine] { return engine.models_folder; };
  if (auto loaded = models::residency::ensure_depth_estimator(engine.models, folder); !loaded) {
    ErrorCode code = load_failure_code(loaded.error());
    return std::unexpected(HeadlessError::make(code, std::move(loaded.error())));
  }
  return {};
}

std::expected<void, std::string> engine_reload_bg_remover(HeadlessEngine& engine) {
  // Returns before the reset below, so an engine that never loaded a background model isn't
  // changed.
  if (!engine.model_id) return std::unexpected(std::string("no background model loaded"));
  // A copy, because the load takes the id by reference and assigns to `engine.model_id`; the
  // argument must not be that same string.
  const std::string id = *engine.model_id;
  // From here a failed load leaves the engine without a remover but with its `model_id`.
  // engine_process_photo recognises a lost session by this empty remover.
  engine.models.bg_remover.reset();  // free its GPU memory before the new session asks for memory
  auto loaded = engine_load_bg_remover(engine, id);
  if (!loaded) return std::unexpected(std::move(loaded.error().message));
  return {};
}

void prepare_gpu_libraries(const std::filesystem::path& data_dir) {
  std::optional<std::filesystem::path> cuda;
  std::optional<std::filesystem::path> cudnn;
  if (cuda_runtime::cuda_runtime_installed(data_dir)) cuda = download::cuda_runtime_dir_in(data_dir);
  const std::filesystem::path cudnn_dir = download::cudnn_dir_in(data_dir);
  std::error_code ec;
  // symlink_status doesn't follow links, so a link counts as present even when its target is gone.
  // With the error code passed, a folder that can't be examined counts as absent instead of
  // throwing.
  if (std::filesystem::exists(std::filesystem::symlink_status(cudnn_dir, ec))) cudnn = cudnn_dir;
  cuda_runtime::preload_gpu_runtime(cuda, cudnn);
}

bool gpu_supports_fp16() { return hardware::detect_gpu_info().supports_fp16; }

EnvironmentProbe probe_headless_environment(const std::filesystem::path& data_dir) {
  // Comes before the queries below so that they run with the installed libraries already loaded.
  prepare_gpu_libraries(data_dir);
  const AppSettings saved = settings::load_settings_or_default(data_dir / "settings.json");
  // Both values must match: a skip saved with flow 1 gives false here, and the set-up state is
  // then worked out as if nothing had been skipped.
  const bool skipped = saved.gpuSetupSkipped == true && saved.gpuSetupSkipFlow == 2u;
  EnvironmentProbe probe;
  probe.setup = hardware::gpu_setup_state(data_dir, skipped);
  probe.diagnostics = hardware::gpu_diagnostics(data_dir);
  probe.supports_fp16 = hardware::detect_gpu_info().supports_fp16;
  return probe;
}

EngineInit init_batch_engine(const EngineInitRequest& req) {
  HeadlessEngine engine;
  engine.models_folder = req.models_folder;
  engine.iat_model_path = req.iat_model_path;
  // Takes precedence over the other two flags: with no photo to process, neither GPU libraries nor
  // models are loaded, even if `needs_depth` is set.
  if (!req.needs_processing) return EngineInit{std::move(engine), std::nullopt};
  // Must precede both loads below, since the sessions they create may run on these libraries.
  prepare_gpu_libraries(req.data_dir);
  // Depth goes first, so its failure ends the set-up before a background model is chosen, and the
  // result carries no model id.
  if (req.needs_depth) {
    if (auto loaded = engine_load_depth_estimator(engine); !loaded)
      return EngineInit{std::unexpected(std::move(loaded.error())), std::nullopt};
  }
  if (!req.needs_bg_model) return EngineInit{std::move(engine), std::nullopt};
  const bool fp16 = gpu_supports_fp16();
  const auto downloaded = collect_background_models(models::catalogue::model_catalogue(), req.models_folder);
  auto model = choose_model(req.requested_model, req.saved_model, downloaded, fp16);
  if (!model) return EngineInit{std::unexpected(std::move(model.error())), std::nullopt};
  // The one failure that reports an id: the choice had succeeded, so the caller can still name the
  // model that didn't load.
  if (auto loaded = engine_load_bg_remover(engine, *model); !loaded)
    return EngineInit{std::unexpected(std::move(loaded.error())), *model};
  return EngineInit{std::move(engine), *model};
}

std::expected<ExportResult, std::string> engine_export_photo(HeadlessEngine& engine, const std::string& input,
                                                             const ProcessingConfig& config,
                                                             const std::string& out_dir) {
  // Same export as the window's; a fresh cache per photo so nothing of one photo outlives it.
  pipeline::cache::PreviewCaches caches;
  return export_prepared(engine, caches, input, config, out_dir);
}

std::expected<ExportResult, std::string> export_prepared(HeadlessEngine& engine, pipeline::cache::PreviewCaches& caches,
                                                         const std::string& input, const ProcessingConfig& config,
                                                         const std::string& out_dir) {
  models::residency::ResidentModels& m = engine.models;
  // The pointers refer into the engine's own optionals and are taken afresh on each call; a reset
  // or reload would leave a stored one dangling. A session that isn't loaded is passed as nullptr.
  return pipeline::exporting::export_photo(m.bg_remover ? &*m.bg_remover : nullptr,
                                           m.depth_estimator ? &*m.depth_estimator : nullptr, caches, input, config,
                                           out_dir, std::nullopt, engine.iat_model_path);
}

std::expected<ExportResult, std::string> export_with_oom_retry(HeadlessEngine& engine, const std::string& input,
                                                               const ProcessingConfig& config,
                                                               const std::string& out_dir,
                                                               const std::function<void()>& on_retry,
                                                               const EngineExport& export_step) {
  // The session pointers offered to the first callback are ignored because `export_step` reaches
  // the same sessions through the engine. The second attempt therefore uses the remover that the
  // reload callback has just put there.
  return models::residency::retry_after_gpu_oom(
      engine.models,
      [&](models::background::BackgroundRemover*, models::depth::DepthEstimator*) {
        return export_step(engine, input, config, out_dir);
      },
      [&] { return engine_reload_bg_remover(engine); }, on_retry);
}

std::expected<ExportResult, std::string> engine_process_photo(HeadlessEngine& engine, const std::string& input,
                                                              const ProcessingConfig& config,
                                                              const std::string& out_dir,
                                                              const std::function<void()>& on_retry,
                                                              const EngineExport& export_step) {
  // A photo that keeps its background skips the reload and leaves `lost_after` set for a later
  // one. For example, if photo 3 loses the session and photo 4 needs no cut-out, photo 5 is the
  // one that reloads.
  if (config.remove_bg && config.background.bg_type != BgType::None && engine.lost_after) {
    logging::info(kTarget, "[headless] reloading the background model, lost after: {}", *engine.lost_after);
    // On failure `lost_after` stays as it was, so the next photo that needs the model tries again
    // and still quotes the original error.
    if (auto reloaded = engine_reload_bg_remover(engine); !reloaded)
      return std::unexpected(fmt::format(
          "The background model could not be reloaded after an earlier GPU out-of-memory error ({}). Earlier error: {}",
          reloaded.error(), *engine.lost_after));
    engine.lost_after.reset();
  }
  // Without a background session there is nothing for the retry to rebuild, so the export runs
  // once and its failure is final, even when GPU memory ran out.
  if (!engine.models.bg_remover) return export_step(engine, input, config, out_dir);
  auto result = export_with_oom_retry(engine, input, config, out_dir, on_retry, export_step);
  // A failure with the remover still loaded concerns this photo alone. If the remover is gone too,
  // the recovery dropped it and couldn't build it again, so the text is kept for the next photo.
  if (!result && !engine.models.bg_remover) engine.lost_after = result.error();
  return result;
}

}  // namespace brisquel::headless
