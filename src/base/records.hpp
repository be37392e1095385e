#pragma once
// Records that cross modules, with their JSON forms: processing options, command arguments,
// results and event payloads. Readers take a parsed generic value (object or array form);
// writers append to a json::Writer, whose style (compact or pretty) chooses the text form.
#include "base/events.hpp"
#include "base/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisquel {

// ---------------------------------------------------------------------------------------------
// Enumerations. Each is written and read as its name; a reader also takes {"name":null}.

enum class BgType : std::uint8_t { None, Transparent, White, Black, Custom, Gradient, Image, Preset };
enum class ShadowType : std::uint8_t { Off, Simple, Realistic, HyperRealistic, DropShadow, FloorShadow };
enum class ExportFormat : std::uint8_t { Jpeg, Png, Webp };
enum class GradientStyle : std::uint8_t { Linear, Radial };

std::string_view bg_type_name(BgType t);                // "none", "transparent", ..., "preset"
std::string_view shadow_type_name(ShadowType t);        // "off", "simple", ..., "hyperRealistic", ...
std::string_view export_format_name(ExportFormat f);    // "jpeg", "png", "webp"
std::string_view gradient_style_name(GradientStyle s);  // "linear", "radial"
// File extension of an export format: "jpg", "png", "webp".
std::string_view export_format_extension(ExportFormat f);

json::Result<BgType> bg_type_from_json(const json::Value& v);

// Who paints a background kind in the preview: the back end sends it as a layer, or the page paints or places it.
enum class Painter : std::uint8_t { BackEnd, Page };
// One background kind and its rules.
struct BackgroundKind {
  BgType type;
  std::string_view name;   // as written in configs and settings
  std::string_view label;  // as the page offers it
  bool takes_shadow;       // a shadow may be laid on it
  Painter painted_by;
};
// Every background kind in the order the page offers them: the one table every reader uses (the page keeps the
// same table; tables_fixture_test writes it to tests/fixtures/tables/ for the page's test).
std::span<const BackgroundKind> background_kinds();
const BackgroundKind& background_kind(BgType t);
json::Result<ShadowType> shadow_type_from_json(const json::Value& v);
json::Result<ExportFormat> export_format_from_json(const json::Value& v);
json::Result<GradientStyle> gradient_style_from_json(const json::Value& v);

// ---------------------------------------------------------------------------------------------
// Processing options

// Red, green, blue; JSON [r,g,b].
using Rgb = std::array<std::uint8_t, 3>;

// Exactly three integers 0..255.
json::Result<Rgb> rgb_from_json_array(const json::Value& v);

// A file or folder path: a string without a NUL character (the system would read it only up to the NUL).
json::Result<std::string> path_from_json(const json::Value& v);
json::Result<std::vector<std::string>> paths_from_json_array(const json::Value& v);

// Placement of a product or background layer.
struct ImageTransform {
  float scale = 1.0f;     // size factor
  float rotation = 0.0f;  // degrees about the layer's centre
  float offset_x = 0.0f;  // for the product: fraction of the canvas width
  float offset_y = 0.0f;  // for the product: fraction of the canvas height
  bool operator==(const ImageTransform&) const = default;
};

struct GradientConfig {
  GradientStyle style = GradientStyle::Linear;
  Rgb color1{};
  Rgb color2{};
  float angle = 0.0f;  // degrees, linear gradients
  bool operator==(const GradientConfig&) const = default;
};

struct BackgroundSetting {
  BgType bg_type = BgType::None;
  std::optional<Rgb> custom_color;         // "custom"
  std::optional<GradientConfig> gradient;  // "gradient"
  std::optional<std::string> image_path;   // "image"
  std::optional<std::string> preset_id;    // "preset": texture id
  std::optional<ImageTransform> image_transform;
  bool operator==(const BackgroundSetting&) const = default;
};

// Canvas size of the "custom" preset, in pixels.
struct CustomPreset {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CustomPreset&) const = default;
};

struct ShadowSettings {
  bool enabled = false;
  float opacity = 0.0f;
  ShadowType shadow_type = ShadowType::Off;
  float light_azimuth = 315.0f;   // degrees
  float light_elevation = 40.0f;  // degrees
  float shadow_distance = 18.0f;
  float blur_radius = 5.0f;  // pixels of a 1024-pixel reference image
  bool operator==(const ShadowSettings&) const = default;
};

