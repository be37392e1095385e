/*
 * Runs a console command from its arguments to its exit status and stops a batch in two stages on
 * Ctrl+C. run_headless_if_requested leaves window launches alone and passes the rest to
 * headless_main, which parses and dispatches. A batch goes through prepare_batch, whose checks end
 * before any model loads, then the photo loop under a CtrlCWatch, then finish_batch; a failed
 * preparation skips the loop but still produces a report. The signal thread and the watch meet
 * only in one mutex-guarded CtrlCState, and the loop learns of a press through the shared cancel
 * flag.
 */
#include "headless/mod.hpp"
#include "headless/mcp.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/tasks/tasks.hpp"
#include "gpu/download.hpp"
#include "headless/config.hpp"
#include "headless/core.hpp"
#include "headless/engine.hpp"
#include "headless/status.hpp"
#include "models/catalogue.hpp"
#include "models/lighting_iat.hpp"
#include "pipeline/mod.hpp"

namespace brisquel::headless {

namespace {

// Shared between the signal thread and the watches; the fields below are touched only with the
// mutex held. There is room for one watch, so arming a second replaces the first.
struct CtrlCState {
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> cancel;  // set while a batch watches
  bool json = false;
  // Because the count outlives the watch, a press during the final report can be told from one in
  // a process that was never interrupted.
  int presses = 0;  // since the last watch was armed; kept after it ends
};

CtrlCState& ctrl_c_state() {
  static CtrlCState state;
  return state;
}

// Waits for one SIGINT at a time in ordinary thread context, so it may lock mutexes and print,
// which a signal handler could not do. It relies on SIGINT being blocked in every thread;
// otherwise the signal could be delivered elsewhere with its default effect.
void sigint_thread(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    CtrlCState& s = ctrl_c_state();
    std::unique_lock lock(s.mutex);
    if (!s.cancel && s.presses == 0) {
      // Nobody watches: end the process as an unhandled Ctrl+C would.
      lock.unlock();
      ::signal(SIGINT, SIG_DFL);
      // The default action must be restored before this, and raise targets the calling thread, so
      // the signal has to be unblocked here for it to end the process.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(SIGINT);
      continue;
    }
    // The first press stops the batch; any later one, also after the photo loop has ended, quits now.
    if (s.cancel && ++s.presses == 1) {
      // With a watch armed, presses goes from 0 to 1 and lands here; a second press makes it 2 and
      // falls through to the exit below. Once the watch is gone, the null cancel skips the count,
      // but presses is still 1, so the next press exits as well.
      s.cancel->store(true, std::memory_order_seq_cst);
      // Copied while locked, because the message is printed after unlocking: on_ctrl_c takes the
      // progress lines' mutex, and the two locks are thus never held together here.
      const bool json = s.json;
      lock.unlock();
      on_ctrl_c(json);
      continue;
    }
    // _exit runs no destructors or exit handlers and does not flush stdio, so buffered output has
    // to be written first.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(130);
  }
}

}  // namespace

// Later calls do nothing. Threads inherit the signal mask of their creator, so a thread that
// exists before the first call keeps SIGINT unblocked and escapes this scheme.
void install_ctrl_c_thread() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // Blocked before the thread starts, so the thread inherits the mask that sigwait needs.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
      std::thread(sigint_thread, set).detach();
    } catch (...) {
      // Without the thread Ctrl+C keeps its default effect.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  });
}

// The press count restarts, so an interrupt of an earlier batch does not turn the first press of
// this one into an immediate exit.
CtrlCWatch::CtrlCWatch(std::shared_ptr<std::atomic<bool>> cancel, bool json) {
  CtrlCState& s = ctrl_c_state();
  std::lock_guard lock(s.mutex);
  s.cancel = std::move(cancel);
  s.json = json;
  s.presses = 0;
}

// Drops only the flag and leaves presses as it is. The loop must have returned by then, as a first
// press after this no longer requests a stop.
CtrlCWatch::~CtrlCWatch() {
  CtrlCState& s = ctrl_c_state();
  std::lock_guard lock(s.mutex);
  s.cancel.reset();
}

