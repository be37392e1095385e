#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/logging.hpp"
#include "bridge_script.hpp"
#include "shell.hpp"

namespace brisquel::shell {

namespace {

constexpr const char* kLogTarget = "brisquel_lib::shell";
constexpr std::string_view kAppOrigin = "app://localhost";

struct UpdaterState {
  std::mutex mutex;
  std::optional<UpdateInfo> pending;
};

}  // namespace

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

namespace {

// ---- Small helpers --------------------------------------------------------------------------------------

std::string json_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

int scale_of(const Window& w) { return w.window ? std::max(1, gtk_widget_get_scale_factor(w.window)) : 1; }

bool on_wayland(const Window& w) {
  GdkDisplay* d = gtk_widget_get_display(w.window);
  return d && std::strcmp(G_OBJECT_TYPE_NAME(d), "GdkWaylandDisplay") == 0;
}

// A reply callable from any thread, used at most once.
Reply reply_for(const std::shared_ptr<Outbox>& outbox, std::uint64_t id) {
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [outbox, id, used](std::expected<std::string, std::string> r) {
    if (used->exchange(true)) return;
    outbox->reply(id, r);
  };
}

std::optional<std::string> string_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// ---- Delivery to the page -------------------------------------------------------------------------------

void drain(Window& w) {
  if (!w.ready || !w.view || w.closed) return;
  std::string batch = w.outbox->take_batch();
  if (batch.empty()) return;
  const std::string script = "window.__BRISQUEL_IPC__.__deliver(" + batch + ");";
  webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean drain_idle(gpointer data) {
  auto* weak = static_cast<std::weak_ptr<Window>*>(data);
  if (auto w = weak->lock()) drain(*w);
  return G_SOURCE_REMOVE;
}

void free_weak(gpointer data) { delete static_cast<std::weak_ptr<Window>*>(data); }

// ---- Page server ----------------------------------------------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto w = static_cast<std::weak_ptr<Window>*>(data)->lock();
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<context::ServedAsset> served;
  if (w && is_app_uri(uri)) {
    std::string_view path = std::string_view(uri).substr(kAppOrigin.size());
    path = path.substr(0, path.find_first_of("?#"));
    served = context::serve_path(*w->ctx->asset_provider.table, path);
  }
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = served->bytes.size();
  GBytes* bytes = g_bytes_new(served->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (served->key.ends_with(".html") && w->ctx->config.security.csp) {
    const auto hashes = w->ctx->asset_provider.ops->csp_hashes(*w->ctx->asset_provider.table, served->key);
    soup_message_headers_append(headers, "Content-Security-Policy", context::content_security_policy(hashes).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- Shell commands -------------------------------------------------------------------------------------

using ShellCommand = void (*)(Window& w, const json::Value& args, const Reply& reply);

void reply_text(const Reply& reply, std::string_view text) { reply(json_text(text)); }

void cmd_version(Window& w, const json::Value&, const Reply& reply) {
  reply_text(reply, w.ctx->identity.version.to_string());
}
void cmd_name(Window& w, const json::Value&, const Reply& reply) { reply_text(reply, w.ctx->identity.name); }
void cmd_identifier(Window& w, const json::Value&, const Reply& reply) { reply_text(reply, w.ctx->config.identifier); }

// File dialogs.
struct FileDialogCall {
  Reply reply;
  bool multiple = false;
};

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogCall> call(static_cast<FileDialogCall*>(data));
  std::string result = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<std::string> paths;
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (call->multiple) {
      result = "[";
      for (std::size_t i = 0; i < paths.size(); ++i) result += (i ? "," : "") + json_text(json::utf8_lossy(paths[i]));
      result += "]";
    } else if (!paths.empty()) {
      result = json_text(json::utf8_lossy(paths.front()));
    }
  }
  call->reply(result);
  g_object_unref(dialog);
}

void add_filters(GtkFileChooser* chooser, const json::Value& options) {
  auto it = options.is_object() ? options.find("filters") : options.end();
  if (!options.is_object() || it == options.end() || !it->is_array()) return;
  for (const json::Value& f : *it) {
    std::vector<std::string> extensions;
    if (auto e = f.find("extensions"); f.is_object() && e != f.end() && e->is_array())
      for (const json::Value& x : *e)
        if (x.is_string()) extensions.push_back(x.get<std::string>());
    if (extensions.empty()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, string_member(f, "name").value_or("Files").c_str());
    for (const std::string& p : filter_patterns(extensions)) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void set_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  gchar* dir = g_path_get_dirname(path.c_str());
  gchar* base = g_path_get_basename(path.c_str());
  if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
  if (saving)
    gtk_file_chooser_set_current_name(chooser, base);
  else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
    gtk_file_chooser_set_filename(chooser, path.c_str());
  g_free(dir);
  g_free(base);
}

void show_file_dialog(Window& w, const json::Value& args, const Reply& reply, bool saving) {
  const json::Value options = args.is_object() && args.contains("options") ? args["options"] : json::Value::object();
  const bool directory = !saving && bool_member(options, "directory");
  const GtkFileChooserAction action = saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = string_member(options, "title")
                                .value_or(saving      ? "Save"
                                          : directory ? "Choose a folder"
                                                      : "Open");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(w.window), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  auto* call = new FileDialogCall{reply, !saving && bool_member(options, "multiple")};
  gtk_file_chooser_set_select_multiple(chooser, call->multiple);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto p = string_member(options, "defaultPath")) set_default_path(chooser, *p, saving);
  add_filters(chooser, options);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void cmd_open(Window& w, const json::Value& args, const Reply& reply) { show_file_dialog(w, args, reply, false); }
void cmd_save(Window& w, const json::Value& args, const Reply& reply) { show_file_dialog(w, args, reply, true); }

// Message dialogs.
enum class MessageKind { Ask, Confirm, Message };

struct MessageCall {
  Reply reply;
  MessageKind kind;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageCall> call(static_cast<MessageCall*>(data));
  if (call->kind == MessageKind::Message)
    call->reply("null");
  else
    call->reply(response == GTK_RESPONSE_ACCEPT ? "true" : "false");
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(Window& w, const json::Value& args, const Reply& reply, MessageKind kind) {
  auto message = string_member(args, "message");
  if (!message) {
    reply(std::unexpected("invalid args `message` for command `message`: missing field `message`"));
    return;
  }
  const std::string k = string_member(args, "kind").value_or("info");
  const GtkMessageType type = k == "warning"                 ? GTK_MESSAGE_WARNING
                              : k == "error"                 ? GTK_MESSAGE_ERROR
                              : kind == MessageKind::Message ? GTK_MESSAGE_INFO
                                                             : GTK_MESSAGE_QUESTION;
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(w.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, GTK_BUTTONS_NONE, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), string_member(args, "title").value_or(w.ctx->identity.name).c_str());
  const char* ok_default = kind == MessageKind::Ask ? "Yes" : "OK";
  const char* cancel_default = kind == MessageKind::Ask ? "No" : "Cancel";
  if (kind != MessageKind::Message)
    gtk_dialog_add_button(GTK_DIALOG(dialog), string_member(args, "cancelLabel").value_or(cancel_default).c_str(),
                          GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), string_member(args, "okLabel").value_or(ok_default).c_str(),
                        GTK_RESPONSE_ACCEPT);
  auto* call = new MessageCall{reply, kind};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
  gtk_widget_show_all(dialog);
}

void cmd_ask(Window& w, const json::Value& a, const Reply& r) { show_message(w, a, r, MessageKind::Ask); }
void cmd_confirm(Window& w, const json::Value& a, const Reply& r) { show_message(w, a, r, MessageKind::Confirm); }
void cmd_message(Window& w, const json::Value& a, const Reply& r) { show_message(w, a, r, MessageKind::Message); }

// Links and folders.
void launch_uri(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void open_https(Window& w, const std::string& url) {
  if (w.opts.open_url)
    w.opts.open_url(url);
  else
    launch_uri(url);
}

void cmd_open_url(Window& w, const json::Value& args, const Reply& reply) {
  const std::string url = string_member(args, "url").value_or("");
  if (!may_open_url(*w.ctx, url)) {
    reply(std::unexpected(fmt::format("Not allowed to open url {}", url)));
    return;
  }
  open_https(w, url);
  reply("null");
}

struct RevealCall {
  Reply reply;
  std::string path;
};

void open_parent_folder(std::unique_ptr<RevealCall> call) {
  gchar* dir = g_path_get_dirname(call->path.c_str());
  gchar* uri = g_filename_to_uri(dir, nullptr, nullptr);
  GError* error = nullptr;
  const bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &error);
  if (ok)
    call->reply("null");
  else
    call->reply(std::unexpected(fmt::format("Failed to open {}: {}", dir, error ? error->message : "no file manager")));
  if (error) g_error_free(error);
  g_free(uri);
  g_free(dir);
}

void on_show_items_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GVariant* result = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (result) {
    g_variant_unref(result);
    call->reply("null");
    return;
  }
  logging::debug(kLogTarget, "file manager interface failed: {}", error ? error->message : "?");
  if (error) g_error_free(error);
  open_parent_folder(std::move(call));
}

void on_session_bus(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GDBusConnection* bus = g_bus_get_finish(res, nullptr);
  gchar* uri = g_filename_to_uri(call->path.c_str(), nullptr, nullptr);
  if (!bus || !uri) {
    g_free(uri);
    if (bus) g_object_unref(bus);
    open_parent_folder(std::move(call));
    return;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items_done, call.release());
  g_object_unref(bus);
}

void cmd_reveal(Window&, const json::Value& args, const Reply& reply) {
  const std::string path = string_member(args, "path").value_or("");
  if (path.empty() || path.front() != '/') {
    reply(std::unexpected(fmt::format("Not an absolute path: {}", path)));
    return;
  }
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    reply(std::unexpected(fmt::format("Path not found: {}", path)));
    return;
  }
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, new RevealCall{reply, path});
}

// Relaunch: the same program (the AppImage when running from one) with the same arguments, then quit.
void cmd_restart(Window& w, const json::Value&, const Reply& reply) {
  std::string program = w.executable;
  if (auto appimage = running_appimage()) program = appimage->string();
  if (w.opts.relaunch_program) program = *w.opts.relaunch_program;
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : w.opts.relaunch_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    reply(std::unexpected(fmt::format("Failed to restart: {}", error->message)));
    g_error_free(error);
    return;
  }
  request_close(w);
}