// Options with which one photo is processed (the `config` of the desktop commands and the
// console's default configuration).
struct ProcessingConfig {
  bool remove_bg = false;
  std::string bg_model_id;
  BackgroundSetting background;
  ShadowSettings shadow;
  bool lighting_enabled = false;
  float lighting_intensity = 0.0f;  // percent
  bool auto_exposure = true;
  bool smart_upscale = false;
  std::uint32_t product_fill_percent = 0;
  std::optional<ImageTransform> product_transform;
  std::vector<std::string> crop_presets;  // preset ids, "image-size" and "custom" included
  std::optional<CustomPreset> custom_preset;
  ExportFormat export_format = ExportFormat::Jpeg;
  std::uint8_t jpeg_quality = 0;
  std::string output_dir;
  std::uint32_t source_rotation = 0;  // clockwise degrees
  bool operator==(const ProcessingConfig&) const = default;
};

json::Result<ProcessingConfig> processing_config_from_json(const json::Value& v);
json::Result<BackgroundSetting> background_setting_from_json(const json::Value& v);
json::Result<ShadowSettings> shadow_settings_from_json(const json::Value& v);
json::Result<GradientConfig> gradient_config_from_json(const json::Value& v);
json::Result<ImageTransform> image_transform_from_json(const json::Value& v);
json::Result<CustomPreset> custom_preset_from_json(const json::Value& v);

// Text forms: every member in declared order, absent optionals as null, floats in the shortest
// f32 text (315.0, 0.35), NaN/inf as null.
void serialize_processing_config(json::Writer& w, const ProcessingConfig& c);
void serialize_background_setting(json::Writer& w, const BackgroundSetting& b);
void serialize_shadow_settings(json::Writer& w, const ShadowSettings& s);
void serialize_gradient_config(json::Writer& w, const GradientConfig& g);
void serialize_image_transform(json::Writer& w, const ImageTransform& t);
void serialize_custom_preset(json::Writer& w, const CustomPreset& p);

// Generic values (keys sorted, floats widened to double: 0.35 -> 0.3499999940395355).
json::Value serialize_background_setting_value(const BackgroundSetting& b);
json::Value serialize_shadow_settings_value(const ShadowSettings& s);
json::Value serialize_gradient_config_value(const GradientConfig& g);
json::Value serialize_image_transform_value(const ImageTransform& t);
json::Value serialize_custom_preset_value(const CustomPreset& p);
json::Value serialize_rgb_value(const Rgb& c);

// ---------------------------------------------------------------------------------------------
// Command arguments

// A brush point relative to the product's crop box (x right, y down); JSON [x,y].
struct StrokePoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const StrokePoint&) const = default;
};

// One stroke of the mask touch-up brush (argument `stroke`).
struct BrushStroke {
  std::vector<StrokePoint> pixels;
  std::uint8_t value = 0;    // mask value painted: 0 erases, 255 restores
  std::uint32_t radius = 0;  // pixels
  bool operator==(const BrushStroke&) const = default;
};

// A mask edit by colour similarity (argument `selection`).
struct SmartSelection {
  std::uint32_t sample_x = 0;  // relative to the product's crop box
  std::uint32_t sample_y = 0;
  float tolerance = 0.0f;
  std::uint8_t value = 0;
  bool operator==(const SmartSelection&) const = default;
};

// One usage event, forwarded unchanged.
struct TelemetryEvent {
  std::string type;
  std::int64_t occurred_at = 0;
  json::Value properties;  // any value; null when absent
  bool operator==(const TelemetryEvent&) const = default;
};

// Arguments of the MCP tool `process_photos` (snake_case keys). Only `paths` is required;
// ranges and names are checked by the batch that receives them.
struct ProcessPhotosArgs {
  std::vector<std::string> paths;
  std::optional<std::string> output_dir;
  std::optional<std::string> preset;
  std::optional<std::string> background;
  std::optional<std::string> format;
  std::optional<std::uint32_t> quality;
  std::optional<std::string> model;
  std::optional<bool> shadow;
  std::optional<bool> lighting;
  std::optional<std::uint32_t> fill;
  std::optional<bool> skip_existing;
  bool operator==(const ProcessPhotosArgs&) const = default;
};

