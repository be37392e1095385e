// The application context: identity, window configuration, updater settings, grant table and the context thread.
#include <gtest/gtest.h>

#include "app_context.hpp"
#include "shell/updater.hpp"

using namespace brisquel::context;

namespace {

// Gives each test its own context, so a test may change the grant table without affecting another.
AppContext built() {
  AppContext c;
  build_generated_context(fallback_asset_table(), c);
  return c;
}

}  // namespace

// Equal values must not mean shared storage: the tests compare the addresses of the strings and
// asset tables as well as their contents.
TEST(AppContext, TwoBuildsAreEqualWithSeparateCopies) {
  EmbeddedAssetTable assets = fallback_asset_table();
  // Held by pointer so that it can be destroyed while b and the caller's table are still in use.
  auto a = std::make_unique<AppContext>();
  AppContext b;
  build_generated_context(assets, *a);
  build_generated_context(assets, b);
  EXPECT_EQ(a->identity.name, b.identity.name);
  EXPECT_NE(a->identity.name.data(), b.identity.name.data());
  EXPECT_EQ(a->config.product_name, a->identity.name);
  EXPECT_NE(a->config.product_name.data(), a->identity.name.data());
  EXPECT_EQ(a->config.window_list.front().title, "Brisquel");
  EXPECT_NE(a->asset_provider.table.get(), b.asset_provider.table.get());
  a.reset();  // releasing one leaves the other and the caller's record intact
  EXPECT_EQ(b.identity.name, "Brisquel");
  // The lookup goes through the provider's operation table, which takes the asset table as its
  // first argument. It must still find the page after the other context has gone.
  EXPECT_TRUE(b.asset_provider.ops->get(*b.asset_provider.table, "/index.html"));
  EXPECT_TRUE(read_asset(assets, "/index.html"));
}

TEST(AppContext, IdentityIconAndAbsentMembers) {
  const AppContext c = built();
  EXPECT_FALSE(c.app_icon);
  EXPECT_FALSE(c.extension_scripts);
  // 32 * 32 pixels with 4 bytes each make 4096, so every pixel has its own alpha byte.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.default_window_icon.width, 32u);
  EXPECT_EQ(c.default_window_icon.height, 32u);
  EXPECT_EQ(c.default_window_icon.rgba[3], 0) << "corner pixel is transparent";
  // Alpha of the pixel at row 16, column 16: (16 * 32 + 16) * 4 + 3 = byte 2115.
  EXPECT_EQ(c.default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
  EXPECT_EQ(c.identity.version.to_string(), "0.3.6");
  EXPECT_EQ(c.identity.package_name, "brisquel");
  EXPECT_EQ(c.config.identifier, "com.brisquel.desktop");
  EXPECT_EQ(c.config.version, "0.3.6");
  EXPECT_EQ(c.config.frontend_dir, "../dist");
  EXPECT_EQ(c.config.dev_server_url, "http://localhost:1420/");
  EXPECT_EQ(c.config.bundle_icons.size(), 5u);
}

TEST(AppContext, VersionsCompareAsSemanticVersions) {
  const SemVer v = *parse_semver("0.3.6");
  // Numbers compare as numbers: 6 is below 10, although as text "10" would sort before "6".
  EXPECT_LT(v, *parse_semver("0.3.10"));
  EXPECT_GT(v, *parse_semver("0.3.5"));
  // A leading "v" is accepted, and build data after "+" does not take part in the comparison.
  EXPECT_EQ(v, *parse_semver("v0.3.6+build.7"));
  // When all earlier parts are equal, the pre-release with fewer parts is the lower one.
  EXPECT_LT(*parse_semver("1.0.0-alpha"), *parse_semver("1.0.0-alpha.1"));
  // A numeric pre-release part ranks below a part with letters, so "1" comes before "beta".
  EXPECT_LT(*parse_semver("1.0.0-alpha.1"), *parse_semver("1.0.0-beta"));
  EXPECT_LT(*parse_semver("1.0.0-beta.2"), *parse_semver("1.0.0-beta.11"));
  // Any pre-release ranks below the release it leads up to.
  EXPECT_LT(*parse_semver("1.0.0-rc.1"), *parse_semver("1.0.0"));
  // All three numbers are required, without signs or leading zeros, and a "-" must be followed by
  // a pre-release name.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "-1.2.3", "1..3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(AppContext, UpdaterSettings) {
  const AppContext c = built();
  ASSERT_EQ(c.config.extension_settings.size(), 1u);
  const auto& u = c.config.extension_settings.at("updater");
  ASSERT_EQ(u.size(), 2u);
  ASSERT_EQ(u["endpoints"].size(), 1u);
  const std::string endpoint = u["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/updates/{{target}}-{{arch}}"));
  EXPECT_EQ(u["pubkey"].get<std::string>().size(), 152u);
  EXPECT_TRUE(brisquel::shell::parse_public_key(u["pubkey"].get<std::string>()));
  // The address ends with both placeholders, as checked above, so everything before the first "{{"
  // is fixed text. Filling in must replace both and keep the "-" between them, which gives
  // "linux-x86_64".
  EXPECT_EQ(brisquel::shell::fill_endpoint(endpoint, "linux", "x86_64"),
            endpoint.substr(0, endpoint.find("{{")) + "linux-x86_64");
}

