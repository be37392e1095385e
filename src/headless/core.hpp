#pragma once
// Errors of the console commands: a stable code with its fixed hint and exit status.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/records.hpp"

namespace brisquel::headless {

// Declaration order is part of the contract; only the snake_case names leave the process.
enum class ErrorCode : uint8_t {
  ModelMissing,
  IatMissing,
  SettingsUnreadable,
  GpuOutOfMemory,
  GpuInitFailed,
  FileNotFound,
  InvalidPath,
  DecodeFailed,
  OutputNotWritable,
  NameCollision,
  NoInputs,
  InvalidPreset,
  InvalidOption,
  UsageError,
  ExportFailed,
};

// The fixed hint text of a code.
std::string_view error_hint(ErrorCode code);
// "model_missing", "gpu_out_of_memory", ...
std::string error_code_name(ErrorCode code);
// 64 for invalid_preset, invalid_option and usage_error; 2 for every other code.
int exit_status_for_code(ErrorCode code);

struct HeadlessError {
  ErrorCode code = ErrorCode::ExportFailed;
  std::string message;
  std::string_view hint;             // always error_hint(code)
  std::optional<std::string> input;  // the input path the error concerns; absent for a run-wide error

  // A run-wide error: the code's hint, no input.
  static HeadlessError make(ErrorCode code, std::string message);
  // The same for one input.
  static HeadlessError for_input(ErrorCode code, std::string message, std::string input);
};

// ---------------------------------------------------------------------------------------------
// Console output

// The version that the version line and every report show.
inline constexpr std::string_view kAppVersion = BRISQUEL_VERSION;

// One write of the whole text to standard output or standard error, flushed; write errors are ignored.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Written as the report's JSON; the text that `serialize_headless_error` produces.
void serialize_error_code(json::Writer& w, ErrorCode code);
void serialize_headless_error(json::Writer& w, const HeadlessError& e);

// ---------------------------------------------------------------------------------------------
// The batch report

struct PhotoResult {
  std::string input;
  std::vector<std::string> files;
  std::uint64_t ms = 0;
  std::vector<AmazonCheck> amazon_checks;
};

struct BatchReport {
  bool ok = false;
  std::string app_version{kAppVersion};
  std::uint64_t processed = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  bool cancelled = false;
  std::optional<StopReason> stop_reason;
  std::vector<std::string> remaining;
  std::vector<PhotoResult> outputs;
  std::vector<HeadlessError> errors;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<ProcessingConfig> config;
  std::optional<std::string> out_dir;
  std::optional<std::string> suggestion;
  std::uint64_t elapsed_ms = 0;

  // The report of a run that stopped before any photo, holding that one error.
  static BatchReport from_error(HeadlessError error);
};

void serialize_photo_result(json::Writer& w, const PhotoResult& r);
void serialize_batch_report(json::Writer& w, const BatchReport& r);
// The pretty report text (two-space indentation, no final line feed).
std::string batch_report_json(const BatchReport& r);

// 130 when cancelled, else the first run-wide error's status, else 1 when a photo failed or remained, else 0.
int batch_exit_status(const BatchReport& r);

// The batch flow's finishing rule: cancelled exactly when stopped by Ctrl+C; ok when nothing failed or remained.
void apply_finishing_rule(BatchReport& r);

// What the end of a batch prints.
struct SummaryText {
  std::string err;  // standard error, in order
  std::string out;  // standard output, one write
};

// Writes the report file when one is given, then composes the JSON report or the human summary.
SummaryText compose_batch_summary(const BatchReport& r, bool json, const std::optional<std::string>& report_file,
                                  const std::optional<std::string>& out_dir);
// compose_batch_summary, printed.
void print_batch_summary(const BatchReport& r, bool json, const std::optional<std::string>& report_file,
                         const std::optional<std::string>& out_dir);

// ---------------------------------------------------------------------------------------------
// Progress lines of a batch

enum class ProgressKind : std::uint8_t { PhotoStarted, PhotoDone, PhotoSkipped, PhotoRetry };

struct ProgressEvent {
  ProgressKind kind = ProgressKind::PhotoStarted;
  std::uint64_t index = 0;  // 1-based position of the input
  std::uint64_t total = 0;
  std::string input;
  bool ok = false;       // photo_done
  std::uint64_t ms = 0;  // photo_done
};

// The compact JSON line of an event (keys sorted), with its line feed.
std::string progress_event_json(const ProgressEvent& event);

// The unfinished human line of the photo in progress.
struct ProgressLineState {
  std::optional<std::string> pending;  // "[i/n] name … " while a photo runs
  bool interrupted = false;            // other lines were printed after `pending`
};

// The text that a human progress line adds to standard error, updating the state.
std::string human_progress_text(ProgressLineState& state, const ProgressEvent& event);
// The text of the human stopping message after a first Ctrl+C, updating the state.
std::string human_stopping_text(ProgressLineState& state);

// The process-wide line state and its lock, shared by the progress lines and the stopping message.
struct ProgressLines {
  std::mutex mutex;
  ProgressLineState state;
};
ProgressLines& progress_line_state();

// Prints one event on standard error: a JSON line, or the human form under the line lock.
void print_progress_event(const ProgressEvent& event, bool json);

// The last component of a path text as a file name, or none when it ends in "..", is a root or is empty
// ("a/b/" and "a/b/." give "b").
std::optional<std::string_view> path_file_name(std::string_view path);
// The file name before its last dot; the whole name without a dot or when its only dot leads it.
std::optional<std::string_view> path_file_stem(std::string_view path);

// The last component of the input path, or the whole text when it has none.
std::string input_display_name(std::string_view input);
// The one-line form of an error's message for the human summary.
std::string short_error_message(const HeadlessError& e);

// The user's data folder and the program's resource folder.
struct DataPaths {
  std::filesystem::path data_dir;
  std::filesystem::path settings_file;
  std::filesystem::path models_folder;
  std::optional<std::filesystem::path> resource_folder;
};

// Resolves the folders; creates nothing. Fails with settings_unreadable when there is no data folder.
std::expected<DataPaths, HeadlessError> resolve_data_paths();

}  // namespace brisquel::headless
