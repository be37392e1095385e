/*
 * Builds the handle the commands share and derives paths and the pipeline's view from it. A data
 * folder that cannot be resolved does not stop construction: its error text is stored and comes
 * back when a path inside the folder is asked for.
 */
#include "commands/app_handle.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "gpu/download.hpp"

#ifndef BRISQUEL_USAGE_EVENTS_HOST
#define BRISQUEL_USAGE_EVENTS_HOST ""
#endif

namespace brisquel::commands {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> AppHandle::models_dir() const {
  if (!data_dir) return std::unexpected(fmt::format("Failed to get app data dir: {}", data_dir.error()));
  return download::models_dir_in(*data_dir);
}

std::expected<fs::path, std::string> AppHandle::settings_file() const {
  if (!data_dir) return std::unexpected(fmt::format("Failed to get app data dir: {}", data_dir.error()));
  return *data_dir / "settings.json";
}

pipeline::PipelineHost AppHandle::pipeline_host(bool raw_layers) const {
  pipeline::PipelineHost handle;
  if (emit) handle.emit = emit;
  handle.resource_dir = resource_dir;
  // get() passes on no ownership, so the layer store has to outlive the returned host.
  if (raw_layers) handle.raw_layers = layers.get();
  return handle;
}

void AppHandle::send(std::string_view name, std::string_view payload_json) const {
  if (emit) emit(name, payload_json);
}

std::shared_ptr<AppHandle> make_app_handle(EventSink emit) {
  auto app = std::make_shared<AppHandle>();
  auto data = paths::app_data_dir();
  if (data)
    app->data_dir = *data;
  else
    app->data_dir = std::unexpected(data.error());
  // On failure `resource_dir` stays empty and the reason is dropped, unlike the data folder's
  // error.
  if (auto res = paths::resource_dir()) app->resource_dir = *res;
  app->emit = std::move(emit);
  app->version = BRISQUEL_VERSION;
  app->usage.base_url = BRISQUEL_USAGE_EVENTS_HOST;
  return app;
}

}  // namespace brisquel::commands
