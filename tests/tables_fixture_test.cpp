// The marketplace presets and the background kinds are one table in each language. This test writes the C++ tables
// as tests/fixtures/tables/tables.json, which the page's test (frontend/src/settings/tables.test.ts) compares with
// its own: a change on one side fails until the file is written again with BRISQUEL_UPDATE_FIXTURES=1 and the
// other side's table says the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "base/records.hpp"
#include "imaging/crop.hpp"
#include "support/paths.hpp"

namespace brisquel {
namespace {

namespace fs = std::filesystem;

void text_or_null(json::Writer& w, std::string_view key, std::string_view text) {
  if (text.empty())
    w.key(key).null();
  else
    w.member(key, text);
}

// The tables as the page writes them (its field names).
std::string tables_json() {
  std::string out;
  json::Writer w(out, json::Style::Pretty, 2);
  w.begin_object().key("presets").begin_array();
  for (const crop::CropPreset& p : crop::preset_table()) {
    w.begin_object().member("id", p.id).member("name", p.name).member("width", p.width).member("height", p.height);
    w.member("forceWhiteBg", p.white_background).member("jpegOnly", p.jpeg_only);
    if (p.fixed_fill_percent == 0)
      w.key("fixedFillPercent").null();
    else
      w.member("fixedFillPercent", p.fixed_fill_percent);
    text_or_null(w, "notice", p.notice);
    text_or_null(w, "pngNotice", p.png_notice);
    w.end_object();
  }
  w.end_array().key("backgroundKinds").begin_array();
  for (const BackgroundKind& k : background_kinds()) {
    w.begin_object().member("id", k.name).member("label", k.label).member("takesShadow", k.takes_shadow);
    w.member("paintedBy", k.painted_by == Painter::Page ? "page" : "backEnd").end_object();
  }
  w.end_array().end_object();
  out.push_back('\n');
  return out;
}

TEST(SharedTables, FixtureHoldsTheTables) {
  const fs::path file = test::source_dir() / "tests" / "fixtures" / "tables" / "tables.json";
  const std::string want = tables_json();
  const char* update = std::getenv("BRISQUEL_UPDATE_FIXTURES");
  if (update != nullptr && std::string_view(update) == "1") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << want;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), want) << "the C++ tables changed: write " << file
                              << " again with BRISQUEL_UPDATE_FIXTURES=1 and change the page's tables the same way";
}

TEST(SharedTables, EveryKindOnceAndEveryNameReadBack) {
  std::set<BgType> types;
  for (const BackgroundKind& k : background_kinds()) {
    EXPECT_TRUE(types.insert(k.type).second) << k.name;
    EXPECT_EQ(bg_type_name(k.type), k.name);
    EXPECT_EQ(bg_type_from_json(json::Value(std::string(k.name))), k.type) << k.name;
    EXPECT_EQ(&background_kind(k.type), &k);
  }
  EXPECT_EQ(types.size(), 8u);
  std::set<std::string> ids;
  for (const crop::CropPreset& p : crop::preset_table()) {
    EXPECT_TRUE(ids.insert(p.id).second) << p.id;
    EXPECT_EQ(crop::find_preset(p.id), &p);
    EXPECT_LE(p.fixed_fill_percent, 100u) << p.id;
  }
  EXPECT_EQ(crop::find_preset(crop::kImageSizePresetId), nullptr);
}

}  // namespace
}  // namespace brisquel
