// Full-resolution output from the desktop state: one photo's export, and the desktop batch over a list of photos.
// The caller holds the state's lock.
#include <fmt/format.h>

#include <omp.h>

#include "base/atomic_file.hpp"
#include "base/logging.hpp"
#include "base/memory_debug.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/photo_step.hpp"
#include "headless/config.hpp"
#include "imaging/image_loader.hpp"
#include "models/residency.hpp"
#include "pipeline/batch.hpp"
#include "pipeline/encoding.hpp"
#include "pipeline/export.hpp"
#include "pipeline/smart_upscale.hpp"
#include "startup/cpu_budget.hpp"

namespace brisquel::commands {

namespace fs = std::filesystem;

namespace {

models::residency::ModelsDirResolver models_resolver(const AppHandle& app) {
  return [&app] { return app.models_dir(); };
}

// The path with links and dot components resolved as far as it exists; empty when that fails.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? fs::path() : r;
}

// The page's output folder: absolute (a relative one would land under whatever the working folder is).
std::expected<void, std::string> check_output_dir(const std::string& output_dir) {
  if (auto ok = paths::check_no_nul(output_dir); !ok) return ok;
  if (output_dir.empty() || !fs::path(output_dir).is_absolute())
    return std::unexpected(fmt::format("The output folder must be an absolute path: {}", json::utf8_lossy(output_dir)));
  return {};
}

// The folders a batch writes into: the output folder, or one subfolder per preset; none may hold an input photo.
std::expected<void, std::string> check_batch_folders(const std::vector<std::string>& image_paths,
                                                     const ProcessingConfig& config) {
  if (auto ok = check_output_dir(config.output_dir); !ok) return ok;
  std::vector<fs::path> folders{resolved(config.output_dir)};
  if (config.crop_presets.size() >= 2)
    for (const std::string& preset : config.crop_presets)
      folders.push_back(resolved(fs::path(config.output_dir) / preset));
  for (const std::string& image : image_paths) {
    const fs::path folder = resolved(fs::path(image).parent_path());
    if (folder.empty()) continue;
    if (std::find(folders.begin(), folders.end(), folder) != folders.end())
      return std::unexpected(fmt::format("The output folder {} holds input photos ({}); choose another output folder",
                                         json::utf8_lossy(folder.native()), json::utf8_lossy(image)));
  }
  return {};
}

// Smart upscaling ahead of an export: the cut-out is made, then upscaled when a canvas needs more pixels than the
// photo has and the cut-out fits the upscaler; an entry that already holds an upscale (Upscale 4x) keeps it. Gives
// the note of an upscale that was wanted and not done; never fails the photo (the export then says what failed).
std::optional<std::string> smart_upscale_for_export(AppState& state, const AppHandle& app,
                                                    const std::string& image_path, const ProcessingConfig& config,
                                                    const std::optional<std::filesystem::path>& exposure_model) {
  if (!config.smart_upscale || config.crop_presets.empty() || config.background.bg_type == BgType::None) return {};
  if (!state.models.bg_remover) return {};
  const auto model = upscaler_model_file(app);
  if (!model) return {};
  if (!pipeline::exporting::prepare_cut_out(*state.models.bg_remover, state.preview_caches, image_path, config))
    return {};
  auto found = state.preview_caches.find(pipeline::cache_key(image_path));
  if (found == state.preview_caches.end() || !found->second.mask || found->second.upscaled_prod) return {};
  pipeline::cache::PreviewCacheEntry& entry = found->second;
  const auto decision = pipeline::smart_upscale::decide(*entry.mask, config);
  if (!decision.upscale) return decision.note;
  free_gpu_memory_for_upscaler(state);
  auto upscaled =
      pipeline::smart_upscale::upscale_cut_out(entry, state.models.upscaler, *model, config, exposure_model);
  if (!upscaled) {
    logging::warn(kTarget, "[export] smart upscale failed, exporting without it: {}", upscaled.error());
    return pipeline::smart_upscale::failed_note(upscaled.error());
  }
  return {};
}

}  // namespace

