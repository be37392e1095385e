#include "commands/dispatch.hpp"

#include <array>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/tasks/tasks.hpp"
#include "commands/args.hpp"
#include "commands/bodies.hpp"
#include "commands/usage_events.hpp"
#include "gpu/download.hpp"

namespace brisquel::commands {

namespace fs = std::filesystem;

namespace {

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
};

constexpr std::array<CommandEntry, 29> kCommands{{
    {"load_settings", CommandKind::Sync},
    {"save_settings", CommandKind::Sync},
    {"check_memory", CommandKind::Sync},
    {"get_thumbnail", CommandKind::Sync},
    {"scan_folder", CommandKind::Sync},
    {"check_models", CommandKind::Sync},
    {"get_available_models", CommandKind::Sync},
    {"detect_hardware", CommandKind::Sync},
    {"check_gpu_setup", CommandKind::Sync},
    {"skip_gpu_setup", CommandKind::Sync},
    {"reset_gpu_setup", CommandKind::Sync},
    {"agent_setup_info", CommandKind::Sync},
    {"download_gpu_libs_cmd", CommandKind::Async},
    {"gpu_diagnostics_cmd", CommandKind::Async},
    {"events_ingest", CommandKind::Async},
    {"download_model_cmd", CommandKind::Async},
    {"preload_bg_model", CommandKind::Async},
    {"upscale_preview_cmd", CommandKind::Async},
    {"evict_preview_cache", CommandKind::Async},
    {"clear_all_preview_caches", CommandKind::Async},
    {"process_single_preview", CommandKind::Async},
    {"load_original_preview", CommandKind::Async},
    {"rotate_source", CommandKind::Async},
    {"apply_brush_stroke", CommandKind::Async},
    {"apply_smart_selection", CommandKind::Async},
    {"reset_mask_refinement", CommandKind::Async},
    {"export_single", CommandKind::Async},
    {"process_batch", CommandKind::Async},
    {"cancel_batch", CommandKind::Async},
}};

// Sends the first outcome only; a channel dropped without one tells the page instead of leaving it waiting.
class ReplyOnce {
 public:
  explicit ReplyOnce(Reply reply) : reply_(std::move(reply)) {}
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  ~ReplyOnce() { send(std::unexpected(std::string("the command ended without a reply"))); }

  void send(Outcome outcome) {
    if (sent_.exchange(true)) return;
    try {
      if (reply_) reply_(std::move(outcome));
    } catch (const std::exception& e) {
      logging::warn(kTarget, "[app] reply could not be delivered: {}", e.what());
    } catch (...) {
      logging::warn(kTarget, "[app] reply could not be delivered");
    }
  }

 private:
  Reply reply_;
  std::atomic<bool> sent_{false};
};

// Runs a body; an exception becomes its text.
template <class F>
Outcome guarded(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(exception_text(e));
  } catch (...) {
    return std::unexpected(std::string("unknown error"));
  }
}

// Runs `task` on a worker thread of its own; a thread that cannot be started answers at once.
void spawn(const std::shared_ptr<ReplyOnce>& once, std::function<Outcome()> task) {
  tasks::spawn_blocking(
      [task = std::move(task)] { return guarded(task); },
      std::function<void(std::expected<Outcome, std::string>)>([once](std::expected<Outcome, std::string> r) {
        once->send(r ? std::move(*r) : std::unexpected(std::move(r.error())));
      }));
}

// A detached task without a reply.
void spawn_detached(std::function<void()> task) {
  tasks::spawn_blocking(std::move(task),
                        std::function<void(std::expected<void, std::string>)>([](std::expected<void, std::string> r) {
                          if (!r) logging::warn(kTarget, "[app] background task failed: {}", r.error());
                        }));
}

json::Result<std::string> read_string(const json::Value& v) { return json::string_from_json(v); }
json::Result<std::string> read_path(const json::Value& v) { return path_from_json(v); }
json::Result<std::vector<std::string>> read_paths(const json::Value& v) { return paths_from_json_array(v); }
json::Result<bool> read_bool(const json::Value& v) { return json::bool_from_json(v); }
json::Result<std::uint32_t> read_u32(const json::Value& v) { return json::uint32_from_json_number(v); }
json::Result<ProcessingConfig> read_config(const json::Value& v) { return processing_config_from_json(v); }
json::Result<AppSettings> read_settings(const json::Value& v) { return app_settings_from_json_ref(v); }
json::Result<BrushStroke> read_stroke(const json::Value& v) { return brush_stroke_from_json(v); }
json::Result<SmartSelection> read_selection(const json::Value& v) { return smart_selection_from_json(v); }
json::Result<std::vector<TelemetryEvent>> read_events(const json::Value& v) { return telemetry_events_from_json(v); }

