// The window's life cycle: navigation rules, the GTK window and its WebKit view, and the window's public calls.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/json.hpp"
#include "base/logging.hpp"
#include "bridge_script.hpp"
#include "byte_channel.hpp"
#include "window_parts.hpp"

namespace brisquel::shell {

namespace {

// After a question the page has answered, further close clicks within this second are swallowed.
// With a question at 10.0 s, a click at 10.5 s does nothing and one at 11.2 s asks again.
constexpr gint64 kCloseAskInterval = 1'000'000;  // microseconds
// Also microseconds. No timer runs on it: it is only compared when another close arrives, so an
// unresponsive page gives way at the first click after the limit.
constexpr gint64 kPageAnswerLimit = 3'000'000;

// Factor between GTK's logical pixels and device pixels. It is at least 1, also after the window
// is gone, so callers can divide by it.
int scale_of(const Window& w) { return w.window ? std::max(1, gtk_widget_get_scale_factor(w.window)) : 1; }

// Compares the type's name, which needs no Wayland-specific GDK header. The window must not be
// null here; the callers check that first.
bool on_wayland(const Window& w) {
  GdkDisplay* d = gtk_widget_get_display(w.window);
  return d && std::strcmp(G_OBJECT_TYPE_NAME(d), "GdkWaylandDisplay") == 0;
}

// ---- Navigation -----------------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // Other decisions, such as those on responses, get FALSE and so WebKit's default handling. The
  // cast below relies on this check: only these two types carry a navigation action.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only navigation inside the view is accepted. An app address meant for a new window falls
  // through to the checks below and never loads here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link the user clicked goes to the system browser when it may be opened at all.
  const bool clicked = webkit_navigation_action_is_user_gesture(action) &&
                       webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (clicked && may_open_url(*w.ctx, uri))
    open_https(w, uri);
  else
    logging::info(kTarget, "refused navigation to {}", uri);
  // Reached for opened and refused links alike: the view stays on its page even when the link was
  // handed on.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning null gives a script's request for a new window no view, so the program keeps its
// single one.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page (or an automation session) closing the view closes the window; the page does not ask itself.
void on_view_close(WebKitWebView*, gpointer data) { close_now(*static_cast<Window*>(data)); }

// No default context menu and no reload key: a reload is a new page, and the window is the program, not a browser.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

// Connected on the toplevel window, so TRUE stops the key before GTK passes it down to the view.
// Lowering the key value makes Ctrl+R match with Shift or Caps Lock on as well.
gboolean on_key_press(GtkWidget*, GdkEventKey* e, gpointer) {
  const guint key = gdk_keyval_to_lower(e->keyval);
  const bool ctrl = (e->state & GDK_CONTROL_MASK) != 0;
  return key == GDK_KEY_F5 || (ctrl && key == GDK_KEY_r) ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED) return;
  auto& w = *static_cast<Window*>(data);
  // A new page has no run under way.
  w.ready = false;
  // A guard left over from the previous page would make a close ask the new page about a run it
  // does not have.
  w.close_guarded = false;
}

// Clearing the ready flag makes page_asks_first false, so the next close goes ahead instead of
// waiting for a page that can no longer answer.
gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  logging::error(kTarget, "the page's process ended ({})", static_cast<int>(reason));
  static_cast<Window*>(data)->ready = false;
  return FALSE;
}

// ---- Window ---------------------------------------------------------------------------------------------

// While the page has a run under way, the user's close is passed to the page, which asks and closes through
// `plugin:window|close`. A page that is not loaded, or has not answered a question for a while, cannot hold the
// window open: each question goes with a script whose answer shows the page is running.
bool page_asks_first(const Window& w) { return !w.close_agreed && w.close_guarded && w.ready && w.view; }

// Completion of the small script sent by on_delete. It records only that the script call came
// back, not what the user decided. The window may be gone by then, hence the weak pointer, which
// the unique_ptr frees on every path.
void on_page_answered(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::weak_ptr<Window>> weak(static_cast<std::weak_ptr<Window>*>(data));
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr))
    g_object_unref(v);
  if (auto w = weak->lock()) w->page_answered_at = g_get_monotonic_time();
}

