/*
 * Builds the constant start-up state of a desktop shell: window, updater settings, identity, icon,
 * embedded front end and the grants that decide which shell commands a caller may run.
 * build_context_on_thread starts a worker, which calls build_generated_context and hands the
 * result or a failure text back through a struct on the caller's stack. The permission catalogue
 * must be filled before the grant table, since the table is expanded from it. Later,
 * resolve_grants and scope_admits read the finished tables and change nothing; both rest on
 * glob_match. Version parsing serves the build as well, and a version text it refuses stops the
 * build.
 */
#include "app_context.hpp"

#include <pthread.h>

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace brisquel::context {

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be private to its source file.
const std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMUEyQUI0OUY1NjEwOEM0MApSV1JBakJCV243UXFHdU52MWs5cHFHOURn"
    "c1JCTXZSQzlPQk5VNDl0bndHZkNzcVBrUnk3Tjl4ZQo=";

// ---- Versions -------------------------------------------------------------------------------------------

std::string SemVer::to_string() const {
  // Parts left empty add no separator: 1.2.0 with pre "rc.1" and build "7" gives "1.2.0-rc.1+7". A
  // leading "v" accepted by parse_semver is not restored.
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

namespace {

// Empty text is not numeric, so parse_semver refuses "1..3", and compare_pre treats an empty
// identifier as text.
bool numeric(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Walks both texts one dot-separated identifier at a time and stops at the first difference. For
// "rc.2" against "rc.10", "rc" ties, then "2" is shorter than "10", so the result is less; plain
// text order would give the opposite.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // false orders before true, so an empty a against "rc.1" yields greater, and two empty texts
  // yield equal.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // no pre-release ranks higher
  while (true) {
    const std::size_t ea = a.find('.'), eb = b.find('.');
    const std::string_view pa = a.substr(0, ea), pb = b.substr(0, eb);
    std::strong_ordering c = std::strong_ordering::equal;
    // Digits are never converted to an integer, so a long identifier cannot overflow: the longer
    // run ranks higher, and equal lengths compare as text. A numeric identifier ranks below a
    // textual one, so "1" comes before "alpha".
    if (numeric(pa) && numeric(pb))
      c = pa.size() != pb.size() ? pa.size() <=> pb.size() : pa.compare(pb) <=> 0;
    else if (numeric(pa) != numeric(pb))
      c = numeric(pa) ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = pa.compare(pb) <=> 0;
    if (c != 0) return c;
    // All identifiers so far are equal and at least one side has no more. The side with
    // identifiers left ranks higher: "rc" is less than "rc.1". If both end here they are equal.
    if (ea == std::string_view::npos || eb == std::string_view::npos)
      return (ea != std::string_view::npos) <=> (eb != std::string_view::npos);
    // Both dots exist at this point, so ea + 1 and eb + 1 stay within the text.
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

}  // namespace

// build takes no part, and operator== in the header is defined through this function, so 1.0.0+a
// and 1.0.0+b count as equal.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

// Cuts the text from the back: build first, then pre-release, then the three numbers from what
// remains. Every refusal returns the same message, which quotes the whole input including any "v".
std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  const std::string bad = fmt::format("invalid version \"{}\"", text);
  std::string_view t = text;
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  SemVer v;
  // The "+" has to be split off before looking for "-", because build metadata may itself contain
  // a dash: "1.2.0+a-b" has build "a-b" and no pre-release.
  if (auto plus = t.find('+'); plus != std::string_view::npos) {
    v.build = t.substr(plus + 1);
    t = t.substr(0, plus);
    if (v.build.empty()) return std::unexpected(bad);
  }
  // The first dash ends the numbers and later ones belong to the pre-release: "1.0.0-rc-1" gives
  // pre "rc-1".
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    v.pre = t.substr(dash + 1);
    t = t.substr(0, dash);
    if (v.pre.empty()) return std::unexpected(bad);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? t.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::unexpected(bad);
    const std::string_view p = i < 2 ? t.substr(0, dot) : t;
    // A lone "0" is accepted, but "01" is refused.
    if (!numeric(p) || (p.size() > 1 && p[0] == '0')) return std::unexpected(bad);
    // The text is known to be all digits, so the one error left is a number above
    // 18446744073709551615, the largest 64-bit value.
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), *parts[i]);
    if (ec != std::errc()) return std::unexpected(bad);
    if (i < 2) t.remove_prefix(dot + 1);
  }
  return v;
}