// Shorthand for "read these arguments or stop with the reader's text".
#define BRISQUEL_ARG(var, expr)                                \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = std::move(*var##_read)

Outcome run_sync(std::string_view name, const Args& a, const std::shared_ptr<AppHandle>& app) {
  if (name == "load_settings") return serialize_app_settings(load_settings_for(*app));
  if (name == "save_settings") {
    BRISQUEL_ARG(record, a.required("settings", read_settings));
    return save_settings_for(*app, record);
  }
  if (name == "check_memory") return check_memory();
  if (name == "get_thumbnail") {
    BRISQUEL_ARG(path, a.required("imagePath", read_path));
    return get_thumbnail(path);
  }
  if (name == "scan_folder") {
    BRISQUEL_ARG(path, a.required("path", read_path));
    return scan_folder(path);
  }
  if (name == "check_models") return check_models(*app);
  if (name == "get_available_models") return get_available_models();
  if (name == "detect_hardware") return detect_hardware();
  if (name == "check_gpu_setup") return check_gpu_setup(*app);
  if (name == "skip_gpu_setup") return skip_gpu_setup(*app);
  if (name == "reset_gpu_setup") return reset_gpu_setup(*app);
  if (name == "agent_setup_info") return agent_setup_info();
  return std::unexpected(command_not_found(name));
}

// An asynchronous command: its arguments are read here, its work is bound into a task for a worker thread.
// Commands on the desktop state take their place in the lock's queue here, so grants follow the order of calls.
using Task = std::function<Outcome()>;

