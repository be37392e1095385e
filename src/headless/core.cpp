/*
 * Gives the outcome of a batch its outward forms: the JSON report, the text for people, the hints
 * and the exit status. A finished BatchReport passes through apply_finishing_rule, then
 * compose_batch_summary builds the two output texts and print_batch_summary sends them. An error
 * without an input concerns the whole run, and that one distinction steers the status, the ok flag
 * and the choice of summary. Progress goes to standard error, which leaves standard output to the
 * result. The human progress lines share one ProgressLines state, because a line stays open
 * between a photo's start and its end.
 */
#include "headless/core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace brisquel::headless {

// The views point to string literals, so they stay valid for as long as the program runs. With no
// default case, a compiler that checks switches over enumerations can point out a code that has no
// hint; the final return covers values outside the enumeration.
std::string_view error_hint(ErrorCode code) {
  switch (code) {
    case ErrorCode::ModelMissing:
      return "Open the Brisquel app once to download a background-removal model.";
    case ErrorCode::IatMissing:
      return "This installation is incomplete. Reinstall Brisquel, or turn off auto-exposure in the app.";
    case ErrorCode::SettingsUnreadable:
      return "settings.json in the Brisquel data folder is damaged. Restore it from a backup, or open the app to see "
             "its state.";
    case ErrorCode::GpuOutOfMemory:
      return "GPU memory is full. Close the Brisquel window and other GPU-heavy apps (browsers, games), then run them "
             "again (with --skip-existing, or the photos listed in `remaining`).";
    case ErrorCode::GpuInitFailed:
      return "Open the Brisquel app and check Diagnostics.";
    case ErrorCode::FileNotFound:
      return "Check the path. It must be a file or folder on this computer, not a chat attachment.";
    case ErrorCode::InvalidPath:
      return "Give the photo a shorter file name: its output file's name is too long for this system.";
    case ErrorCode::DecodeFailed:
      return "This file isn't a readable image. Supported: jpg, jpeg, jfif, png, webp, heic, heif, avif.";
    case ErrorCode::OutputNotWritable:
      return "Choose an output folder you can write to with --out.";
    case ErrorCode::NameCollision:
      return "Two inputs would write the same output file. Give one of them a different --out folder (pass the files "
             "explicitly), or rename one.";
    case ErrorCode::NoInputs:
      return "Pass image files, or folders that contain supported images.";
    case ErrorCode::InvalidPreset:
      return "Run `Brisquel presets` for the valid preset IDs.";
    case ErrorCode::InvalidOption:
      return "Run `Brisquel batch --help` for the valid options.";
    case ErrorCode::UsageError:
      return "Run `Brisquel --help`.";
    case ErrorCode::ExportFailed:
      return "Retry this photo, or open it in the Brisquel app to see what's wrong.";
  }
  return "";
}

// These words appear in the JSON output and in the human error line, so programs that read them
// depend on the spelling. progress_event_json writes one of them as its own literal, which has to
// stay the same as here.
std::string error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::ModelMissing:
      return "model_missing";
    case ErrorCode::IatMissing:
      return "iat_missing";
    case ErrorCode::SettingsUnreadable:
      return "settings_unreadable";
    case ErrorCode::GpuOutOfMemory:
      return "gpu_out_of_memory";
    case ErrorCode::GpuInitFailed:
      return "gpu_init_failed";
    case ErrorCode::FileNotFound:
      return "file_not_found";
    case ErrorCode::InvalidPath:
      return "invalid_path";
    case ErrorCode::DecodeFailed:
      return "decode_failed";
    case ErrorCode::OutputNotWritable:
      return "output_not_writable";
    case ErrorCode::NameCollision:
      return "name_collision";
    case ErrorCode::NoInputs:
      return "no_inputs";
    case ErrorCode::InvalidPreset:
      return "invalid_preset";
    case ErrorCode::InvalidOption:
      return "invalid_option";
    case ErrorCode::UsageError:
      return "usage_error";
    case ErrorCode::ExportFailed:
      return "export_failed";
  }
  return "export_failed";
}

