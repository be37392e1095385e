// Results and event payloads as JSON text.
#include "base/records.hpp"

namespace brisquel {

namespace {
// Runs a writer-taking serializer over one record and returns the text it appended. The
// string-returning overloads and the two progress payloads further down all go through here, so a
// key added to a streaming form shows up in its text form too. The callable must write one
// complete JSON value, because nothing is opened or closed around it.
template <class T, class F>
std::string compact_text(const T& record, F&& serialize) {
  std::string out;
  // Only a starting capacity: longer records, such as those with base64 images, make the string
  // grow.
  out.reserve(128);
  // The writer appends into out, so out is declared first and outlives it.
  json::Writer w(out);
  serialize(w, record);
  return out;
}
}  // namespace

// An empty optional keeps its key and is written as null, so the set of keys is the same for each
// result. The chain stops at the open key productRaw, whose value must be the next thing written.
void serialize_preview_result(json::Writer& w, const PreviewResult& r) {
  w.begin_object()
      .member("previewBase64", r.preview_base64)
      .member("originalBase64", r.original_base64)
      .member("previewWidth", r.preview_width)
      .member("previewHeight", r.preview_height)
      .member("presetName", r.preset_name)
      .member("productBase64", r.product_base64)
      .member("shadowBase64", r.shadow_base64)
      .member("shadowWidth", r.shadow_width)
      .member("shadowHeight", r.shadow_height)
      .member("backgroundBase64", r.background_base64)
      .member("backgroundNativeWidth", r.background_native_width)
      .member("backgroundNativeHeight", r.background_native_height)
      .member("exportCanvasWidth", r.export_canvas_width)
      .member("exportCanvasHeight", r.export_canvas_height)
      .member("productWidth", r.product_width)
      .member("productHeight", r.product_height)
      .member("cropOffsetX", r.crop_offset_x)
      .member("cropOffsetY", r.crop_offset_y)
      .member("originalWidth", r.original_width)
      .member("originalHeight", r.original_height)
      .member("frameId", r.frame_id)
      .member("frameWidth", r.frame_width)
      .member("frameHeight", r.frame_height)
      .member("productFit", r.product_fit)
      .member("productCenterX", r.product_center_x)
      .member("productCenterY", r.product_center_y)
      .member("tightBoxX", r.tight_box_x)
      .member("tightBoxY", r.tight_box_y)
      .member("tightBoxWidth", r.tight_box_width)
      .member("tightBoxHeight", r.tight_box_height)
      .member("shadowFit", r.shadow_fit)
      .member("shadowRotation", r.shadow_rotation)
      .member("productToken", r.product_token)
      .member("shadowToken", r.shadow_token)
      .member("backgroundToken", r.background_token)
      .member("originalToken", r.original_token)
      .key("productRaw");
  // Writes a value only, so a key must come directly before each call. A 640 by 480 layer gives
  // {"width":640,"height":480} in compact form; an empty optional gives null, which still
  // completes the member.
  const auto raw_size = [&](const std::optional<PreviewResult::RawSize>& raw) {
    if (raw)
      w.begin_object().member("width", raw->width).member("height", raw->height).end_object();
    else
      w.null();
  };
  raw_size(r.product_raw);
  w.key("shadowRaw");
  raw_size(r.shadow_raw);
  w.end_object();
}

void serialize_amazon_check(json::Writer& w, const AmazonCheck& c) {
  w.begin_object()
      .member("presetId", c.preset_id)
      .member("passed", c.passed)
      .member("message", c.message)
      .member("whitePercent", c.white_percent)
      .end_object();
}

// The keys paths and amazonWarnings are written even when empty, while notes and skipped appear
// only when they have something to say. One file with no warnings gives
// {"paths":["a.jpg"],"amazonWarnings":[]}, so a reader must take a missing skipped as false.
void serialize_export_result(json::Writer& w, const ExportResult& r) {
  w.begin_object().member("paths", r.paths).key("amazonWarnings").begin_array();
  for (const auto& c : r.amazon_warnings) serialize_amazon_check(w, c);
  w.end_array();
  if (!r.notes.empty()) w.member("notes", r.notes);
  if (r.skipped) w.member("skipped", true);
  w.end_object();
}

// The variant's index picks the name, so the table must keep the order of the alternatives in
// GpuSetupState: NeedsGpuLibs is index 2 and the third name. An alternative added in the middle
// needs its name at the same position. The state must hold a value, since a valueless variant has
// no index within the table.
std::string_view gpu_setup_state_type(const GpuSetupState& s) {
  static constexpr std::string_view kNames[] = {"NoNvidiaGpu", "DriverTooOld", "NeedsGpuLibs", "Ready", "Skipped"};
  return kNames[s.state.index()];
}

// The variant's keys sit beside type in one flat object, for example
// {"type":"Ready","gpuName":"X"}. NoNvidiaGpu and Skipped match no branch and give type alone.
void serialize_gpu_setup_state(json::Writer& w, const GpuSetupState& s) {
  w.begin_object().member("type", gpu_setup_state_type(s));
  if (const auto* d = std::get_if<GpuSetupState::DriverTooOld>(&s.state)) {
    w.member("gpuName", d->gpu_name).member("driverCudaVersion", d->driver_cuda_version);
  } else if (const auto* n = std::get_if<GpuSetupState::NeedsGpuLibs>(&s.state)) {
    w.member("gpuName", n->gpu_name)
        .member("needsCudaRuntime", n->needs_cuda_runtime)
        .member("needsCudnn", n->needs_cudnn)
        .member("needsOrtCuda", n->needs_ort_cuda)
        .member("downloadMb", n->download_mb);
  } else if (const auto* r = std::get_if<GpuSetupState::Ready>(&s.state)) {
    w.member("gpuName", r->gpu_name);
  }
  w.end_object();
}

void serialize_gpu_diagnostics(json::Writer& w, const GpuDiagnostics& d) {
  w.begin_object()
      .member("gpuName", d.gpu_name)
      .member("provider", d.provider)
      .member("driverCudaVersion", d.driver_cuda_version)
      .member("cudaRuntimeStatus", d.cuda_runtime_status)
      .member("cudnnStatus", d.cudnn_status)
      .member("ortCudaStatus", d.ort_cuda_status)
      .member("computeCapability", d.compute_capability)
      .member("status", d.status)
      .member("gpuActive", d.gpu_active)
      .member("setupSkipped", d.setup_skipped)
      .end_object();
}

// An empty gpuName or vramMb is written as null, not dropped.
void serialize_gpu_info(json::Writer& w, const GpuInfo& g) {
  w.begin_object()
      .member("hasCuda", g.has_cuda)
      .member("gpuName", g.gpu_name)
      .member("vramMb", g.vram_mb)
      .member("recommendedModel", g.recommended_model)
      .member("supportsFp16", g.supports_fp16)
      .end_object();
}

std::string_view stop_reason_name(StopReason r) {
  switch (r) {
    case StopReason::TimeBudget:
      return "time_budget";
    case StopReason::GpuMemoryFull:
      return "gpu_memory_full";
    case StopReason::Cancelled:
      return "cancelled";
    case StopReason::DiskFull:
      return "disk_full";
  }
  // Reached only by a value outside the four enumerators; a new reason needs its own case above or
  // it would be written as an empty name.
  return "";
}

// Writes both key and value, so the caller must have an object open.
void serialize_stop_reason_field(json::Writer& w, std::string_view key, std::optional<StopReason> r) {
  w.key(key);
  if (r)
    w.value(stop_reason_name(*r));
  else
    w.null();
}

std::string serialize_preview_result(const PreviewResult& r) {
  // The lambda is needed because the function name is overloaded and could not be deduced as a
  // template argument. Inside it, the two arguments select the writer overload, so the call does
  // not recurse.
  return compact_text(r, [](json::Writer& w, const PreviewResult& x) { serialize_preview_result(w, x); });
}
std::string serialize_export_result(const ExportResult& r) {
  return compact_text(r, [](json::Writer& w, const ExportResult& x) { serialize_export_result(w, x); });
}
std::string serialize_gpu_setup_state(const GpuSetupState& s) {
  return compact_text(s, [](json::Writer& w, const GpuSetupState& x) { serialize_gpu_setup_state(w, x); });
}
std::string serialize_gpu_diagnostics(const GpuDiagnostics& d) {
  return compact_text(d, [](json::Writer& w, const GpuDiagnostics& x) { serialize_gpu_diagnostics(w, x); });
}
std::string serialize_gpu_info(const GpuInfo& g) {
  return compact_text(g, [](json::Writer& w, const GpuInfo& x) { serialize_gpu_info(w, x); });
}

EventJson batch_progress_to_json(std::string_view event, const BatchProgress& p) {
  // The event name is copied, so the result does not depend on the caller's view. The progress
  // serializer is passed by name, without a lambda.
  return {std::string(event), compact_text(p, serialize_batch_progress)};
}

EventJson preview_progress_to_json(std::string_view event, const PreviewProgress& p) {
  return {std::string(event), compact_text(p, serialize_preview_progress)};
}

}  // namespace brisquel
