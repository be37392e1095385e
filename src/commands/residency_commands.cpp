// Which models the desktop state keeps, and how much preview memory it holds: the background model preload,
// the preview upscale that makes room for the upscaler, and cache eviction. The caller holds the state's lock.
#include <fmt/format.h>

#include "base/memory_debug.hpp"
#include "commands/desktop_commands.hpp"
#include "gpu/model_import.hpp"
#include "models/residency.hpp"
#include "models/session.hpp"
#include "pipeline/batch.hpp"
#include "pipeline/layer_store.hpp"
#include "pipeline/preview.hpp"
#include "pipeline/smart_upscale.hpp"

namespace brisquel::commands {

void preload_bg_model_locked(AppState& state, const AppHandle& app, const std::string& model_id) {
  auto loaded = ensure_bg_model(
      state, [&app] { return app.models_dir(); }, model_id);
  if (!loaded) logging::warn(kTarget, "[app] Background model preload failed: {}", loaded.error());
}

Bound preload_bg_model_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(id, a.required("bgModelId", read_string));
  return Work{.with_state = [app, id](AppState& s) -> Outcome {
    preload_bg_model_locked(s, *app, id);
    return "null";
  }};
}

std::expected<std::filesystem::path, std::string> upscaler_model_file(const AppHandle& app) {
  auto models = app.models_dir();
  if (!models) return std::unexpected(models.error());
  std::filesystem::path file = *models / pipeline::batch::kUpscalerFile;
  if (!models::session::model_file_present(file)) return std::unexpected(std::string("HFA2k model not downloaded"));
  return file;
}

void free_gpu_memory_for_upscaler(AppState& state) {
  using models::session::ExecutionProvider;
  if (state.models.bg_remover && state.models.bg_remover->provider != ExecutionProvider::Cpu) {
    logging::info(kTarget, "[app] Dropping BG model to free VRAM for upscaler");
    state.models.bg_remover.reset();
  }
  // Cleared whenever no remover is left, so the next load always counts as a first load.
  if (!state.models.bg_remover) state.models.loaded_bg_model_path.clear();
  const auto gpu = models::session::last_execution_provider();
  if (state.models.depth_estimator && gpu && *gpu != ExecutionProvider::Cpu) {
    logging::info(kTarget, "[app] Dropping depth estimator to free VRAM for upscaler");
    state.models.depth_estimator.reset();
  }
}

Outcome upscale_fit(AppState& state, const std::string& image_path) {
  const auto found = state.preview_caches.find(pipeline::cache_key(image_path));
  if (found == state.preview_caches.end()) return std::unexpected(std::string("No preview cache for this image"));
  const auto fit = pipeline::smart_upscale::cut_out_fit(found->second);
  std::string out;
  json::Writer w(out);
  w.begin_object().member("fits", fit.fits).member("width", fit.width).member("height", fit.height);
  w.member("reason", fit.reason).end_object();
  return out;
}

Bound upscale_fit_handler(const Args& a, const std::shared_ptr<AppHandle>&) {
  BRISQUEL_ARG(path, a.required("imagePath", read_path));
  return Work{.with_state = [path](AppState& s) { return upscale_fit(s, path); }};
}

Outcome use_model_file(AppState& state, const AppHandle& app, const std::string& model_id, const std::string& source) {
  auto models = app.models_dir();
  if (!models) return std::unexpected(models.error());
  auto installed = download::import_model_file(model_id, source, *models);
  if (!installed) return std::unexpected(installed.error());
  // A remover built from the file it replaced is stale: the next use loads the new one.
  if (state.models.loaded_bg_model_path == *installed) {
    state.models.bg_remover.reset();
    state.models.loaded_bg_model_path.clear();
  }
  std::string out;
  json::Writer w(out);
  w.value(json::utf8_lossy(installed->native()));
  return out;
}

Bound use_model_file_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(id, a.required("modelId", read_string));
  BRISQUEL_ARG(path, a.required("path", read_path));
  return Work{.with_state = [app, id, path](AppState& s) { return use_model_file(s, *app, id, path); }};
}

Outcome upscale_preview_locked(AppState& state, const std::string& image_path, const std::filesystem::path& model) {
  free_gpu_memory_for_upscaler(state);
  auto layer = pipeline::preview::upscale_preview(state.preview_caches, state.models.upscaler,
                                                  pipeline::cache_key(image_path), model);
  if (!layer) return std::unexpected(layer.error());
  std::string out;
  json::Writer w(out);
  w.begin_array().value(layer->base64).value(layer->width).value(layer->height).end_array();
  return out;
}

Bound upscale_preview_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(path, a.required("imagePath", read_path));
  // The model file is looked for before the lock is asked for, so a missing file never waits.
  auto model = std::make_shared<std::filesystem::path>();
  return Work{.with_state = [path, model](AppState& s) { return upscale_preview_locked(s, path, *model); },
              .before = [app, model]() -> std::expected<void, std::string> {
                auto found = upscaler_model_file(*app);
                if (!found) return std::unexpected(found.error());
                *model = std::move(*found);
                return {};
              }};
}

Outcome evict_preview_cache(AppState& state, const std::string& image_path) {
  state.preview_caches.erase(pipeline::cache_key(image_path));
  // With no photo left the session has moved on: its memory goes back to the system. While photos remain, freed
  // blocks stay for the next one, since fresh pages cost a fault each.
  if (state.preview_caches.empty()) pipeline::return_freed_memory();
  pipeline::cache::log_memory_snapshot("after_evict", state.preview_caches);
  return "null";
}

namespace {

// With no photo left, no page holds a cut-out of one: the raw cut-outs go too.
void drop_raw_layers_when_empty(const AppState& state, const AppHandle& app) {
  if (state.preview_caches.empty()) pipeline::layer_store::clear(*app.layers);
}

}  // namespace

Bound evict_preview_cache_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(path, a.required("imagePath", read_path));
  return Work{.with_state = [app, path](AppState& s) {
    Outcome out = evict_preview_cache(s, path);
    drop_raw_layers_when_empty(s, *app);
    return out;
  }};
}

Outcome clear_all_preview_caches(AppState& state) {
  state.preview_caches.clear();
  pipeline::return_freed_memory();
  pipeline::cache::log_memory_snapshot("after_clear_all", state.preview_caches);
  return "null";
}

Bound clear_all_preview_caches_handler(const Args&, const std::shared_ptr<AppHandle>& app) {
  return Work{.with_state = [app](AppState& s) {
    Outcome out = clear_all_preview_caches(s);
    drop_raw_layers_when_empty(s, *app);
    return out;
  }};
}

}  // namespace brisquel::commands