TEST(AppContext, MainWindowConfiguration) {
  const AppContext c = built();
  // Asserted first because front() on an empty list is undefined.
  ASSERT_EQ(c.config.window_list.size(), 1u);
  const MainWindowConfig& w = c.config.window_list.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  // One check covers all of these, so a failure says that one of them is set but not which.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.devtools || w.theme || w.user_agent);
  // The flags are gathered in arrays to keep the check short; a failing entry is not named, so
  // look at its type of list and compare the fields one by one.
  const bool on[] = {w.create, w.drag_drop_enabled, w.resizable, w.maximizable, w.minimizable, w.closable,
                     w.focus,  w.focusable,         w.visible,   w.decorations, w.shadow,      w.allow_link_preview};
  for (bool b : on) EXPECT_TRUE(b);
  const bool off[] = {w.center,
                      w.fullscreen,
                      w.transparent,
                      w.maximized,
                      w.always_on_top,
                      w.always_on_bottom,
                      w.visible_on_all_workspaces,
                      w.content_protected,
                      w.skip_taskbar,
                      w.incognito,
                      w.zoom_hotkeys_enabled,
                      w.browser_extensions_enabled,
                      w.use_https_scheme,
                      w.javascript_disabled,
                      w.hidden_title,
                      w.accept_first_mouse};
  for (bool b : off) EXPECT_FALSE(b);
}

TEST(GrantTable, ShapeOfTheTable) {
  const AppContext c = built();
  const CommandGrantTable& t = c.authority.table;
  std::size_t grants = 0;
  for (const auto& [key, list] : t.allowed) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    // Counts grants apart from keys, since one command can hold several grants.
    grants += list.size();
    for (const CommandGrant& g : list) {
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_TRUE(g.origin.local);
      EXPECT_FALSE(g.scope_id);
    }
  }
  EXPECT_EQ(t.allowed.size(), 114u);
  // Two more than the number of keys: read_file and exists hold two grants each, which leaves 112
  // grants for the other 112 keys.
  EXPECT_EQ(grants, 116u);
  EXPECT_EQ(t.allowed.at("plugin:fs|read_file").size(), 2u);
  EXPECT_EQ(t.allowed.at("plugin:fs|exists").size(), 2u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  ASSERT_EQ(t.global_scopes.size(), 2u);
  EXPECT_EQ(t.global_scopes.at("fs").allow.size(), 3u);
  EXPECT_EQ(t.global_scopes.at("opener").allow.size(), 4u);
  // This is why the program's own command names pass with no grants in the Decisions test.
  EXPECT_FALSE(t.check_own_commands);
}