// Updater.
UpdaterConfig updater_config(const Window& w) {
  if (w.opts.updater) return *w.opts.updater;
  auto it = w.ctx->config.extension_settings.find("updater");
  auto c = updater_config_from(it == w.ctx->config.extension_settings.end() ? json::Value() : it->second,
                               w.ctx->identity.version.to_string());
  return c ? *c : UpdaterConfig{};
}

void cmd_update_check(Window& w, const json::Value&, const Reply& reply) {
  std::thread([config = updater_config(w), state = w.updater, reply] {
    auto r = check_for_update(config);
    if (!r) return reply(std::unexpected(r.error()));
    std::lock_guard lock(state->mutex);
    state->pending = *r;
    reply(*r ? update_info_json(**r) : "null");
  }).detach();
}

void cmd_update_install(Window& w, const json::Value&, const Reply& reply) {
  std::optional<UpdateInfo> update;
  {
    std::lock_guard lock(w.updater->mutex);
    update = w.updater->pending;
  }
  if (!update) {
    reply(std::unexpected("There is no update to install"));
    return;
  }
  std::thread([config = updater_config(w), update = *update, outbox = w.outbox, reply] {
    auto progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
      std::string p;
      json::Writer(p).begin_object().member("downloaded", done).member("total", total).end_object();
      outbox->emit("updater-progress", p);
    };
    auto r = download_and_install(config, update, running_appimage(), progress);
    reply(r ? std::expected<std::string, std::string>("null") : std::unexpected(r.error()));
  }).detach();
}

