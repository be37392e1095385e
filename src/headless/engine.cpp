#include "headless/engine.hpp"

#include <fmt/format.h>

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <future>
#include <limits>
#include <new>
#include <system_error>

#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/oserror.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "gpu/cuda_runtime.hpp"
#include "gpu/hardware.hpp"
#include "headless/config.hpp"
#include "models/catalogue.hpp"
#include "models/residency.hpp"
#include "pipeline/encoding.hpp"
#include "pipeline/export.hpp"
#include "pipeline/mod.hpp"
#include "startup/cpu_budget.hpp"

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
  const auto options = models::session::session_options_for_model(model_id);
  auto remover = models::background::create_background_remover(path, model_id, options);
  if (!remover) {
    std::string message = models::background::unloadable_model_text(model_id, remover.error());
    ErrorCode code = load_failure_code(message);
    return std::unexpected(HeadlessError::make(code, std::move(message)));
  }
  engine.bg_provider = remover->provider;
  engine.bg_remover.reset();
  engine.bg_remover.emplace(std::move(*remover));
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
  auto path = depth_model_path(engine);
  if (!path) return std::unexpected(path.error());
  models::session::SessionOptions options;
  options.mem_limit = models::session::kGpuMemLimit;
  options.threads = models::session::kModelThreads;
  options.use_gpu = true;
  auto created = models::session::create_session(*path, options);
  if (!created) {
    std::string message =
        fmt::format("The depth model ({}) could not be loaded (the file is damaged, incomplete or not a model): {}",
                    models::depth::kModelId, created.error());
    ErrorCode code = load_failure_code(message);
    return std::unexpected(HeadlessError::make(code, std::move(message)));
  }
  engine.depth_estimator.reset();
  engine.depth_estimator.emplace(models::depth::DepthEstimator{std::move(created->session)});
  return {};
}

std::expected<void, std::string> engine_reload_bg_remover(HeadlessEngine& engine) {
  if (!engine.model_id) return std::unexpected(std::string("no background model loaded"));
  const std::string id = *engine.model_id;
  engine.bg_remover.reset();  // free its GPU memory before the new session asks for memory
  auto loaded = engine_load_bg_remover(engine, id);
  if (!loaded) return std::unexpected(std::move(loaded.error().message));
  return {};
}

namespace {

std::chrono::nanoseconds saturating_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  using rep = std::chrono::nanoseconds::rep;
  if (b.count() > 0 && a.count() > std::numeric_limits<rep>::max() - b.count()) return std::chrono::nanoseconds::max();
  return a + b;
}

}  // namespace

bool model_suits(std::string_view id, bool supports_fp16) { return id.ends_with("-fp32") == !supports_fp16; }

std::vector<std::string> collect_background_models(const std::vector<ModelCatalogueEntry>& catalogue,
                                                   const std::filesystem::path& models_folder) {
  std::vector<std::string> ids;
  for (const auto& entry : catalogue) {
    if (!models::residency::is_background_model_id(entry.id)) continue;
    std::error_code ec;
    if (std::filesystem::exists(models_folder / fmt::format("{}.onnx", entry.id), ec)) ids.push_back(entry.id);
  }
  return ids;
}

std::vector<std::string> collect_model_names(const std::vector<ModelCatalogueEntry>& catalogue) {
  std::vector<std::string> ids;
  for (const auto& entry : catalogue) {
    if (models::residency::is_background_model_id(entry.id)) ids.push_back(entry.id);
  }
  return ids;
}

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::ranges::find(list, id) != list.end();
}

}  // namespace

std::expected<void, HeadlessError> check_requested_model(const std::string& id,
                                                         const std::vector<std::string>& downloaded) {
  const std::vector<std::string> names = collect_model_names(models::catalogue::model_catalogue());
  if (!contains(names, id))
    return std::unexpected(
        HeadlessError::make(ErrorCode::InvalidOption,
                            fmt::format("Unknown model '{}'. Background-removal models: {}", id, join(names, ", "))));
  if (contains(downloaded, id)) return {};
  return std::unexpected(
      HeadlessError::make(ErrorCode::ModelMissing, fmt::format("Model '{}' isn't downloaded. Downloaded: {}", id,
                                                               downloaded.empty() ? "none" : join(downloaded, ", "))));
}

