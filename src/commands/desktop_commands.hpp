#pragma once
// The desktop commands: each command's body (one function, its arguments already read; those on the desktop state
// get it with the lock held) and its handler, which reads the call's arguments and binds the body as work. The
// table of commands (command_table.cpp) names each handler; the dispatcher runs the work.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/records.hpp"
#include "base/settings.hpp"
#include "commands/app_handle.hpp"
#include "commands/args.hpp"

namespace brisquel::commands {

// A reply: the result as JSON text, or the error text.
using Outcome = std::expected<std::string, std::string>;

// Whether `name` is a command, and whether it runs on the caller's thread.
enum class CommandKind { Unknown, Sync, Async };

// How a command meets the desktop state's lock.
enum class Lock {
  None,      // runs without it
  Queued,    // takes its place in the lock's queue when called (grants follow the order of calls), runs holding it
  Detached,  // answers null at once; its work queues for the lock when called and runs on its own, telling nobody
};

// What a handler binds from its arguments.
struct Work {
  // Lock::None: the work, on the caller's thread for a Sync command and on a worker for an Async one.
  std::function<Outcome()> run = {};
  // Lock::Queued and Lock::Detached: the work with the lock held.
  std::function<Outcome(AppState&)> with_state = {};
  // Lock::Queued, optional: a step before the lock is asked for; its failure is the reply, without waiting. The
  // place in the queue is then taken once it has passed.
  std::function<std::expected<void, std::string>()> before = {};
};

// A handler reads a call's arguments and binds its work, or returns the first argument's rejection text.
using Bound = std::expected<Work, std::string>;
using Handler = Bound (*)(const Args& args, const std::shared_ptr<AppHandle>& app);

// The text as a JSON string.
std::string json_string(std::string_view text);

// ---- Commands that answer on the caller's thread ----

AppSettings load_settings_for(const AppHandle& app);
Outcome save_settings_for(const AppHandle& app, const AppSettings& settings);

// Total and available memory in bytes from the text of /proc/meminfo (MemTotal, MemAvailable); none when either
// line is missing.
std::optional<std::pair<uint64_t, uint64_t>> parse_meminfo(std::string_view text);
// [total, available, percent]; percent is 100.0 when total is 0.
std::string memory_reply(uint64_t total, uint64_t available);
Outcome check_memory();

// Base64 JPEG (quality 70) of the photo fitted into 128 x 128 by box averaging, enlarged when smaller.
Outcome get_thumbnail(const std::string& image_path);
// The fitted thumbnail size: each side rounded half away from zero, at least 1.
std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height);

Outcome scan_folder(const std::string& path);
Outcome check_models(const AppHandle& app);
Outcome models_folder(const AppHandle& app);
Outcome get_available_models();
Outcome detect_hardware();
Outcome check_gpu_setup(const AppHandle& app);
Outcome skip_gpu_setup(const AppHandle& app);
Outcome reset_gpu_setup(const AppHandle& app);
Outcome agent_setup_info();
// The photos named on the command line (AppHandle::launch_paths), as a JSON array.
Outcome launch_paths(const AppHandle& app);

// ---- Commands without the state's lock ----

Outcome download_gpu_libs_cmd(const std::shared_ptr<AppHandle>& app);
Outcome gpu_diagnostics_cmd(const AppHandle& app);
// `replace`: download even over an existing file (a damaged one is replaced once the new one is whole).
Outcome download_model_cmd(const AppHandle& app, const std::string& model_id, bool replace = false);
Outcome cancel_batch(const AppHandle& app);

// ---- Commands that hold the state's lock (the caller holds it) ----

// The GPU-memory advice that replaces an out-of-memory failure text.
std::string gpu_memory_advice(std::string_view failure);
// The text unchanged, or the advice when it reads as GPU memory running out.
std::string advise_on_gpu_oom(std::string text);

// The photo a run handles after this one (Process All's preview, Export All's export): it is loaded and cut out
// beside this photo's work, so that its own turn finds it ready.
struct NextPhoto {
  std::string image_path;
  uint32_t source_rotation = 0;
};

// How the page wants a preview's reply: `known` names the layers it holds (the reply leaves out their text), `raw`
// asks for the cut-out as raw pixels put into the application's layer store (the reply names it by token and size
// instead of carrying its PNG), and without `composite` the reply of a photo with a cut-out holds no composed
// preview JPEG (the page asks for it only while it shows it). The mask commands below take the same form.
struct ReplyForm {
  std::vector<std::string> known;
  bool raw = false;
  bool composite = true;
};