bool cut_out_and_start_next(AppState& state, const AppHandle& app, const std::string& image_path,
                            const ProcessingConfig& config, const NextPhoto& next) {
  auto masked = run_with_gpu_retry(state, models_resolver(app), config.bg_model_id,
                                   [&](models::background::BackgroundRemover* remover, models::depth::DepthEstimator*,
                                       pipeline::cache::PreviewCaches& caches) -> std::expected<void, std::string> {
                                     if (remover == nullptr)
                                       return std::unexpected(std::string("Background remover not available"));
                                     return pipeline::exporting::prepare_cut_out(*remover, caches, image_path, config);
                                   });
  const std::string next_key = pipeline::cache_key(next.image_path);
  const auto cached = state.preview_caches.find(next_key);
  const bool next_ready =
      cached != state.preview_caches.end() && cached->second.mask && cached->second.mask_model_id == config.bg_model_id;
  if (!masked || !state.models.bg_remover || next_ready || next_key == pipeline::cache_key(image_path)) return false;
  ProcessingConfig next_config = config;
  next_config.source_rotation = next.source_rotation;
  start_photo_ahead(state, next.image_path, next_config);
  return true;
}

void beside_model(const std::function<void()>& work) {
  const int all = omp_get_max_threads();
  const auto cores = cpu_budget::usable_cores();
  const auto model = cpu_budget::model_threads(models::session::kModelThreads);
  omp_set_num_threads(static_cast<int>(cores > model ? cores - model : 1));
  work();
  omp_set_num_threads(all);
}

Outcome export_single(AppState& state, const AppHandle& app, const std::string& image_path,
                      const ProcessingConfig& config, const std::string& output_dir,
                      const std::optional<std::string>& output_path, const std::optional<NextPhoto>& next,
                      bool skip_existing) {
  if (auto ok = check_output_dir(output_dir); !ok) return std::unexpected(ok.error());
  if (output_path && !fs::path(*output_path).is_absolute())
    return std::unexpected(fmt::format("The output file must be an absolute path: {}", json::utf8_lossy(*output_path)));
  // A re-run passes over a photo whose files are all there: exports are renamed into place, so a file under its
  // final name is whole.
  if (skip_existing && !output_path) {
    const std::vector<fs::path> outs = headless::output_paths(image_path, config, output_dir);
    const auto present = [](const fs::path& out) {
      std::error_code ec;
      return fs::is_regular_file(out, ec);
    };
    if (std::all_of(outs.begin(), outs.end(), present)) {
      ExportResult kept{.skipped = true};
      for (const fs::path& out : outs) kept.paths.push_back(out.string());
      return serialize_export_result(kept);
    }
  }
  atomic_file::remove_stale_temporaries(output_path ? fs::path(*output_path).parent_path() : fs::path(output_dir));
  const std::string key = pipeline::cache_key(image_path);
  // This photo when a run's previous export prepared it, made the way this export would make it.
  std::optional<pipeline::cache::PreviewCacheEntry> prepared =
      take_photo_ahead(state, key, config.bg_model_id, config.source_rotation);
  const bool needs_remover = config.background.bg_type != BgType::None;
  if (needs_remover) {
    if (auto loaded = ensure_bg_model(state, models_resolver(app), config.bg_model_id); !loaded)
      return std::unexpected(loaded.error());
  }
  const bool was_cached = state.preview_caches.contains(key);
  if (prepared && !was_cached) {
    logging::debug(pipeline::exporting::kTarget, "[export] prepared beside the previous export: {}", key);
    pipeline::cache::add_entry(state.preview_caches, key, std::move(*prepared));
  }
  const pipeline::PipelineHost handle = app.pipeline_host();
  const auto exposure_model = pipeline::resolve_iat_model_path(&handle);
  // Before the depth model, which the upscaler may push out of GPU memory.
  const std::optional<std::string> upscale_note =
      smart_upscale_for_export(state, app, image_path, config, exposure_model);
  if (pipeline::is_depth_shadow(config.shadow.shadow_type)) {
    if (auto depth = ensure_depth_estimator(state, models_resolver(app)); !depth) return std::unexpected(depth.error());
  }

  auto step = app.seam.export_photo ? app.seam.export_photo : PipelineSeam::ExportFn(pipeline::exporting::export_photo);
  auto run = [&](models::background::BackgroundRemover* remover, models::depth::DepthEstimator* depth,
                 pipeline::cache::PreviewCaches& caches) {
    return step(remover, depth, caches, image_path, config, output_dir, output_path, exposure_model);
  };

  // The next photo of the run is cut out beside this export: this photo's mask first, with the remover to itself.
  const bool beside = next && needs_remover && pipeline::wants_cut_out(config) && !app.seam.export_photo &&
                      cut_out_and_start_next(state, app, image_path, config, *next);

  std::expected<ExportResult, std::string> result =
      run_photo_step(state, models_resolver(app), config.bg_model_id, beside, needs_remover, run);
  if (!result) result = std::unexpected(advise_on_gpu_oom(std::move(result.error())));

  // The caches keep the keys they had: an entry the export made goes again, a cached one loses its upscale.
  if (was_cached) {
    if (auto it = state.preview_caches.find(key); it != state.preview_caches.end())
      pipeline::cache::drop_upscaled_product(it->second);
  } else {
    state.preview_caches.erase(key);
  }
  if (!result) return std::unexpected(result.error());
  if (upscale_note) result->notes.push_back(*upscale_note);
  return serialize_export_result(*result);
}

