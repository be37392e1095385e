// The console batch's cut-out lanes: the next photos' cut-outs made on worker threads beside the current photo's
// export, on one or two sessions of the background model.
#include "headless/engine.hpp"

#include <omp.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <future>

#include "base/logging.hpp"
#include "models/residency.hpp"
#include "pipeline/export.hpp"
#include "pipeline/mod.hpp"
#include "startup/cpu_budget.hpp"

namespace brisquel::headless {
namespace {

constexpr std::string_view kTarget = "brisquel_lib::headless::engine";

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
    return lane == 0 ? &*engine.models.bg_remover : second.get().get();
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
    p.prepared = std::async(std::launch::async, [run, &remover = *engine.models.bg_remover] { return run(remover); });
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

  const bool overlap = engine.models.bg_remover && !engine.lost_after && pipeline::wants_cut_out(config);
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
    return export_prepared(e, caches, in, c, out);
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
  if (!engine.models.bg_remover || engine.models.bg_remover->provider != models::session::ExecutionProvider::Cpu)
    return 1;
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
  if (std::min(lanes.value_or(cut_out_lanes(engine, plan)), kLanes) > 1 && engine.models.bg_remover &&
      engine.model_id) {
    // The second session loads beside the first photo's cut-out.
    ahead.lanes = kLanes;
    ahead.second =
        std::async(std::launch::async,
                   [folder = engine.models_folder,
                    id = *engine.model_id]() -> std::shared_ptr<models::background::BackgroundRemover> {
                     models::residency::ResidentModels second;
                     auto loaded = models::residency::load_bg_model(second, folder / fmt::format("{}.onnx", id), id);
                     if (!loaded) {
                       logging::info(kTarget, "[headless] second model session failed: {}", loaded.error());
                       return nullptr;
                     }
                     return std::make_shared<models::background::BackgroundRemover>(std::move(*second.bg_remover));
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

}  // namespace brisquel::headless