// Mistakes in the command line give 64 and the rest 2. A newly added code falls into the second
// group unless it is listed here.
int exit_status_for_code(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidPreset:
    case ErrorCode::InvalidOption:
    case ErrorCode::UsageError:
      return 64;
    default:
      return 2;
  }
}

// Leaves the input empty, which marks the error as one of the whole run: a single such error in a
// report makes the summary an error message and decides the exit status.
HeadlessError HeadlessError::make(ErrorCode code, std::string message) {
  return HeadlessError{code, std::move(message), error_hint(code), std::nullopt};
}

// Names the photo concerned, so the error is listed among the failures and does not by itself set
// the exit status; the failed count does that.
HeadlessError HeadlessError::for_input(ErrorCode code, std::string message, std::string input) {
  return HeadlessError{code, std::move(message), error_hint(code), std::move(input)};
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output to a pipe is usually buffered in blocks, so without the flush a reader could
  // wait until the process ends.
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void serialize_error_code(json::Writer& w, ErrorCode code) { w.value(error_code_name(code)); }

void serialize_headless_error(json::Writer& w, const HeadlessError& e) {
  w.begin_object();
  w.key("code");
  serialize_error_code(w, e.code);
  w.member("message", e.message).member("hint", e.hint);
  // The key is left out when there is no input, so readers have to test for its presence rather
  // than for null.
  if (e.input) w.member("input", *e.input);
  w.end_object();
}

// Fills in the error alone. The ok and cancelled fields keep their defaults until
// apply_finishing_rule is run on the report.
BatchReport BatchReport::from_error(HeadlessError error) {
  BatchReport r;
  r.errors.push_back(std::move(error));
  return r;
}

void serialize_photo_result(json::Writer& w, const PhotoResult& r) {
  w.begin_object();
  w.member("input", r.input).member("files", r.files).member("ms", r.ms);
  w.key("amazon_checks").begin_array();
  for (const AmazonCheck& c : r.amazon_checks) serialize_amazon_check(w, c);
  w.end_array();
  w.end_object();
}

void serialize_batch_report(json::Writer& w, const BatchReport& r) {
  w.begin_object();
  // ok and cancelled are written as stored and not worked out here, so apply_finishing_rule has to
  // come first for them to agree with the counts and errors.
  w.member("ok", r.ok).member("app_version", r.app_version);
  w.member("processed", r.processed).member("failed", r.failed).member("skipped", r.skipped);
  w.member("cancelled", r.cancelled);
  serialize_stop_reason_field(w, "stop_reason", r.stop_reason);
  w.member("remaining", r.remaining);
  w.key("outputs").begin_array();
  for (const PhotoResult& p : r.outputs) serialize_photo_result(w, p);
  w.end_array();
  w.key("errors").begin_array();
  for (const HeadlessError& e : r.errors) serialize_headless_error(w, e);
  w.end_array();
  w.member("provider", r.provider).member("model", r.model);
  w.key("config");
  // The key is already written, so a value must follow on both paths; a report made before a
  // config existed gets null.
  if (r.config) {
    serialize_processing_config(w, *r.config);
  } else {
    w.null();
  }
  w.member("out_dir", r.out_dir).member("suggestion", r.suggestion).member("elapsed_ms", r.elapsed_ms);
  w.end_object();
}

// An exception while writing, such as a failed allocation, discards the partial text and yields an
// empty object, so callers get well-formed JSON in either case.
std::string batch_report_json(const BatchReport& r) {
  try {
    std::string out;
    json::Writer w(out, json::Style::Pretty, 2);
    serialize_batch_report(w, r);
    return out;
  } catch (...) {
    return "{}";
  }
}

namespace {

bool is_run_wide(const HeadlessError& e) { return !e.input.has_value(); }

}  // namespace

// The first matching rule wins. Cancelling gives 130, the shell's usual value for an interrupt
// (128 + 2), even if photos failed as well. Next, the first whole-run error in the list picks 64
// or 2. Failed or remaining photos then give 1, so a run that stopped early with no failure is
// still not 0; skipped photos have no influence.
int batch_exit_status(const BatchReport& r) {
  if (r.stop_reason == StopReason::Cancelled) return 130;
  if (auto it = std::ranges::find_if(r.errors, is_run_wide); it != r.errors.end())
    return exit_status_for_code(it->code);
  if (r.failed > 0) return 1;
  if (!r.remaining.empty()) return 1;
  return 0;
}

// ok is true in just the cases where batch_exit_status returns 0, so a condition added to one
// belongs in the other too.
void apply_finishing_rule(BatchReport& r) {
  r.cancelled = r.stop_reason == StopReason::Cancelled;
  r.ok = !r.cancelled && std::ranges::none_of(r.errors, is_run_wide) && r.failed == 0 && r.remaining.empty();
}

namespace {

std::string event_line(std::string_view event, std::string_view message) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object().member("event", event).member("message", message).end_object();
  out.push_back('\n');
  return out;
}

// An empty optional equals none of the named reasons, so it gets the last text, as does a reason
// not tested above.
std::string_view not_processed_reason(const std::optional<StopReason>& reason) {
  if (reason == StopReason::GpuMemoryFull) return "stopped, GPU memory is full";
  if (reason == StopReason::DiskFull) return "stopped, the disk is full";
  if (reason == StopReason::Cancelled) return "cancelled";
  return "time budget reached";
}

std::string human_summary(const BatchReport& r, const std::optional<std::string>& out_dir) {
  // The set holds views into r.errors and copies no text; it must not outlive the report.
  std::set<std::string_view> failed_inputs;
  for (const HeadlessError& e : r.errors) {
    if (e.input) failed_inputs.insert(*e.input);
  }
  // A failed photo can also be listed in remaining, and is counted once by leaving it out here.
  // With 5 processed, 1 failed, 2 skipped and 3 remaining of which one failed, unprocessed is 2
  // and the total is 10.
  const auto unprocessed = static_cast<std::uint64_t>(
      std::ranges::count_if(r.remaining, [&](const std::string& in) { return !failed_inputs.contains(in); }));
  const std::uint64_t total = r.processed + r.failed + r.skipped + unprocessed;
  std::string out = fmt::format("Processed {} of {} photos in {:.1f} s ({}, model: {})\n", r.processed, total,
                                static_cast<double>(r.elapsed_ms) / 1000.0, r.provider.value_or("no model needed"),
                                r.model.value_or("none"));
  if (out_dir) out += fmt::format("Output folder: {}\n", text::printable(*out_dir));
  if (r.skipped != 0) out += fmt::format("Skipped {} (output already exists)\n", r.skipped);
  for (const HeadlessError& e : r.errors) {
    // compose_batch_summary calls this function just when no whole-run error exists, so each error
    // here names a photo.
    out += fmt::format("Failed: {} — {}\n", input_display_name(e.input.value_or("")), short_error_message(e));
    out += fmt::format("  Hint: {}\n", e.hint);
  }
  for (const PhotoResult& p : r.outputs) {
    for (const AmazonCheck& c : p.amazon_checks) {
      if (!c.passed)
        out += fmt::format("Amazon: {} — background may not pass ({:.0f}% white, needs 95%+)\n",
                           input_display_name(p.input), static_cast<double>(c.white_percent));
    }
  }
  if (unprocessed != 0)
    out += fmt::format("Not processed ({}): {} photos.\n", not_processed_reason(r.stop_reason), unprocessed);
  // Uses the full remaining list, failed photos included, so this number can be larger than the
  // one in the line before: 3 against 2 in a run where one of three remaining photos failed.
  if (!r.remaining.empty())
    out += fmt::format("Run again with --skip-existing to continue ({} photos left).\n", r.remaining.size());
  if (r.suggestion) out += fmt::format("Tip: {}\n", *r.suggestion);
  return out;
}

}  // namespace