std::expected<std::string, HeadlessError> choose_model(const std::optional<std::string>& requested_model,
                                                       const std::optional<std::string>& saved_model,
                                                       const std::vector<std::string>& downloaded, bool supports_fp16) {
  if (requested_model) {
    if (auto checked = check_requested_model(*requested_model, downloaded); !checked)
      return std::unexpected(checked.error());
    if (!model_suits(*requested_model, supports_fp16))
      return std::unexpected(HeadlessError::make(
          ErrorCode::InvalidOption,
          fmt::format("Model '{}' doesn't suit this computer's GPU; omit --model to pick a compatible one",
                      *requested_model)));
    return *requested_model;
  }
  if (saved_model && contains(downloaded, *saved_model) && model_suits(*saved_model, supports_fp16))
    return *saved_model;
  for (const auto& entry : models::catalogue::model_catalogue()) {
    if (contains(downloaded, entry.id) && model_suits(entry.id, supports_fp16)) return entry.id;
  }
  return std::unexpected(
      HeadlessError::make(ErrorCode::ModelMissing, "No compatible background-removal model is downloaded"));
}

std::optional<std::string> gpu_memory_suggestion(const std::optional<std::string>& model_id,
                                                 const std::vector<std::string>& downloaded) {
  constexpr std::string_view kLite = "birefnet-lite";
  if (!model_id || *model_id == kLite || model_id->ends_with("-fp32")) return std::nullopt;
  if (contains(downloaded, kLite))
    return fmt::format(
        "{} ran out of GPU memory. {} needs less GPU memory: run again with --model {} (add --skip-existing to keep "
        "the "
        "photos already done).",
        *model_id, kLite, kLite);
  return fmt::format(
      "{} ran out of GPU memory. {} needs less GPU memory: download it in the Brisquel app, then run again with "
      "--model {}.",
      *model_id, kLite, kLite);
}

void prepare_gpu_libraries(const std::filesystem::path& data_dir) {
  std::optional<std::filesystem::path> cuda;
  std::optional<std::filesystem::path> cudnn;
  if (cuda_runtime::cuda_runtime_installed(data_dir)) cuda = download::cuda_runtime_dir_in(data_dir);
  const std::filesystem::path cudnn_dir = download::cudnn_dir_in(data_dir);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(cudnn_dir, ec))) cudnn = cudnn_dir;
  cuda_runtime::preload_gpu_runtime(cuda, cudnn);
}

bool gpu_supports_fp16() { return hardware::detect_gpu_info().supports_fp16; }

EnvironmentProbe probe_headless_environment(const std::filesystem::path& data_dir) {
  prepare_gpu_libraries(data_dir);
  const AppSettings saved = settings::load_settings_or_default(data_dir / "settings.json");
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
  if (!req.needs_processing) return EngineInit{std::move(engine), std::nullopt};
  prepare_gpu_libraries(req.data_dir);
  if (req.needs_depth) {
    if (auto loaded = engine_load_depth_estimator(engine); !loaded)
      return EngineInit{std::unexpected(std::move(loaded.error())), std::nullopt};
  }
  if (!req.needs_bg_model) return EngineInit{std::move(engine), std::nullopt};
  const bool fp16 = gpu_supports_fp16();
  const auto downloaded = collect_background_models(models::catalogue::model_catalogue(), req.models_folder);
  auto model = choose_model(req.requested_model, req.saved_model, downloaded, fp16);
  if (!model) return EngineInit{std::unexpected(std::move(model.error())), std::nullopt};
  if (auto loaded = engine_load_bg_remover(engine, *model); !loaded)
    return EngineInit{std::unexpected(std::move(loaded.error())), *model};
  return EngineInit{std::move(engine), *model};
}