// The field a `process_photos` argument key names, compared whole and case-sensitively.
enum class ProcessPhotosArgsField : std::uint8_t {
  Paths,
  OutputDir,
  Preset,
  Background,
  Format,
  Quality,
  Model,
  Shadow,
  Lighting,
  Fill,
  SkipExisting,
  Ignore,  // any other key: skipped with its value
};
ProcessPhotosArgsField visit_process_photos_args_field(std::string_view key);

// [x,y]: exactly two signed 64-bit integers.
json::Result<StrokePoint> stroke_point_from_json(const json::Value& v);
json::Result<BrushStroke> brush_stroke_from_json(const json::Value& v);
json::Result<SmartSelection> smart_selection_from_json(const json::Value& v);
json::Result<TelemetryEvent> telemetry_event_from_json(const json::Value& v);
// The `events` argument: an array of events; the first bad element fails the whole list.
json::Result<std::vector<TelemetryEvent>> telemetry_events_from_json(const json::Value& v);
json::Result<ProcessPhotosArgs> process_photos_args_from_json_value(const json::Value& v);

// The event again with its three keys (type, occurred_at, properties).
void serialize_telemetry_event(json::Writer& w, const TelemetryEvent& e);

// ---------------------------------------------------------------------------------------------
// Results and event payloads (written only). Compact forms go to the front end; the console
// reports embed the pretty forms through their own writer.

// Result of the preview and mask commands. Base64 texts hold encoded images.
struct PreviewResult {
  std::string preview_base64;
  std::string original_base64;
  std::uint32_t preview_width = 0;
  std::uint32_t preview_height = 0;
  std::optional<std::string> preset_name;
  std::optional<std::string> product_base64;
  std::optional<std::string> shadow_base64;
  std::optional<std::uint32_t> shadow_width;
  std::optional<std::uint32_t> shadow_height;
  std::optional<std::string> background_base64;
  std::optional<std::uint32_t> background_native_width;
  std::optional<std::uint32_t> background_native_height;
  std::optional<std::uint32_t> export_canvas_width;
  std::optional<std::uint32_t> export_canvas_height;
  std::optional<std::uint32_t> product_width;
  std::optional<std::uint32_t> product_height;
  std::optional<std::uint32_t> crop_offset_x;
  std::optional<std::uint32_t> crop_offset_y;
  std::optional<std::uint32_t> original_width;
  std::optional<std::uint32_t> original_height;
  // Where the export places the product layer (the photo cut to product_width x product_height at the crop offset):
  // the frame it composes (the first preset, none for the photo-sized composition) and its size, the scale from the
  // layer's pixels to the frame's, the layer's centre on the frame before the product transform, and the product's
  // tight box inside the layer. shadow_fit is the share of the shadow canvas's side that the layer's larger side
  // takes there; shadow_rotation the product turn (degrees) the shadow canvas was drawn for, light fixed.
  std::optional<std::string> frame_id;
  std::optional<std::uint32_t> frame_width;
  std::optional<std::uint32_t> frame_height;
  std::optional<float> product_fit;
  std::optional<float> product_center_x;
  std::optional<float> product_center_y;
  std::optional<std::uint32_t> tight_box_x;
  std::optional<std::uint32_t> tight_box_y;
  std::optional<std::uint32_t> tight_box_width;
  std::optional<std::uint32_t> tight_box_height;
  std::optional<float> shadow_fit;
  std::optional<float> shadow_rotation;
  // A name for each layer's text (product, shadow, background, the original's preview). A text the page said it
  // holds under its name is left out (null, the original's empty): the page draws the one it holds.
  std::optional<std::string> product_token;
  std::optional<std::string> shadow_token;
  std::optional<std::string> background_token;
  std::optional<std::string> original_token;
  // The product and canvas shadow layers' sizes when they are kept as raw RGBA in the layer store instead of sent
  // as text: the page fetches them by product_token and shadow_token. Set only when the caller asked for raw layers.
  struct RawSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const RawSize&) const = default;
  };
  std::optional<RawSize> product_raw;
  std::optional<RawSize> shadow_raw;
  bool operator==(const PreviewResult&) const = default;
};