// Builds the texts without printing them, though it does write the report file. With json the
// report goes to out and side messages go to err as one-line events; otherwise a whole-run error
// fills err and leaves out empty.
SummaryText compose_batch_summary(const BatchReport& r, bool json, const std::optional<std::string>& report_file,
                                  const std::optional<std::string>& out_dir) {
  SummaryText t;
  const std::string report = batch_report_json(r);
  if (report_file) {
    // A report file that can't be written gives a warning and no more: the report text is already
    // made, so neither it nor the exit status mentions the failure.
    if (auto written = atomic_file::write_file(*report_file, report); !written) {
      const std::string msg =
          fmt::format("Could not write the report file {}: {}", json::utf8_lossy(*report_file), written.error());
      // The JSON writer escapes control characters itself, while the plain text needs
      // text::printable before it reaches a terminal.
      t.err += json ? event_line("warning", msg) : text::printable(msg) + "\n";
    }
  }
  if (json) {
    if (r.suggestion) t.err += event_line("suggestion", *r.suggestion);
    t.out = report + "\n";
    return t;
  }
  // Just the first whole-run error is shown, and the counts and per-photo failures are left out
  // with it.
  if (auto it = std::ranges::find_if(r.errors, is_run_wide); it != r.errors.end()) {
    t.err += fmt::format("Error ({}): {}\nHint: {}\n", error_code_name(it->code), short_error_message(*it), it->hint);
    if (r.suggestion) t.err += fmt::format("Tip: {}\n", *r.suggestion);
    return t;
  }
  t.out = human_summary(r, out_dir);
  return t;
}