// ---- Grants ---------------------------------------------------------------------------------------------

PermissionCatalogue permission_catalogue() {
  using Set = std::vector<std::string>;
  // operator[] creates a module on first use, so later lines can add further permissions to it.
  // Assigning the same module and permission twice would replace the earlier set.
  PermissionCatalogue c;
  c["app"]["default"] =
      Set{"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"};
  c["event"]["default"] = Set{"emit", "emit_to", "listen", "unlisten"};
  c["image"]["default"] = Set{"from_bytes", "from_path", "new", "rgba", "size"};
  c["menu"]["default"] = Set{"append",
                             "create_default",
                             "get",
                             "insert",
                             "is_checked",
                             "is_enabled",
                             "items",
                             "new",
                             "popup",
                             "prepend",
                             "remove",
                             "remove_at",
                             "set_accelerator",
                             "set_as_app_menu",
                             "set_as_help_menu_for_nsapp",
                             "set_as_window_menu",
                             "set_as_windows_menu_for_nsapp",
                             "set_checked",
                             "set_enabled",
                             "set_icon",
                             "set_text",
                             "text"};
  c["path"]["default"] =
      Set{"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};
  c["resources"]["default"] = Set{"close"};
  c["tray"]["default"] = Set{"get_by_id",
                             "new",
                             "remove_by_id",
                             "set_icon",
                             "set_icon_as_template",
                             "set_menu",
                             "set_show_menu_on_left_click",
                             "set_temp_dir_path",
                             "set_title",
                             "set_tooltip",
                             "set_visible"};
  c["webview"]["default"] = Set{"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
  c["window"]["default"] = Set{"available_monitors",
                               "current_monitor",
                               "cursor_position",
                               "get_all_windows",
                               "inner_position",
                               "inner_size",
                               "internal_toggle_maximize",
                               "is_always_on_top",
                               "is_closable",
                               "is_decorated",
                               "is_enabled",
                               "is_focused",
                               "is_fullscreen",
                               "is_maximizable",
                               "is_maximized",
                               "is_minimizable",
                               "is_minimized",
                               "is_resizable",
                               "is_visible",
                               "monitor_from_point",
                               "outer_position",
                               "outer_size",
                               "primary_monitor",
                               "scale_factor",
                               "theme",
                               "title"};
  // The core module's default set is the union of the nine defaults above.
  c["core"]["default"] = Set{};
  c["dialog"]["default"] = Set{"ask", "confirm", "message", "open", "save"};
  c["fs"]["default"] = Set{"exists",
                           "mkdir",
                           "read_dir",
                           "read_file",
                           "read_text_file",
                           "read_text_file_lines",
                           "read_text_file_lines_next",
                           "scope-app-index",
                           "scope-app-recursive"};
  c["fs"]["allow-read-file"] = Set{"read_file"};
  c["fs"]["allow-exists"] = Set{"exists"};
  c["fs"]["allow-write-file"] = Set{"open", "write", "write_file"};
  c["opener"]["default"] = Set{"open_url", "reveal_item_in_dir"};
  c["process"]["allow-restart"] = Set{"restart"};
  c["window"]["allow-close"] = Set{"close", "guard_close"};
  // Catalogued but not in the list of main_window_grants, so resolve_grants refuses
  // "plugin:process|exit". A catalogue entry alone grants nothing.
  c["process"]["allow-exit"] = Set{"exit"};
  c["updater"]["default"] = Set{"check", "download", "download_and_install", "install"};
  return c;
}

// Expands each listed permission into one grant per command, under keys such as
// "plugin:window|close". The denied table stays empty.
CommandGrantTable main_window_grants(const PermissionCatalogue& catalogue) {
  static constexpr std::pair<std::string_view, std::string_view> kPermissions[] = {
      {"app", "default"},     {"event", "default"},       {"image", "default"},  {"menu", "default"},
      {"path", "default"},    {"resources", "default"},   {"tray", "default"},   {"webview", "default"},
      {"window", "default"},  {"dialog", "default"},      {"fs", "default"},     {"fs", "allow-read-file"},
      {"fs", "allow-exists"}, {"fs", "allow-write-file"}, {"opener", "default"}, {"process", "allow-restart"},
      {"updater", "default"}, {"window", "allow-close"},
  };
  CommandGrantTable t;
  for (const auto& [module, permission] : kPermissions) {
    // at() throws when a listed module or permission is missing from the catalogue, so a misspelt
    // pair fails the build instead of silently dropping commands.
    for (const std::string& command : catalogue.at(std::string(module)).at(std::string(permission))) {
      // The origin keeps its default, local, so a page with a remote origin gets nothing from
      // these grants. No webview patterns are set, so the window label decides.
      CommandGrant g;
      g.windows.push_back(std::string(kMainLabel));
      // A command named by two permissions collects two grants: "read_file" is in both the default
      // and allow-read-file sets of "fs", so resolve_grants returns two entries for it.
      t.allowed[fmt::format("plugin:{}|{}", module, command)].push_back(std::move(g));
    }
  }
  CommandScope fs_scope;
  // The patterns are stored as written; "$APPDATA" and the other variables are not expanded here.
  for (const char* p : {"$APPDATA/**/*", "$HOME/**/*", "$DOWNLOAD/**/*"}) fs_scope.allow.push_back({{"path", p}});
  t.global_scopes["fs"] = std::move(fs_scope);
  CommandScope opener_scope;
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) opener_scope.allow.push_back({{"url", u}});
  t.global_scopes["opener"] = std::move(opener_scope);
  t.check_own_commands = false;
  return t;
}

// Matches in one pass, going back only to the latest "*". star is that star's position and mark
// the text position its run currently reaches. For "a*c" on "abcc", the star first takes "b" and
// "c" matches, but text is left over, so the star grows to "bc" and the last "c" completes the
// match. Other characters compare literally and case-sensitively.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a "*" in the pattern is a wildcard even where the
    // text holds a "*" too. It starts by covering nothing.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes just after it.
      // Earlier stars need no retry, since the latest can absorb whatever they would have.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only stars may remain once the text is used up, so "abc*" matches "abc" but "abcd" does not.
  // An empty pattern matches only empty text.
  return p == pattern.size();
}