Outcome process_single_preview(AppState& state, const AppHandle& app, const std::string& image_path,
                               const ProcessingConfig& config, bool force_bg_removal,
                               const std::optional<NextPhoto>& next = std::nullopt, const ReplyForm& form = {});
Outcome load_original_preview(AppState& state, const std::string& image_path, std::optional<uint32_t> rotation);
// A preview layer put into the layer store by a preview asked for raw layers: its RGBA rows (straight alpha, width *
// 4 bytes each) as Base64 text, all of them or `row_count` rows from `first_row`. Errors: "The preview layer is no
// longer held" (also for a malformed token), "Rows {a}..{b} lie outside the layer of {n} rows".
Outcome preview_layer(const AppHandle& app, const std::string& token, std::optional<uint32_t> first_row = {},
                      std::optional<uint32_t> row_count = {});
Outcome rotate_source(AppState& state, const std::string& image_path, bool clockwise);

// The preview commands name each layer they send (PreviewResult's tokens) and leave out the layers whose names are
// in `form.known`: the ones the page holds.
Outcome apply_brush_stroke(AppState& state, const AppHandle& app, const std::string& image_path,
                           const BrushStroke& stroke, const ProcessingConfig& config, const ReplyForm& form = {});
Outcome apply_smart_selection(AppState& state, const AppHandle& app, const std::string& image_path,
                              const SmartSelection& selection, const ProcessingConfig& config,
                              const ReplyForm& form = {});
Outcome reset_mask_refinement(AppState& state, const AppHandle& app, const std::string& image_path,
                              const ProcessingConfig& config, const ReplyForm& form = {});

Outcome export_single(AppState& state, const AppHandle& app, const std::string& image_path,
                      const ProcessingConfig& config, const std::string& output_dir,
                      const std::optional<std::string>& output_path,
                      const std::optional<NextPhoto>& next = std::nullopt, bool skip_existing = false);

Outcome process_batch(AppState& state, const AppHandle& app, const std::vector<std::string>& image_paths,
                      const ProcessingConfig& config);
// The file name stem of a batch output: the photo's stem, or "output" when it has none or it is not UTF-8.
std::string batch_stem(std::string_view image_path);

// The detached preload's work: logs a failure, tells nobody.
void preload_bg_model_locked(AppState& state, const AppHandle& app, const std::string& model_id);
// Steps before the lock: "Failed to get app data dir: {}" or "HFA2k model not downloaded"; the model file's path.
std::expected<std::filesystem::path, std::string> upscaler_model_file(const AppHandle& app);
Outcome upscale_preview_locked(AppState& state, const std::string& image_path, const std::filesystem::path& model);
// Before the upscaler runs on a GPU, the background model and the depth estimator give up their GPU memory; on the
// CPU they stay loaded, so nothing is reloaded afterwards.
void free_gpu_memory_for_upscaler(AppState& state);
// The cut-out of the cached photo and whether Upscale 4x can take it: {"fits","width","height","reason"}.
Outcome upscale_fit(AppState& state, const std::string& image_path);
// Installs a model file the user already has under its catalogue id (checked by loading it); the path as JSON text.
Outcome use_model_file(AppState& state, const AppHandle& app, const std::string& model_id, const std::string& source);
Outcome evict_preview_cache(AppState& state, const std::string& image_path);
Outcome clear_all_preview_caches(AppState& state);

// ---- The handlers, each beside its body ----

Bound load_settings_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound save_settings_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound check_memory_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound get_thumbnail_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound scan_folder_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound check_models_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound models_folder_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound get_available_models_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound detect_hardware_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound check_gpu_setup_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound skip_gpu_setup_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound reset_gpu_setup_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound agent_setup_info_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound launch_paths_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound download_gpu_libs_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound gpu_diagnostics_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound events_ingest_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound download_model_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound preload_bg_model_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound upscale_preview_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound upscale_fit_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound use_model_file_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound evict_preview_cache_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound clear_all_preview_caches_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound process_single_preview_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound load_original_preview_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound preview_layer_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound rotate_source_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound apply_brush_stroke_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound apply_smart_selection_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound reset_mask_refinement_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound export_single_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound process_batch_handler(const Args& args, const std::shared_ptr<AppHandle>& app);
Bound cancel_batch_handler(const Args& args, const std::shared_ptr<AppHandle>& app);

}  // namespace brisquel::commands
