/*
 * Turns settings records and command arguments into JSON and back. Reading is table-driven: a
 * constexpr list pairs each JSON key with a member, a converter and a presence rule, and a thin
 * function hands the list to json::read_record. Nested records work because one record's reader is
 * named as converter in another's list. Writing is done by hand, as text through a json::Writer
 * and for several records also as a generic Value. A key is therefore spelled in more than one
 * place, and a change to it must reach them all.
 */
#include "base/records.hpp"

#include <array>

namespace brisquel {

using json::Field;
using json::field;
using json::Presence;
using json::Value;

namespace {

// The first row doubles as the fallback of background_kind, so "none" has to stay on top; the
// order of the others matters only to callers that walk background_kinds().
constexpr BackgroundKind kBackgroundKinds[] = {
    {BgType::None, "none", "None (original)", false, Painter::BackEnd},
    {BgType::White, "white", "White", true, Painter::BackEnd},
    {BgType::Black, "black", "Black", true, Painter::BackEnd},
    {BgType::Custom, "custom", "Custom Color", true, Painter::BackEnd},
    {BgType::Gradient, "gradient", "Gradient", true, Painter::BackEnd},
    {BgType::Image, "image", "Image", true, Painter::Page},
    {BgType::Preset, "preset", "Texture", true, Painter::BackEnd},
    {BgType::Transparent, "transparent", "Transparent", false, Painter::Page},
};
constexpr std::size_t kBgTypeCount = std::size(kBackgroundKinds);

// The kinds' names in the order of BgType's values, for the readers.
constexpr std::array<std::string_view, kBgTypeCount> kBgTypeNames = [] {
  std::array<std::string_view, kBgTypeCount> names{};
  // Files each name under its enum value, so the readers do not depend on the order of the rows.
  // This runs at compile time: with eight rows, a type whose value is 8 or more would index
  // outside the array and stop the build.
  for (const BackgroundKind& k : kBackgroundKinds) names[static_cast<std::size_t>(k.type)] = k.name;
  return names;
}();
// Here the position is the enum's numeric value: "dropShadow" at index 4 is read as the ShadowType
// of value 4 and written from it. Swapping two names would still compile but change the meaning of
// existing JSON. The next two tables follow the same rule.
constexpr std::string_view kShadowTypeNames[] = {"off",        "simple",     "realistic", "hyperRealistic",
                                                 "dropShadow", "floorShadow"};
constexpr std::string_view kExportFormatNames[] = {"jpeg", "png", "webp"};
constexpr std::string_view kGradientStyleNames[] = {"linear", "radial"};

template <class E>
json::Result<E> enum_from_json(const Value& v, std::span<const std::string_view> names) {
  // The index is cast straight to the enum, which is right only while names lists the enum's
  // values in order from 0.
  auto idx = json::variant_from_json(v, names);
  if (!idx) return std::unexpected(std::move(idx.error()));
  return static_cast<E>(*idx);
}

template <class E>
std::string_view enum_name(E e, std::span<const std::string_view> names) {
  // A value outside the table gives an empty name and no read past the end; a negative one turns
  // into a huge size_t and is caught by the same test.
  const auto i = static_cast<std::size_t>(e);
  return i < names.size() ? names[i] : std::string_view("");
}

}  // namespace

std::span<const BackgroundKind> background_kinds() { return kBackgroundKinds; }

// Searches by type instead of indexing, so row order does not matter. A value with no row gets the
// "none" row. The reference stays valid because the table is static.
const BackgroundKind& background_kind(BgType t) {
  for (const BackgroundKind& k : kBackgroundKinds) {
    if (k.type == t) return k;
  }
  return kBackgroundKinds[0];
}

std::string_view bg_type_name(BgType t) { return enum_name(t, kBgTypeNames); }
std::string_view shadow_type_name(ShadowType t) { return enum_name(t, kShadowTypeNames); }
std::string_view export_format_name(ExportFormat f) { return enum_name(f, kExportFormatNames); }
std::string_view gradient_style_name(GradientStyle s) { return enum_name(s, kGradientStyleNames); }

// File extension without the dot, which is not the JSON name for every format: Jpeg is "jpeg" in
// JSON and "jpg" here. A value outside the enum also ends up as "jpg".
std::string_view export_format_extension(ExportFormat f) {
  switch (f) {
    case ExportFormat::Jpeg:
      return "jpg";
    case ExportFormat::Png:
      return "png";
    case ExportFormat::Webp:
      return "webp";
  }
  return "jpg";
}

json::Result<BgType> bg_type_from_json(const Value& v) { return enum_from_json<BgType>(v, kBgTypeNames); }
json::Result<ShadowType> shadow_type_from_json(const Value& v) {
  return enum_from_json<ShadowType>(v, kShadowTypeNames);
}
json::Result<ExportFormat> export_format_from_json(const Value& v) {
  return enum_from_json<ExportFormat>(v, kExportFormatNames);
}
json::Result<GradientStyle> gradient_style_from_json(const Value& v) {
  return enum_from_json<GradientStyle>(v, kGradientStyleNames);
}

// ---------------------------------------------------------------------------------------------
// Reading

json::Result<std::string> path_from_json(const Value& v) {
  auto s = json::string_from_json(v);
  if (s && s->find('\0') != std::string::npos)
    return std::unexpected(json::invalid_value("a path holding a NUL character", "a path"));
  return s;
}

json::Result<std::vector<std::string>> paths_from_json_array(const Value& v) {
  return json::vector_from_json(v, path_from_json);
}

json::Result<Rgb> rgb_from_json_array(const Value& v) {
  static constexpr std::string_view kExpect = "an array of length 3";
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, kExpect));
  Rgb c{};
  // Elements are converted before an excess length is noticed. [1, 2] fails at i = 2 with length
  // 2, [1, 2, "x", 4] reports the bad third element, and [1, 2, 3, 4] passes the loop and fails
  // below with length 4.
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= v.size()) return std::unexpected(json::invalid_length(i, kExpect));
    auto b = json::uint8_from_json_number(v[i]);
    if (!b) return std::unexpected(std::move(b.error()));
    c[i] = *b;
  }
  if (v.size() > 3) return std::unexpected(json::invalid_length(v.size(), json::kExpectFewer));
  return c;
}

