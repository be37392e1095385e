#pragma once
// The window's record and the helpers its parts share: the page server and the page's calls (page_server.cpp),
// the shell's own commands (shell_commands.cpp), drag and drop (drag_drop.cpp) and the window's life cycle
// (window.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "shell.hpp"

namespace brisquel::shell {

inline constexpr const char* kTarget = "brisquel_lib::shell";
inline constexpr std::string_view kAppOrigin = "app://localhost";

struct UpdaterState {
  std::mutex mutex;
  std::optional<UpdateInfo> pending;
};

struct Window {
  std::shared_ptr<const context::AppContext> ctx;
  ShellOptions opts;
  std::shared_ptr<Outbox> outbox;
  std::weak_ptr<Window> self;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkTargetList* uri_targets = nullptr;
  bool ready = false;
  bool closed = false;
  // The page has a run under way: a close from the user asks the page first.
  bool close_guarded = false;
  // The page agreed to close: the next close goes ahead.
  bool close_agreed = false;
  gint64 close_asked_at = 0;  // monotonic microseconds
  gint64 page_answered_at = 0;
  bool quit_loop_on_close = false;
  std::string executable;
  std::shared_ptr<UpdaterState> updater = std::make_shared<UpdaterState>();
  // Drag state.
  bool drag_entered = false;
  bool dropping = false;
  int drag_x = 0, drag_y = 0;  // where the pointer entered
  guint leave_source = 0;

  ~Window();
};

// Small helpers.
std::string json_text(std::string_view s);
// A reply callable from any thread, used at most once.
Reply reply_for(const std::shared_ptr<Outbox>& outbox, std::uint64_t id, std::string page);
std::optional<std::string> string_member(const json::Value& v, const char* key);
bool bool_member(const json::Value& v, const char* key);

// Delivery to the page, the page server and the calls from the page.
void drain(Window& w);
gboolean drain_idle(gpointer data);  // data: a std::weak_ptr<Window>* freed by free_weak
void free_weak(gpointer data);
void serve_request(WebKitURISchemeRequest* request, gpointer data);
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
// The web process's asks for bytes held under a name (see byte_channel.hpp).
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);

// The shell's own commands, by name.
using ShellCommand = void (*)(Window& w, const json::Value& args, const Reply& reply);
const std::map<std::string_view, ShellCommand>& shell_commands();
// Closes the window without asking the page.
void close_now(Window& w);
// Opens an https link with the window's opener.
void open_https(Window& w, const std::string& url);

// Drag and drop.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* dc, gint x, gint y, guint time, gpointer data);
void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data);
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* dc, gint, gint, guint time, gpointer data);
void on_drag_data_received(GtkWidget* widget, GdkDragContext* dc, gint x, gint y, GtkSelectionData* selection, guint,
                           guint time, gpointer data);

}  // namespace brisquel::shell