std::expected<ExportResult, std::string> engine_export_photo(HeadlessEngine& engine, const std::string& input,
                                                             const ProcessingConfig& config,
                                                             const std::string& out_dir) {
  // Same export as the window's; a fresh cache per photo so nothing of one photo outlives it.
  pipeline::cache::PreviewCaches caches;
  return pipeline::exporting::export_photo(engine.bg_remover ? &*engine.bg_remover : nullptr,
                                           engine.depth_estimator ? &*engine.depth_estimator : nullptr, caches, input,
                                           config, out_dir, std::nullopt, engine.iat_model_path);
}

std::expected<ExportResult, std::string> export_with_oom_retry(HeadlessEngine& engine, const std::string& input,
                                                               const ProcessingConfig& config,
                                                               const std::string& out_dir,
                                                               const std::function<void()>& on_retry,
                                                               const EngineExport& export_step) {
  auto first = export_step(engine, input, config, out_dir);
  if (first || !models::session::is_gpu_oom_error(first.error())) return first;
  logging::debug(kTarget, "[headless] GPU out of memory on {}: {}", input, first.error());
  if (on_retry) on_retry();
  if (auto reloaded = engine_reload_bg_remover(engine); !reloaded)
    return std::unexpected(
        fmt::format("{}; reloading the model to retry also failed: {}", first.error(), reloaded.error()));
  return export_step(engine, input, config, out_dir);
}

std::expected<ExportResult, std::string> engine_process_photo(HeadlessEngine& engine, const std::string& input,
                                                              const ProcessingConfig& config,
                                                              const std::string& out_dir,
                                                              const std::function<void()>& on_retry,
                                                              const EngineExport& export_step) {
  if (config.remove_bg && config.background.bg_type != BgType::None && engine.lost_after) {
    logging::info(kTarget, "[headless] reloading the background model, lost after: {}", *engine.lost_after);
    if (auto reloaded = engine_reload_bg_remover(engine); !reloaded)
      return std::unexpected(fmt::format(
          "The background model could not be reloaded after an earlier GPU out-of-memory error ({}). Earlier error: {}",
          reloaded.error(), *engine.lost_after));
    engine.lost_after.reset();
  }
  if (!engine.bg_remover) return export_step(engine, input, config, out_dir);
  auto result = export_with_oom_retry(engine, input, config, out_dir, on_retry, export_step);
  if (!result && !engine.bg_remover) engine.lost_after = result.error();
  return result;
}

bool is_disk_full_error(std::string_view text) {
  return text.find(os_error_text(ENOSPC)) != std::string_view::npos ||
         text.find(os_error_text(EDQUOT)) != std::string_view::npos;
}

ErrorCode classify_export_error(std::string_view text) {
  if (models::session::is_gpu_oom_error(text)) return ErrorCode::GpuOutOfMemory;
  const std::string lower = text::ascii_lower(text);
  if (lower.starts_with("failed to open") || lower.starts_with("failed to decode") ||
      lower.starts_with("failed to read"))
    return ErrorCode::DecodeFailed;
  if (lower.starts_with(text::ascii_lower(pipeline::encoding::kNameTooLong))) return ErrorCode::InvalidPath;
  if (lower.find("failed to save") != std::string::npos || lower.find("failed to create output") != std::string::npos ||
      lower.find("failed to create preset folder") != std::string::npos)
    return ErrorCode::OutputNotWritable;
  return ErrorCode::ExportFailed;
}

bool output_exists(const std::string& input, const BatchPlan& plan) {
  for (const auto& path : output_paths(input, plan.config, plan.out_dir)) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(st)) return false;
  }
  return true;
}

bool any_input_needs_processing(const BatchPlan& plan) {
  if (!plan.skip_existing) return true;
  return std::ranges::any_of(plan.inputs, [&](const std::string& in) { return !output_exists(in, plan); });
}