namespace {

// Member and converter are template arguments, so each pairing is checked at compile time. The
// keys are not: they must match those in serialize_image_transform and
// serialize_image_transform_value, or written settings could not be read back.
constexpr Field<ImageTransform> kImageTransformFields[] = {
    field<&ImageTransform::scale, json::float32_from_json_number>("scale", Presence::Required),
    field<&ImageTransform::rotation, json::float32_from_json_number>("rotation", Presence::Required),
    field<&ImageTransform::offset_x, json::float32_from_json_number>("offsetX", Presence::Required),
    field<&ImageTransform::offset_y, json::float32_from_json_number>("offsetY", Presence::Required),
};

// Both colours and the angle are required whatever the style, so a radial gradient must carry an
// angle too.
constexpr Field<GradientConfig> kGradientConfigFields[] = {
    field<&GradientConfig::style, gradient_style_from_json>("style", Presence::Required),
    field<&GradientConfig::color1, rgb_from_json_array>("color1", Presence::Required),
    field<&GradientConfig::color2, rgb_from_json_array>("color2", Presence::Required),
    field<&GradientConfig::angle, json::float32_from_json_number>("angle", Presence::Required),
};

// Only bgType is required. Nothing here links it to the members that belong to a kind, so code
// that uses the setting has to handle, say, a custom background whose customColor is empty.
constexpr Field<BackgroundSetting> kBackgroundSettingFields[] = {
    field<&BackgroundSetting::bg_type, bg_type_from_json>("bgType", Presence::Required),
    field<&BackgroundSetting::custom_color, rgb_from_json_array>("customColor", Presence::Optional),
    field<&BackgroundSetting::gradient, gradient_config_from_json>("gradient", Presence::Optional),
    field<&BackgroundSetting::image_path, path_from_json>("imagePath", Presence::Optional),
    field<&BackgroundSetting::preset_id, json::string_from_json>("presetId", Presence::Optional),
    field<&BackgroundSetting::image_transform, image_transform_from_json>("imageTransform", Presence::Optional),
};

constexpr Field<CustomPreset> kCustomPresetFields[] = {
    field<&CustomPreset::width, json::uint32_from_json_number>("width", Presence::Required),
    field<&CustomPreset::height, json::uint32_from_json_number>("height", Presence::Required),
};

// The last four are Defaulted, not Optional: the members are plain floats and have no empty state
// that could stand for a missing key.
constexpr Field<ShadowSettings> kShadowSettingsFields[] = {
    field<&ShadowSettings::enabled, json::bool_from_json>("enabled", Presence::Required),
    field<&ShadowSettings::opacity, json::float32_from_json_number>("opacity", Presence::Required),
    field<&ShadowSettings::shadow_type, shadow_type_from_json>("shadowType", Presence::Required),
    field<&ShadowSettings::light_azimuth, json::float32_from_json_number>("lightAzimuth", Presence::Defaulted),
    field<&ShadowSettings::light_elevation, json::float32_from_json_number>("lightElevation", Presence::Defaulted),
    field<&ShadowSettings::shadow_distance, json::float32_from_json_number>("shadowDistance", Presence::Defaulted),
    field<&ShadowSettings::blur_radius, json::float32_from_json_number>("blurRadius", Presence::Defaulted),
};

// Top of the record tree: background, shadow, productTransform and customPreset are read by record
// functions defined further down. The order is the one serialize_processing_config writes, which
// helps to spot a gap when a field is added.
constexpr Field<ProcessingConfig> kProcessingConfigFields[] = {
    field<&ProcessingConfig::remove_bg, json::bool_from_json>("removeBg", Presence::Defaulted),
    field<&ProcessingConfig::bg_model_id, json::string_from_json>("bgModelId", Presence::Required),
    field<&ProcessingConfig::background, background_setting_from_json>("background", Presence::Required),
    field<&ProcessingConfig::shadow, shadow_settings_from_json>("shadow", Presence::Required),
    field<&ProcessingConfig::lighting_enabled, json::bool_from_json>("lightingEnabled", Presence::Required),
    field<&ProcessingConfig::lighting_intensity, json::float32_from_json_number>("lightingIntensity",
                                                                                 Presence::Required),
    field<&ProcessingConfig::auto_exposure, json::bool_from_json>("autoExposure", Presence::Defaulted),
    field<&ProcessingConfig::smart_upscale, json::bool_from_json>("smartUpscale", Presence::Required),
    field<&ProcessingConfig::product_fill_percent, json::uint32_from_json_number>("productFillPercent",
                                                                                  Presence::Required),
    field<&ProcessingConfig::product_transform, image_transform_from_json>("productTransform", Presence::Optional),
    field<&ProcessingConfig::crop_presets, json::strings_from_json_array>("cropPresets", Presence::Required),
    field<&ProcessingConfig::custom_preset, custom_preset_from_json>("customPreset", Presence::Optional),
    field<&ProcessingConfig::export_format, export_format_from_json>("exportFormat", Presence::Required),
    field<&ProcessingConfig::jpeg_quality, json::uint8_from_json_number>("jpegQuality", Presence::Required),
    field<&ProcessingConfig::output_dir, path_from_json>("outputDir", Presence::Required),
    field<&ProcessingConfig::source_rotation, json::uint32_from_json_number>("sourceRotation", Presence::Defaulted),
};

}  // namespace

