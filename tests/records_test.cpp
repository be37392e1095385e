/*
 * Pins the JSON forms of the application's records: which inputs the readers accept, the exact
 * error text for the rest, the defaults, and the exact text the writers produce. Read tests parse
 * a literal, pass the value to a reader and flatten the result to one string, so good and bad
 * inputs share a table. Write tests either append to a string through a json::Writer, which keeps
 * the record's own member order, or build a generic value whose keys come out sorted. Round-trip
 * tests join both halves by comparing whole records. A changed message, key, order or default
 * therefore shows up as a plain difference.
 */
#include "base/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace brisquel {
namespace {

using json::Value;

// A function that returns a value can't use ASSERT, so a literal that fails to parse is reported
// with its text and replaced by a default Value. The test then carries on, and a second failure
// from the reader may follow the first.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? *v : Value();
}

// Success becomes the string "OK" so that one comparison serves both outcomes. A row that expects
// "OK" but fails prints the reader's message in the test log.
template <class T>
std::string error_of(const json::Result<T>& r) {
  return r ? std::string("OK") : r.error();
}

// A valid config whose keys the tables below vary one at a time.
constexpr const char* kConfig = R"({
  "removeBg": true, "bgModelId": "birefnet-lite",
  "background": {"bgType": "white"},
  "shadow": {"enabled": true, "opacity": 0.5, "shadowType": "dropShadow"},
  "lightingEnabled": true, "lightingIntensity": 50, "autoExposure": false, "smartUpscale": false,
  "productFillPercent": 85, "productTransform": null, "cropPresets": ["amazon-main", "custom"],
  "customPreset": {"width": 1000, "height": 800}, "exportFormat": "png", "jpegQuality": 90,
  "outputDir": "/out", "sourceRotation": 90
})";

// Assigning through the key replaces a member of kConfig or adds a new one, so "remove_bg" ends up
// as an extra key beside the valid "removeBg". value_text is JSON, so a string needs its own
// quotes inside the C++ literal.
Value config_with(const std::string& key, std::string_view value_text) {
  Value cfg = parsed(kConfig);
  cfg[key] = parsed(value_text);
  return cfg;
}

// One changed key: its name, the JSON text it gets, and either "OK" or the full expected message.
struct Row {
  const char* key;
  const char* value;
  const char* result;
};