void print_batch_summary(const BatchReport& r, bool json, const std::optional<std::string>& report_file,
                         const std::optional<std::string>& out_dir) {
  const SummaryText t = compose_batch_summary(r, json, report_file, out_dir);
  // Warnings go out before the result, so on a terminal the summary comes last.
  if (!t.err.empty()) write_stderr(t.err);
  if (!t.out.empty()) write_stdout(t.out);
}

std::string progress_event_json(const ProgressEvent& ev) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  // Indexed by the numeric value of the kind, so the names must keep the order of ProgressKind; a
  // new kind without a name here would read past the array.
  static constexpr std::string_view kNames[] = {"photo_started", "photo_done", "photo_skipped", "photo_retry"};
  w.begin_object();
  w.member("event", kNames[static_cast<int>(ev.kind)]).member("index", ev.index).member("input", ev.input);
  if (ev.kind == ProgressKind::PhotoDone) w.member("ms", ev.ms).member("ok", ev.ok);
  if (ev.kind == ProgressKind::PhotoRetry) w.member("reason", "gpu_out_of_memory");
  w.member("total", ev.total);
  w.end_object();
  out.push_back('\n');
  return out;
}

// Starting a photo prints "[3/10] mug.jpg … " with no line break, and its end completes the line
// with "done" or "failed". The state remembers that open text, and whether another message has
// broken into it since.
std::string human_progress_text(ProgressLineState& st, const ProgressEvent& ev) {
  const std::string name = input_display_name(ev.input);
  switch (ev.kind) {
    case ProgressKind::PhotoStarted: {
      std::string line = fmt::format("[{}/{}] {} … ", ev.index, ev.total, name);
      st.pending = line;
      st.interrupted = false;
      return line;
    }
    case ProgressKind::PhotoDone: {
      std::string out;
      // After an interruption the cursor stands on a new line, so the photo's opening text is
      // printed again; otherwise "done" would stand alone without a name.
      if (st.interrupted && st.pending) out += *st.pending;
      if (ev.ok) {
        out += fmt::format("done ({:.1f} s)\n", static_cast<double>(ev.ms) / 1000.0);
      } else {
        out += "failed\n";
      }
      st.pending.reset();
      st.interrupted = false;
      return out;
    }
    case ProgressKind::PhotoSkipped:
      // A skipped photo prints a complete line in one go and leaves the state alone.
      return fmt::format("[{}/{}] {} … skipped (output exists)\n", ev.index, ev.total, name);
    case ProgressKind::PhotoRetry: {
      std::string out;
      // The line break ends the open line once. If a stop message has already ended it, a second
      // break would leave a blank line.
      if (st.pending && !st.interrupted) {
        out += "\n";
        st.interrupted = true;
      }
      out += fmt::format("GPU out of memory on {}; reloading the model and retrying once\n", name);
      return out;
    }
  }
  return {};
}

