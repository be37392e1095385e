#pragma once
// App-wide events to the front end: the sink that carries them, every event name, and the payload records with
// their JSON forms.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace brisquel::events {

// Delivers one event (kebab-case name, compact JSON payload). Thread-safe and never blocking on the delivery;
// a sink that cannot deliver drops the event. Senders never wait for or check a delivery.
using EventSink = std::function<void(std::string_view name, std::string_view payload_json)>;

// Every event the back end sends, with its payload.
inline constexpr std::string_view kPreviewProgress = "preview-progress";               // PreviewProgress
inline constexpr std::string_view kBatchProgress = "batch-progress";                   // BatchProgress
inline constexpr std::string_view kModelDownloadProgress = "model-download-progress";  // ModelDownloadProgress
inline constexpr std::string_view kModelDownloadComplete = "model-download-complete";  // the model id, a string
inline constexpr std::string_view kGpuDownloadProgress = "gpu-download-progress";      // GpuDownloadProgress
inline constexpr std::string_view kGpuExtractStarted = "gpu-extract-started";          // null
inline constexpr std::string_view kGpuExtractDone = "gpu-extract-done";                // null

// Sends the event when the sink is set; an empty sink drops it.
void emit(const EventSink& sink, std::string_view name, std::string_view payload_json);

}  // namespace brisquel::events

namespace brisquel {

// Payload of `batch-progress`.
struct BatchProgress {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string current_file;
  std::string step;
  bool operator==(const BatchProgress&) const = default;
};

// Payload of `preview-progress`.
struct PreviewProgress {
  std::string step;
  std::uint32_t percent = 0;
  bool operator==(const PreviewProgress&) const = default;
};

// Payload of `model-download-progress`.
struct ModelDownloadProgress {
  std::string model_id;
  uint64_t downloaded_bytes = 0;
  std::optional<uint64_t> total_bytes;  // the declared body length
  std::optional<double> percent;        // downloaded / total * 100, not limited to 100
};

// Payload of `gpu-download-progress`: one bar that may span several files.
struct GpuDownloadProgress {
  std::string phase;  // "cuda-runtime" or "cudnn"
  uint64_t downloaded_bytes = 0;
  std::optional<uint64_t> total_bytes;
  std::optional<double> percent;  // limited to 100
};

void serialize_batch_progress(json::Writer& w, const BatchProgress& p);
void serialize_preview_progress(json::Writer& w, const PreviewProgress& p);
void serialize_model_download_progress(json::Writer& w, const ModelDownloadProgress& p);
void serialize_gpu_download_progress(json::Writer& w, const GpuDownloadProgress& p);

}  // namespace brisquel
