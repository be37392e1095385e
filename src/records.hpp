#pragma once
// Records that cross modules, with their JSON forms: processing options, command arguments,
// results and event payloads. Readers take a parsed generic value (object or array form);
// writers append to a json::Writer, whose style (compact or pretty) chooses the text form.
#include "json.hpp"

#include <array>
#include <cstdint>
#include <optional>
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
json::Result<ShadowType> shadow_type_from_json(const json::Value& v);
json::Result<ExportFormat> export_format_from_json(const json::Value& v);
json::Result<GradientStyle> gradient_style_from_json(const json::Value& v);

// ---------------------------------------------------------------------------------------------
// Processing options

// Red, green, blue; JSON [r,g,b].
using Rgb = std::array<std::uint8_t, 3>;

// Exactly three integers 0..255.
json::Result<Rgb> rgb_from_json_array(const json::Value& v);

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
  std::optional<Rgb> custom_color;            // "custom"
  std::optional<GradientConfig> gradient;     // "gradient"
  std::optional<std::string> image_path;      // "image"
  std::optional<std::string> preset_id;       // "preset": texture id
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

}  // namespace brisquel
