/*
 * Hands named events to an optional sink and writes the progress records as JSON objects. The
 * serializers spell out key names and order by hand, so renaming a C++ field leaves the payload
 * unchanged. They only append to the writer; passing the finished text to emit is the caller's
 * step.
 */
#include "base/events.hpp"

namespace brisquel::events {

void emit(const EventSink& sink, std::string_view name, std::string_view payload_json) {
  if (sink) sink(name, payload_json);
}

}  // namespace brisquel::events

namespace brisquel {

void serialize_batch_progress(json::Writer& w, const BatchProgress& p) {
  w.begin_object()
      .member("current", p.current)
      .member("total", p.total)
      .member("currentFile", p.current_file)
      .member("step", p.step)
      .end_object();
}

void serialize_preview_progress(json::Writer& w, const PreviewProgress& p) {
  w.begin_object().member("step", p.step).member("percent", p.percent).end_object();
}

void serialize_model_download_progress(json::Writer& w, const ModelDownloadProgress& p) {
  // An empty total_bytes or percent is written as null, so the object has all four keys.
  w.begin_object()
      .member("modelId", p.model_id)
      .member("downloadedBytes", p.downloaded_bytes)
      .member("totalBytes", p.total_bytes)
      .member("percent", p.percent)
      .end_object();
}

void serialize_gpu_download_progress(json::Writer& w, const GpuDownloadProgress& p) {
  w.begin_object()
      .member("phase", p.phase)
      .member("downloadedBytes", p.downloaded_bytes)
      .member("totalBytes", p.total_bytes)
      .member("percent", p.percent)
      .end_object();
}

}  // namespace brisquel