namespace {

// `caches` may already hold the photo (decoded ahead), or its mask too.
std::expected<pipeline::cache::PreviewCaches, std::string> prepare_photo(models::background::BackgroundRemover& remover,
                                                                         const std::string& input,
                                                                         const ProcessingConfig& config,
                                                                         models::session::RunStop* stop = nullptr,
                                                                         pipeline::cache::PreviewCaches caches = {}) {
  if (auto made = pipeline::exporting::prepare_cut_out(remover, caches, input, config, stop); !made)
    return std::unexpected(std::move(made.error()));
  return caches;
}

// A second session of the background model, so that two photos are cut out at once: only on the CPU, with cores
// for two sessions of their own threads, and memory for a second copy of the model and its working memory.
constexpr std::size_t kLanes = 2;
constexpr std::size_t kNoLane = kLanes;
constexpr std::uint64_t kSecondLaneMemory = std::uint64_t{2} << 30;

std::uint64_t available_memory() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) == 0) return std::strtoull(line.c_str() + 13, nullptr, 10) << 10;
  }
  return 0;
}

std::uint64_t resident_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::char_traits<char>::length(key);
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + n, nullptr, 10) >> 10;
  }
  return 0;
}

// A photo whose decoding and cut-out mask are made on a worker thread while the batch thread works on an earlier
// one, with the remover of its lane; no other run uses that remover meanwhile.
struct Preparation {
  std::string input;
  std::future<std::expected<pipeline::cache::PreviewCaches, std::string>> prepared;
  std::shared_ptr<models::session::RunStop> stop;
  std::size_t lane = kNoLane;
  bool with_mask = true;  // false: decoded only, with no lane

  // Ends a model run still going (its photo is then made again if the loop gets to it) and waits for the worker.
  void drop() {
    if (prepared.valid()) {
      if (stop) models::session::request_stop(*stop);
      prepared.wait();
    }
  }
};

// The photos prepared ahead, in the order the loop reaches them, and the removers of the lanes: lane 0 is the
// engine's, lane 1 a second session loaded beside the first photos where two may run at once.
struct Lookahead {
  std::deque<Preparation> queue;
  std::shared_future<std::shared_ptr<models::background::BackgroundRemover>> second;
  std::size_t lanes = 1;
  bool second_loaded = false;

  void drop() {
    for (Preparation& p : queue) p.drop();
    queue.clear();
  }
  // The lane's remover; null when the second session could not be made.
  models::background::BackgroundRemover* remover(HeadlessEngine& engine, std::size_t lane) const {
    return lane == 0 ? &*engine.bg_remover : second.get().get();
  }
  bool lane_busy(std::size_t lane) const {
    return std::ranges::any_of(queue, [lane](const Preparation& p) { return p.lane == lane; });
  }
};

// The first input from `from` on that the batch will process (--skip-existing passes over finished ones).
std::optional<std::size_t> first_to_process(const BatchPlan& plan, std::size_t from) {
  for (std::size_t j = from; j < plan.inputs.size(); ++j) {
    if (!(plan.skip_existing && output_exists(plan.inputs[j], plan))) return j;
  }
  return std::nullopt;
}

std::optional<std::size_t> next_to_process(const BatchPlan& plan, std::size_t i) {
  return first_to_process(plan, i + 1);
}

// Starts the cut-out of `input` on `lane`'s remover on a worker thread.
void start_preparation(HeadlessEngine& engine, Lookahead& ahead, const std::string& input,
                       const ProcessingConfig& config, std::size_t lane) {
  Preparation p;
  p.input = input;
  p.lane = lane;
  p.stop = models::session::new_run_stop();
  const int threads = static_cast<int>(cpu_budget::model_threads(models::session::kModelThreads));
  auto run = [input, config, threads, stop = p.stop](models::background::BackgroundRemover& remover) {
    omp_set_num_threads(threads);
    return prepare_photo(remover, input, config, stop.get());
  };
  if (lane == 0) {
    p.prepared = std::async(std::launch::async, [run, &remover = *engine.bg_remover] { return run(remover); });
  } else {
    p.prepared =
        std::async(std::launch::async,
                   [run, second = ahead.second]() -> std::expected<pipeline::cache::PreviewCaches, std::string> {
                     const auto& remover = second.get();
                     if (!remover) return std::unexpected(std::string("The second model session could not be made"));
                     return run(*remover);
                   });
  }
  logging::debug(kTarget, "[headless] cut-out of {} started on lane {}", input, lane);
  ahead.queue.push_back(std::move(p));
}

