// The embedded page table: key rules, Brotli round trips of the shipped bundle, the CSP hashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "asset_table.hpp"

using namespace brisquel::context;
namespace fs = std::filesystem;

namespace {

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string key_served(const EmbeddedAssetTable& t, std::string_view path) {
  auto s = serve_path(t, path);
  return s ? s->key : "<none>";
}

}  // namespace

TEST(AssetLookup, PagePathsMapToKeys) {
  const EmbeddedAssetTable t = fallback_asset_table();
  struct Case {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},  // ".html" appended
      {"/assets/page.css", "/assets/page.css"},
      {"/assets/page.css/", "/assets/page.css"},   // one trailing slash removed
      {"/assets/page%2Ecss", "/assets/page.css"},  // percent-decoded
      {"/assets\\page.css", "/assets/page.css"},   // either slash separates
      {"//assets//page.css", "/assets/page.css"},
      {"/assets", "/index.html"},  // no folder entries: the index page
      {"/assets/", "/index.html"},
      {"/editor/settings", "/index.html"},  // a screen name
      {"/INDEX.HTML", "/index.html"},       // keys are case-sensitive: falls back to the index
      {"/%ff%fe", "/index.html"},           // invalid UTF-8 replaced, then a miss
  };
  for (const Case& c : cases) EXPECT_EQ(key_served(t, c.path), c.key) << "path " << c.path;

  auto css = serve_path(t, "/assets/page.css/");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->content_type, "text/css");
  EXPECT_EQ(css->bytes, file_bytes(fs::path(BRISQUEL_SOURCE_DIR) / "context/page/assets/page.css"));
}

TEST(AssetLookup, ReadAssetTakesExactKeysOnly) {
  const EmbeddedAssetTable t = fallback_asset_table();
  EXPECT_TRUE(read_asset(t, "/index.html"));
  EXPECT_FALSE(read_asset(t, "index.html"));
  EXPECT_FALSE(read_asset(t, "/Index.html"));
  EXPECT_FALSE(read_asset(t, "/assets"));
  EXPECT_FALSE(read_asset(t, "/assets/"));

  // Every slot is occupied, so each probe lands on a stored key that differs from it from the key stored there is a
  // miss after one comparison.
  for (int i = 0; i < 200; ++i) {
    const std::string probe = "/probe-" + std::to_string(i);
    auto slot = slot_for(t.assets.displacements, t.assets.entries.size(), t.assets.hash_key, probe);
    ASSERT_TRUE(slot);
    ASSERT_LT(*slot, t.assets.entries.size());
    EXPECT_EQ(find_entry(t.assets, probe), nullptr);
  }

  // page_hashes has no pairs: nothing to find.
  EXPECT_EQ(find_entry(t.page_hashes, "/index.html"), nullptr);
}

TEST(AssetLookup, DamagedStreamReadsAsMissing) {
  const EmbeddedAssetTable t = fallback_asset_table();
  const AssetEntry* index = find_entry(t.assets, "/index.html");
  ASSERT_NE(index, nullptr);
  ASSERT_GT(index->value.size(), 4u);
  EXPECT_FALSE(brotli_decode(index->value.first(index->value.size() - 3)));
  std::vector<std::uint8_t> junk(index->value.begin(), index->value.end());
  junk.push_back(0x42);  // bytes after the end of the stream
  EXPECT_FALSE(brotli_decode(junk));
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decode(garbage));
}

// Every file of the shipped bundle decodes to the bytes on disk, each key finds its own slot, and the
// script's CSP hash matches what the table yields.
TEST(AssetBundle, RoundTripsTheShippedFiles) {
  const EmbeddedAssetTable t = app_asset_table();
  const fs::path dir = BRISQUEL_APP_PAGE_DIR;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++files;
  ASSERT_EQ(list_assets(t).size(), files);

  std::vector<std::string> scripts;
  for (std::size_t slot = 0; slot < list_assets(t).size(); ++slot) {
    const AssetEntry& e = list_assets(t)[slot];
    SCOPED_TRACE(std::string(e.key));
    EXPECT_EQ(slot_for(t.assets.displacements, t.assets.entries.size(), t.assets.hash_key, e.key), slot);
    auto decoded = read_asset(t, e.key);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, file_bytes(dir / std::string(e.key.substr(1))));
    if (e.key.ends_with(".js")) scripts.push_back(csp_hash_source(*decoded));
  }
  ASSERT_EQ(t.assets.displacements.size(), (files + 4) / 5);
  ASSERT_FALSE(scripts.empty());
  const auto hashes = policy_hashes_for(t, "/index.html");
  ASSERT_EQ(hashes.size(), scripts.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(hashes[i].kind, PolicyKind::Script);
    EXPECT_EQ(hashes[i].text.size(), 53u);
  }
  for (const std::string& s : scripts)
    EXPECT_TRUE(std::any_of(hashes.begin(), hashes.end(), [&](const PolicyHash& h) { return h.text == s; }));
  EXPECT_EQ(policy_hashes_for(t, "/other.html").size(), hashes.size());
  EXPECT_EQ(t.page_hashes.hash_key, t.assets.hash_key);
}

TEST(AssetBundle, PolicyCarriesTheScriptHashes) {
  const EmbeddedAssetTable t = fallback_asset_table();
  const auto hashes = policy_hashes_for(t, "/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].text, csp_hash_source(*read_asset(t, "/assets/page.js")));
  const std::string csp = content_security_policy(hashes);
  EXPECT_NE(csp.find("script-src 'self' " + std::string(hashes[0].text) + ";"), std::string::npos) << csp;
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // The form is 'sha256-' + 44 Base64 characters + '.
  EXPECT_EQ(csp_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(AssetBundle, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-Dq8OyURp.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/logo-fav.png"), "image/png");
  EXPECT_EQ(content_type_for("/vite.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/assets/x.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/data.bin"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/html"), "application/octet-stream");
}