Bound export_single_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(path, a.required("imagePath", read_path));
  BRISQUEL_ARG(config, a.required("config", read_config));
  BRISQUEL_ARG(output_dir, a.required("outputDir", read_path));
  BRISQUEL_ARG(output_path, a.optional("outputPath", read_path));
  BRISQUEL_ARG(next, next_photo_arg(a));
  BRISQUEL_ARG(skip_existing, a.optional("skipExisting", read_bool));
  const bool skip = skip_existing.value_or(false);
  return Work{.with_state = [app, path, config, output_dir, output_path, next, skip](AppState& s) {
    return export_single(s, *app, path, config, output_dir, output_path, next, skip);
  }};
}

std::string batch_stem(std::string_view image_path) {
  auto stem = paths::file_stem(image_path);
  if (!stem || stem->empty() || !json::is_valid_utf8(*stem)) return "output";
  return std::string(*stem);
}

namespace {

// The batch's run after its models are ready; writes into `written` as it goes.
std::expected<void, std::string> run_batch(AppState& state, const AppHandle& app,
                                           const std::vector<std::string>& image_paths, const ProcessingConfig& config,
                                           const std::shared_ptr<std::atomic<bool>>& cancel,
                                           pipeline::batch::BatchModels& own, std::vector<std::string>& written) {
  auto models = app.models_dir();
  if (!models) return std::unexpected(models.error());
  // A resident remover was announced when it was loaded.
  auto options = models::session::session_options_for_model(config.bg_model_id, !state.models.bg_remover.has_value());
  auto loaded =
      pipeline::batch::init_batch_models(config, *models, options, state.models.bg_remover.has_value(),
                                         state.models.upscaler.has_value(), state.models.depth_estimator.has_value());
  if (!loaded) return std::unexpected(loaded.error());
  own = std::move(*loaded);

  if (!state.models.bg_remover && !own.bg_remover)
    return std::unexpected(std::string("Background remover not available"));
  auto& remover = state.models.bg_remover ? *state.models.bg_remover : *own.bg_remover;
  auto* upscaler = state.models.upscaler ? &*state.models.upscaler : (own.upscaler ? &*own.upscaler : nullptr);
  auto* depth = state.models.depth_estimator ? &*state.models.depth_estimator
                                             : (own.depth_estimator ? &*own.depth_estimator : nullptr);
  const pipeline::PipelineHost handle = app.pipeline_host();
  const auto exposure_model = pipeline::resolve_iat_model_path(&handle);
  const std::string_view extension = export_format_extension(config.export_format);
  const bool preset_folders = config.crop_presets.size() >= 2;

  // Outputs never replace a photo of the batch. A path that cannot be resolved (a name too long, a loop of links)
  // fails when its turn comes, with the photos before it written.
  std::vector<fs::path> inputs;
  inputs.reserve(image_paths.size());
  for (const auto& p : image_paths) inputs.push_back(resolved(p));

  const uint64_t total = image_paths.size();
  for (uint64_t i = 0; i < total; ++i) {
    if (cancel->load()) break;
    const std::string& image_path = image_paths[i];
    auto progress = batch_progress_to_json(events::kBatchProgress, {i + 1, total, image_path, "processing"});
    app.send(progress.event, progress.payload);

    auto photo = image_loader::load_image(image_path);
    if (!photo) return std::unexpected(photo.error());
    if (config.source_rotation != 0)
      *photo = image_loader::apply_source_rotation(std::move(*photo), config.source_rotation);
    auto outputs = pipeline::batch::process_photo_for_batch(remover, upscaler, depth, *photo, config, exposure_model);
    if (!outputs) return std::unexpected(outputs.error());
    photo = {};
    const std::string stem = batch_stem(image_path);
    for (auto& [preset, image] : *outputs) {
      fs::path folder = preset_folders ? fs::path(config.output_dir) / preset : fs::path(config.output_dir);
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return std::unexpected(os_error_text(ec));
      fs::path file = folder / fmt::format("{}_{}.{}", stem, preset, extension);
      if (std::find(inputs.begin(), inputs.end(), resolved(file)) != inputs.end())
        return std::unexpected(fmt::format("Refusing to write over the input photo {}", file.string()));
      auto saved = pipeline::encoding::save_output_image(image, file, config);
      if (!saved) return std::unexpected(saved.error());
      written.push_back(json::utf8_lossy(file.native()));
    }
  }
  return {};
}

}  // namespace