// This reader and the five below differ only in type, name and table, so a new member goes into
// the table and not here.
json::Result<ImageTransform> image_transform_from_json(const Value& v) {
  return json::read_record<ImageTransform>(v, "ImageTransform", kImageTransformFields, {});
}

json::Result<GradientConfig> gradient_config_from_json(const Value& v) {
  return json::read_record<GradientConfig>(v, "GradientConfig", kGradientConfigFields, {});
}

json::Result<BackgroundSetting> background_setting_from_json(const Value& v) {
  return json::read_record<BackgroundSetting>(v, "BackgroundSetting", kBackgroundSettingFields, {});
}

json::Result<CustomPreset> custom_preset_from_json(const Value& v) {
  return json::read_record<CustomPreset>(v, "CustomPreset", kCustomPresetFields, {});
}

json::Result<ShadowSettings> shadow_settings_from_json(const Value& v) {
  return json::read_record<ShadowSettings>(v, "ShadowSettings", kShadowSettingsFields, {});
}

// One call reads the whole tree, since the table's entries for nested records call the functions
// above.
json::Result<ProcessingConfig> processing_config_from_json(const Value& v) {
  return json::read_record<ProcessingConfig>(v, "ProcessingConfig", kProcessingConfigFields, {});
}

// ---------------------------------------------------------------------------------------------
// Text forms