// Fractions are cut off: 1,999,999 ns gives 1. A start later than now gives 0 instead of wrapping
// to a huge unsigned number.
std::uint64_t elapsed_ms_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void on_ctrl_c(bool json) {
  if (json) {
    std::string line;
    json::Writer w(line, json::Style::Compact);
    w.begin_object()
        .member("event", "stopping")
        .member("message", "Stopping after the current photo; Ctrl+C again to quit now")
        .end_object();
    line.push_back('\n');
    write_stderr(line);
    return;
  }
  // The lock covers both reading the progress state and writing, so the text fits the line on
  // screen and no holder of the same lock prints in between.
  ProgressLines& lines = progress_line_state();
  std::lock_guard lock(lines.mutex);
  write_stderr(human_stopping_text(lines.state));
}

namespace {

// A batch ready for its photo loop.
struct PreparedBatch {
  BatchPlan plan;
  HeadlessEngine engine;
  std::optional<std::string> model_id;
  std::string out_text;
  DecodedAhead first;
};

// Why the preparation stopped, and the model whose loading failed.
struct PrepFailure {
  HeadlessError error;
  std::optional<std::string> model_id;
  bool report_path_refused = false;  // the report must not be written where it was asked
};

// Everything from the data folder to the loaded models; `downloaded` receives the background models on disk.
std::expected<PreparedBatch, PrepFailure> prepare_batch(const BatchOptions& o, std::vector<std::string>& downloaded) {
  // For failures that come before a model is chosen; the report path refusals and the engine
  // failure build their PrepFailure themselves to fill the other fields.
  auto fail = [](HeadlessError e) { return std::unexpected(PrepFailure{std::move(e), std::nullopt}); };
  // Before any other check can fail: the report of that failure must not replace a photo either.
  if (o.report_file) {
    if (auto ok = check_report_path(*o.report_file, report_guard_inputs(o.inputs), ProcessingConfig{}, {}); !ok)
      return std::unexpected(PrepFailure{std::move(ok.error()), std::nullopt, true});
  }
  auto paths = resolve_data_paths();
  if (!paths) return fail(std::move(paths.error()));
  // Filled this early so that a later failure still leaves the caller a list for its memory
  // suggestion.
  downloaded = collect_background_models(models::catalogue::model_catalogue(), paths->models_folder);

  auto settings = settings::read_settings(paths->settings_file);
  if (!settings) return fail(HeadlessError::make(ErrorCode::SettingsUnreadable, settings.error()));

  auto config = validate_batch_options(*settings, o, "");
  if (!config) return fail(std::move(config.error()));

  if (o.model) {
    const auto now = collect_background_models(models::catalogue::model_catalogue(), paths->models_folder);
    if (auto checked = check_requested_model(*o.model, now); !checked) return fail(std::move(checked.error()));
  }

  auto inputs = collect_inputs(o.inputs);
  if (!inputs) return fail(std::move(inputs.error()));

  // Without an output option the folder comes from the collected inputs, so they have to be
  // gathered first.
  const std::filesystem::path out_dir = o.out ? absolute_path(*o.out) : inputs->default_out;
  if (auto ok = check_output_dir(out_dir, inputs->input_folders, inputs->input_files); !ok)
    return fail(std::move(ok.error()));
  if (auto ok = check_outputs_spare_inputs(*inputs, *config, out_dir); !ok) return fail(std::move(ok.error()));

  // A missing exposure model stops the batch only when lighting and auto exposure are both on;
  // otherwise the empty path is passed along.
  std::optional<std::filesystem::path> iat;
  if (paths->resource_folder) iat = models::lighting_iat::find_iat_model(*paths->resource_folder);
  if (config->lighting_enabled && config->auto_exposure && !iat)
    return fail(
        HeadlessError::make(ErrorCode::IatMissing, "The bundled exposure model (iat_exposure.onnx) wasn't found"));

  if (auto ok = check_output_collisions(inputs->inputs, *config, out_dir); !ok) return fail(std::move(ok.error()));
  // The second check of the report path: now the real inputs, the settings and the output folder
  // are known, which the first one had to do without.
  if (o.report_file) {
    if (auto ok = check_report_path(*o.report_file, inputs->inputs, *config, out_dir); !ok)
      return std::unexpected(PrepFailure{std::move(ok.error()), std::nullopt, true});
  }
  // Comes after the checks that can refuse the folder, so a refused run neither tests it for
  // writing nor removes temporaries from it.
  if (auto ok = check_output_writable(out_dir); !ok) return fail(std::move(ok.error()));
  // Temporary files an earlier run left when it was killed.
  atomic_file::remove_stale_temporaries(out_dir);
  // With two or more presets each one has its own subfolder, and those are cleaned too.
  if (config->crop_presets.size() > 1)
    for (const std::string& preset : config->crop_presets) atomic_file::remove_stale_temporaries(out_dir / preset);

  BatchPlan plan;
  // Inputs and config are moved out here, so every check that reads them must stay above; code
  // below uses the plan.
  plan.inputs = std::move(inputs->inputs);
  plan.config = std::move(*config);
  plan.out_dir = out_dir;
  if (o.time_budget) plan.time_budget = std::chrono::seconds(*o.time_budget);
  plan.skip_existing = o.skip_existing;

  EngineInitRequest req;
  req.data_dir = paths->data_dir;
  req.models_folder = paths->models_folder;
  req.iat_model_path = iat;
  req.requested_model = o.model;
  req.saved_model = settings->bgModelId;
  req.needs_processing = any_input_needs_processing(plan);
  req.needs_bg_model = plan.config.remove_bg && plan.config.background.bg_type != BgType::None;
  req.needs_depth = pipeline::is_depth_shadow(plan.config.shadow.shadow_type);

  // The first photo decodes while the model sessions are created.
  DecodedAhead first;
  // Decoding ahead only pays while models load. If no photo needs processing, or neither model is
  // needed, `first` stays empty.
  if (req.needs_processing && (req.needs_bg_model || req.needs_depth)) first = decode_first_photo(plan);
  // Two layers of failure: the outer result reports a crash of the task, the inner `engine` an
  // ordinary loading error, which also carries the model's id.
  auto init = tasks::run_blocking([&] { return init_batch_engine(req); });
  if (!init)
    return fail(HeadlessError::make(ErrorCode::GpuInitFailed, fmt::format("Model loading crashed: {}", init.error())));
  if (!init->engine) return std::unexpected(PrepFailure{std::move(init->engine.error()), init->model_id});
  // The text is made from the local out_dir, since the plan has already been moved from at this
  // point of the list.
  return PreparedBatch{std::move(plan), std::move(*init->engine), init->model_id, json::utf8_lossy(out_dir.native()),
                       std::move(first)};
}

// The end of every batch-like run: suggestion, elapsed time, finishing rule, summary, exit status.
int finish_batch(BatchReport& report, Clock::time_point start, bool json, const std::optional<std::string>& report_file,
                 const std::optional<std::string>& out_text, const std::vector<std::string>& downloaded) {
  // One out-of-memory error among the photos is enough for a suggestion. It is set, like the
  // elapsed time, before the finishing rule and the summary, so both see a filled report.
  if (std::ranges::any_of(report.errors, [](const HeadlessError& e) { return e.code == ErrorCode::GpuOutOfMemory; }))
    report.suggestion = gpu_memory_suggestion(report.model, downloaded);
  report.elapsed_ms = elapsed_ms_since(start);
  apply_finishing_rule(report);
  print_batch_summary(report, json, report_file, out_text);
  return batch_exit_status(report);
}

// Parsing failed, so the two options that shape the output are searched for in the raw arguments,
// past the program name.
int run_command_line_error(const ArgList& args, HeadlessError error, Clock::time_point start) {
  BatchReport report = BatchReport::from_error(std::move(error));
  report.elapsed_ms = elapsed_ms_since(start);
  apply_finishing_rule(report);
  const bool json = std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                                [](const std::string& a) { return a == "--json"; });
  std::optional<std::string> report_file = find_option_value(args, "--report-file");
  if (report_file) {
    // The command line was not understood, so every other argument is guarded as if it named an input.
    std::vector<std::string> others;
    // Leaves out the report option and its value in both spellings. For `batch a.jpg --report-file
    // r.json` the guarded words are `batch` and `a.jpg`; r.json must not count, or the report
    // would collide with itself.
    for (std::size_t i = args.empty() ? 0 : 1; i < args.size(); ++i) {
      if (args[i] == "--report-file" || args[i].starts_with("--report-file=")) continue;
      if (i > 0 && args[i - 1] == "--report-file") continue;
      others.push_back(args[i]);
    }
    // A refused path is dropped, and the error is then reported without a file.
    if (!check_report_path(*report_file, report_guard_inputs(others), ProcessingConfig{}, {})) report_file.reset();
  }
  print_batch_summary(report, json, report_file, std::nullopt);
  return batch_exit_status(report);
}