// Integers must be written as integers: 90.0 and 1e2 are refused for a u8 even though they are
// whole. A wrong kind gives "invalid type", a right kind out of range "invalid value".
// 18446744073709551616 is 2^64, one more than 64 bits hold, so the parser makes it a floating
// point number and the message speaks of a type. Floats are more lenient and take integers too.
// Only kind and range are checked, not meaning: a rotation of 45 passes.
TEST(ProcessingConfigRead, MemberRows) {
  // An enum may be a string or a map with one key whose value is null. Null is not the same as
  // absent: lightAzimuth may be left out but not set to null. Fixed-length arrays are read element
  // by element, so [256,0] reports the bad 256 before the short length is noticed. The array form
  // of background needs all six elements, although its object form needs only bgType. Unknown keys
  // are ignored, and keys are matched by exact case, so "RemoveBg" with a string value does no
  // harm.
  const Row rows[] = {
      {"jpegQuality", "255", "OK"},
      {"jpegQuality", "256", "invalid value: integer `256`, expected u8"},
      {"jpegQuality", "-1", "invalid value: integer `-1`, expected u8"},
      {"jpegQuality", "90.0", "invalid type: floating point `90.0`, expected u8"},
      {"jpegQuality", "1e2", "invalid type: floating point `100.0`, expected u8"},
      {"jpegQuality", "\"90\"", "invalid type: string \"90\", expected u8"},
      {"jpegQuality", "true", "invalid type: boolean `true`, expected u8"},
      {"jpegQuality", "[]", "invalid type: sequence, expected u8"},
      {"jpegQuality", "{}", "invalid type: map, expected u8"},
      {"jpegQuality", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u8"},
      {"sourceRotation", "-90", "invalid value: integer `-90`, expected u32"},
      {"sourceRotation", "45", "OK"},
      {"sourceRotation", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"sourceRotation", "null", "invalid type: null, expected u32"},
      {"lightingIntensity", "1e39", "OK"},
      {"lightingIntensity", "50.0", "OK"},
      {"lightingIntensity", "\"50\"", "invalid type: string \"50\", expected f32"},
      {"lightingIntensity", "null", "invalid type: null, expected f32"},
      {"exportFormat", "\"JPEG\"", "unknown variant `JPEG`, expected one of `jpeg`, `png`, `webp`"},
      {"exportFormat", R"({"png":null})", "OK"},
      {"exportFormat", R"({"png":1})", "invalid type: integer `1`, expected unit"},
      {"exportFormat", "{}", "invalid value: map, expected map with a single key"},
      {"exportFormat", R"({"png":null,"jpeg":null})", "invalid value: map, expected map with a single key"},
      {"exportFormat", "3", "invalid type: integer `3`, expected string or map"},
      {"exportFormat", "null", "invalid type: null, expected string or map"},
      {"exportFormat", R"(["png"])", "invalid type: sequence, expected string or map"},
      {"exportFormat", R"({"gif":null})", "unknown variant `gif`, expected one of `jpeg`, `png`, `webp`"},
      {"removeBg", "null", "invalid type: null, expected a boolean"},
      {"autoExposure", "null", "invalid type: null, expected a boolean"},
      {"productTransform", "5", "invalid type: integer `5`, expected struct ImageTransform"},
      {"productTransform", R"({"scale":1,"rotation":0,"offsetX":0})", "missing field `offsetY`"},
      {"customPreset", R"([1])", "invalid length 1, expected struct CustomPreset with 2 elements"},
      {"customPreset", R"({"width":-1,"height":1})", "invalid value: integer `-1`, expected u32"},
      {"cropPresets", R"(["a",null])", "invalid type: null, expected a string"},
      {"cropPresets", R"("a")", "invalid type: string \"a\", expected a sequence"},
      {"cropPresets", "[]", "OK"},
      {"outputDir", "\"\"", "OK"},
      {"bgModelId", "null", "invalid type: null, expected a string"},
      {"shadow", R"({"enabled":true,"opacity":0.5,"shadowType":"dropShadow","lightAzimuth":null})",
       "invalid type: null, expected f32"},
      {"shadow", R"([true,0.5])", "invalid length 2, expected struct ShadowSettings with 7 elements"},
      {"shadow", R"([true,0.5,"simple",1,2,3,4,5])", "invalid length 8, expected fewer elements in array"},
      {"shadow", R"({"enabled":true})", "missing field `opacity`"},
      {"shadow", R"({"enabled":true,"opacity":0.5,"shadowType":"Simple"})",
       "unknown variant `Simple`, expected one of `off`, `simple`, `realistic`, `hyperRealistic`, `dropShadow`, "
       "`floorShadow`"},
      {"background", R"({"bgType":"white","customColor":[1,2]})", "invalid length 2, expected an array of length 3"},
      {"background", R"({"bgType":"white","customColor":[1,2,3,4]})",
       "invalid length 4, expected fewer elements in array"},
      {"background", R"({"bgType":"white","customColor":[256,0,0]})", "invalid value: integer `256`, expected u8"},
      {"background", R"({"bgType":"white","customColor":"red"})",
       "invalid type: string \"red\", expected an array of length 3"},
      {"background", R"({"bgType":"white","customColor":[1.5,0,0]})",
       "invalid type: floating point `1.5`, expected u8"},
      {"background", R"({"bgType":"white","customColor":[256,0]})", "invalid value: integer `256`, expected u8"},
      {"background", R"(["white",null,null,null,null])",
       "invalid length 5, expected struct BackgroundSetting with 6 elements"},
      {"background", R"(["white",null,null,null,null,null])", "OK"},
      {"background",
       R"({"bgType":"gradient","gradient":{"style":"conic","color1":[0,0,0],"color2":[1,1,1],"angle":0}})",
       "unknown variant `conic`, expected `linear` or `radial`"},
      {"background", R"({"bgType":"gradient","gradient":["radial",[0,0,0],[1,1,1]]})",
       "invalid length 3, expected struct GradientConfig with 4 elements"},
      {"background", R"({"bgType":"Image"})",
       "unknown variant `Image`, expected one of `none`, `transparent`, `white`, `black`, `custom`, `gradient`, "
       "`image`, `preset`"},
      {"background", R"({"customColor":[0,0,0]})", "missing field `bgType`"},
      {"remove_bg", R"({"anything":[1,{}]})", "OK"},
      {"RemoveBg", "\"x\"", "OK"},
  };
  for (const auto& r : rows) {
    // The rest of the config is valid, so a message can only come from the changed key.
    EXPECT_EQ(error_of(processing_config_from_json(config_with(r.key, r.value))), r.result)
        << r.key << " = " << r.value;
  }
}

// In array form the reported length is the position of the first missing element that has no
// default. For [] position 0, removeBg, falls back to its default and position 1, bgModelId, does
// not, hence "invalid length 1". With six elements position 6, autoExposure, has a default and
// position 7, smartUpscale, has none, hence 7 and not 6. The object form behaves alike: {}
// complains about bgModelId because removeBg may be absent.
TEST(ProcessingConfigRead, WholeValueRows) {
  const std::pair<const char*, const char*> rows[] = {
      {"{}", "missing field `bgModelId`"},
      {"[]", "invalid length 1, expected struct ProcessingConfig with 16 elements"},
      {"[true,\"m\",{\"bgType\":\"white\"},[true,0.5,\"simple\"],true,50]",
       "invalid length 7, expected struct ProcessingConfig with 16 elements"},
      {"[true,\"m\"]", "invalid length 2, expected struct ProcessingConfig with 16 elements"},
      {"null", "invalid type: null, expected struct ProcessingConfig"},
      {"\"x\"", "invalid type: string \"x\", expected struct ProcessingConfig"},
      {"true", "invalid type: boolean `true`, expected struct ProcessingConfig"},
      // The first key in byte order that fails is reported; missing keys only afterwards.
      {R"({"background":5,"exportFormat":5,"shadow":5})",
       "invalid type: integer `5`, expected struct BackgroundSetting"},
      {R"({"shadow":5,"zzz":1})", "invalid type: integer `5`, expected struct ShadowSettings"},
  };
  // With three bad members the error names the struct for "background", since it sorts before
  // "exportFormat" and "shadow". In the last row the bad shadow wins over the missing bgModelId.
  for (const auto& [input, result] : rows) {
    EXPECT_EQ(error_of(processing_config_from_json(parsed(input))), result) << input;
  }
}

// Leaves out each key that has a default and keeps those without one, so this text is also a
// minimal config that the reader accepts.
TEST(ProcessingConfigRead, DefaultsForMissingKeys) {
  auto cfg = processing_config_from_json(parsed(R"({
    "bgModelId": "birefnet", "background": {"bgType": "transparent"},
    "shadow": {"enabled": true, "opacity": 0.5, "shadowType": "dropShadow"},
    "lightingEnabled": false, "lightingIntensity": 50, "smartUpscale": true, "productFillPercent": 80,
    "cropPresets": [], "exportFormat": "webp", "jpegQuality": 85, "outputDir": ""})"));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_FALSE(cfg->remove_bg);
  // The two flags default differently: removeBg to false, autoExposure to true. Falling back to a
  // zero value for both would silently switch auto exposure off.
  EXPECT_TRUE(cfg->auto_exposure);
  EXPECT_EQ(cfg->source_rotation, 0u);
  EXPECT_EQ(cfg->product_transform, std::nullopt);
  EXPECT_EQ(cfg->custom_preset, std::nullopt);
  // These four defaults apply inside a shadow object that is present but partial. They are the
  // same numbers that a ShadowSettings built in C++ gets for members it leaves out, as the write
  // tests below show, so both sides must change together.
  EXPECT_EQ(cfg->shadow.light_azimuth, 315.0f);
  EXPECT_EQ(cfg->shadow.light_elevation, 40.0f);
  EXPECT_EQ(cfg->shadow.shadow_distance, 18.0f);
  EXPECT_EQ(cfg->shadow.blur_radius, 5.0f);
  EXPECT_EQ(cfg->export_format, ExportFormat::Webp);
  EXPECT_EQ(cfg->background.bg_type, BgType::Transparent);
  EXPECT_EQ(cfg->lighting_intensity, 50.0f);
}

TEST(ProcessingConfigRead, ValuesLandInTheirMembers) {
  // The four numbers differ from one another, so swapped members would be noticed, and each has an
  // exact binary form, so comparing floats with == is sound.
  auto cfg = processing_config_from_json(config_with("productTransform", R"({"scale":1.5,"rotation":-10,
      "offsetX":0.25,"offsetY":-0.125})"));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_TRUE(cfg->remove_bg);
  EXPECT_EQ(cfg->bg_model_id, "birefnet-lite");
  EXPECT_EQ(cfg->background.bg_type, BgType::White);
  EXPECT_EQ(cfg->shadow.shadow_type, ShadowType::DropShadow);
  EXPECT_EQ(cfg->shadow.opacity, 0.5f);
  EXPECT_TRUE(cfg->lighting_enabled);
  EXPECT_FALSE(cfg->auto_exposure);
  EXPECT_EQ(cfg->product_fill_percent, 85u);
  EXPECT_EQ(cfg->product_transform, (ImageTransform{1.5f, -10.0f, 0.25f, -0.125f}));
  EXPECT_EQ(cfg->crop_presets, (std::vector<std::string>{"amazon-main", "custom"}));
  // Width comes first, then height; with unequal values a swap would fail here.
  EXPECT_EQ(cfg->custom_preset, (CustomPreset{1000, 800}));
  EXPECT_EQ(cfg->export_format, ExportFormat::Png);
  EXPECT_EQ(cfg->jpeg_quality, 90);
  EXPECT_EQ(cfg->output_dir, "/out");
  EXPECT_EQ(cfg->source_rotation, 90u);

  auto inf = processing_config_from_json(config_with("lightingIntensity", "1e39"));
  ASSERT_TRUE(inf);
  // 1e39 is a valid double but lies above the largest float, about 3.4e38. The narrowing gives
  // infinity and the reader accepts it, so later code can meet an infinite intensity.
  EXPECT_EQ(inf->lighting_intensity, std::numeric_limits<float>::infinity());
}

TEST(ProcessingConfigRead, ArrayForm) {
  // Holds the first fifteen of sixteen elements and no closing bracket, so each case below can end
  // the array its own way. The shadow is itself an array, with just its three required elements.
  const std::string head =
      R"([false,"m",{"bgType":"white"},[true,0.5,"simple"],true,50,true,false,80,null,[],null,"jpeg",90,"/o")";
  auto fifteen = processing_config_from_json(parsed(head + "]"));
  ASSERT_TRUE(fifteen) << fifteen.error();
  // sourceRotation is the last element and has a default, so an array that stops before it is
  // complete.
  EXPECT_EQ(fifteen->source_rotation, 0u);
  EXPECT_EQ(fifteen->shadow.shadow_type, ShadowType::Simple);
  EXPECT_EQ(fifteen->shadow.light_azimuth, 315.0f);
  auto sixteen = processing_config_from_json(parsed(head + ",270]"));
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->source_rotation, 270u);
  // All sixteen members read well here; the leftover element is noticed afterwards, and the
  // message gives the full length of 17.
  EXPECT_EQ(error_of(processing_config_from_json(parsed(head + ",270,1]"))),
            "invalid length 17, expected fewer elements in array");
  // An element that fails is reported before the excess length.
  EXPECT_EQ(error_of(processing_config_from_json(parsed(head + ",-1,1]"))),
            "invalid value: integer `-1`, expected u32");
}

