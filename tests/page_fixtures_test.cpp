// The page writes the JSON it sends (configs and settings saves) into tests/fixtures/page/; here the back end's own
// readers take them. Every key the page writes must come back out of the record with the same value, so a key the
// reader does not know (and would skip) or a value it reads differently fails.
#include "base/records.hpp"
#include "base/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brisquel {
namespace {

namespace fs = std::filesystem;
using json::Value;

const fs::path kDir = fs::path(BRISQUEL_SOURCE_DIR) / "tests" / "fixtures" / "page";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> fixtures_ending(std::string_view suffix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kDir)) {
    const auto name = e.path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every member of `sent` is in `back` with the same value; numbers compare as floats (the records hold f32).
void expect_kept(const Value& sent, const Value& back, const std::string& where) {
  if (sent.is_object()) {
    ASSERT_TRUE(back.is_object()) << where;
    for (const auto& [k, v] : sent.items()) {
      if (v.is_null()) continue;
      ASSERT_TRUE(back.contains(k)) << where << "." << k << " is not a member of the record";
      expect_kept(v, back.at(k), where + "." + k);
    }
  } else if (sent.is_array()) {
    ASSERT_TRUE(back.is_array()) << where;
    ASSERT_EQ(sent.size(), back.size()) << where;
    for (std::size_t i = 0; i < sent.size(); ++i) expect_kept(sent[i], back[i], where + "[" + std::to_string(i) + "]");
  } else if (sent.is_number()) {
    ASSERT_TRUE(back.is_number()) << where << ": " << back.dump();
    EXPECT_EQ(static_cast<float>(sent.get<double>()), static_cast<float>(back.get<double>())) << where;
  } else {
    EXPECT_EQ(sent, back) << where;
  }
}

Value parse_file(const fs::path& p) {
  auto v = json::parse(read_text(p));
  EXPECT_TRUE(v.has_value()) << p << ": " << (v ? "" : v.error());
  return v ? *v : Value();
}

TEST(PageFixtures, ConfigsReadAsProcessingConfig) {
  const auto files = fixtures_ending(".config.json");
  ASSERT_GE(files.size(), 8u) << "no page fixtures in " << kDir;
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const Value sent = parse_file(f);
    auto cfg = processing_config_from_json(sent);
    ASSERT_TRUE(cfg.has_value()) << cfg.error();
    std::string text;
    json::Writer w(text);
    serialize_processing_config(w, *cfg);
    auto back = json::parse(text);
    ASSERT_TRUE(back.has_value());
    expect_kept(sent, *back, "config");
  }
}

TEST(PageFixtures, SettingsSavesReadAsAppSettings) {
  const auto files = fixtures_ending(".settings.json");
  ASSERT_GE(files.size(), 3u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const Value sent = parse_file(f);
    auto settings = app_settings_from_json_ref(sent);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    expect_kept(sent, serialize_app_settings_value(*settings), "settings");
  }
}

// The page's sample of what load_settings returns is the back end's own compact text.
TEST(PageFixtures, LoadedSettingsSampleIsTheBackEndsForm) {
  const Value sample = parse_file(kDir / "loaded.settings.json");
  auto settings = app_settings_from_json_ref(sample);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  auto compact = json::parse(serialize_app_settings(*settings));
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(*compact, sample);
}

}  // namespace
}  // namespace brisquel