// TRUE keeps the window and FALSE lets GTK destroy it. Suppose the page is asked at 10.0 s and
// never answers: a click at 12.0 s is swallowed, being within three seconds, and one at 13.5 s
// closes the window. Had it answered at 10.1 s, the click at 12.0 s would ask again.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (page_asks_first(w)) {
    const gint64 now = g_get_monotonic_time();
    // Both times start at 0, so before the first question nothing counts as unanswered.
    const bool unanswered = w.close_asked_at > w.page_answered_at;
    if (!unanswered) {
      // One question for a burst of clicks.
      if (now - w.close_asked_at > kCloseAskInterval) {
        // Stored before the question goes out, so that clicks arriving before the answer find it
        // open.
        w.close_asked_at = now;
        w.outbox->emit("close-requested", "null");
        // The event above carries the question; this script has no effect of its own and only its
        // completion matters.
        webkit_web_view_evaluate_javascript(w.view, "0", -1, nullptr, nullptr, nullptr, on_page_answered,
                                            new std::weak_ptr<Window>(w.self));
      }
      return TRUE;
    }
    if (now - w.close_asked_at < kPageAnswerLimit) return TRUE;
    logging::info(kTarget, "the page did not answer the close; closing");
  }
  // Runs while the widgets still exist, so the hook can read the window's size and position
  // through the operations it is given.
  if (w.opts.hooks.on_close_requested) w.opts.hooks.on_close_requested(window_ops(w));
  return FALSE;
}

// GTK is tearing the widgets down, so the pointers are cleared here; the window operations and
// ~Window test them before use.
void on_destroy(GtkWidget*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.closed = true;
  w.ready = false;
  w.window = nullptr;
  w.view = nullptr;
  // The pending source must not fire for a closed window. Zeroing the id keeps ~Window from
  // removing it a second time.
  if (w.leave_source) {
    g_source_remove(w.leave_source);
    w.leave_source = 0;
  }
  // Set only by run_shell, which started the loop; a caller of open_main_window keeps control of
  // its own.
  if (w.quit_loop_on_close) gtk_main_quit();
}

// Hands the automation session the program's existing view instead of making a new one. WebKit
// expects such a view to have been built as controlled by automation, which build_widgets does
// from the same option.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Window*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, w.ctx->identity.name.c_str());
  const auto& v = w.ctx->identity.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), &w);
}

std::string executable_path() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

// Returns a reference the caller owns; build_widgets stores it and ~Window releases it. Stored
// data and cache are kept apart per configured identifier.
WebKitWebContext* make_web_context(Window& w) {
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + w.ctx->config.identifier + "/webview";
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + w.ctx->config.identifier + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  // Lets pages of the app scheme count as a secure context, and the next call lets cross-origin
  // requests to that scheme be made. Both are set up before any view uses the context.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  // The window owns this context, so a strong pointer here would form a cycle and neither would be
  // freed.
  webkit_web_context_register_uri_scheme(ctx, "app", serve_request, new std::weak_ptr<Window>(w.self), free_weak);
  // The byte channel's half in the web process; without it the page asks for bytes through the script channel.
  const std::filesystem::path extensions =
      std::filesystem::path(executable_path()).parent_path() / kWebExtensionsFolder;
  // With an error code, a missing or unreadable folder simply gives false instead of throwing.
  std::error_code ec;
  if (std::filesystem::is_directory(extensions, ec))
    webkit_web_context_set_web_extensions_directory(ctx, extensions.c_str());
  if (w.opts.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), &w);
  }
  return ctx;
}

// The caller owns the returned settings.
WebKitSettings* make_settings() {
  WebKitSettings* s = webkit_settings_new();
  if (!gpu_compositing_available("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"))) {
    logging::info(kTarget, "No graphics device for compositing: the page is drawn on the CPU");
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The page's console output reaches stdout only when debug logging is on for this target.
  g_object_set(s, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout",
               logging::enabled(logging::Level::Debug, kTarget) ? TRUE : FALSE, nullptr);
  return s;
}