TEST(ShadowSettingsRead, FormsAndDefaults) {
  // Three elements are the least a shadow array can have; the four numbers after them take their
  // defaults.
  auto three = shadow_settings_from_json(parsed(R"([true,0.5,"simple"])"));
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (ShadowSettings{true, 0.5f, ShadowType::Simple, 315.0f, 40.0f, 18.0f, 5.0f}));
  // Elements fill members strictly by position, so 4 and 51 become light_azimuth and
  // light_elevation, and only the last two members keep 18 and 5. An array can therefore leave out
  // defaults at its end but not in the middle.
  auto five = shadow_settings_from_json(parsed(R"([false,1,"floorShadow",4,51])"));
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, (ShadowSettings{false, 1.0f, ShadowType::FloorShadow, 4.0f, 51.0f, 18.0f, 5.0f}));
  // Combines the map form of an enum, keys in mixed order and integers for float members. Unlike
  // an array, an object can skip a member in between: lightAzimuth and shadowDistance take
  // defaults while blurRadius is given. The elevation of -10 is kept as it is, with no clamping.
  auto obj = shadow_settings_from_json(parsed(R"({"shadowType":{"realistic":null},"enabled":false,"opacity":0,
      "blurRadius":2.5,"lightElevation":-10})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj, (ShadowSettings{false, 0.0f, ShadowType::Realistic, 315.0f, -10.0f, 18.0f, 2.5f}));
}

// ---------------------------------------------------------------------------------------------
// Writing

ProcessingConfig sample_config() {
  // Shared by the round-trip tests, which compare it whole. Its values strain the text form:
  // quotes, backslashes and non-ASCII characters in strings, fractions without an exact binary
  // form, and integers at the top of their range. The colour, gradient and image members are
  // filled together although bg_type names just one of them, because the reader and writer treat
  // them independently.
  ProcessingConfig c;
  c.remove_bg = true;
  c.bg_model_id = "birefnet-lite";
  c.background.bg_type = BgType::Gradient;
  c.background.gradient = GradientConfig{GradientStyle::Radial, {255, 0, 10}, {1, 2, 3}, 45.5f};
  c.background.custom_color = Rgb{9, 8, 7};
  // The path has backslashes that must be escaped in JSON and two letters é, each the UTF-8 bytes
  // C3 A9. The "t" and the "." that follow are not hexadecimal digits, so the C++ escapes end
  // where they should.
  c.background.image_path = "C:\\bg\\\xC3\xA9t\xC3\xA9.png";
  c.background.image_transform = ImageTransform{2.0f, 90.0f, -0.1f, 0.3f};
  c.shadow = ShadowSettings{true, 0.35f, ShadowType::HyperRealistic, 315.0f, 40.0f, 18.0f, 5.0f};
  c.lighting_enabled = true;
  c.lighting_intensity = 72.5f;
  c.auto_exposure = false;
  c.smart_upscale = true;
  c.product_fill_percent = 85;
  c.product_transform = ImageTransform{1.1f, 0.0f, 0.0f, 0.0f};
  c.crop_presets = {"amazon-main", "etsy", "custom"};
  // 4294967295 is 2^32 - 1, the largest u32. A detour through a signed 32-bit integer or a float
  // would not bring it back unchanged.
  c.custom_preset = CustomPreset{1200, 4294967295u};
  c.export_format = ExportFormat::Webp;
  c.jpeg_quality = 255;
  c.output_dir = "/tmp/out \"x\"";
  c.source_rotation = 270;
  return c;
}

// The serializer is passed by its bare name, so its type can be deduced only if the name has a
// single overload. Serializers that also have a form returning a string, such as
// serialize_gpu_diagnostics, are called on a Writer directly in their tests. The Writer appends to
// out, so out is declared first and returned once the record is complete.
std::string write_text(const auto& record, auto serialize, json::Style style) {
  std::string out;
  json::Writer w(out, style);
  serialize(w, record);
  return out;
}

TEST(RecordsWrite, ShadowSettingsForms) {
  // Mixes a fraction without an exact binary form, a whole number, a NaN and two magnitudes that
  // call for exponent notation.
  const ShadowSettings s{true, 0.35f, ShadowType::DropShadow, 315.0f, std::nanf(""), 1e20f, 1e-7f};
  // The Writer prints a float with the fewest digits that identify it as a float, so 0.35f appears
  // as 0.35. Whole numbers keep their ".0", and NaN becomes null because JSON has no such number.
  EXPECT_EQ(write_text(s, serialize_shadow_settings, json::Style::Compact),
            R"({"enabled":true,"opacity":0.35,"shadowType":"dropShadow","lightAzimuth":315.0,)"
            R"("lightElevation":null,"shadowDistance":1e20,"blurRadius":1e-7})");
  // A generic value stores doubles. 0.35f widened to a double is 0.3499999940395355, and those
  // digits are printed because the double no longer tells that it came from a float. The keys come
  // out in byte order instead of member order, so blurRadius is first. The two forms carry the
  // same record but can't be compared as text.
  EXPECT_EQ(json::to_compact(serialize_shadow_settings_value(s)),
            R"({"blurRadius":1.0000000116860974e-7,"enabled":true,"lightAzimuth":315.0,"lightElevation":null,)"
            R"("opacity":0.3499999940395355,"shadowDistance":1.0000000200408773e20,"shadowType":"dropShadow"})");
  // Only four members are given; the other three come from the struct's own initialisers and
  // appear below as 40.0, 18.0 and 5.0. Infinity of either sign is written as null, like NaN, and
  // the reader refuses null for a float member.
  const ShadowSettings inf{false, std::numeric_limits<float>::infinity(), ShadowType::Off,
                           -std::numeric_limits<float>::infinity()};
  EXPECT_EQ(write_text(inf, serialize_shadow_settings, json::Style::Compact),
            R"({"enabled":false,"opacity":null,"shadowType":"off","lightAzimuth":null,)"
            R"("lightElevation":40.0,"shadowDistance":18.0,"blurRadius":5.0})");
}

