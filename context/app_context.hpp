#pragma once
// The desktop program's built-in shell configuration: identity, the one window, front-end source, updater
// settings, the grant table of the shell's own commands, the window icon and the embedded front end.
// Built once at start-up from constants; read-only afterwards.
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asset_table.hpp"
#include "base/json.hpp"

namespace brisquel::context {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, empty when none
  std::string build;  // build metadata, ignored when comparing
  std::string to_string() const;
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
};

// "MAJOR.MINOR.PATCH[-pre][+build]", an optional leading "v" accepted.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

struct MainWindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // a page path inside the front end's own files
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false, focus = true, focusable = true, transparent = false, maximized = false, visible = true,
       decorations = true, always_on_bottom = false, always_on_top = false, visible_on_all_workspaces = false,
       content_protected = false, skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<std::string> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false, accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier, additional_browser_args;
  bool shadow = true;
  bool incognito = false;
  std::optional<std::string> parent, proxy_url;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::uint32_t> background_color;
  std::optional<std::string> background_throttling;
  bool javascript_disabled = false, allow_link_preview = true, disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
};

struct SecurityConfig {
  std::optional<std::string> csp;      // policy of the shipped page (hashes are added per page)
  std::optional<std::string> dev_csp;  // none
  bool asset_protocol_enabled = false;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<MainWindowConfig> window_list;
  SecurityConfig security;
  std::string dev_server_url;
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
  std::map<std::string, json::Value> extension_settings;
};

struct AppIdentity {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// ---- Grant table ----------------------------------------------------------------------------------------

struct GrantOrigin {
  bool local = true;
  std::string remote_url_pattern;  // when not local
};

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<std::string> windows;   // label patterns ("*" matches any run of characters)
  std::vector<std::string> webviews;  // label patterns
  GrantOrigin origin;
};

// Each entry is an object with one text member: "path" for files, "url" for addresses.
struct CommandScope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

struct CommandGrantTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope> global_scopes;
  bool check_own_commands = false;
};

// The shell's catalogue: per module, its permissions ("default", "allow-...") and the commands each grants.
using PermissionCatalogue = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
PermissionCatalogue permission_catalogue();

// The grant table of the window "main".
CommandGrantTable main_window_grants(const PermissionCatalogue& catalogue);

struct AccessAuthority {
  PermissionCatalogue catalogue;
  CommandGrantTable table;
};

// Who is calling: the window and web-view labels and the page's origin.
struct Caller {
  std::string window = "main";
  std::string webview = "main";
  bool local_origin = true;
  std::string url;
};

inline constexpr std::string_view kNotAllowedByAcl = "Command {} not allowed by ACL";
inline constexpr std::string_view kCommandNotFound = "Command {} not found";

// The grants that let `caller` run the shell command `key`, or "Command {key} not allowed by ACL". Keys without
// the "plugin:" prefix are the program's own and pass with no grants while `check_own_commands` is off.
std::expected<std::vector<const CommandGrant*>, std::string> resolve_grants(const AccessAuthority& authority,
                                                                            std::string_view key, const Caller& caller);

// Glob with "*" standing for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

// True when some `allow` entry's `member` matches and no `deny` entry does.
bool scope_admits(const CommandScope& scope, std::string_view member, std::string_view value);

// ---- The context ----------------------------------------------------------------------------------------

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // constant data, straight alpha, rows top to bottom
  std::uint32_t width = 0, height = 0;
};
WindowIcon default_window_icon();

struct AssetProviderOps {
  void (*setup)();
  std::optional<std::string> (*get)(const EmbeddedAssetTable&, std::string_view key);
  std::span<const AssetEntry> (*iter)(const EmbeddedAssetTable&);
  std::vector<PolicyHash> (*csp_hashes)(const EmbeddedAssetTable&, std::string_view page_key);
};

struct AssetProvider {
  std::unique_ptr<EmbeddedAssetTable> table;
  const AssetProviderOps* ops = nullptr;
};

struct AppContext {
  ShellConfig config;
  AppIdentity identity;
  std::optional<std::vector<std::uint8_t>> app_icon;
  WindowIcon default_window_icon;
  AccessAuthority authority;
  AssetProvider asset_provider;
  std::optional<std::vector<std::string>> extension_scripts;
};

inline constexpr std::string_view kProductName = "Brisquel";
inline constexpr std::string_view kVersion = "0.3.6";
inline constexpr std::string_view kIdentifier = "com.brisquel.desktop";
inline constexpr std::string_view kMainLabel = "main";

// The update service and the key its packages are signed with (minisign public-key file, Base64).
inline constexpr std::string_view kUpdateEndpoint = "https://updates.brisquel.app/updates/{{target}}-{{arch}}";
extern const std::string_view kUpdatePublicKey;

// Fills `out`; a fixed text that fails to parse throws (the start-up then stops).
void build_generated_context(const EmbeddedAssetTable& assets, AppContext& out);

// Runs the build on a named thread with an 8 MiB stack and waits for it. Fails with "unable to create thread with
// 8MiB stack", or with the build's failure text.
struct ContextThreadError {
  bool thread_not_started = false;
  std::string message;
};
std::expected<AppContext, ContextThreadError> build_context_on_thread(const EmbeddedAssetTable& assets);

}  // namespace brisquel::context