std::expected<Task, std::string> bind_async(std::string_view name, const Args& a,
                                            const std::shared_ptr<AppHandle>& app) {
  auto locked = [app](auto&& body) -> Task {
    auto request = std::make_shared<StateRequest>(app->state);
    return [request, body = std::forward<decltype(body)>(body)]() mutable -> Outcome {
      StateGuard guard = request->wait();
      return body(*guard);
    };
  };

  if (name == "download_gpu_libs_cmd") return Task([app] { return download_gpu_libs_cmd(app); });
  if (name == "gpu_diagnostics_cmd") return Task([app] { return gpu_diagnostics_cmd(*app); });
  if (name == "events_ingest") {
    BRISQUEL_ARG(events, a.required("events", read_events));
    return Task([app, events = std::move(events)]() -> Outcome {
      events_ingest(*app, events);
      return "null";
    });
  }
  if (name == "download_model_cmd") {
    BRISQUEL_ARG(id, a.required("modelId", read_string));
    return Task([app, id] { return download_model_cmd(*app, id); });
  }
  if (name == "preload_bg_model") {
    BRISQUEL_ARG(id, a.required("bgModelId", read_string));
    // The load runs detached and queues for the lock like a command; the page gets null at once.
    auto request = std::make_shared<StateRequest>(app->state);
    return Task([app, id, request]() -> Outcome {
      spawn_detached([app, id, request] {
        StateGuard guard = request->wait();
        preload_bg_model_locked(*guard, *app, id);
      });
      return "null";
    });
  }
  if (name == "upscale_preview_cmd") {
    BRISQUEL_ARG(path, a.required("imagePath", read_path));
    // The model file is looked for before the lock is asked for, so a missing file never waits.
    return Task([app, path]() -> Outcome {
      auto model = upscaler_model_file(*app);
      if (!model) return std::unexpected(model.error());
      StateGuard guard = StateRequest(app->state).wait();
      return upscale_preview_locked(*guard, path, *model);
    });
  }
  if (name == "evict_preview_cache") {
    BRISQUEL_ARG(path, a.required("imagePath", read_path));
    return locked([path](AppState& s) { return evict_preview_cache(s, path); });
  }
  if (name == "clear_all_preview_caches") return locked([](AppState& s) { return clear_all_preview_caches(s); });
  if (name == "process_single_preview") {
    BRISQUEL_ARG(path, a.required("imagePath", read_path));
    BRISQUEL_ARG(config, a.required("config", read_config));
    BRISQUEL_ARG(force, a.required("forceBgRemoval", read_bool));
    return locked(
        [app, path, config, force](AppState& s) { return process_single_preview(s, *app, path, config, force); });
  }
  if (name == "load_original_preview") {
    BRISQUEL_ARG(path, a.required("imagePath", read_path));
    BRISQUEL_ARG(rotation, a.optional("sourceRotation", read_u32));
    return locked([path, rotation](AppState& s) { return load_original_preview(s, path, rotation); });
  }
  if (name == "rotate_source") {
    BRISQUEL_ARG(path, a.required("imagePath", read_path));
    BRISQUEL_ARG(clockwise, a.required("clockwise", read_bool));
    return locked([path, clockwise](AppState& s) { return rotate_source(s, path, clockwise); });
  }
  if (name == "apply_brush_stroke") {
    BRISQUEL_ARG(path, a.required("imagePath", read_path));
    BRISQUEL_ARG(stroke, a.required("stroke", read_stroke));
    BRISQUEL_ARG(config, a.required("config", read_config));
    return locked(
        [app, path, stroke, config](AppState& s) { return apply_brush_stroke(s, *app, path, stroke, config); });
  }
  if (name == "apply_smart_selection") {
    BRISQUEL_ARG(path, a.required("imagePath", read_path));
    BRISQUEL_ARG(selection, a.required("selection", read_selection));
    BRISQUEL_ARG(config, a.required("config", read_config));
    return locked([app, path, selection, config](AppState& s) {
      return apply_smart_selection(s, *app, path, selection, config);
    });
  }
  if (name == "reset_mask_refinement") {
    BRISQUEL_ARG(path, a.required("imagePath", read_path));
    BRISQUEL_ARG(config, a.required("config", read_config));
    return locked([app, path, config](AppState& s) { return reset_mask_refinement(s, *app, path, config); });
  }
  if (name == "export_single") {
    BRISQUEL_ARG(path, a.required("imagePath", read_path));
    BRISQUEL_ARG(config, a.required("config", read_config));
    BRISQUEL_ARG(output_dir, a.required("outputDir", read_path));
    BRISQUEL_ARG(output_path, a.optional("outputPath", read_path));
    return locked([app, path, config, output_dir, output_path](AppState& s) {
      return export_single(s, *app, path, config, output_dir, output_path);
    });
  }
  if (name == "process_batch") {
    BRISQUEL_ARG(paths, a.required("imagePaths", read_paths));
    BRISQUEL_ARG(config, a.required("config", read_config));
    return locked([app, paths, config](AppState& s) { return process_batch(s, *app, paths, config); });
  }
  if (name == "cancel_batch") return Task([app] { return cancel_batch(*app); });
  return std::unexpected(command_not_found(name));
}

#undef BRISQUEL_ARG

}  // namespace

CommandKind command_kind(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return c.kind;
  }
  return CommandKind::Unknown;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

bool invoke_handler(std::string_view name, std::string_view args_json, const std::shared_ptr<AppHandle>& app,
                    Reply reply) {
  CommandKind kind = command_kind(name);
  if (kind == CommandKind::Unknown) return false;
  auto once = std::make_shared<ReplyOnce>(std::move(reply));
  if (kind == CommandKind::Sync) {
    once->send(guarded([&]() -> Outcome {
      auto args = Args::parse(name, args_json);
      if (!args) return std::unexpected(args.error());
      return run_sync(name, *args, app);
    }));
    return true;
  }
  std::expected<Task, std::string> task = std::unexpected(std::string());
  try {
    auto args = Args::parse(name, args_json);
    if (!args)
      task = std::unexpected(args.error());
    else
      task = bind_async(name, *args, app);
  } catch (const std::exception& e) {
    task = std::unexpected(exception_text(e));
  }
  // The task starts its work only once this call has returned, so an asynchronous reply always comes after it;
  // argument failures answer that way too.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  Task work = task ? std::move(*task) : Task([error = task.error()]() -> Outcome { return std::unexpected(error); });
  spawn(once, [returned, work = std::move(work)] {
    returned->wait(false);
    return work();
  });
  returned->store(true);
  returned->notify_all();
  return true;
}

}  // namespace brisquel::commands