TEST(RecordsWrite, BackgroundGenericValueKeyOrder) {
  BackgroundSetting b;
  b.bg_type = BgType::Custom;
  b.custom_color = Rgb{10, 20, 30};
  // The two orders differ in just one place here: sorting puts imageTransform before presetId,
  // while the record's own order puts presetId first. In both forms an absent optional is written
  // as null and its key is kept.
  EXPECT_EQ(json::to_compact(serialize_background_setting_value(b)),
            R"({"bgType":"custom","customColor":[10,20,30],"gradient":null,"imagePath":null,)"
            R"("imageTransform":null,"presetId":null})");
  EXPECT_EQ(write_text(b, serialize_background_setting, json::Style::Compact),
            R"({"bgType":"custom","customColor":[10,20,30],"gradient":null,"imagePath":null,)"
            R"("presetId":null,"imageTransform":null})");
}

TEST(RecordsWrite, ProcessingConfigPretty) {
  // Sets only some members. The others show the defaults of a new record in the expected text,
  // such as autoExposure true, exportFormat "jpeg" and sourceRotation 0.
  ProcessingConfig c;
  c.bg_model_id = "birefnet";
  c.background.bg_type = BgType::White;
  c.shadow = ShadowSettings{true, 0.35f, ShadowType::DropShadow};
  c.lighting_intensity = 50.0f;
  c.product_fill_percent = 85;
  c.crop_presets = {"amazon-main"};
  c.jpeg_quality = 90;
  // The text already holds an opened object and a key, so the Writer is told to indent by 2 and
  // start at depth 1. The record's first brace follows the key directly, its members get four
  // spaces and its closing brace two. The outer object stays open, because the Writer closes only
  // what it opened itself.
  std::string out = "{\n  \"config\": ";
  json::Writer w(out, json::Style::Pretty, 2, 1);
  serialize_processing_config(w, c);
  EXPECT_EQ(out,
            "{\n"
            "  \"config\": {\n"
            "    \"removeBg\": false,\n"
            "    \"bgModelId\": \"birefnet\",\n"
            "    \"background\": {\n"
            "      \"bgType\": \"white\",\n"
            "      \"customColor\": null,\n"
            "      \"gradient\": null,\n"
            "      \"imagePath\": null,\n"
            "      \"presetId\": null,\n"
            "      \"imageTransform\": null\n"
            "    },\n"
            "    \"shadow\": {\n"
            "      \"enabled\": true,\n"
            "      \"opacity\": 0.35,\n"
            "      \"shadowType\": \"dropShadow\",\n"
            "      \"lightAzimuth\": 315.0,\n"
            "      \"lightElevation\": 40.0,\n"
            "      \"shadowDistance\": 18.0,\n"
            "      \"blurRadius\": 5.0\n"
            "    },\n"
            "    \"lightingEnabled\": false,\n"
            "    \"lightingIntensity\": 50.0,\n"
            "    \"autoExposure\": true,\n"
            "    \"smartUpscale\": false,\n"
            "    \"productFillPercent\": 85,\n"
            "    \"productTransform\": null,\n"
            "    \"cropPresets\": [\n"
            "      \"amazon-main\"\n"
            "    ],\n"
            "    \"customPreset\": null,\n"
            "    \"exportFormat\": \"jpeg\",\n"
            "    \"jpegQuality\": 90,\n"
            "    \"outputDir\": \"\",\n"
            "    \"sourceRotation\": 0\n"
            "  }");
}

TEST(RecordsWrite, PrettyNestedColoursAndEmptyList) {
  GradientConfig g{GradientStyle::Linear, {1, 2, 3}, {4, 5, 6}, 90.0f};
  // Pretty style puts each array element on its own line, even the three small numbers of a
  // colour. Here the Writer starts at depth 0, so the members have two spaces and the colour
  // values four.
  EXPECT_EQ(write_text(g, serialize_gradient_config, json::Style::Pretty),
            "{\n  \"style\": \"linear\",\n  \"color1\": [\n    1,\n    2,\n    3\n  ],\n"
            "  \"color2\": [\n    4,\n    5,\n    6\n  ],\n  \"angle\": 90.0\n}");
  ProcessingConfig c;
  const std::string text = write_text(c, serialize_processing_config, json::Style::Pretty);
  // An empty list is written as [] on the line of its key, with no line break between the
  // brackets.
  EXPECT_NE(text.find("\"cropPresets\": [],\n"), std::string::npos) << text;
}