// Marks the open line as interrupted in the same way as a retry, so the PhotoDone text that
// follows repeats the photo's opening.
std::string human_stopping_text(ProgressLineState& st) {
  std::string out;
  if (st.pending && !st.interrupted) {  // end the open line once
    out += "\n";
    st.interrupted = true;
  }
  out += "Stopping after the current photo… (Ctrl+C again to quit now)\n";
  return out;
}

// One object for the whole process, created on first use. Callers hold its mutex while they read
// or change the state, as print_progress_event does.
ProgressLines& progress_line_state() {
  static ProgressLines lines;
  return lines;
}

void print_progress_event(const ProgressEvent& ev, bool json) {
  if (json) {
    write_stderr(progress_event_json(ev));
    return;
  }
  ProgressLines& lines = progress_line_state();
  // Held over both the state change and the write, so another thread that takes the same lock
  // can't print between them and leave the state out of step with the screen. The JSON branch uses
  // no shared state and takes no lock.
  std::lock_guard lock(lines.mutex);
  write_stderr(human_progress_text(lines.state, ev));
}

std::optional<std::string_view> path_file_name(std::string_view path) { return paths::file_name(path); }

std::optional<std::string_view> path_file_stem(std::string_view path) { return paths::file_stem(path); }

// A path without a last component is shown whole, so the line still has something to identify the
// input by.
std::string input_display_name(std::string_view input) {
  if (auto name = path_file_name(input)) return text::printable(*name);
  return text::printable(input);
}

// Running out of GPU memory gets a fixed text that depends just on whether a photo is named; the
// stored message is ignored then. Other errors show the first line of their message, shortened.
std::string short_error_message(const HeadlessError& e) {
  if (e.code == ErrorCode::GpuOutOfMemory)
    return e.input ? "GPU out of memory (also after reloading the model)" : "GPU out of memory while loading the model";
  // Control characters of file names in the message are shown as escapes, never sent to the terminal.
  const std::string_view raw_first = text::first_line(e.message);
  // Escaping comes before the cut, so the characters of an escape count towards the limit and the
  // result stays within it.
  const std::string first = text::printable(raw_first);
  // At most 200 Unicode scalar values.
  std::size_t end = 0, count = 0;
  // Each round takes one lead byte and the continuation bytes after it (those of the form
  // 10xxxxxx), so the cut can't split a character: "é" is two bytes but counts once.
  while (end < first.size() && count < 200) {
    ++end;
    while (end < first.size() && (static_cast<unsigned char>(first[end]) & 0xC0) == 0x80) ++end;
    ++count;
  }
  std::string out(first.substr(0, end));
  // Bytes up to the end of the message without its trailing white space.
  const std::string_view trimmed = text::trim(e.message);
  // The offset where the trimmed text ends, counted from the start of the message; this needs
  // text::trim to return a view into e.message and not into a copy.
  const std::size_t kept =
      trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() + trimmed.size() - e.message.data());
  if (end < first.size() || raw_first.size() < kept) out += "…";
  return out;
}

// The paths are put together without testing that the files exist. A missing data folder is an
// error, while a missing resource folder just leaves that field at its default, so users of it
// have to allow for that.
std::expected<DataPaths, HeadlessError> resolve_data_paths() {
  auto dir = paths::app_data_dir();
  if (!dir)
    return std::unexpected(HeadlessError::make(ErrorCode::SettingsUnreadable, "Could not find the user data folder"));
  DataPaths p;
  p.data_dir = *dir;
  p.settings_file = p.data_dir / "settings.json";
  p.models_folder = p.data_dir / "models";
  if (auto res = paths::resource_dir()) p.resource_folder = *res;
  return p;
}

}  // namespace brisquel::headless