// One photo of the batch: its cut-out comes from the lookahead (or is made here), the cut-outs of the next photos
// are started on the lanes that are free, beside this photo's lighting, composition and encoding, and the export
// then runs as engine_process_photo does, with its reload and retry.
std::expected<ExportResult, std::string> process_overlapped(HeadlessEngine& engine, Lookahead& ahead,
                                                            const BatchPlan& plan, const std::string& input,
                                                            const ProcessingConfig& config, const std::string& out_dir,
                                                            const std::function<void()>& on_retry) {
  std::optional<std::expected<pipeline::cache::PreviewCaches, std::string>> prepared;
  bool with_mask = false;
  if (!ahead.queue.empty() && ahead.queue.front().input == input) {
    with_mask = ahead.queue.front().with_mask;
    prepared = ahead.queue.front().prepared.get();
    ahead.queue.pop_front();
  }

  const bool overlap = engine.bg_remover && !engine.lost_after && pipeline::wants_cut_out(config);
  const auto at = std::ranges::find(plan.inputs, input);
  // The photos the loop reaches next, as many as there are lanes.
  std::vector<std::string> upcoming;
  if (overlap && at != plan.inputs.end()) {
    std::optional<std::size_t> j = static_cast<std::size_t>(at - plan.inputs.begin());
    while (upcoming.size() < ahead.lanes && (j = next_to_process(plan, *j))) upcoming.push_back(plan.inputs[*j]);
  }
  // Preparations the loop will not reach in this order are ended.
  std::size_t kept = 0;
  while (kept < ahead.queue.size() && kept < upcoming.size() && ahead.queue[kept].input == upcoming[kept]) ++kept;
  while (ahead.queue.size() > kept) {
    ahead.queue.back().drop();
    ahead.queue.pop_back();
  }
  const auto start_upcoming = [&](std::optional<std::size_t> reserved) {
    for (std::size_t u = ahead.queue.size(); u < upcoming.size(); ++u) {
      std::optional<std::size_t> lane;
      for (std::size_t l = 0; l < ahead.lanes && !lane; ++l) {
        if (l != reserved && !ahead.lane_busy(l)) lane = l;
      }
      if (!lane) return;
      start_preparation(engine, ahead, upcoming[u], config, *lane);
    }
  };

  if (!upcoming.empty()) {
    const bool needs_mask = !prepared || !*prepared || !with_mask;
    if (needs_mask) {
      // This photo's mask is made here on a free lane, the next photos' beside it on the others.
      if (ahead.queue.size() == ahead.lanes) {
        // Every lane works ahead (this photo's preparation failed): the last one gives its lane back.
        ahead.queue.back().drop();
        ahead.queue.pop_back();
      }
      std::size_t lane = 0;
      while (ahead.lane_busy(lane)) ++lane;
      start_upcoming(lane);
      models::background::BackgroundRemover* remover = ahead.remover(engine, lane);
      if (remover == nullptr) {
        prepared = std::unexpected(std::string("The second model session could not be made"));
      } else {
        prepared = prepared && *prepared ? prepare_photo(*remover, input, config, nullptr, std::move(**prepared))
                                         : prepare_photo(*remover, input, config);
      }
    }
    if (*prepared) start_upcoming(std::nullopt);
  }
  if (prepared && !*prepared) {
    // The usual path reports the failure, and retries, with the remover to itself.
    prepared.reset();
    ahead.drop();
  }

  const EngineExport export_step = [&prepared](HeadlessEngine& e, const std::string& in, const ProcessingConfig& c,
                                               const std::string& out) -> std::expected<ExportResult, std::string> {
    if (!prepared) return engine_export_photo(e, in, c, out);
    pipeline::cache::PreviewCaches caches = std::move(**prepared);
    prepared.reset();
    return pipeline::exporting::export_photo(e.bg_remover ? &*e.bg_remover : nullptr,
                                             e.depth_estimator ? &*e.depth_estimator : nullptr, caches, in, c, out,
                                             std::nullopt, e.iat_model_path);
  };
  const std::function<void()> retry = [&] {
    ahead.drop();  // the remover is about to be rebuilt
    if (on_retry) on_retry();
  };
  // The models run beside this export: the export's loops take the cores they leave.
  const std::size_t running = ahead.queue.size();
  const int all = omp_get_max_threads();
  if (running > 0) {
    const auto cores = cpu_budget::usable_cores();
    const auto model = cpu_budget::model_threads(models::session::kModelThreads) * running;
    omp_set_num_threads(static_cast<int>(cores > model ? cores - model : 1));
  }
  auto result = engine_process_photo(engine, input, config, out_dir, retry, export_step);
  if (running > 0) omp_set_num_threads(all);
  return result;
}

}  // namespace