// One white-background check of an exported canvas.
struct AmazonCheck {
  std::string preset_id;
  bool passed = false;
  std::string message;
  float white_percent = 0.0f;  // percent of near-white border pixels
  bool operator==(const AmazonCheck&) const = default;
};

struct ExportResult {
  std::vector<std::string> paths;  // files written
  std::vector<AmazonCheck> amazon_warnings;
  std::vector<std::string> notes;  // what the export left out and why (written only when there is one)
  bool skipped = false;            // every file was already there and nothing was written
  bool operator==(const ExportResult&) const = default;
};

// GPU set-up state, written as {"type":"<variant>", ...the variant's keys}.
struct GpuSetupState {
  struct NoNvidiaGpu {
    bool operator==(const NoNvidiaGpu&) const = default;
  };
  struct DriverTooOld {
    std::string gpu_name;
    std::optional<std::string> driver_cuda_version;
    bool operator==(const DriverTooOld&) const = default;
  };
  struct NeedsGpuLibs {
    std::string gpu_name;
    bool needs_cuda_runtime = false;
    bool needs_cudnn = false;
    bool needs_ort_cuda = false;
    std::uint64_t download_mb = 0;
    bool operator==(const NeedsGpuLibs&) const = default;
  };
  struct Ready {
    std::string gpu_name;
    bool operator==(const Ready&) const = default;
  };
  struct Skipped {
    bool operator==(const Skipped&) const = default;
  };
  std::variant<NoNvidiaGpu, DriverTooOld, NeedsGpuLibs, Ready, Skipped> state;
  bool operator==(const GpuSetupState&) const = default;
};

// The name written as "type": "NoNvidiaGpu", "DriverTooOld", "NeedsGpuLibs", "Ready", "Skipped".
std::string_view gpu_setup_state_type(const GpuSetupState& s);

struct GpuDiagnostics {
  std::optional<std::string> gpu_name;
  std::string provider;
  std::optional<std::string> driver_cuda_version;
  std::string cuda_runtime_status;
  std::string cudnn_status;
  std::string ort_cuda_status;
  std::optional<std::string> compute_capability;
  std::string status;
  bool gpu_active = false;
  bool setup_skipped = false;
  bool operator==(const GpuDiagnostics&) const = default;
};

struct GpuInfo {
  bool has_cuda = false;
  std::optional<std::string> gpu_name;
  std::optional<std::uint64_t> vram_mb;  // never filled by the probe
  std::string recommended_model;         // "quality" or "fast"
  bool supports_fp16 = false;
  bool operator==(const GpuInfo&) const = default;
};

// Why a console batch stopped before its last photo.
enum class StopReason : std::uint8_t { TimeBudget, GpuMemoryFull, Cancelled, DiskFull };
std::string_view stop_reason_name(StopReason r);  // "time_budget", "gpu_memory_full", "cancelled", "disk_full"

// An event name with its payload text, ready to emit.
struct EventJson {
  std::string event;
  std::string payload;
};

// Writers in the writer's style.
void serialize_preview_result(json::Writer& w, const PreviewResult& r);
void serialize_export_result(json::Writer& w, const ExportResult& r);
void serialize_amazon_check(json::Writer& w, const AmazonCheck& c);
void serialize_gpu_setup_state(json::Writer& w, const GpuSetupState& s);
void serialize_gpu_diagnostics(json::Writer& w, const GpuDiagnostics& d);
void serialize_gpu_info(json::Writer& w, const GpuInfo& g);
// The member `key` with the reason's name, or null when the run did not stop early.
void serialize_stop_reason_field(json::Writer& w, std::string_view key, std::optional<StopReason> r);

// Compact texts (command results and event payloads).
std::string serialize_preview_result(const PreviewResult& r);
std::string serialize_export_result(const ExportResult& r);
std::string serialize_gpu_setup_state(const GpuSetupState& s);
std::string serialize_gpu_diagnostics(const GpuDiagnostics& d);
std::string serialize_gpu_info(const GpuInfo& g);
EventJson batch_progress_to_json(std::string_view event, const BatchProgress& p);
EventJson preview_progress_to_json(std::string_view event, const PreviewProgress& p);

}  // namespace brisquel