const std::map<std::string_view, ShellCommand>& shell_commands() {
  static const std::map<std::string_view, ShellCommand> kCommands = {
      {"plugin:app|version", cmd_version},
      {"plugin:app|name", cmd_name},
      {"plugin:app|identifier", cmd_identifier},
      {"plugin:dialog|open", cmd_open},
      {"plugin:dialog|save", cmd_save},
      {"plugin:dialog|ask", cmd_ask},
      {"plugin:dialog|confirm", cmd_confirm},
      {"plugin:dialog|message", cmd_message},
      {"plugin:opener|open_url", cmd_open_url},
      {"plugin:opener|reveal_item_in_dir", cmd_reveal},
      {"plugin:process|restart", cmd_restart},
      {"plugin:updater|check", cmd_update_check},
      {"plugin:updater|download_and_install", cmd_update_install},
  };
  return kCommands;
}

// ---- Calls from the page --------------------------------------------------------------------------------

void handle_call(Window& w, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& m = *parsed;
  if (bool_member(m, "ready")) {
    w.ready = true;
    drain(w);
    return;
  }
  auto id_it = m.find("id");
  auto cmd = string_member(m, "cmd");
  if (id_it == m.end() || !id_it->is_number_unsigned() || !cmd) return;
  const Reply reply = reply_for(w.outbox, id_it->get<std::uint64_t>());
  const json::Value args = m.contains("args") ? m["args"] : json::Value::object();
  const std::string not_found = fmt::format(fmt::runtime(context::kCommandNotFound), *cmd);

  if (cmd->starts_with("plugin:")) {
    auto grants = context::resolve_grants(w.ctx->authority, *cmd, context::Caller{});
    if (!grants) return reply(std::unexpected(grants.error()));
    auto it = shell_commands().find(*cmd);
    if (it == shell_commands().end()) return reply(std::unexpected(not_found));
    it->second(w, args, reply);
    return;
  }
  if (!w.opts.invoke || !w.opts.invoke(*cmd, json::to_compact(args), reply)) reply(std::unexpected(not_found));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // Only the app's own page may call; another page never gets an answer.
  const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
  if (!uri || !is_app_uri(uri)) {
    logging::warn(kLogTarget, "refused a call from {}", uri ? uri : "an unknown page");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  handle_call(w, text);
  g_free(text);
}

// ---- Navigation -----------------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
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
    logging::info(kLogTarget, "refused navigation to {}", uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page (or an automation session) closing the view closes the window, like the user would.
void on_view_close(WebKitWebView*, gpointer data) { request_close(*static_cast<Window*>(data)); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<Window*>(data)->ready = false;
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  logging::error(kLogTarget, "the page's process ended ({})", static_cast<int>(reason));
  static_cast<Window*>(data)->ready = false;
  return FALSE;
}

// ---- Drag and drop --------------------------------------------------------------------------------------

std::string drag_payload(const std::vector<std::string>& paths, int x, int y) {
  std::string out;
  json::Writer wr(out);
  wr.begin_object().key("paths").begin_array();
  for (const std::string& p : paths) wr.value(json::utf8_lossy(p));
  wr.end_array().key("position").begin_object().member("x", x).member("y", y).end_object().end_object();
  return out;
}

// The file-list target of a drag, or GDK_NONE for drags without files (left to the page). A file drag cancels
// a pending leave.
GdkAtom file_drag_target(Window& w, GtkWidget* widget, GdkDragContext* dc) {
  const GdkAtom target = gtk_drag_dest_find_target(widget, dc, w.uri_targets);
  if (target != GDK_NONE && w.leave_source) {
    g_source_remove(w.leave_source);
    w.leave_source = 0;
  }
  return target;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* dc, gint x, gint y, guint time, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const GdkAtom target = file_drag_target(w, widget, dc);
  if (target == GDK_NONE) return FALSE;
  if (!w.drag_entered) {
    w.drag_entered = true;
    w.drag_x = x;
    w.drag_y = y;
    gtk_drag_get_data(widget, dc, target, time);  // drag-enter goes out with the paths
  } else {
    w.outbox->emit("drag-over", drag_payload({}, x, y));
  }
  gdk_drag_status(dc, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean emit_leave(gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.leave_source = 0;
  if (w.drag_entered && !w.dropping) {
    w.drag_entered = false;
    w.outbox->emit("drag-leave", "null");
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // GTK sends a leave just before a drop: wait a moment to see which it is.
  if (w.drag_entered && !w.leave_source) w.leave_source = g_timeout_add(50, emit_leave, &w);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* dc, gint, gint, guint time, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const GdkAtom target = file_drag_target(w, widget, dc);
  if (target == GDK_NONE) return FALSE;
  w.dropping = true;
  gtk_drag_get_data(widget, dc, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* dc, gint x, gint y, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!w.drag_entered && !w.dropping) return;
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  const auto paths = paths_from_uri_list(uris);
  if (w.dropping) {
    w.outbox->emit("drag-drop", drag_payload(paths, x, y));
    gtk_drag_finish(dc, TRUE, FALSE, time);
    w.dropping = false;
    w.drag_entered = false;
  } else {
    w.outbox->emit("drag-enter", drag_payload(paths, w.drag_x, w.drag_y));
  }
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

// ---- Window ---------------------------------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (w.opts.hooks.on_close_requested) w.opts.hooks.on_close_requested(window_ops(w));
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.closed = true;
  w.ready = false;
  w.window = nullptr;
  w.view = nullptr;
  if (w.leave_source) {
    g_source_remove(w.leave_source);
    w.leave_source = 0;
  }
  if (w.quit_loop_on_close) gtk_main_quit();
}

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
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

WebKitWebContext* make_web_context(Window& w) {
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + w.ctx->config.identifier + "/webview";
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + w.ctx->config.identifier + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(ctx, "app", serve_request, new std::weak_ptr<Window>(w.self), free_weak);
  if (w.opts.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), &w);
  }
  return ctx;
}

WebKitSettings* make_settings() {
  WebKitSettings* s = webkit_settings_new();
  g_object_set(s, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout",
               logging::enabled(logging::Level::Debug, kLogTarget) ? TRUE : FALSE, nullptr);
  return s;
}

void build_widgets(Window& w, const context::MainWindowConfig& cfg) {
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<int>(cfg.min_width.value_or(1));
  geometry.min_height = static_cast<int>(cfg.min_height.value_or(1));
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, cfg.resizable);
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_deletable(win, cfg.closable);
  if (cfg.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  const context::WindowIcon icon = w.ctx->default_window_icon;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                               static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  gtk_window_set_icon(win, pixbuf);
  g_object_unref(pixbuf);

  w.web_context = make_web_context(w);
  w.content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content, script);
  webkit_user_script_unref(script);
  g_signal_connect(w.content, "script-message-received::brisquel", G_CALLBACK(on_script_message), &w);
  webkit_user_content_manager_register_script_message_handler(w.content, "brisquel");

  WebKitSettings* settings = make_settings();
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.web_context, "user-content-manager",
                                        w.content, "settings", settings, "is-controlled-by-automation",
                                        w.opts.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(w.view, "close", G_CALLBACK(on_view_close), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  if (cfg.drag_drop_enabled) {
    GtkWidget* v = GTK_WIDGET(w.view);
    if (!gtk_drag_dest_get_target_list(v)) gtk_drag_dest_set(v, GtkDestDefaults(0), nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(v);
    w.uri_targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(w.uri_targets, 0);
    g_signal_connect(v, "drag-motion", G_CALLBACK(on_drag_motion), &w);
    g_signal_connect(v, "drag-leave", G_CALLBACK(on_drag_leave), &w);
    g_signal_connect(v, "drag-drop", G_CALLBACK(on_drag_drop), &w);
    g_signal_connect(v, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
}

}  // namespace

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
  outbox->set_wake(nullptr);
}

bool automation_requested() {
  const char* v = std::getenv(kAutomationVariable);
  return v && *v && std::string_view(v) != "0";
}

bool init_toolkit() {
  g_set_prgname("brisquel");
  g_set_application_name("Brisquel");
  return gtk_init_check(nullptr, nullptr);
}

std::expected<std::shared_ptr<Window>, std::string> open_main_window(std::shared_ptr<const context::AppContext> ctx,
                                                                     ShellOptions options) {
  if (ctx->config.window_list.empty()) return std::unexpected("the configuration has no window");
  auto w = std::make_shared<Window>();
  w->self = w;
  w->ctx = std::move(ctx);
  w->opts = std::move(options);
  w->outbox = w->opts.outbox ? w->opts.outbox : std::make_shared<Outbox>();
  w->executable = executable_path();
  std::weak_ptr<Window> weak = w;
  w->outbox->set_wake(
      [weak] { g_idle_add_full(G_PRIORITY_DEFAULT, drain_idle, new std::weak_ptr<Window>(weak), free_weak); });
  const context::MainWindowConfig& cfg = w->ctx->config.window_list.front();
  build_widgets(*w, cfg);
  if (w->opts.hooks.setup) {
    if (auto r = w->opts.hooks.setup(window_ops(*w)); !r) return std::unexpected(r.error());
  }
  gtk_widget_show_all(w->window);
  if (cfg.focus) gtk_window_present(GTK_WINDOW(w->window));
  const std::string start = std::string(kAppOrigin) + "/" + cfg.url;
  webkit_web_view_load_uri(w->view, start.c_str());
  return w;
}

std::expected<void, std::string> run_shell(std::shared_ptr<const context::AppContext> ctx, ShellOptions options) {
  auto w = open_main_window(std::move(ctx), std::move(options));
  if (!w) return std::unexpected(w.error());
  (*w)->quit_loop_on_close = true;
  gtk_main();
  return {};
}

WindowOps window_ops(Window& w) {
  std::weak_ptr<Window> weak = w.self;
  WindowOps ops;
  ops.inner_size = [weak]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    auto w = weak.lock();
    if (!w || !w->window) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    const int s = scale_of(*w);
    return std::pair{static_cast<std::uint32_t>(std::max(0, width) * s),
                     static_cast<std::uint32_t>(std::max(0, height) * s)};
  };
  ops.outer_position = [weak]() -> std::optional<std::pair<std::int32_t, std::int32_t>> {
    auto w = weak.lock();
    if (!w || !w->window || on_wayland(*w)) return std::nullopt;
    int x = 0, y = 0;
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
      return static_cast<int>(std::clamp(std::lround(v / s), 1L, long(INT_MAX / 8)));
    };
    gtk_window_resize(GTK_WINDOW(w->window), logical(width), logical(height));
  };
  ops.set_outer_position = [weak](std::int32_t x, std::int32_t y) {
    auto w = weak.lock();
    if (!w || !w->window || on_wayland(*w)) return;
    const double s = scale_of(*w);
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(x / s)), static_cast<int>(std::lround(y / s)));
  };
  return ops;
}

void request_close(Window& w) {
  if (w.window) gtk_window_close(GTK_WINDOW(w.window));
}

bool is_closed(const Window& w) { return w.closed; }
bool page_ready(const Window& w) { return w.ready; }
void* native_window(Window& w) { return w.window; }
void* native_web_view(Window& w) { return w.view; }

}  // namespace brisquel::shell