std::size_t cut_out_lanes(const HeadlessEngine& engine, const BatchPlan& plan) {
  if (!engine.bg_remover || engine.bg_remover->provider != models::session::ExecutionProvider::Cpu) return 1;
  if (!pipeline::wants_cut_out(plan.config)) return 1;
  const auto first = first_to_process(plan, 0);
  if (!first || !next_to_process(plan, *first)) return 1;
  if (cpu_budget::usable_cores() < kLanes * cpu_budget::model_threads(models::session::kModelThreads)) return 1;
  return available_memory() >= kSecondLaneMemory ? kLanes : 1;
}

DecodedAhead decode_first_photo(const BatchPlan& plan) {
  DecodedAhead first;
  const std::optional<std::size_t> index = first_to_process(plan, 0);
  if (!index) return first;
  first.input = plan.inputs[*index];
  first.caches = std::async(
      std::launch::async,
      [input = first.input, config = plan.config]() -> std::expected<pipeline::cache::PreviewCaches, std::string> {
        pipeline::cache::PreviewCaches caches;
        if (auto loaded = pipeline::exporting::load_photo(caches, input, config); !loaded)
          return std::unexpected(std::move(loaded.error()));
        return caches;
      });
  return first;
}

BatchReport run_batch_blocking(HeadlessEngine engine, const BatchPlan& plan, const std::optional<std::string>& model_id,
                               std::chrono::steady_clock::time_point start, const std::atomic<bool>& cancel, bool json,
                               DecodedAhead first, std::optional<std::size_t> lanes) {
  Lookahead ahead;
  if (first.caches.valid()) {
    Preparation decoded;
    decoded.input = std::move(first.input);
    decoded.prepared = std::move(first.caches);
    decoded.with_mask = false;
    ahead.queue.push_back(std::move(decoded));
  }
  if (std::min(lanes.value_or(cut_out_lanes(engine, plan)), kLanes) > 1 && engine.bg_remover && engine.model_id) {
    // The second session loads beside the first photo's cut-out.
    ahead.lanes = kLanes;
    ahead.second =
        std::async(std::launch::async,
                   [folder = engine.models_folder,
                    id = *engine.model_id]() -> std::shared_ptr<models::background::BackgroundRemover> {
                     auto remover = models::background::create_background_remover(
                         folder / fmt::format("{}.onnx", id), id, models::session::session_options_for_model(id));
                     if (!remover) {
                       logging::info(kTarget, "[headless] second model session failed: {}", remover.error());
                       return nullptr;
                     }
                     return std::make_shared<models::background::BackgroundRemover>(std::move(*remover));
                   })
            .share();
    logging::info(kTarget, "[headless] two photos cut out at a time, {} threads each",
                  cpu_budget::model_threads(models::session::kModelThreads));
    if (!json) {
      fmt::print(stderr,
                 "Cutting out two photos at a time on {} cores: a second copy of the background model is loaded, "
                 "which takes more memory.\n",
                 cpu_budget::usable_cores());
    }
  }
  const PhotoProcessor processor = [&](const std::string& input, const ProcessingConfig& config,
                                       const std::string& out_dir, const std::function<void()>& on_retry) {
    return process_overlapped(engine, ahead, plan, input, config, out_dir, on_retry);
  };
  const BatchClock clock = [start] { return std::chrono::steady_clock::now() - start; };
  const ProgressSink sink = [json](const ProgressEvent& event) { print_progress_event(event, json); };
  BatchReport report = run_batch_core(processor, plan, cancel, clock, sink);
  ahead.drop();  // a photo prepared for a batch that stopped before it
  if (ahead.lanes > 1 && !json) fmt::print(stderr, "Peak memory of the batch: {} MB.\n", resident_mb("VmHWM:"));
  if (engine.bg_provider) report.provider = std::string(models::session::execution_provider_name(*engine.bg_provider));
  report.model = model_id;
  return report;
}