Outcome process_batch(AppState& state, const AppHandle& app, const std::vector<std::string>& image_paths,
                      const ProcessingConfig& given) {
  // Each preset once, in the order given.
  ProcessingConfig config = given;
  config.crop_presets.clear();
  for (const std::string& preset : given.crop_presets)
    if (std::find(config.crop_presets.begin(), config.crop_presets.end(), preset) == config.crop_presets.end())
      config.crop_presets.push_back(preset);
  if (auto ok = check_batch_folders(image_paths, config); !ok) return std::unexpected(ok.error());
  atomic_file::remove_stale_temporaries(config.output_dir);
  if (config.crop_presets.size() >= 2)
    for (const std::string& preset : config.crop_presets)
      atomic_file::remove_stale_temporaries(fs::path(config.output_dir) / preset);
  if (pipeline::wants_cut_out(config)) {
    if (auto loaded = ensure_bg_model(state, models_resolver(app), config.bg_model_id); !loaded)
      return std::unexpected(loaded.error());
  }
  if (pipeline::is_depth_shadow(config.shadow.shadow_type)) {
    if (auto depth = ensure_depth_estimator(state, models_resolver(app)); !depth) return std::unexpected(depth.error());
  }
  std::shared_ptr<std::atomic<bool>> cancel = state.batch_cancel;
  cancel->store(false);
  pipeline::cache::log_memory_snapshot("before_process_batch", state.preview_caches);

  std::vector<std::string> written;
  std::expected<void, std::string> run;
  {
    pipeline::batch::BatchModels own;
    run = run_batch(state, app, image_paths, config, cancel, own, written);
  }                                 // the batch's own models go here
  pipeline::return_freed_memory();  // the batch's photos are done with
  pipeline::cache::log_memory_snapshot("after_process_batch", state.preview_caches);
  if (!run) return std::unexpected(advise_on_gpu_oom(std::move(run.error())));
  std::string out;
  json::Writer w(out);
  w.value(written);
  return out;
}

Bound process_batch_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(paths, a.required("imagePaths", read_paths));
  BRISQUEL_ARG(config, a.required("config", read_config));
  return Work{.with_state = [app, paths, config](AppState& s) { return process_batch(s, *app, paths, config); }};
}

}  // namespace brisquel::commands
