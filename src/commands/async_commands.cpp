// Commands that run on a worker thread without the state's lock: the GPU library installation, the GPU
// diagnostics, model downloads and the batch cancel request.
#include <fmt/format.h>

#include "commands/desktop_commands.hpp"
#include "gpu/cuda_runtime.hpp"
#include "gpu/download.hpp"
#include "gpu/hardware.hpp"
#include "models/residency.hpp"

namespace brisquel::commands {

namespace {

// The sink holds `app` by reference and must not outlive it. The handlers' Work lambdas hold a
// shared_ptr, which keeps the handle alive for the whole run.
events::EventSink download_events(const AppHandle& app) {
  return [&app](std::string_view event, std::string_view payload) { app.send(event, payload); };
}

}  // namespace

// Takes the shared_ptr itself, not a plain reference, because the unload callback stores its own
// copy.
Outcome download_gpu_libs_cmd(const std::shared_ptr<AppHandle>& app) {
  if (!app->data_dir) return std::unexpected(fmt::format("Failed to get app data dir: {}", app->data_dir.error()));
  download::GpuInstallOptions options;
  options.data_dir = *app->data_dir;
  // Once the new libraries are loaded every session is dropped, so the next one is created on the GPU.
  options.unload_models = [app] {
    // The command runs without the state's lock, so the callback takes it here, just for the
    // unloading, and the guard frees it on return.
    StateGuard guard = lock_state(app->state);
    unload_models(*guard);
  };
  auto done = cuda_runtime::download_gpu_libs(download_events(*app), options);
  if (!done) return std::unexpected(done.error());
  return json_string(*done);
}

Bound download_gpu_libs_handler(const Args&, const std::shared_ptr<AppHandle>& app) {
  return Work{.run = [app] { return download_gpu_libs_cmd(app); }};
}

// A data folder that cannot be resolved is no error here: an empty path is passed on, so
// diagnostics can still be attempted. Standard exceptions become the command's error text.
Outcome gpu_diagnostics_cmd(const AppHandle& app) {
  try {
    return serialize_gpu_diagnostics(hardware::gpu_diagnostics(app.data_dir ? *app.data_dir : std::filesystem::path()));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("GPU diagnostics failed: {}", e.what()));
  }
}

Bound gpu_diagnostics_handler(const Args&, const std::shared_ptr<AppHandle>& app) {
  return Work{.run = [app] { return gpu_diagnostics_cmd(*app); }};
}

Outcome download_model_cmd(const AppHandle& app, const std::string& model_id, bool replace) {
  auto models = app.models_dir();
  if (!models) return std::unexpected(models.error());
  download::ModelDownloadOptions options;
  options.models_dir = *models;
  options.replace = replace;
  auto path = download::download_model(model_id, download_events(app), options);
  if (!path) return std::unexpected(path.error());
  return json_string(*path);
}

// Arguments are read before any Work exists, so a bad one is rejected without starting the
// download. The values are captured by copy because the lambda may run after `a` is gone. A
// missing or null "replace" means false.
Bound download_model_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(id, a.required("modelId", read_string));
  BRISQUEL_ARG(replace, a.optional("replace", read_bool));
  return Work{.run = [app, id, replace] { return download_model_cmd(*app, id, replace.value_or(false)); }};
}

// Raises the flag without taking the state's lock, so the request does not wait for whoever holds
// it. The "null" answer means the request was noted, not that a batch has ended.
Outcome cancel_batch(const AppHandle& app) {
  app.state->batch_cancel->store(true);
  return "null";
}

Bound cancel_batch_handler(const Args&, const std::shared_ptr<AppHandle>& app) {
  return Work{.run = [app] { return cancel_batch(*app); }};
}

}  // namespace brisquel::commands