TEST(GrantTable, Decisions) {
  const AppContext c = built();
  // A default caller stands for the main window with a local page, so it matches the grants given
  // to "main".
  const Caller main_page;
  Caller other_window;
  // Both labels are changed, so neither the window nor the webview still says "main".
  other_window.window = other_window.webview = "settings";
  Caller remote_page;
  remote_page.local_origin = false;
  remote_page.url = "https://example.com/";
  struct Case {
    std::string_view key;
    const Caller* caller;
    // Zero differs from refused: the call is allowed, but no grant was looked up for it.
    int grants;  // -1: refused
  } cases[] = {
      {"plugin:dialog|open", &main_page, 1},
      {"plugin:dialog|open", &other_window, -1},
      {"plugin:dialog|open", &remote_page, -1},
      {"plugin:window|set_size", &main_page, -1},
      {"plugin:process|exit", &main_page, -1},
      {"plugin:process|restart", &main_page, 1},
      {"plugin:window|close", &main_page, 1},
      {"plugin:window|guard_close", &other_window, -1},
      {"plugin:fs|read_file", &main_page, 2},
      {"plugin:fs|exists", &main_page, 2},
      {"plugin:fs|scope-app-index", &main_page, 1},
      {"plugin:Dialog|open", &main_page, -1},  // keys compare byte for byte
      {"plugin:dialog|open ", &main_page, -1},
      {"process_single_preview", &main_page, 0},  // the program's own commands are not checked
      {"process_single_preview", &other_window, 0},
  };
  for (const Case& k : cases) {
    auto r = resolve_grants(c.authority, k.key, *k.caller);
    if (k.grants < 0) {
      // Asserted before error() is read, since the result holds either a list of grants or a
      // message, not both.
      ASSERT_FALSE(r) << k.key;
      // The key appears in the message exactly as it was passed, including wrong case or a
      // trailing space.
      EXPECT_EQ(r.error(), "Command " + std::string(k.key) + " not allowed by ACL");
    } else {
      ASSERT_TRUE(r) << k.key;
      EXPECT_EQ(r->size(), static_cast<std::size_t>(k.grants)) << k.key;
    }
  }
}

TEST(GrantTable, OpenerScope) {
  const AppContext c = built();
  // A reference into c, so the context has to outlive it.
  const CommandScope& s = c.authority.table.global_scopes.at("opener");
  for (const char* ok : {"https://www.nvidia.com/drivers", "http://example.com", "mailto:a@b.c", "tel:+123"})
    EXPECT_TRUE(scope_admits(s, "url", ok)) << ok;
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://x", ""})
    EXPECT_FALSE(scope_admits(s, "url", bad)) << bad;
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } globs[] = {
      {"a*c*e", "abcde", true},
      {"a*c*e", "abcd", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"https://*", "https://", true},  // a trailing star matches an empty rest
      {"a**", "a", true},
      {"*", "", true},
      {"a*b", "a", false},
      {"", "x", false},
  };
  // The pattern has to cover the whole text: "main" does not match "main2", and "a*c*e" fails on
  // "abcd" because nothing is left to match the final "e".
  for (const auto& g : globs) EXPECT_EQ(glob_match(g.pattern, g.text), g.match) << g.pattern << " ~ " << g.text;
}

// A command both granted and denied to a caller is refused: the denied list wins.
TEST(GrantTable, DeniedGrantWins) {
  AppContext c = built();
  CommandGrantTable& t = c.authority.table;
  CommandGrant main_window;
  main_window.windows.push_back("main");
  // The allowed entry for this command stays in place, so the refusal below can only come from
  // this denied entry.
  t.denied["plugin:dialog|open"].push_back(main_window);
  CommandGrant other;
  other.windows.push_back("settings");
  t.denied["plugin:dialog|save"].push_back(other);
  // The message is the same as for a command that was never granted, so callers cannot tell the
  // two cases apart by it.
  const auto open = resolve_grants(c.authority, "plugin:dialog|open", Caller{});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "Command plugin:dialog|open not allowed by ACL");
  // Denied to another window only: still granted here.
  const auto save = resolve_grants(c.authority, "plugin:dialog|save", Caller{});
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->size(), 1u);
}

// Building on a separate thread must give the same result as a direct build, checked here by the
// name and the 114 command keys.
TEST(AppContext, BuildsOnItsOwnThread) {
  auto c = build_context_on_thread(fallback_asset_table());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identity.name, "Brisquel");
  EXPECT_EQ(c->authority.table.allowed.size(), 114u);
}