// Order matters: the web context and content manager must exist before the view, which takes them
// at construction. Handlers receive the window's plain address, so the record must stay in place
// while they are connected; ~Window disconnects them by that address.
void build_widgets(Window& w, const context::MainWindowConfig& cfg) {
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  GdkGeometry geometry{};
  // Without a configured minimum the limit is one pixel each way.
  geometry.min_width = static_cast<int>(cfg.min_width.value_or(1));
  geometry.min_height = static_cast<int>(cfg.min_height.value_or(1));
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, cfg.resizable);
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_deletable(win, cfg.closable);
  if (cfg.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // The icon theme's drawing where it is installed (the package puts it there under the identifier), else the
  // built-in one.
  const std::string& icon_name = w.ctx->config.identifier;
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon_name.c_str())) {
    gtk_window_set_icon_name(win, icon_name.c_str());
  } else {
    const context::WindowIcon icon = w.ctx->default_window_icon;
    // Four bytes per pixel without padding: a 32 pixel wide icon has rows of 128 bytes.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(win, pixbuf);
    g_object_unref(pixbuf);
  }

  w.web_context = make_web_context(w);
  w.content = webkit_user_content_manager_new();
  // Injected at document start, so the bridge is there before the page's own scripts run, and only
  // in the top frame.
  WebKitUserScript* script =
      webkit_user_script_new(std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no early message is missed. The signal's detail
  // must equal the registered name.
  g_signal_connect(w.content, "script-message-received::brisquel", G_CALLBACK(on_script_message), &w);
  webkit_user_content_manager_register_script_message_handler(w.content, "brisquel");

  WebKitSettings* settings = make_settings();
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.web_context, "user-content-manager",
                                        w.content, "settings", settings, "is-controlled-by-automation",
                                        w.opts.automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference to the settings. Those to the content manager and web context
  // are kept for ~Window to disconnect and release.
  g_object_unref(settings);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(w.view, "close", G_CALLBACK(on_view_close), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "context-menu", G_CALLBACK(on_context_menu), &w);
  g_signal_connect(w.view, "user-message-received", G_CALLBACK(on_user_message), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  if (cfg.drag_drop_enabled) {
    GtkWidget* v = GTK_WIDGET(w.view);
    // Setting a drag destination replaces what the widget had, so it is done only when the view
    // has no target list yet. No default behaviour is asked for: the handlers below answer the
    // drag themselves.
    if (!gtk_drag_dest_get_target_list(v)) gtk_drag_dest_set(v, GtkDestDefaults(0), nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(v);
    // A separate list of URI targets only, since the view's own list may accept other kinds too.
    // ~Window releases it.
    w.uri_targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(w.uri_targets, 0);
    g_signal_connect(v, "drag-motion", G_CALLBACK(on_drag_motion), &w);
    g_signal_connect(v, "drag-leave", G_CALLBACK(on_drag_leave), &w);
    g_signal_connect(v, "drag-drop", G_CALLBACK(on_drag_drop), &w);
    g_signal_connect(v, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
  }
  // The container takes over the view's floating reference, so destroying the window takes the
  // view with it.
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_key_press), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
}

}  // namespace

// An unset or empty variable, or "0", does not force software drawing; another value such as "1"
// does. Otherwise one render node that can be opened is enough.
bool gpu_compositing_available(const std::filesystem::path& dri_dir, const char* force_software) {
  if (force_software != nullptr && *force_software != '\0' && std::string_view(force_software) != "0") return false;
  std::error_code ec;
  // A missing folder sets the error code, the loop never starts and the answer is false.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    // Opening for reading and writing tests this user's permission as well as the node's presence.
    // A node that fails is skipped and the next one tried.
    const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

// Handlers are disconnected before the widgets are destroyed, so on_destroy does not run on a
// record being destructed. If the user closed the window earlier, the pointer is already null and
// only the remaining references are released.
Window::~Window() {
  if (window) {
    if (view) g_signal_handlers_disconnect_by_data(view, this);
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);
  }
  if (leave_source) g_source_remove(leave_source);
  if (content) {
    g_signal_handlers_disconnect_by_data(content, this);
    g_object_unref(content);
  }
  if (web_context) {
    g_signal_handlers_disconnect_by_data(web_context, this);
    g_object_unref(web_context);
  }
  if (uri_targets) gtk_target_list_unref(uri_targets);
  // The outbox is shared and may outlive the window; without this it would go on queueing
  // deliveries for a window that is gone.
  outbox->set_wake(nullptr);
}

bool automation_requested() {
  const char* v = std::getenv(kAutomationVariable);
  return v && *v && std::string_view(v) != "0";
}

// Must succeed before a window is opened. Without a usable display gtk_init_check returns false
// where gtk_init would end the program.
bool init_toolkit() {
  g_set_prgname("brisquel");
  g_set_application_name("Brisquel");
  return gtk_init_check(nullptr, nullptr);
}

std::expected<std::shared_ptr<Window>, std::string> open_main_window(std::shared_ptr<const context::AppContext> ctx,
                                                                     ShellOptions options) {
  if (ctx->config.window_list.empty()) return std::unexpected("the configuration has no window");
  auto w = std::make_shared<Window>();
  // Set before build_widgets, which copies it into the scheme handler; the window operations and
  // close question use it later.
  w->self = w;
  w->ctx = std::move(ctx);
  w->opts = std::move(options);
  // A caller can supply its own outbox to send events to the page; otherwise the window gets a
  // private one.
  w->outbox = w->opts.outbox ? w->opts.outbox : std::make_shared<Outbox>();
  w->executable = executable_path();
  std::weak_ptr<Window> weak = w;
  // Each wake queues a drain on the main loop, with its own heap-allocated weak pointer that
  // free_weak deletes. Waking therefore neither delivers on the spot nor keeps the window alive.
  w->outbox->set_wake(
      [weak] { g_idle_add_full(G_PRIORITY_DEFAULT, drain_idle, new std::weak_ptr<Window>(weak), free_weak); });
  const context::MainWindowConfig& cfg = w->ctx->config.window_list.front();
  build_widgets(*w, cfg);
  // Runs before the window is shown, so size and position can be set unseen. On failure the last
  // strong reference goes out of scope and ~Window takes the widgets down.
  if (w->opts.hooks.setup) {
    if (auto r = w->opts.hooks.setup(window_ops(*w)); !r) return std::unexpected(r.error());
  }
  gtk_widget_show_all(w->window);
  if (cfg.focus) gtk_window_present(GTK_WINDOW(w->window));
  const std::string start = std::string(kAppOrigin) + "/" + cfg.url;
  // Loaded last, when the scheme handler, bridge and signals are in place.
  webkit_web_view_load_uri(w->view, start.c_str());
  return w;
}

std::expected<void, std::string> run_shell(std::shared_ptr<const context::AppContext> ctx, ShellOptions options) {
  auto w = open_main_window(std::move(ctx), std::move(options));
  if (!w) return std::unexpected(w.error());
  (*w)->quit_loop_on_close = true;
  // Blocks until on_destroy quits the loop. The local shared pointer keeps the window's record
  // alive throughout.
  gtk_main();
  return {};
}

// Sizes and positions are in device pixels. Each operation holds a weak pointer and, once the
// window is closed, does nothing or returns no value, so the set can be kept longer than the
// window.
WindowOps window_ops(Window& w) {
  std::weak_ptr<Window> weak = w.self;
  WindowOps ops;
  ops.inner_size = [weak]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    auto w = weak.lock();
    if (!w || !w->window) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    const int s = scale_of(*w);
    // GTK reports logical pixels: 800 by 600 at scale 2 gives 1600 by 1200.
    return std::pair{static_cast<std::uint32_t>(std::max(0, width) * s),
                     static_cast<std::uint32_t>(std::max(0, height) * s)};
  };
  ops.outer_position = [weak]() -> std::optional<std::pair<std::int32_t, std::int32_t>> {
    auto w = weak.lock();
    // Wayland does not tell a client where its window is, so no position is returned rather than a
    // false one.
    if (!w || !w->window || on_wayland(*w)) return std::nullopt;
    int x = 0, y = 0;
    // Frame extents include the window manager's decorations but exist only for a window on
    // screen; before that GTK's own idea of the position is used.
    if (GdkWindow* gw = gtk_widget_get_window(w->window); gw && gtk_widget_get_mapped(w->window)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    }
    const int s = scale_of(*w);
    return std::pair{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
  };
  ops.set_inner_size = [weak](std::uint32_t width, std::uint32_t height) {
    auto w = weak.lock();
    if (!w || !w->window) return;
    const double s = scale_of(*w);
    const auto logical = [s](std::uint32_t v) {
      // The scale is a double, so halves round instead of being cut off: 1601 at scale 2 is 800.5
      // and becomes 801. A request for 0 becomes 1, as GTK takes no empty size, and the upper
      // bound keeps huge values within int.
      return static_cast<int>(std::clamp(std::lround(v / s), 1L, long(INT_MAX / 8)));
    };
    gtk_window_resize(GTK_WINDOW(w->window), logical(width), logical(height));
  };
  ops.set_outer_position = [weak](std::int32_t x, std::int32_t y) {
    auto w = weak.lock();
    if (!w || !w->window || on_wayland(*w)) return;
    const double s = scale_of(*w);
    // Negative coordinates are valid, for example on a monitor to the left; -101 at scale 2
    // becomes -51.
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(x / s)), static_cast<int>(std::lround(y / s)));
  };
  return ops;
}

// Takes the same path as the user's close button, through on_delete, so the page may still be
// asked first. GTK delivers the event later from the main loop.
void request_close(Window& w) {
  if (w.window) gtk_window_close(GTK_WINDOW(w.window));
}

// The flag has to be set before the request, as on_delete reads it to skip the page's question.
// The close hook still runs.
void close_now(Window& w) {
  w.close_agreed = true;
  request_close(w);
}

bool is_closed(const Window& w) { return w.closed; }
bool page_ready(const Window& w) { return w.ready; }
// This pointer and the view's are borrowed, and null once on_destroy has run.
void* native_window(Window& w) { return w.window; }
void* native_web_view(Window& w) { return w.view; }

}  // namespace brisquel::shell
