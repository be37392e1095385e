// Fuzz target: JSON parsing, every record reader, and the writers' round trips.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/records.hpp"
#if __has_include("settings.hpp")
#include "base/settings.hpp"
#define FUZZ_SETTINGS 1
#endif

namespace {

using namespace brisquel;

// Aborting makes the fuzzer keep the input. The detail prints only up to its first NUL byte.
[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// For text that the program itself wrote, so a parse error is a failure here, unlike for the raw
// fuzz input.
json::Value must_parse(const std::string& text, const char* what) {
  auto v = json::parse(text);
  if (!v) fail(what, text + "\n" + v.error());
  return *v;
}

// A successfully read record, written in both text forms, must parse and read back equal
// (unless a float was infinite: it is written as null, which the reader refuses).
template <class R, class Read, class Write>
void round_trip(const R& record, Read read, Write write) {
  // Each style starts from an empty string, so compact and pretty output are parsed separately.
  for (auto style : {json::Style::Compact, json::Style::Pretty}) {
    std::string text;
    json::Writer w(text, style);
    write(w, record);
    const json::Value v = must_parse(text, "written record does not parse");
    auto back = read(v);
    if (back && !(*back == record)) fail("record changed in a round trip", text);
  }
}

// R cannot be deduced from the arguments and is named at each call. A refusal by the reader is an
// accepted outcome, since most values do not have the record's shape, but it must come with an
// error text.
template <class R, class Read, class Write>
void check(const json::Value& v, Read read, Write write) {
  auto r = read(v);
  if (!r) {
    if (r.error().empty()) fail("empty error text", json::to_compact(v));
    return;
  }
  round_trip<R>(*r, read, write);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Text helpers on raw bytes: the output is always valid UTF-8 / valid JSON.
  const std::string lossy = json::utf8_lossy(bytes);
  if (!json::is_valid_utf8(lossy)) fail("utf8_lossy output is not UTF-8", lossy);
  // Replacement may touch invalid input only; valid text has to come back byte for byte.
  if (json::is_valid_utf8(bytes) && lossy != bytes) fail("utf8_lossy changed valid text", lossy);
  std::string quoted;
  json::append_quoted(quoted, bytes);
  {
    const json::Value q = must_parse(quoted, "quoted string does not parse");
    // The comparison is with lossy, not with the raw bytes, because invalid sequences are expected
    // to be replaced while quoting.
    if (!q.is_string() || q.get<std::string>() != lossy) fail("quoted string reads back different", quoted);
  }
  (void)json::debug_quote(bytes);

  // Input that is not JSON stops here, after the text helpers have run. The record readers below
  // see only parsed values.
  auto parsed = json::parse(bytes);
  if (!parsed) {
    if (parsed.error().empty()) fail("empty parse error", std::string(bytes));
    return 0;
  }
  const json::Value& v = *parsed;

  // Generic value: both text forms parse back to an equal value.
  for (const std::string& text : {json::to_compact(v), json::to_pretty(v)}) {
    // Equality is strict here: unlike records, a generic value has no reader that could refuse it
    // on the way back.
    if (must_parse(text, "written value does not parse") != v) fail("value changed in a round trip", text);
  }
  (void)json::describe(v);

  // The same value goes to every reader whatever its shape, so each one also meets missing fields
  // and wrong types.
  check<ProcessingConfig>(v, processing_config_from_json, serialize_processing_config);
  check<BackgroundSetting>(v, background_setting_from_json, serialize_background_setting);
  check<ShadowSettings>(v, shadow_settings_from_json, serialize_shadow_settings);
  check<GradientConfig>(v, gradient_config_from_json, serialize_gradient_config);
  check<ImageTransform>(v, image_transform_from_json, serialize_image_transform);
  check<CustomPreset>(v, custom_preset_from_json, serialize_custom_preset);
  check<TelemetryEvent>(v, telemetry_event_from_json, serialize_telemetry_event);
  (void)brush_stroke_from_json(v);
  (void)smart_selection_from_json(v);
  (void)telemetry_events_from_json(v);
  (void)process_photos_args_from_json_value(v);
  (void)bg_type_from_json(v);
  (void)export_format_from_json(v);
  (void)rgb_from_json_array(v);

  // Covers the second writer, which builds a json::Value instead of text. The result goes straight
  // back to the reader, with no parsing between.
  if (auto bg = background_setting_from_json(v)) {
    auto back = background_setting_from_json(serialize_background_setting_value(*bg));
    if (back && !(*back == *bg)) fail("background changed through the generic value", json::to_compact(v));
  }
  if (auto sh = shadow_settings_from_json(v)) {
    auto back = shadow_settings_from_json(serialize_shadow_settings_value(*sh));
    if (back && !(*back == *sh)) fail("shadow changed through the generic value", json::to_compact(v));
  }

#ifdef FUZZ_SETTINGS
  if (auto s = app_settings_from_json_ref(v)) {
    (void)serialize_app_settings(*s);
    // Settings are checked only for output that parses; they are not compared after reading back.
    const json::Value sv = serialize_app_settings_value(*s);
    must_parse(json::to_pretty(sv), "settings value does not parse");
  }
  (void)app_settings_from_json_value(v);
#endif
  return 0;
}