TEST(RecordsRoundTrip, TextFormsReadBack) {
  const ProcessingConfig c = sample_config();
  // Both styles must read back to an equal record, since they may differ only in white space. The
  // failure message includes the text, which shows whether the writer or the reader went wrong.
  for (auto style : {json::Style::Compact, json::Style::Pretty}) {
    const std::string text = write_text(c, serialize_processing_config, style);
    auto back = processing_config_from_json(parsed(text));
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    EXPECT_EQ(*back, c) << text;
  }
  // Absent optionals are written as null, so this checks that null reads back as absent for each
  // of them. It also shows that empty strings and an empty list are accepted.
  ProcessingConfig plain;  // every optional absent
  auto back = processing_config_from_json(parsed(write_text(plain, serialize_processing_config, json::Style::Compact)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, plain);

  // Runs through the BgType names in both directions, so a name spelled differently in writer and
  // reader fails here. presetId is filled for each type, which covers the optional that
  // sample_config leaves out and shows that it is not tied to BgType::Preset.
  for (auto t : {BgType::None, BgType::Transparent, BgType::White, BgType::Black, BgType::Custom, BgType::Gradient,
                 BgType::Image, BgType::Preset}) {
    BackgroundSetting b;
    b.bg_type = t;
    b.preset_id = "marble";
    auto r = background_setting_from_json(parsed(write_text(b, serialize_background_setting, json::Style::Compact)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, b);
  }
  for (auto t : {ShadowType::Off, ShadowType::Simple, ShadowType::Realistic, ShadowType::HyperRealistic,
                 ShadowType::DropShadow, ShadowType::FloorShadow}) {
    // 0.1, 0.001, 89.9 and 123456.7 have no exact binary form. Comparing with == therefore proves
    // that the shortened digits lead back to the very same floats, across small and large
    // magnitudes.
    ShadowSettings s{true, 0.1f, t, 1e-3f, 89.9f, 0.0f, 123456.7f};
    auto r = shadow_settings_from_json(parsed(write_text(s, serialize_shadow_settings, json::Style::Compact)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, s);
  }
  for (auto f : {ExportFormat::Jpeg, ExportFormat::Png, ExportFormat::Webp}) {
    // The name goes into a bare string value, without a Writer or parser, so this ties
    // export_format_name directly to what the reader accepts.
    auto r = export_format_from_json(Value(std::string(export_format_name(f))));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, f);
  }
  // The file extension is not always the JSON name: Jpeg is "jpeg" in a config but "jpg" as an
  // extension, while Webp uses one spelling for both.
  EXPECT_EQ(export_format_extension(ExportFormat::Jpeg), "jpg");
  EXPECT_EQ(export_format_extension(ExportFormat::Webp), "webp");
}

TEST(RecordsRoundTrip, GenericValuesReadBack) {
  const ProcessingConfig c = sample_config();
  // No text is involved here: the reader takes the value just as the serializer built it. The
  // floats were widened to doubles and must narrow back to equal floats, which holds for a finite
  // float because a double represents it exactly.
  auto bg = background_setting_from_json(serialize_background_setting_value(c.background));
  ASSERT_TRUE(bg) << bg.error();
  EXPECT_EQ(*bg, c.background);
  auto sh = shadow_settings_from_json(serialize_shadow_settings_value(c.shadow));
  ASSERT_TRUE(sh) << sh.error();
  EXPECT_EQ(*sh, c.shadow);
  // The height of 4294967295 must pass through the generic number unchanged, and the result must
  // still fit the u32 range check.
  auto cp = custom_preset_from_json(serialize_custom_preset_value(*c.custom_preset));
  ASSERT_TRUE(cp) << cp.error();
  EXPECT_EQ(*cp, *c.custom_preset);
  // Through text as well: the widened doubles read back as the same floats.
  auto via_text = shadow_settings_from_json(parsed(json::to_pretty(serialize_shadow_settings_value(c.shadow))));
  ASSERT_TRUE(via_text);
  EXPECT_EQ(*via_text, c.shadow);
}

// ---------------------------------------------------------------------------------------------
// Command arguments

TEST(CommandArgsRead, BrushStrokeRows) {
  // Members are checked in the byte order of their keys. In the second row both value and radius
  // are out of range, and radius is reported because it sorts first; the third row repairs radius,
  // and value is reported. A pixel must be an array of exactly two integers: a shorter or longer
  // one fails on its length, and 1.0 fails on its type. 9223372036854775808 is 2^63, which still
  // parses as an unsigned integer, so it is a value error and not a type error. An empty pixel
  // list and a radius of 0 pass.
  const std::pair<const char*, const char*> rows[] = {
      {"{}", "missing field `pixels`"},
      {R"({"pixels":[[0,0]],"value":300,"radius":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"pixels":[[0,0]],"value":300,"radius":1})", "invalid value: integer `300`, expected u8"},
      {R"({"pixels":[],"value":255,"radius":0})", "OK"},
      {R"({"pixels":[[0,0,0]],"value":1,"radius":1})", "invalid length 3, expected fewer elements in array"},
      {R"({"pixels":[[0]],"value":1,"radius":1})", "invalid length 1, expected an array of length 2"},
      {R"({"pixels":[[]],"value":1,"radius":1})", "invalid length 0, expected an array of length 2"},
      {R"({"pixels":[[1.0,2]],"value":1,"radius":1})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"pixels":[[1,2],5],"value":1,"radius":1})", "invalid type: integer `5`, expected an array of length 2"},
      {R"({"pixels":[[1,2],[3,"4"]],"value":1,"radius":1})", "invalid type: string \"4\", expected i64"},
      {R"({"pixels":{},"value":1,"radius":1})", "invalid type: map, expected a sequence"},
      {R"({"pixels":[[9223372036854775808,0]],"value":1,"radius":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"pixels":[],"Value":1,"radius":1})", "missing field `value`"},
      {R"({"pixels":[],"value":1,"radius":1,"extra":{"a":[1,{}]}})", "OK"},
      {R"([[],1])", "invalid length 2, expected struct BrushStroke with 3 elements"},
      {R"([[[1,2]],1,2])", "OK"},
      {R"([[],1,2,3])", "invalid length 4, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct BrushStroke"},
  };
  for (const auto& [input, result] : rows) EXPECT_EQ(error_of(brush_stroke_from_json(parsed(input))), result) << input;

  // The keys come in another order than the members, and the pixels reach both ends of the i64
  // range. The lowest value must be parsed as an integer: a double could not tell it from its near
  // neighbours.
  auto s = brush_stroke_from_json(
      parsed(R"({"radius":12,"value":255,"pixels":[[-3,4],[9223372036854775807,-9223372036854775808]]})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (BrushStroke{{{-3, 4}, {INT64_MAX, INT64_MIN}}, 255, 12}));
}

TEST(CommandArgsRead, SmartSelectionRows) {
  // There are no defaults here: three array elements give "invalid length 3", and an object
  // without value names it as missing. The bad tolerance in the second row is a string; an integer
  // is accepted for this float member, as the later rows show by getting past it.
  const std::pair<const char*, const char*> rows[] = {
      {"{}", "missing field `sampleX`"},
      {R"({"sampleX":1,"sampleY":2,"tolerance":"x","value":0})", "invalid type: string \"x\", expected f32"},
      {R"({"sampleX":1,"sampleY":2,"tolerance":12,"value":256})", "invalid value: integer `256`, expected u8"},
      {R"({"sampleX":-1,"sampleY":2,"tolerance":12,"value":0})", "invalid value: integer `-1`, expected u32"},
      {R"({"sampleX":1,"sampleY":2,"tolerance":12})", "missing field `value`"},
      {R"([1,2,3])", "invalid length 3, expected struct SmartSelection with 4 elements"},
      {"null", "invalid type: null, expected struct SmartSelection"},
  };
  for (const auto& [input, result] : rows) {
    EXPECT_EQ(error_of(smart_selection_from_json(parsed(input))), result) << input;
  }
  auto s = smart_selection_from_json(parsed(R"({"sampleX":10,"sampleY":20,"tolerance":12,"value":255})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (SmartSelection{10, 20, 12.0f, 255}));
  // Array elements follow member order: sampleX, sampleY, tolerance, value. The largest u32 stands
  // in second place, so reading sampleY as a signed number would fail.
  auto a = smart_selection_from_json(parsed(R"([0,4294967295,0.5,0])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (SmartSelection{0, 4294967295u, 0.5f, 0}));
}

TEST(CommandArgsRead, TelemetryEventRows) {
  // The properties may be missing, so ["a",1] is complete, while ["a"] stops at position 1 and
  // reports length 1. The two timestamps just outside the i64 range fail differently. 2^63 still
  // fits an unsigned 64-bit integer and is a value error, but -2^63 - 1 fits no integer type,
  // becomes a double and is a type error. 1.7e12 is refused as well: an exponent makes a number
  // floating point even when it is whole.
  const std::pair<const char*, const char*> rows[] = {
      {"{}", "missing field `type`"},
      {R"(["a",1])", "OK"},
      {R"(["a"])", "invalid length 1, expected struct TelemetryEvent with 3 elements"},
      {R"(["a",1,null,4])", "invalid length 4, expected fewer elements in array"},
      {R"({"type":"a","occurred_at":9223372036854775807})", "OK"},
      {R"({"type":"a","occurred_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"a","occurred_at":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {R"({"type":"a","occurred_at":1.7e12})", "invalid type: floating point `1700000000000.0`, expected i64"},
      {R"({"type":null,"occurred_at":1})", "invalid type: null, expected a string"},
      {R"({"occurred_at":1})", "missing field `type`"},
  };
  for (const auto& [input, result] : rows) {
    EXPECT_EQ(error_of(telemetry_event_from_json(parsed(input))), result) << input;
  }
  // Only the shape of an event is checked, so an empty type and a negative time are accepted.
  // Missing properties become a null value rather than an empty object.
  auto no_props = telemetry_event_from_json(parsed(R"({"type":"","occurred_at":-5})"));
  ASSERT_TRUE(no_props);
  EXPECT_TRUE(no_props->properties.is_null());
  EXPECT_EQ(no_props->occurred_at, -5);
  auto pair = telemetry_event_from_json(parsed(R"(["app_open",1700000000000])"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->type, "app_open");
  EXPECT_TRUE(pair->properties.is_null());
  auto props = telemetry_event_from_json(parsed(R"({"type":"t","occurred_at":1,"properties":{"b":[1,2.5],"a":null}})"));
  ASSERT_TRUE(props);
  // The objects are compared by content, so the different key order in the two texts does not
  // matter.
  EXPECT_EQ(props->properties, parsed(R"({"a":null,"b":[1,2.5]})"));

  std::string out;
  json::Writer w(out);
  serialize_telemetry_event(w, *props);
  // Two orders meet in one line. The event's own keys follow its members, with type first, while
  // the keys inside properties come out sorted, so "a" precedes "b" although the input had them
  // the other way round.
  EXPECT_EQ(out, R"({"type":"t","occurred_at":1,"properties":{"a":null,"b":[1,2.5]}})");
}

TEST(CommandArgsRead, TelemetryEventList) {
  const char* event = R"({"type":"a","occurred_at":1})";
  // One bad element fails the whole list, and the good event before it is not returned. The
  // message is the element's own and does not give its position.
  EXPECT_EQ(error_of(telemetry_events_from_json(parsed(std::string("[") + event + ",\"x\"]"))),
            "invalid type: string \"x\", expected struct TelemetryEvent");
  EXPECT_EQ(error_of(telemetry_events_from_json(parsed("{}"))), "invalid type: map, expected a sequence");
  // The elements of one list may use different forms, here an object and then an array. The empty
  // object in third place stays an object, whereas a missing one would have become null.
  auto list = telemetry_events_from_json(parsed(std::string("[") + event + ",[\"b\",2,{}]]"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].type, "b");
  EXPECT_TRUE((*list)[1].properties.is_object());
  auto empty = telemetry_events_from_json(parsed("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(CommandArgsRead, ProcessPhotosArgsRows) {
  // The array form needs all eleven elements, with null for those not wanted: ten elements end at
  // position 10, which has no default there. In the object form everything but paths may be left
  // out. A quality of 0 or 1000 is accepted, because only the u32 range is checked here; narrower
  // limits are up to the code that uses the arguments. Keys must match exactly, so "PATHS" and
  // "Paths" are ignored and paths counts as missing.
  const std::pair<const char*, const char*> rows[] = {
      {"{}", "missing field `paths`"},
      {"[[],null,null,null,null,null,null,null,null,null]",
       "invalid length 10, expected struct ProcessPhotosArgs with 11 elements"},
      {"[[],null,null,null,null,null,null,null,null,null,null]", "OK"},
      {"[[],null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 12, expected fewer elements in array"},
      {R"({"paths":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"paths":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"paths":[],"quality":90.5})", "invalid type: floating point `90.5`, expected u32"},
      {R"({"paths":[],"quality":"90"})", "invalid type: string \"90\", expected u32"},
      {R"({"paths":[],"quality":0})", "OK"},
      {R"({"paths":[],"quality":1000})", "OK"},
      {R"({"paths":[],"shadow":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"paths":[],"fill":-5})", "invalid value: integer `-5`, expected u32"},
      {R"({"paths":[],"model":5})", "invalid type: integer `5`, expected a string"},
      // "fill" sorts before "quality": its error is the one reported.
      {R"({"quality":1.5,"fill":"x"})", "invalid type: string \"x\", expected u32"},
      {R"({"PATHS":[],"Paths":[]})", "missing field `paths`"},
      {"5", "invalid type: integer `5`, expected struct ProcessPhotosArgs"},
  };
  for (const auto& [input, result] : rows) {
    EXPECT_EQ(error_of(process_photos_args_from_json_value(parsed(input))), result) << input;
  }

  // Sets each argument once and adds two irregular keys: a repeated "preset", of which the last
  // value stays, and an unknown "other", whose nested content is skipped. The spaces around "b"
  // must survive, since paths are not trimmed.
  auto full = process_photos_args_from_json_value(parsed(R"({"paths":["a.jpg"," b "],"output_dir":"/o",
      "preset":"etsy","preset":"ebay","background":"white","format":"png","quality":85,"model":"birefnet",
      "shadow":true,"lighting":false,"fill":70,"skip_existing":true,"other":{"x":1}})"));
  ASSERT_TRUE(full) << full.error();
  ProcessPhotosArgs want;
  want.paths = {"a.jpg", " b "};
  want.output_dir = "/o";
  want.preset = "ebay";  // the last of a repeated key
  want.background = "white";
  want.format = "png";
  want.quality = 85;
  want.model = "birefnet";
  want.shadow = true;
  want.lighting = false;
  want.fill = 70;
  want.skip_existing = true;
  EXPECT_EQ(*full, want);

  // For optional arguments null means the same as absent, so the result equals a new
  // ProcessPhotosArgs. That differs from the defaulted shadow members above, which refuse null.
  auto nulls = process_photos_args_from_json_value(parsed(R"({"paths":[],"output_dir":null,"shadow":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, ProcessPhotosArgs{});
}

TEST(CommandArgsRead, ProcessPhotosArgsKeyMatcher) {
  // A key must match in full. Another case, a camelCase spelling, a prefix or a trailing space all
  // map to Ignore, as does the empty key. Ignore is a normal result and not an error, which is
  // what lets the reader skip unknown keys. These keys use underscores, unlike the camelCase keys
  // of the processing config.
  const std::pair<const char*, ProcessPhotosArgsField> rows[] = {
      {"paths", ProcessPhotosArgsField::Paths},
      {"output_dir", ProcessPhotosArgsField::OutputDir},
      {"preset", ProcessPhotosArgsField::Preset},
      {"background", ProcessPhotosArgsField::Background},
      {"format", ProcessPhotosArgsField::Format},
      {"quality", ProcessPhotosArgsField::Quality},
      {"model", ProcessPhotosArgsField::Model},
      {"shadow", ProcessPhotosArgsField::Shadow},
      {"lighting", ProcessPhotosArgsField::Lighting},
      {"fill", ProcessPhotosArgsField::Fill},
      {"skip_existing", ProcessPhotosArgsField::SkipExisting},
      {"skipExisting", ProcessPhotosArgsField::Ignore},
      {"Paths", ProcessPhotosArgsField::Ignore},
      {"path", ProcessPhotosArgsField::Ignore},
      {"paths ", ProcessPhotosArgsField::Ignore},
      {"", ProcessPhotosArgsField::Ignore},
  };
  for (const auto& [key, want] : rows) EXPECT_EQ(visit_process_photos_args_field(key), want) << key;
}

// ---------------------------------------------------------------------------------------------
// Results and event payloads

TEST(ResultsWrite, PreviewResultAllKeysAlways) {
  // Sets only the four members that are always written with a value. The others stay absent and
  // must still appear as null, so a consumer finds the same keys in the same order each time.
  PreviewResult r;
  r.preview_base64 = "AAA=";
  r.original_base64 = "BBB=";
  r.preview_width = 1200;
  r.preview_height = 800;
  EXPECT_EQ(serialize_preview_result(r),
            R"({"previewBase64":"AAA=","originalBase64":"BBB=","previewWidth":1200,"previewHeight":800,)"
            R"("presetName":null,"productBase64":null,"shadowBase64":null,"shadowWidth":null,"shadowHeight":null,)"
            R"("backgroundBase64":null,"backgroundNativeWidth":null,"backgroundNativeHeight":null,)"
            R"("exportCanvasWidth":null,"exportCanvasHeight":null,"productWidth":null,"productHeight":null,)"
            R"("cropOffsetX":null,"cropOffsetY":null,"originalWidth":null,"originalHeight":null,)"
            R"("frameId":null,"frameWidth":null,"frameHeight":null,"productFit":null,"productCenterX":null,)"
            R"("productCenterY":null,"tightBoxX":null,"tightBoxY":null,"tightBoxWidth":null,"tightBoxHeight":null,)"
            R"("shadowFit":null,"shadowRotation":null,"productToken":null,"shadowToken":null,"backgroundToken":null,)"
            R"("originalToken":null,"productRaw":null,"shadowRaw":null})");
  // Fills the remaining members, most of them with values that differ from their neighbours, so
  // that two swapped members show up as swapped numbers in the expected text.
  r.preset_name = "Amazon Main";
  r.product_base64 = "P";
  r.shadow_base64 = "S";
  r.shadow_width = 1;
  r.shadow_height = 2;
  r.background_base64 = "G";
  r.background_native_width = 3;
  r.background_native_height = 4;
  r.export_canvas_width = 2000;
  r.export_canvas_height = 2000;
  r.product_width = 5;
  r.product_height = 6;
  r.crop_offset_x = 7;
  r.crop_offset_y = 8;
  r.original_width = 4294967295u;
  // A height of 0 that is present must be written as 0, while an absent one is null. A writer that
  // tested the number instead of its presence would mix them up.
  r.original_height = 0;
  r.frame_id = "etsy";
  r.frame_width = 2700;
  r.frame_height = 2025;
  r.product_fit = 1.5f;
  // Float members keep ".0" on whole numbers and so differ in the text from the integer sizes:
  // 1350.0 here, but 2700 for frameWidth.
  r.product_center_x = 1350.0f;
  r.product_center_y = 1012.5f;
  r.tight_box_x = 9;
  r.tight_box_y = 10;
  r.tight_box_width = 11;
  r.tight_box_height = 12;
  r.shadow_fit = 0.8f;
  r.shadow_rotation = -30.0f;
  r.product_token = "p";
  r.shadow_token = "s";
  r.background_token = "g";
  r.original_token = "o";
  // A raw size is written as a nested object with width and height, and as a single null when
  // absent.
  r.product_raw = PreviewResult::RawSize{1200, 900};
  r.shadow_raw = PreviewResult::RawSize{1200, 1200};
  EXPECT_EQ(
      serialize_preview_result(r),
      R"({"previewBase64":"AAA=","originalBase64":"BBB=","previewWidth":1200,"previewHeight":800,)"
      R"("presetName":"Amazon Main","productBase64":"P","shadowBase64":"S","shadowWidth":1,"shadowHeight":2,)"
      R"("backgroundBase64":"G","backgroundNativeWidth":3,"backgroundNativeHeight":4,)"
      R"("exportCanvasWidth":2000,"exportCanvasHeight":2000,"productWidth":5,"productHeight":6,)"
      R"("cropOffsetX":7,"cropOffsetY":8,"originalWidth":4294967295,"originalHeight":0,)"
      R"("frameId":"etsy","frameWidth":2700,"frameHeight":2025,"productFit":1.5,"productCenterX":1350.0,)"
      R"("productCenterY":1012.5,"tightBoxX":9,"tightBoxY":10,"tightBoxWidth":11,"tightBoxHeight":12,)"
      R"("shadowFit":0.8,"shadowRotation":-30.0,"productToken":"p","shadowToken":"s","backgroundToken":"g",)"
      R"("originalToken":"o","productRaw":{"width":1200,"height":900},"shadowRaw":{"width":1200,"height":1200}})");
}

TEST(ResultsWrite, ExportResultAndChecks) {
  // Empty lists are written as [], not as null and not left out.
  EXPECT_EQ(serialize_export_result(ExportResult{}), R"({"paths":[],"amazonWarnings":[]})");
  ExportResult r;
  r.paths = {"C:\\out\\a_amazon-main.jpg", "/out/\xE5\x86\x99\xE7\x9C\x9F.jpg", "/out/bad\xFF.jpg"};
  r.amazon_warnings = {{"amazon-main", true, "Background is pure white", 100.0f},
                       {"amazon-main", false, "Only 97.5% of the border is white", 97.5f}};
  // The expected text switches between raw and ordinary literals because \x escapes are not
  // processed inside a raw one.
  EXPECT_EQ(serialize_export_result(r),
            R"({"paths":["C:\\out\\a_amazon-main.jpg","/out/)"
            "\xE5\x86\x99\xE7\x9C\x9F"
            R"(.jpg","/out/bad)"
            "\xEF\xBF\xBD"
            R"(.jpg"],"amazonWarnings":[{"presetId":"amazon-main","passed":true,"message":"Background is pure white",)"
            R"("whitePercent":100.0},{"presetId":"amazon-main","passed":false,)"
            R"("message":"Only 97.5% of the border is white","whitePercent":97.5}]})");

  std::string out = "[";
  // Continues inside an array that the caller has opened, at depth 1. The Writer adds no line
  // break before its first brace, so the object starts right after the bracket, with its members
  // at four spaces and its closing brace at two.
  json::Writer w(out, json::Style::Pretty, 2, 1);
  serialize_amazon_check(w, AmazonCheck{"etsy", false, "m", std::nanf("")});
  EXPECT_EQ(out,
            "[{\n"
            "    \"presetId\": \"etsy\",\n"
            "    \"passed\": false,\n"
            "    \"message\": \"m\",\n"
            "    \"whitePercent\": null\n"
            "  }");
}

TEST(ResultsWrite, ProgressEvents) {
  // 18446744073709551615 is 2^64 - 1, so the total must be printed as an unsigned 64-bit integer;
  // a signed type would show -1 and a double would lose digits. The event name is carried beside
  // the payload and is not part of the JSON.
  auto b = batch_progress_to_json("batch-progress", BatchProgress{3, 18446744073709551615u, "C:\\a\\b.jpg", "Saving"});
  EXPECT_EQ(b.event, "batch-progress");
  EXPECT_EQ(b.payload, R"({"current":3,"total":18446744073709551615,"currentFile":"C:\\a\\b.jpg","step":"Saving"})");
  // The line break in the step is a real newline character and has to leave as a backslash and an
  // n, since JSON allows no raw control characters in strings. The raw literal below shows those
  // two characters.
  auto p = preview_progress_to_json("preview-progress", PreviewProgress{"Removing background...\n", 40});
  EXPECT_EQ(p.event, "preview-progress");
  EXPECT_EQ(p.payload, R"({"step":"Removing background...\n","percent":40})");
}

TEST(ResultsWrite, GpuSetupStateVariants) {
  // Each state is a single object whose "type" holds the name of the alternative, followed by that
  // alternative's own members at the same level. States without data consist of the type alone. An
  // unknown driver version is written as null, so DriverTooOld has the same three keys either way.
  // In the initialisers the inner braces build the alternative and the outer ones wrap it in a
  // GpuSetupState.
  const std::pair<GpuSetupState, const char*> rows[] = {
      {{GpuSetupState::NoNvidiaGpu{}}, R"({"type":"NoNvidiaGpu"})"},
      {{GpuSetupState::Skipped{}}, R"({"type":"Skipped"})"},
      {{GpuSetupState::DriverTooOld{"GTX 980", std::nullopt}},
       R"({"type":"DriverTooOld","gpuName":"GTX 980","driverCudaVersion":null})"},
      {{GpuSetupState::DriverTooOld{"GTX 980", "11.4"}},
       R"({"type":"DriverTooOld","gpuName":"GTX 980","driverCudaVersion":"11.4"})"},
      {{GpuSetupState::NeedsGpuLibs{"RTX 4090", true, false, true, 2900}},
       R"({"type":"NeedsGpuLibs","gpuName":"RTX 4090","needsCudaRuntime":true,"needsCudnn":false,)"
       R"("needsOrtCuda":true,"downloadMb":2900})"},
      {{GpuSetupState::Ready{"RTX 4090"}}, R"({"type":"Ready","gpuName":"RTX 4090"})"},
  };
  for (const auto& [state, text] : rows) EXPECT_EQ(serialize_gpu_setup_state(state), text);

  std::string out;
  json::Writer w(out, json::Style::Pretty);
  // A key must be written before each serializer call, because the serializer writes only the
  // value. The Writer keeps track of depth and commas across the calls, so the nested objects line
  // up and the second key gets its comma without help from the caller.
  w.begin_object().key("gpu_setup");
  serialize_gpu_setup_state(w, GpuSetupState{GpuSetupState::Ready{"RTX"}});
  w.key("skipped");
  serialize_gpu_setup_state(w, GpuSetupState{GpuSetupState::Skipped{}});
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"gpu_setup\": {\n    \"type\": \"Ready\",\n    \"gpuName\": \"RTX\"\n  },\n"
            "  \"skipped\": {\n    \"type\": \"Skipped\"\n  }\n}");
}

TEST(ResultsWrite, GpuDiagnosticsAndInfo) {
  // The three optionals stay absent for the first check and must appear as null. gpu_active is
  // left at its default, which is false.
  GpuDiagnostics d;
  d.provider = "cpu";
  d.cuda_runtime_status = "not installed";
  d.cudnn_status = "not installed";
  d.ort_cuda_status = "missing";
  d.status = "CPU only";
  d.setup_skipped = true;
  EXPECT_EQ(serialize_gpu_diagnostics(d),
            R"({"gpuName":null,"provider":"cpu","driverCudaVersion":null,"cudaRuntimeStatus":"not installed",)"
            R"("cudnnStatus":"not installed","ortCudaStatus":"missing","computeCapability":null,"status":"CPU only",)"
            R"("gpuActive":false,"setupSkipped":true})");
  // Reuses the same record, so provider, the status texts and setup_skipped keep their earlier
  // values even though gpu_active is now true. The serializer writes what each member holds and
  // does not work one out from another.
  d.gpu_name = "RTX";
  d.driver_cuda_version = "12.9";
  d.compute_capability = "8.9";
  d.gpu_active = true;
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  serialize_gpu_diagnostics(w, d);
  EXPECT_EQ(out,
            "{\n  \"gpuName\": \"RTX\",\n  \"provider\": \"cpu\",\n  \"driverCudaVersion\": \"12.9\",\n"
            "  \"cudaRuntimeStatus\": \"not installed\",\n  \"cudnnStatus\": \"not installed\",\n"
            "  \"ortCudaStatus\": \"missing\",\n  \"computeCapability\": \"8.9\",\n  \"status\": \"CPU only\",\n"
            "  \"gpuActive\": true,\n  \"setupSkipped\": true\n}");

  // The absent memory size is null even though a GPU is named, so the optionals are independent of
  // hasCuda and of each other. The second call has both optionals absent and both flags false.
  EXPECT_EQ(serialize_gpu_info(GpuInfo{true, "RTX 3060", std::nullopt, "quality", true}),
            R"({"hasCuda":true,"gpuName":"RTX 3060","vramMb":null,"recommendedModel":"quality","supportsFp16":true})");
  EXPECT_EQ(serialize_gpu_info(GpuInfo{false, std::nullopt, std::nullopt, "fast", false}),
            R"({"hasCuda":false,"gpuName":null,"vramMb":null,"recommendedModel":"fast","supportsFp16":false})");
}

TEST(ResultsWrite, StopReasonField) {
  // The reasons are written in lower case with underscores, unlike the GPU states above, which use
  // the names of their alternatives. Without a reason the key is still written, with null.
  const std::pair<std::optional<StopReason>, const char*> rows[] = {
      {std::nullopt, "{\n  \"stop_reason\": null\n}"},
      {StopReason::TimeBudget, "{\n  \"stop_reason\": \"time_budget\"\n}"},
      {StopReason::GpuMemoryFull, "{\n  \"stop_reason\": \"gpu_memory_full\"\n}"},
      {StopReason::Cancelled, "{\n  \"stop_reason\": \"cancelled\"\n}"},
  };
  for (const auto& [reason, text] : rows) {
    std::string out;
    json::Writer w(out, json::Style::Pretty);
    w.begin_object();
    // Writes both the key and its value into an object that must already be open. The caller opens
    // and closes that object, so other fields can stand beside this one.
    serialize_stop_reason_field(w, "stop_reason", reason);
    w.end_object();
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace brisquel