namespace {
void write_rgb(json::Writer& w, const Rgb& c) { w.begin_array().value(c[0]).value(c[1]).value(c[2]).end_array(); }

template <class T, class F>
void write_optional(json::Writer& w, std::string_view key, const std::optional<T>& v, F&& write) {
  // The key is written before the optional is looked at, so an absent member shows as null and the
  // object keeps the same set of keys. write must emit exactly one JSON value for that key.
  w.key(key);
  if (v)
    write(w, *v);
  else
    w.null();
}
}  // namespace

void serialize_image_transform(json::Writer& w, const ImageTransform& t) {
  w.begin_object()
      .member("scale", t.scale)
      .member("rotation", t.rotation)
      .member("offsetX", t.offset_x)
      .member("offsetY", t.offset_y)
      .end_object();
}

void serialize_gradient_config(json::Writer& w, const GradientConfig& g) {
  w.begin_object().member("style", gradient_style_name(g.style));
  w.key("color1");
  write_rgb(w, g.color1);
  w.key("color2");
  write_rgb(w, g.color2);
  w.member("angle", g.angle).end_object();
}

void serialize_background_setting(json::Writer& w, const BackgroundSetting& b) {
  w.begin_object().member("bgType", bg_type_name(b.bg_type));
  write_optional(w, "customColor", b.custom_color, write_rgb);
  write_optional(w, "gradient", b.gradient, serialize_gradient_config);
  w.member("imagePath", b.image_path).member("presetId", b.preset_id);
  write_optional(w, "imageTransform", b.image_transform, serialize_image_transform);
  w.end_object();
}

void serialize_custom_preset(json::Writer& w, const CustomPreset& p) {
  w.begin_object().member("width", p.width).member("height", p.height).end_object();
}

void serialize_shadow_settings(json::Writer& w, const ShadowSettings& s) {
  w.begin_object()
      .member("enabled", s.enabled)
      .member("opacity", s.opacity)
      .member("shadowType", shadow_type_name(s.shadow_type))
      .member("lightAzimuth", s.light_azimuth)
      .member("lightElevation", s.light_elevation)
      .member("shadowDistance", s.shadow_distance)
      .member("blurRadius", s.blur_radius)
      .end_object();
}

// Each nested serialize call opens and closes its own object, so w is back in the outer one
// afterwards. Members come out in call order, which makes the position of each statement part of
// the output.
void serialize_processing_config(json::Writer& w, const ProcessingConfig& c) {
  w.begin_object().member("removeBg", c.remove_bg).member("bgModelId", c.bg_model_id);
  w.key("background");
  serialize_background_setting(w, c.background);
  w.key("shadow");
  serialize_shadow_settings(w, c.shadow);
  w.member("lightingEnabled", c.lighting_enabled)
      .member("lightingIntensity", c.lighting_intensity)
      .member("autoExposure", c.auto_exposure)
      .member("smartUpscale", c.smart_upscale)
      .member("productFillPercent", c.product_fill_percent);
  write_optional(w, "productTransform", c.product_transform, serialize_image_transform);
  w.member("cropPresets", c.crop_presets);
  write_optional(w, "customPreset", c.custom_preset, serialize_custom_preset);
  w.member("exportFormat", export_format_name(c.export_format))
      .member("jpegQuality", c.jpeg_quality)
      .member("outputDir", c.output_dir)
      .member("sourceRotation", c.source_rotation)
      .end_object();
}

// ---------------------------------------------------------------------------------------------
// Generic values

namespace {
// Value counterpart of write_optional: an empty optional becomes a JSON null, not a missing key,
// and to_value runs only when there is something to convert.
template <class T, class F>
Value optional_value(const std::optional<T>& v, F&& to_value) {
  return v ? to_value(*v) : Value(nullptr);
}
// A named function is needed because a constructor cannot be passed as to_value.
Value string_value(const std::string& s) { return Value(s); }
Value name_value(std::string_view name) { return Value(std::string(name)); }
}  // namespace

Value serialize_rgb_value(const Rgb& c) { return Value::array({c[0], c[1], c[2]}); }

