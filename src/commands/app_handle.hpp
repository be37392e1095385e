#pragma once
// The application handle every command runs with: folders, the event sink, the version, the usage-event service
// and the shared state.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.hpp"
#include "commands/state.hpp"
#include "pipeline/layer_store.hpp"
#include "pipeline/mod.hpp"

namespace brisquel::commands {

inline constexpr const char* kTarget = "brisquel_lib";

using events::EventSink;

// Where usage events go: an https address without a trailing "/", or empty for none.
struct UsageEndpoint {
  std::string base_url;
  // Schemes the address may use, as a comma list; tests allow plain http on the loopback address.
  std::string allowed_schemes = "https";
};

// Steps a test replaces to provoke failures the stand-in models never produce (out of GPU memory). Empty
// members run the real pipeline.
struct PipelineSeam {
  using PreviewFn = std::function<std::expected<PreviewResult, std::string>(
      models::background::BackgroundRemover*, models::depth::DepthEstimator*, pipeline::cache::PreviewCaches&,
      std::string_view image_path, const ProcessingConfig&, bool force_bg_removal, const pipeline::PipelineHost*)>;
  using ExportFn = std::function<std::expected<ExportResult, std::string>(
      models::background::BackgroundRemover*, models::depth::DepthEstimator*, pipeline::cache::PreviewCaches&,
      std::string_view image_path, const ProcessingConfig&, std::string_view output_folder,
      const std::optional<std::string>& output_path, const std::optional<std::filesystem::path>& exposure_model)>;
  PreviewFn preview;
  ExportFn export_photo;
};

// What every command may use of the program: folders, the event sink, the version, the usage-event service and
// the shared state. The window builds one with make_app_handle(); tests fill their own.
struct AppHandle {
  // The application data folder, or the text of why it cannot be resolved.
  std::expected<std::filesystem::path, std::string> data_dir = std::unexpected(std::string("no data folder"));
  // The program's resource folder (the shipped exposure model), when known.
  std::optional<std::filesystem::path> resource_dir;
  EventSink emit;
  std::string version;
  UsageEndpoint usage;
  PipelineSeam seam;
  // Photos named on the program's command line, for the editor to open (the command launch_paths).
  std::vector<std::string> launch_paths;
  // The desktop state behind its lock, with the batch cancel flag beside it.
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  // Preview layers as raw pixels for the page to fetch (the window's page server reads it); behind its own lock.
  std::shared_ptr<pipeline::layer_store::LayerStore> layers = std::make_shared<pipeline::layer_store::LayerStore>();

  // <data>/models, or "Failed to get app data dir: {}".
  std::expected<std::filesystem::path, std::string> models_dir() const;
  // <data>/settings.json, or "Failed to get app data dir: {}".
  std::expected<std::filesystem::path, std::string> settings_file() const;
  // The pipeline's view of this handle (events and resource folder); with `raw_layers`, the layer store too.
  pipeline::PipelineHost pipeline_host(bool raw_layers = false) const;
  // Sends one event when a sink is set.
  void send(std::string_view name, std::string_view payload_json) const;
};

// The program's handle: the data folder from the environment, the executable's folder, the built-in version and
// the usage-event service chosen at build time.
std::shared_ptr<AppHandle> make_app_handle(EventSink emit);

}  // namespace brisquel::commands