namespace {

// Entries that are not objects, or whose member is absent or not text, match nothing, whether they
// stand in an allow or a deny list.
bool any_match(const std::vector<json::Value>& entries, std::string_view member, std::string_view value) {
  for (const json::Value& e : entries) {
    if (!e.is_object()) continue;
    auto it = e.find(std::string(member));
    if (it != e.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), value)) return true;
  }
  return false;
}

// The kind of origin must agree first, and a remote caller's address must also fit the grant's
// pattern. After that one matching window or webview label is enough; a grant with both lists
// empty matches nobody.
bool grant_matches(const CommandGrant& g, const Caller& caller) {
  if (g.origin.local != caller.local_origin) return false;
  if (!g.origin.local && !glob_match(g.origin.remote_url_pattern, caller.url)) return false;
  for (const std::string& w : g.windows)
    if (glob_match(w, caller.window)) return true;
  for (const std::string& w : g.webviews)
    if (glob_match(w, caller.webview)) return true;
  return false;
}

}  // namespace

bool scope_admits(const CommandScope& scope, std::string_view member, std::string_view value) {
  // An empty allow list admits nothing, and a matching deny entry wins over any number of allow
  // entries.
  return any_match(scope.allow, member, value) && !any_match(scope.deny, member, value);
}

// The returned pointers refer to grants inside authority.table, so the authority must outlive them
// and its grant lists must not change while they are in use.
std::expected<std::vector<const CommandGrant*>, std::string> resolve_grants(const AccessAuthority& authority,
                                                                            std::string_view key,
                                                                            const Caller& caller) {
  const CommandGrantTable& t = authority.table;
  const bool own = !key.starts_with("plugin:");
  if (own && !t.check_own_commands) return std::vector<const CommandGrant*>{};
  const std::string refused = fmt::format(fmt::runtime(kNotAllowedByAcl), key);
  const std::string k(key);
  // Denials are checked first, so a single matching one refuses the call whatever the allowed
  // table holds.
  if (auto d = t.denied.find(k); d != t.denied.end()) {
    for (const CommandGrant& g : d->second)
      if (grant_matches(g, caller)) return std::unexpected(refused);
  }
  std::vector<const CommandGrant*> selected;
  if (auto a = t.allowed.find(k); a != t.allowed.end()) {
    for (const CommandGrant& g : a->second)
      if (grant_matches(g, caller)) selected.push_back(&g);
  }
  // An unknown key and a key whose grants all fail to match give the same refusal. An empty list
  // on success therefore arises only from the early return for the program's own commands.
  if (selected.empty()) return std::unexpected(refused);
  return selected;
}