// The Value functions repeat by hand what the text forms write, key for key, so a member added to
// one has to be added to the other. Floats pass through json::f32_value and are not assigned
// directly.
Value serialize_image_transform_value(const ImageTransform& t) {
  Value v = Value::object();
  v["scale"] = json::f32_value(t.scale);
  v["rotation"] = json::f32_value(t.rotation);
  v["offsetX"] = json::f32_value(t.offset_x);
  v["offsetY"] = json::f32_value(t.offset_y);
  return v;
}

Value serialize_gradient_config_value(const GradientConfig& g) {
  Value v = Value::object();
  v["style"] = name_value(gradient_style_name(g.style));
  v["color1"] = serialize_rgb_value(g.color1);
  v["color2"] = serialize_rgb_value(g.color2);
  v["angle"] = json::f32_value(g.angle);
  return v;
}

// With bgType white and nothing else set, the result still has six keys, five of them null.
Value serialize_background_setting_value(const BackgroundSetting& b) {
  Value v = Value::object();
  v["bgType"] = name_value(bg_type_name(b.bg_type));
  v["customColor"] = optional_value(b.custom_color, serialize_rgb_value);
  v["gradient"] = optional_value(b.gradient, serialize_gradient_config_value);
  v["imagePath"] = optional_value(b.image_path, string_value);
  v["presetId"] = optional_value(b.preset_id, string_value);
  v["imageTransform"] = optional_value(b.image_transform, serialize_image_transform_value);
  return v;
}

Value serialize_custom_preset_value(const CustomPreset& p) {
  Value v = Value::object();
  v["width"] = p.width;
  v["height"] = p.height;
  return v;
}

Value serialize_shadow_settings_value(const ShadowSettings& s) {
  Value v = Value::object();
  v["enabled"] = s.enabled;
  v["opacity"] = json::f32_value(s.opacity);
  v["shadowType"] = name_value(shadow_type_name(s.shadow_type));
  v["lightAzimuth"] = json::f32_value(s.light_azimuth);
  v["lightElevation"] = json::f32_value(s.light_elevation);
  v["shadowDistance"] = json::f32_value(s.shadow_distance);
  v["blurRadius"] = json::f32_value(s.blur_radius);
  return v;
}

}  // namespace brisquel

// ---------------------------------------------------------------------------------------------
// Command arguments