BatchReport run_batch_core(const PhotoProcessor& processor, const BatchPlan& plan, const std::atomic<bool>& cancel,
                           const BatchClock& clock, const ProgressSink& sink) {
  BatchReport report;
  // The photos go to the folder's own bytes; the report shows it as text.
  const std::string& out_dir = plan.out_dir.native();
  const std::uint64_t total = plan.inputs.size();
  std::vector<bool> in_remaining(plan.inputs.size(), false);
  int oom_streak = 0;
  std::optional<std::chrono::nanoseconds> last_photo_time;
  std::optional<StopReason> stop_reason;

  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    const std::string& input = plan.inputs[i];
    const std::uint64_t index = i + 1;
    if (plan.skip_existing && output_exists(input, plan)) {
      ++report.skipped;
      sink(ProgressEvent{ProgressKind::PhotoSkipped, index, total, input});
      continue;
    }
    if (stop_reason) {
      in_remaining[i] = true;
      continue;
    }
    const bool cancelled = cancel.load(std::memory_order_seq_cst);
    if (cancelled || oom_streak >= 2) {
      stop_reason = cancelled ? StopReason::Cancelled : StopReason::GpuMemoryFull;
      in_remaining[i] = true;
      continue;
    }
    if (plan.time_budget && last_photo_time &&
        saturating_add(clock(), *last_photo_time) > std::chrono::nanoseconds(*plan.time_budget)) {
      stop_reason = StopReason::TimeBudget;
      in_remaining[i] = true;
      continue;
    }

    sink(ProgressEvent{ProgressKind::PhotoStarted, index, total, input});
    const auto t0 = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds c0 = clock();
    const std::function<void()> on_retry = [&] { sink(ProgressEvent{ProgressKind::PhotoRetry, index, total, input}); };
    // A photo that throws (memory exhausted by a hostile file) fails alone; the photos done stay in the report.
    std::expected<ExportResult, std::string> result = std::unexpected(std::string());
    try {
      result = processor(input, plan.config, out_dir, on_retry);
    } catch (const std::bad_alloc&) {
      result = std::unexpected(fmt::format("Failed to process {}: out of memory", json::utf8_lossy(input)));
    } catch (const std::exception& e) {
      result = std::unexpected(fmt::format("Failed to process {}: {}", json::utf8_lossy(input), e.what()));
    }
    last_photo_time = std::max(clock() - c0, std::chrono::nanoseconds(0));
    const auto wall = std::chrono::steady_clock::now() - t0;
    const std::uint64_t ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
    ProgressEvent done{ProgressKind::PhotoDone, index, total, input};
    done.ok = result.has_value();
    done.ms = ms;
    sink(done);
    if (result) {
      ++report.processed;
      report.outputs.push_back(PhotoResult{input, result->paths, ms, result->amazon_warnings});
      oom_streak = 0;
    } else {
      ++report.failed;
      const ErrorCode code = classify_export_error(result.error());
      if (code == ErrorCode::GpuOutOfMemory) {
        ++oom_streak;
        in_remaining[i] = true;
      } else {
        oom_streak = 0;
      }
      // Every later photo would fail the same way: stop, and leave this one and the rest for a later run.
      if (is_disk_full_error(result.error())) {
        stop_reason = StopReason::DiskFull;
        in_remaining[i] = true;
      }
      report.errors.push_back(HeadlessError::for_input(code, result.error(), input));
    }
  }

  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    if (in_remaining[i]) report.remaining.push_back(plan.inputs[i]);
  }
  report.config = plan.config;
  report.out_dir = json::utf8_lossy(out_dir);
  report.stop_reason = stop_reason;
  return report;
}

}  // namespace brisquel::headless