// ---- Icon -----------------------------------------------------------------------------------------------

namespace {

// The logo at 32 x 32: a blue rounded square with a white lens ring.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // An even width has its centre between pixels 15 and 16. Doubling keeps the arithmetic in
      // integers: x = 0 gives -31 and x = 31 gives 31.
      const int dx = 2 * x - 31, dy = 2 * y - 31;  // doubled offsets from the centre
      const int cx = dx < 0 ? -dx : dx, cy = dy < 0 ? -dy : dy;
      // ox and oy measure how far a pixel lies beyond the straight part of each side. The corner
      // pixel has 12 and 12, and 288 exceeds 144, so it is cut off; a pixel in the middle of an
      // edge has 12 and 0, which is still inside.
      const int ox = cx > 19 ? cx - 19 : 0, oy = cy > 19 ? cy - 19 : 0;  // corner radius 12 of 31
      const bool inside = ox * ox + oy * oy <= 12 * 12;
      const int r2 = dx * dx + dy * dy;
      // The limits are in doubled units, so the ring runs from 7.5 to 10.5 pixels from the centre
      // and the dot reaches 3.5.
      const bool ring = r2 >= 15 * 15 && r2 <= 21 * 21;
      const bool dot = r2 <= 7 * 7;
      std::uint8_t* p = &px[(y * 32 + x) * 4];
      // The array starts zeroed, so skipped pixels stay fully transparent.
      if (!inside) continue;
      if (ring || dot) {
        p[0] = 255;
        p[1] = 255;
        p[2] = 255;
      } else {
        p[0] = 47;
        p[1] = 109;
        p[2] = 246;
      }
      p[3] = 255;
    }
  }
  return px;
}

// Computed at compile time and kept for the whole run, which lets the span in WindowIcon stay
// valid after default_window_icon returns.
constexpr auto kIcon = make_icon();

}  // namespace

WindowIcon default_window_icon() { return {kIcon, 32, 32}; }

// ---- Context --------------------------------------------------------------------------------------------