namespace brisquel {

namespace {

// vector_from_json needs the element reader as a second argument, so a small lambda supplies
// stroke_point_from_json. The leading + turns the lambda into a plain function pointer, like the
// named functions other entries use.
constexpr Field<BrushStroke> kBrushStrokeFields[] = {
    field<&BrushStroke::pixels, +[](const Value& v) { return json::vector_from_json(v, stroke_point_from_json); }>(
        "pixels", Presence::Required),
    field<&BrushStroke::value, json::uint8_from_json_number>("value", Presence::Required),
    field<&BrushStroke::radius, json::uint32_from_json_number>("radius", Presence::Required),
};

constexpr Field<SmartSelection> kSmartSelectionFields[] = {
    field<&SmartSelection::sample_x, json::uint32_from_json_number>("sampleX", Presence::Required),
    field<&SmartSelection::sample_y, json::uint32_from_json_number>("sampleY", Presence::Required),
    field<&SmartSelection::tolerance, json::float32_from_json_number>("tolerance", Presence::Required),
    field<&SmartSelection::value, json::uint8_from_json_number>("value", Presence::Required),
};

// properties takes any JSON value: its converter hands the Value back unchanged, so its shape is
// not checked here. occurred_at has an underscore, unlike the camelCase keys of the settings
// records.
constexpr Field<TelemetryEvent> kTelemetryEventFields[] = {
    field<&TelemetryEvent::type, json::string_from_json>("type", Presence::Required),
    field<&TelemetryEvent::occurred_at, json::int64_from_json_number>("occurred_at", Presence::Required),
    field<&TelemetryEvent::properties, +[](const Value& v) -> json::Result<Value> { return v; }>("properties",
                                                                                                 Presence::Defaulted),
};

// In the order of ProcessPhotosArgsField.
constexpr Field<ProcessPhotosArgs> kProcessPhotosArgsFields[] = {
    field<&ProcessPhotosArgs::paths, paths_from_json_array>("paths", Presence::Required),
    field<&ProcessPhotosArgs::output_dir, path_from_json>("output_dir", Presence::Optional),
    field<&ProcessPhotosArgs::preset, json::string_from_json>("preset", Presence::Optional),
    field<&ProcessPhotosArgs::background, json::string_from_json>("background", Presence::Optional),
    field<&ProcessPhotosArgs::format, json::string_from_json>("format", Presence::Optional),
    field<&ProcessPhotosArgs::quality, json::uint32_from_json_number>("quality", Presence::Optional),
    field<&ProcessPhotosArgs::model, json::string_from_json>("model", Presence::Optional),
    field<&ProcessPhotosArgs::shadow, json::bool_from_json>("shadow", Presence::Optional),
    field<&ProcessPhotosArgs::lighting, json::bool_from_json>("lighting", Presence::Optional),
    field<&ProcessPhotosArgs::fill, json::uint32_from_json_number>("fill", Presence::Optional),
    field<&ProcessPhotosArgs::skip_existing, json::bool_from_json>("skip_existing", Presence::Optional),
};
// Ignore must come right after the real fields, with value 11 for the eleven entries above. The
// check catches a field added on one side only, but not two entries in swapped order, which would
// give keys the wrong enum value.
static_assert(std::size(kProcessPhotosArgsFields) == static_cast<std::size_t>(ProcessPhotosArgsField::Ignore));

// Gives read_record the table position of a key, for example 2 for "preset", by using the enum
// value as the index. Ignore equals the table's size and is no valid index, so it becomes nullopt.
std::optional<std::size_t> match_process_photos_args_key(std::string_view key) {
  const auto f = visit_process_photos_args_field(key);
  if (f == ProcessPhotosArgsField::Ignore) return std::nullopt;
  return static_cast<std::size_t>(f);
}

}  // namespace

json::Result<StrokePoint> stroke_point_from_json(const Value& v) {
  static constexpr std::string_view kExpect = "an array of length 2";
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, kExpect));
  // Checked in the same order as a colour: [7] fails at i = 1 with length 1, and [7, 8, 9] reads
  // two numbers, then fails with length 3. The type is signed, so a point is not bound to an
  // image's limits here.
  std::int64_t xy[2] = {0, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    if (i >= v.size()) return std::unexpected(json::invalid_length(i, kExpect));
    auto n = json::int64_from_json_number(v[i]);
    if (!n) return std::unexpected(std::move(n.error()));
    xy[i] = *n;
  }
  if (v.size() > 2) return std::unexpected(json::invalid_length(v.size(), json::kExpectFewer));
  return StrokePoint{xy[0], xy[1]};
}

json::Result<BrushStroke> brush_stroke_from_json(const Value& v) {
  return json::read_record<BrushStroke>(v, "BrushStroke", kBrushStrokeFields, {});
}

json::Result<SmartSelection> smart_selection_from_json(const Value& v) {
  return json::read_record<SmartSelection>(v, "SmartSelection", kSmartSelectionFields, {});
}

json::Result<TelemetryEvent> telemetry_event_from_json(const Value& v) {
  return json::read_record<TelemetryEvent>(v, "TelemetryEvent", kTelemetryEventFields, {});
}

json::Result<std::vector<TelemetryEvent>> telemetry_events_from_json(const Value& v) {
  return json::vector_from_json(v, telemetry_event_from_json);
}

// Searches the same table that read_record uses, so the key names are not repeated: "quality" at
// index 5 gives enum value 5, while "outputDir" matches nothing, because the key is "output_dir",
// and gives Ignore.
ProcessPhotosArgsField visit_process_photos_args_field(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kProcessPhotosArgsFields); ++i) {
    if (kProcessPhotosArgsFields[i].key == key) return static_cast<ProcessPhotosArgsField>(i);
  }
  return ProcessPhotosArgsField::Ignore;
}

// Unlike the other records this one passes its own key matcher, so keys are resolved through
// visit_process_photos_args_field. Every field but paths is marked Optional.
json::Result<ProcessPhotosArgs> process_photos_args_from_json_value(const Value& v) {
  return json::read_record<ProcessPhotosArgs>(v, "ProcessPhotosArgs", kProcessPhotosArgsFields, {},
                                              match_process_photos_args_key);
}

void serialize_telemetry_event(json::Writer& w, const TelemetryEvent& e) {
  w.begin_object()
      .member("type", e.type)
      .member("occurred_at", e.occurred_at)
      .member("properties", e.properties)
      .end_object();
}

}  // namespace brisquel
