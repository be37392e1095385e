#pragma once
// The console batch: its engine (the resident model sessions, loaded through the residency), the model choice and the
// photo loop.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.hpp"
#include "gpu/download.hpp"
#include "headless/core.hpp"
#include "models/background.hpp"
#include "models/depth.hpp"
#include "models/residency.hpp"
#include "models/session.hpp"
#include "pipeline/cache.hpp"

namespace brisquel::headless {

struct HeadlessEngine {
  std::filesystem::path models_folder;                  // a model file is <id>.onnx in it
  std::optional<std::filesystem::path> iat_model_path;  // the shipped exposure model, when found
  models::residency::ResidentModels models;             // the background remover and the depth estimator
  std::optional<std::string> model_id;    // id of the background model last loaded; kept when the session is lost
  std::optional<std::string> lost_after;  // failure text of the photo whose recovery lost the session
  std::optional<models::session::ExecutionProvider> bg_provider;  // provider of the background session as loaded
};

// Builds the remover for <models_folder>/<id>.onnx and replaces the engine's one; on failure the engine
// is unchanged and the error is gpu_out_of_memory, or model_missing (a missing or unloadable file, with the cause).
std::expected<void, HeadlessError> engine_load_bg_remover(HeadlessEngine& engine, const std::string& model_id);

// Loads the depth model into the engine (model_missing when its file is absent).
std::expected<void, HeadlessError> engine_load_depth_estimator(HeadlessEngine& engine);

// The depth model's path when a file is there; model_missing otherwise. Reads only models_folder.
std::expected<std::filesystem::path, HeadlessError> depth_model_path(const HeadlessEngine& engine);

// Drops the remover and builds it again for model_id. The error is the load error's message alone.
std::expected<void, std::string> engine_reload_bg_remover(HeadlessEngine& engine);

// ---------------------------------------------------------------------------------------------
// Model choice

// An id suits this computer when it ends with "-fp32" exactly when the GPU lacks FP16 support.
bool model_suits(std::string_view id, bool supports_fp16);

// The catalogue's background models whose <id>.onnx is in the models folder, in catalogue order.
std::vector<std::string> collect_background_models(const std::vector<ModelCatalogueEntry>& catalogue,
                                                   const std::filesystem::path& models_folder);
// Every background model id of the catalogue, in order.
std::vector<std::string> collect_model_names(const std::vector<ModelCatalogueEntry>& catalogue);

// invalid_option for an id that is no background model, model_missing for one that is not downloaded.
std::expected<void, HeadlessError> check_requested_model(const std::string& id,
                                                         const std::vector<std::string>& downloaded);

// The requested model (checked), else the saved one when downloaded and suitable, else the first suitable download.
std::expected<std::string, HeadlessError> choose_model(const std::optional<std::string>& requested_model,
                                                       const std::optional<std::string>& saved_model,
                                                       const std::vector<std::string>& downloaded, bool supports_fp16);

// Advice after GPU-memory trouble: the lighter birefnet-lite, when it would help.
std::optional<std::string> gpu_memory_suggestion(const std::optional<std::string>& model_id,
                                                 const std::vector<std::string>& downloaded);

// ---------------------------------------------------------------------------------------------
// Setting the engine up

bool gpu_supports_fp16();
// Preloads the CUDA runtime and cuDNN libraries installed in the data folder, when they are there.
void prepare_gpu_libraries(const std::filesystem::path& data_dir);

// What the readiness report needs of the GPU: diagnostics, set-up state and FP16 support.
struct EnvironmentProbe {
  GpuDiagnostics diagnostics;
  GpuSetupState setup;
  bool supports_fp16 = false;
};

// Preloads the GPU libraries, then asks the GPU modules; blocking.
EnvironmentProbe probe_headless_environment(const std::filesystem::path& data_dir);

struct EngineInitRequest {
  std::filesystem::path data_dir;
  std::filesystem::path models_folder;
  std::optional<std::filesystem::path> iat_model_path;
  std::optional<std::string> requested_model;  // --model
  std::optional<std::string> saved_model;      // bgModelId of the settings
  bool needs_processing = true;
  bool needs_bg_model = true;
  bool needs_depth = false;
};

struct EngineInit {
  std::expected<HeadlessEngine, HeadlessError> engine;
  std::optional<std::string> model_id;  // the chosen model; on failure only when loading it failed
};

// Loads only what the batch needs: nothing when no photo needs processing, the depth model for realistic
// shadows, the chosen background model when the background is removed.
EngineInit init_batch_engine(const EngineInitRequest& request);

// ---------------------------------------------------------------------------------------------
// Processing one photo

// The export of one photo with the engine's sessions.
using EngineExport = std::function<std::expected<ExportResult, std::string>(
    HeadlessEngine& engine, const std::string& input, const ProcessingConfig& config, const std::string& out_dir)>;

// One export through the pipeline, with a fresh preview cache.
std::expected<ExportResult, std::string> engine_export_photo(HeadlessEngine& engine, const std::string& input,
                                                             const ProcessingConfig& config,
                                                             const std::string& out_dir);

// The export of a photo whose cache was filled ahead (decoded, or cut out too), with the engine's sessions.
std::expected<ExportResult, std::string> export_prepared(HeadlessEngine& engine, pipeline::cache::PreviewCaches& caches,
                                                         const std::string& input, const ProcessingConfig& config,
                                                         const std::string& out_dir);

// Exports; after a GPU out-of-memory failure calls `on_retry`, reloads the background model and exports once more.
std::expected<ExportResult, std::string> export_with_oom_retry(HeadlessEngine& engine, const std::string& input,
                                                               const ProcessingConfig& config,
                                                               const std::string& out_dir,
                                                               const std::function<void()>& on_retry,
                                                               const EngineExport& export_step = engine_export_photo);

// The engine's processing of one photo: reloads a background model lost by an earlier photo when this one needs
// it, then exports (with the out-of-memory retry when a background session is loaded).
std::expected<ExportResult, std::string> engine_process_photo(HeadlessEngine& engine, const std::string& input,
                                                              const ProcessingConfig& config,
                                                              const std::string& out_dir,
                                                              const std::function<void()>& on_retry,
                                                              const EngineExport& export_step = engine_export_photo);

// ---------------------------------------------------------------------------------------------
// The photo loop

// The resolved batch that the loop runs.
struct BatchPlan {
  std::vector<std::string> inputs;
  ProcessingConfig config;
  std::filesystem::path out_dir;
  std::optional<std::chrono::seconds> time_budget;
  bool skip_existing = false;
};

// Processes one photo: input text, config, output folder text and a callback run once just before a
// reload-and-retry; gives the export's result or a failure text.
using PhotoProcessor = std::function<std::expected<ExportResult, std::string>(
    const std::string& input, const ProcessingConfig& config, const std::string& out_dir,
    const std::function<void()>& on_retry)>;

// Time elapsed since the run's start instant.
using BatchClock = std::function<std::chrono::nanoseconds()>;
using ProgressSink = std::function<void(const ProgressEvent&)>;

// True when the failure text is the system's "no space left" (or disk quota) error.
bool is_disk_full_error(std::string_view text);

// The error code of a photo's failure text.
ErrorCode classify_export_error(std::string_view text);

// True when every output file of the input exists.
bool output_exists(const std::string& input, const BatchPlan& plan);
// False only when --skip-existing is set and every output of every input exists.
bool any_input_needs_processing(const BatchPlan& plan);

// The first photo the batch will process, decoded on a worker thread while the model sessions are created.
struct DecodedAhead {
  std::string input;
  std::future<std::expected<pipeline::cache::PreviewCaches, std::string>> caches;
};
// Starts that decoding; nothing (no future) when no photo needs processing.
DecodedAhead decode_first_photo(const BatchPlan& plan);

// How many photos the batch cuts out at once: two where the background session runs on the CPU, at least two
// photos are to be processed, the usable cores hold two sessions' threads and 2 GiB of memory are available (the
// second session, a copy of the model, takes about 1 GB while it runs); one otherwise.
std::size_t cut_out_lanes(const HeadlessEngine& engine, const BatchPlan& plan);

// The body of the batch task: the loop over the engine, starting from `first` when it was decoded ahead, with the
// next photos' cut-outs made beside the current photo's export (`lanes` at once, cut_out_lanes by default, with a
// second session of the model for the second) and progress printed on standard error; sets the report's provider
// and model. The engine and its sessions are released before it returns.
BatchReport run_batch_blocking(HeadlessEngine engine, const BatchPlan& plan, const std::optional<std::string>& model_id,
                               std::chrono::steady_clock::time_point start, const std::atomic<bool>& cancel, bool json,
                               DecodedAhead first = {}, std::optional<std::size_t> lanes = std::nullopt);

// Runs the photos in order, deciding before each whether to skip it, stop, or process it. Leaves ok, cancelled,
// elapsed_ms, suggestion, provider and model to the caller.
BatchReport run_batch_core(const PhotoProcessor& processor, const BatchPlan& plan, const std::atomic<bool>& cancel,
                           const BatchClock& clock, const ProgressSink& sink);

}  // namespace brisquel::headless