namespace {

// Lambdas without captures convert to plain function pointers. The table has static lifetime, so
// an AssetProvider can hold a bare pointer to it.
const AssetProviderOps kAssetOps = {
    [] {},
    [](const EmbeddedAssetTable& t, std::string_view key) { return read_asset(t, key); },
    [](const EmbeddedAssetTable& t) { return list_assets(t); },
    [](const EmbeddedAssetTable& t, std::string_view key) { return policy_hashes_for(t, key); },
};

// Fields not set here keep the header's defaults. The label must be the one main_window_grants
// puts in its grants, or commands from this window would be refused.
MainWindowConfig main_window_config() {
  MainWindowConfig w;
  w.label = std::string(kMainLabel);
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1200;
  w.height = 800;
  w.min_width = 900;
  w.min_height = 600;
  return w;
}

}  // namespace

// Assembles the parts in locals and moves them into out at the end, so a version or permission
// error throws before out is touched.
void build_generated_context(const EmbeddedAssetTable& assets, AppContext& out) {
  ShellConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.window_list.push_back(main_window_config());
  config.dev_server_url = "http://localhost:1420/";
  config.frontend_dir = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.security.csp = content_security_policy({});
  json::Value updater = json::Value::object();
  // The address keeps its target and arch placeholders as plain text; they are not filled in here.
  updater["endpoints"] = json::Value::array({std::string(kUpdateEndpoint)});
  updater["pubkey"] = std::string(kUpdatePublicKey);
  config.extension_settings.emplace("updater", std::move(updater));

  // The same constant serves as text in the config and in parsed form in the identity: "0.3.6"
  // becomes 0, 3 and 6 with no pre-release or build.
  auto version = parse_semver(std::string(kVersion));
  if (!version) throw std::runtime_error(version.error());

  AccessAuthority authority;
  authority.catalogue = permission_catalogue();
  // Reads the catalogue filled on the line before, so these two steps cannot be swapped.
  authority.table = main_window_grants(authority.catalogue);

  out.config = std::move(config);
  // authors, description and package_name are string views; they point at literals, which last for
  // the whole run.
  out.identity = AppIdentity{std::string(kProductName), std::move(*version), "you",
                             "Professional product photo enhancer for marketplace sellers", "brisquel"};
  out.app_icon.reset();
  out.default_window_icon = default_window_icon();
  out.authority = std::move(authority);
  out.asset_provider = AssetProvider{std::make_unique<EmbeddedAssetTable>(assets), &kAssetOps};
  out.extension_scripts.reset();
}

namespace {

// Carries the input to the worker and the result back. failure stays empty when the build
// succeeded.
struct ThreadJob {
  const EmbeddedAssetTable* assets;
  AppContext context;
  std::optional<std::string> failure;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // Linux limits a thread name to 15 characters plus the terminator; this one has 11.
  pthread_setname_np(pthread_self(), "app-context");
  try {
    build_generated_context(*job->assets, job->context);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so this handler must come first or running out of
    // memory would be reported as an ordinary build failure. Rethrown, it leaves the thread
    // function uncaught and ends the process.
    throw;  // the process-wide out-of-memory path
  } catch (const std::exception& e) {
    // Copies the text, since the exception object is gone once the handler ends.
    job->failure = e.what();
  }
  return nullptr;
}

}  // namespace

std::expected<AppContext, ContextThreadError> build_context_on_thread(const EmbeddedAssetTable& assets) {
  // The worker uses this local through a pointer, so once the thread has started this function
  // must not return before the join.
  ThreadJob job{&assets, {}, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread, &job);
  // A started thread does not depend on the attribute object, so it is released here for both
  // outcomes of the creation.
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(ContextThreadError{true, "unable to create thread with 8MiB stack"});
  // The join also makes the worker's writes to job visible here, so no lock is needed to read it.
  pthread_join(thread, nullptr);
  if (job.failure)
    return std::unexpected(
        ContextThreadError{false, "generated application context failed during creation: " + *job.failure});
  // The context owns its asset table through a unique_ptr and cannot be copied, and a member of a
  // local is not moved implicitly, hence the explicit move.
  return std::move(job.context);
}

}  // namespace brisquel::context