int run_batch_command(BatchOptions o, Clock::time_point start) {
  // Before any worker thread exists, so that every thread inherits the blocked SIGINT.
  install_ctrl_c_thread();
  std::vector<std::string> downloaded;
  auto prepared = prepare_batch(o, downloaded);
  BatchReport report;
  std::optional<std::string> out_text;
  if (!prepared) {
    // finish_batch would otherwise write the report to the very path that was refused.
    if (prepared.error().report_path_refused) o.report_file.reset();
    report = BatchReport::from_error(std::move(prepared.error().error));
    report.model = std::move(prepared.error().model_id);
  } else {
    out_text = prepared->out_text;
    // Shared ownership lets the signal state hold the flag while the loop reads it by reference.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::expected<BatchReport, std::string> looped;
    {
      // The inner scope ends the watch as soon as the loop returns, before the report is built and
      // printed.
      CtrlCWatch watch(cancel, o.json);
      looped = tasks::run_blocking([&] {
        return run_batch_blocking(std::move(prepared->engine), prepared->plan, prepared->model_id, start, *cancel,
                                  o.json, std::move(prepared->first));
      });
    }
    if (looped) {
      report = std::move(*looped);
    } else {
      report = BatchReport::from_error(
          HeadlessError::make(ErrorCode::ExportFailed, fmt::format("The batch worker crashed: {}", looped.error())));
    }
  }
  return finish_batch(report, start, o.json, o.report_file, out_text, downloaded);
}

}  // namespace

