#pragma once
// The desktop window: a GTK window holding a WebKit view that shows the embedded front end under app://localhost,
// passes the page's calls to the command dispatcher or to the shell's own commands (checked against the grant
// table), and delivers replies and events to the page in the order they were produced.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../context/app_context.hpp"
#include "base/json.hpp"
#include "outbox.hpp"
#include "updater.hpp"

namespace brisquel::shell {

using Reply = std::function<void(std::expected<std::string, std::string>)>;
// false: `name` is not one of the program's commands (the shell answers "Command {} not found").
// `args` is the call's argument value as the page sent it (an empty object when it sent none).
using InvokeFn = std::function<bool(std::string_view name, json::Value args, Reply reply)>;

// Bytes the page takes by name as they are (a preview layer's pixels): `owner` keeps `data` alive.
struct HeldBytes {
  std::shared_ptr<const void> owner;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
// The bytes under `name`, or none when nothing is held under it. Called on the UI thread: a lookup, no work.
using BytesFn = std::function<std::optional<HeldBytes>(std::string_view name)>;

// The main window's geometry in physical pixels (logical units times the scale factor). The outer position is
// absent where the display server does not report one (Wayland); setting it there does nothing.
struct WindowOps {
  std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>()> inner_size;
  std::function<std::optional<std::pair<std::int32_t, std::int32_t>>()> outer_position;
  std::function<void(std::uint32_t, std::uint32_t)> set_inner_size;
  std::function<void(std::int32_t, std::int32_t)> set_outer_position;
};

struct Hooks {
  // Once, on the UI thread, after the window exists and before it is shown. An error stops start-up.
  std::function<std::expected<void, std::string>(const WindowOps&)> setup;
  // When the user asks to close the main window (and before a relaunch); the close always goes ahead.
  std::function<void(const WindowOps&)> on_close_requested;
};

struct ShellOptions {
  InvokeFn invoke;
  // Answers the page's `bytes(name)`: an ArrayBuffer without text encoding on the way.
  BytesFn bytes;
  Hooks hooks;
  std::shared_ptr<Outbox> outbox;               // created when not given; hand its emit to the command layer
  std::vector<std::string> relaunch_args;       // argv[1..] for a relaunch
  std::optional<std::string> relaunch_program;  // the running program (or its AppImage) when not given
  std::optional<UpdaterConfig> updater;         // from the context's "updater" settings when not given
  bool automation = false;                      // accept WebKitWebDriver sessions
  // Opens https links; the system browser when not given.
  std::function<void(const std::string& url)> open_url;
};

// The test variable that lets WebKitWebDriver drive the window.
inline constexpr const char* kAutomationVariable = "BRISQUEL_WEBDRIVER";
bool automation_requested();

struct Window;

// Initialises GTK; false (with nothing initialised) when there is no display.
bool init_toolkit();

// Creates the main window from the context and starts loading the page. Needs `init_toolkit`.
std::expected<std::shared_ptr<Window>, std::string> open_main_window(std::shared_ptr<const context::AppContext> ctx,
                                                                     ShellOptions options);

// Runs the event loop until the main window has closed.
std::expected<void, std::string> run_shell(std::shared_ptr<const context::AppContext> ctx, ShellOptions options);

// For tests and the benchmark.
WindowOps window_ops(Window& w);
void request_close(Window& w);  // as if the user closed the window
bool is_closed(const Window& w);
bool page_ready(const Window& w);
void* native_window(Window& w);    // GtkWindow*
void* native_web_view(Window& w);  // WebKitWebView*

// Whether the web view can composite on a graphics device: a render node under `dri_dir` opens for reading and
// writing, and `force_software` (LIBGL_ALWAYS_SOFTWARE) is unset or "0". Without one, GL compositing runs on a
// software rasteriser and a frame after a large canvas draw takes hundreds of milliseconds; the window then draws
// on the CPU without compositing.
bool gpu_compositing_available(const std::filesystem::path& dri_dir, const char* force_software);

// Dropped files: the local paths of a text/uri-list (non-file URIs skipped).
std::vector<std::string> paths_from_uri_list(const std::vector<std::string>& uris);

// Link opening: only https addresses within the opener's scope.
bool may_open_url(const context::AppContext& ctx, std::string_view url);

// Whether a navigation of the main window to `uri` stays inside the app's own pages.
bool is_app_uri(std::string_view uri);

// Image filter patterns for a dialog: "*.ext" in lower and upper case.
std::vector<std::string> filter_patterns(const std::vector<std::string>& extensions);

}  // namespace brisquel::shell
