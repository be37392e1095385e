// The console batch's photo loop: skipping, stopping and processing each photo, and the failure codes.
#include "headless/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/text.hpp"
#include "headless/config.hpp"
#include "pipeline/encoding.hpp"

namespace brisquel::headless {
namespace {

// The sum is tested by subtraction because overflow of a signed count is undefined. With a = max -
// 5 and b = 10, a is above max - 10, so the result is max. A negative b skips the test;
// run_batch_core passes a photo time clamped to zero or more.
std::chrono::nanoseconds saturating_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  using rep = std::chrono::nanoseconds::rep;
  if (b.count() > 0 && a.count() > std::numeric_limits<rep>::max() - b.count()) return std::chrono::nanoseconds::max();
  return a + b;
}

}  // namespace

// Failures arrive here as text without their errno, so the system's own wording for a full disk
// and for a used-up quota is searched for anywhere in the message.
bool is_disk_full_error(std::string_view text) {
  return text.find(os_error_text(ENOSPC)) != std::string_view::npos ||
         text.find(os_error_text(EDQUOT)) != std::string_view::npos;
}

// The order of the tests matters, as the first match wins and GPU memory comes before the rest.
// The open, decode and read wordings count only at the start of the message, the save and create
// wordings anywhere in it. The text built for a thrown exception starts with "Failed to process",
// so it can't be taken for a decoding failure by its prefix.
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

// A photo counts as done only when every one of its output paths exists. symlink_status doesn't
// follow links, so a link whose target is gone still counts as an existing output; a path that
// can't be examined counts as absent, and the photo is made again.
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

BatchReport run_batch_core(const PhotoProcessor& processor, const BatchPlan& plan, const std::atomic<bool>& cancel,
                           const BatchClock& clock, const ProgressSink& sink) {
  BatchReport report;
  // The photos go to the folder's own bytes; the report shows it as text.
  const std::string& out_dir = plan.out_dir.native();
  const std::uint64_t total = plan.inputs.size();
  // Flags by position, not a list of paths: a photo can be marked in more than one place below and
  // still appears once, and `remaining` keeps the input order.
  std::vector<bool> in_remaining(plan.inputs.size(), false);
  int oom_streak = 0;
  std::optional<std::chrono::nanoseconds> last_photo_time;
  std::optional<StopReason> stop_reason;

  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    const std::string& input = plan.inputs[i];
    const std::uint64_t index = i + 1;
    // This test comes before the stop tests, so after a stop the loop still walks the other inputs
    // and counts finished ones as skipped instead of putting them in `remaining`.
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
    // Two GPU memory failures in a row end the batch at the next unfinished photo. If photos 3 and
    // 4 fail this way, photo 5 isn't started, and 3, 4 and 5 are all in `remaining`. Cancelling
    // takes precedence as the reason when both hold.
    if (cancelled || oom_streak >= 2) {
      stop_reason = cancelled ? StopReason::Cancelled : StopReason::GpuMemoryFull;
      in_remaining[i] = true;
      continue;
    }
    // The last photo's time is the estimate for the next: with a budget of 40 s, 31 s gone and 10
    // s for the last photo, 41 > 40 stops the batch. The first photo has no estimate, so even a
    // tiny budget lets it run and repeated calls move forward.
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
    } catch (const std::exception& e) {
      result = std::unexpected(fmt::format("Failed to process {}: {}", json::utf8_lossy(input), exception_text(e)));
    }
    // The budget is reckoned with the caller's clock, so the estimate comes from it too, while the
    // reported milliseconds come from the steady clock. Clamping keeps a clock that steps back
    // from giving a negative estimate.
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
        // Such a photo is listed both in `errors` and in `remaining`, since it may well succeed in
        // a later run once memory is free.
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