// The caller must go on to open the window when `handled` is false; nothing in the process has
// been changed in that case.
HeadlessRun run_headless_if_requested(ArgList args) {
  const LaunchChoice choice = classify_headless_command(args);
  if (choice.kind == LaunchKind::OpenWindow) return {false, 0};
  // The heap settings the console modes were measured with; the window chooses its own.
  pipeline::keep_freed_image_memory();
  const Clock::time_point start = Clock::now();
  // Attaching to the parent's console is a Windows matter; here the standard handles are already the terminal's.
  // A closed pipe must end writes with an error, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (choice.kind == LaunchKind::UnknownCommand) {
    const std::string program = program_name(args);
    write_stderr(fmt::format("{}: unknown command '{}'\nRun '{} --help' for usage.\n", program, choice.word, program));
    // An unknown word gets a status of its own and never reaches the parser.
    return {true, 64};
  }
  return {true, headless_main(std::move(args), start)};
}

// The arguments are still needed after parsing, for the program name in the help and for the error
// report.
int headless_main(ArgList args, Clock::time_point start) {
  auto parsed = parse_command_line(args);
  if (!parsed) return run_command_line_error(args, std::move(parsed.error()), start);
  HeadlessCommand& cmd = *parsed;
  switch (cmd.kind) {
    case CommandKind::Help:
      write_stdout(
          fmt::format("{}\n", cmd.batch_help ? batch_help_text(program_name(args)) : usage_text(program_name(args))));
      return 0;
    case CommandKind::Version:
      write_stdout(fmt::format("Brisquel {}\n", kAppVersion));
      return 0;
    case CommandKind::Presets:
      return print_presets_text(cmd.json);
    case CommandKind::Status:
      return run_status_command(cmd.json);
    case CommandKind::Mcp:
      return mcp::run_mcp_command();
    case CommandKind::Batch:
      return run_batch_command(std::move(cmd.batch), start);
  }
  // Reached only if `kind` holds none of the values handled above.
  return 2;
}

}  // namespace brisquel::headless
