// The shell's own commands: app identity, file and message dialogs, links and folders, relaunch and the updater.
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "window_parts.hpp"

namespace brisquel::shell {

namespace {

void reply_text(const Reply& reply, std::string_view text) { reply(json_text(text)); }

void cmd_version(Window& w, const json::Value&, const Reply& reply) {
  reply_text(reply, w.ctx->identity.version.to_string());
}
void cmd_name(Window& w, const json::Value&, const Reply& reply) { reply_text(reply, w.ctx->identity.name); }
void cmd_identifier(Window& w, const json::Value&, const Reply& reply) { reply_text(reply, w.ctx->config.identifier); }

// File dialogs.
struct FileDialogCall {
  // Kept as a copy because the answer is sent from the response signal, after the command handler
  // has returned.
  Reply reply;
  // Picks the shape of the answer: an array of paths when set, a single path string otherwise.
  bool multiple = false;
};

// Takes back the FileDialogCall that show_file_dialog allocated, so it is freed when this returns.
// Any response but ACCEPT answers null. Choosing /a/b answers "/a/b", and with multiple set the
// same choice answers ["/a/b"].
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogCall> call(static_cast<FileDialogCall*>(data));
  std::string result = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and the strings in it belong to the caller: each name is copied and then freed in
    // the loop, the list nodes after it.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<std::string> paths;
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (call->multiple) {
      result = "[";
      // File names on Linux are plain bytes, while JSON text has to be valid UTF-8, hence the
      // conversion before quoting.
      for (std::size_t i = 0; i < paths.size(); ++i) result += (i ? "," : "") + json_text(json::utf8_lossy(paths[i]));
      result += "]";
    } else if (!paths.empty()) {
      result = json_text(json::utf8_lossy(paths.front()));
    }
  }
  call->reply(result);
  // Drops the reference from gtk_file_chooser_native_new. GTK does not own native dialogs, so this
  // reference kept the dialog alive while it was shown.
  g_object_unref(dialog);
}

// Reads filters as a list of objects with a name and extensions. Input of another shape is skipped
// rather than reported, so a bad filter never stops the dialog from opening.
void add_filters(GtkFileChooser* chooser, const json::Value& options) {
  auto it = options.is_object() ? options.find("filters") : options.end();
  if (!options.is_object() || it == options.end() || !it->is_array()) return;
  for (const json::Value& f : *it) {
    std::vector<std::string> extensions;
    if (auto e = f.find("extensions"); f.is_object() && e != f.end() && e->is_array())
      for (const json::Value& x : *e)
        if (x.is_string()) extensions.push_back(x.get<std::string>());
    // A GTK filter without patterns matches no file, so offering it would show an empty list.
    if (extensions.empty()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, string_member(f, "name").value_or("Files").c_str());
    for (const std::string& p : filter_patterns(extensions)) gtk_file_filter_add_pattern(filter, p.c_str());
    // The chooser takes over the filter's floating reference, so there is nothing to release here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Uses path as the start folder if it is one, otherwise splits it. With /home/u/a.txt, saving
// starts in /home/u and proposes a.txt even if that file does not exist yet, while opening selects
// a.txt only if it exists. If the parent folder is missing too, the chooser keeps its own start
// folder, but saving still proposes the name.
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

// Shows the dialog and returns at once; on_file_dialog_response sends the reply later. When
// saving, directory and multiple are ignored, because a save dialog yields one file name.
void show_file_dialog(Window& w, const json::Value& args, const Reply& reply, bool saving) {
  // Without an options member an empty object stands in, so the lookups below fall back to their
  // defaults.
  const json::Value options = args.is_object() && args.contains("options") ? args["options"] : json::Value::object();
  const bool directory = !saving && bool_member(options, "directory");
  const GtkFileChooserAction action = saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = string_member(options, "title")
                                .value_or(saving      ? "Save"
                                          : directory ? "Choose a folder"
                                                      : "Open");
  // The two null labels leave the button texts to GTK.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(w.window), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Ownership passes to the response handler through the signal's data pointer, so nothing here
  // may delete it.
  auto* call = new FileDialogCall{reply, !saving && bool_member(options, "multiple")};
  gtk_file_chooser_set_select_multiple(chooser, call->multiple);
  // GTK itself asks before an existing file is accepted.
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
  // Ask and Confirm answer with a boolean, Message with null.
  MessageKind kind;
};

// Owns and frees the MessageCall from show_message. For Ask and Confirm only the accept button
// gives true; closing the dialog arrives as a different response and so counts as false, like the
// reject button.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageCall> call(static_cast<MessageCall*>(data));
  if (call->kind == MessageKind::Message)
    call->reply("null");
  else
    call->reply(response == GTK_RESPONSE_ACCEPT ? "true" : "false");
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Shared by the three message commands. A missing message is answered with an error straight away;
// otherwise the dialog is shown and on_message_response replies. The other arguments have
// defaults.
void show_message(Window& w, const json::Value& args, const Reply& reply, MessageKind kind) {
  auto message = string_member(args, "message");
  if (!message) {
    reply(std::unexpected("invalid args `message` for command `message`: missing field `message`"));
    return;
  }
  const std::string k = string_member(args, "kind").value_or("info");
  // The page's kind comes before the command: ask with kind "error" shows the error icon. Any
  // other kind, the default "info" included, gives the question icon for Ask and Confirm and the
  // info icon for Message.
  const GtkMessageType type = k == "warning"                 ? GTK_MESSAGE_WARNING
                              : k == "error"                 ? GTK_MESSAGE_ERROR
                              : kind == MessageKind::Message ? GTK_MESSAGE_INFO
                                                             : GTK_MESSAGE_QUESTION;
  // The text goes in through "%s" because GTK expects a printf format here; a message such as "50%
  // done" would otherwise be read as containing a conversion.
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(w.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, GTK_BUTTONS_NONE, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), string_member(args, "title").value_or(w.ctx->identity.name).c_str());
  const char* ok_default = kind == MessageKind::Ask ? "Yes" : "OK";
  const char* cancel_default = kind == MessageKind::Ask ? "No" : "Cancel";
  // Message gets the accept button alone, since its answer does not depend on the choice.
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
  // With no callback, nothing learns whether the launch worked; a caller can only report that it
  // was requested.
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

// Prefers the hook in the window's options over the desktop's default handler. The permission test
// is made by cmd_open_url, not here, so any other caller has to make it first.
void open_https(Window& w, const std::string& url) {
  if (w.opts.open_url)
    w.opts.open_url(url);
  else
    launch_uri(url);
}

namespace {

// A missing url becomes an empty string and goes through the same permission test as any other.
void cmd_open_url(Window& w, const json::Value& args, const Reply& reply) {
  const std::string url = string_member(args, "url").value_or("");
  if (!may_open_url(*w.ctx, url)) {
    reply(std::unexpected(fmt::format("Not allowed to open url {}", url)));
    return;
  }
  open_https(w, url);
  reply("null");
}

// Passed along the steps of a reveal: as a raw pointer through each GLib callback, and in a
// unique_ptr inside each step. The step that replies also frees it, which keeps it to one reply.
struct RevealCall {
  Reply reply;
  std::string path;
};

void open_parent_folder(std::unique_ptr<RevealCall> call) {
  gchar* dir = g_path_get_dirname(call->path.c_str());
  gchar* uri = g_filename_to_uri(dir, nullptr, nullptr);
  GError* error = nullptr;
  // If the folder has no URI, the launch is not tried and error stays null, which is why the
  // message below has a fixed text for that case.
  const bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &error);
  if (ok)
    call->reply("null");
  else
    call->reply(std::unexpected(fmt::format("Failed to open {}: {}", dir, error ? error->message : "no file manager")));
  if (error) g_error_free(error);
  g_free(uri);
  g_free(dir);
}

// Any result from the file manager counts as success. An error, the timeout included, leads on to
// open_parent_folder.
void on_show_items_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GVariant* result = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (result) {
    g_variant_unref(result);
    call->reply("null");
    return;
  }
  logging::debug(kTarget, "file manager interface failed: {}", error ? error->message : "?");
  if (error) g_error_free(error);
  open_parent_folder(std::move(call));
}

// Second step of a reveal: asks the desktop's file manager over D-Bus to show the item. Without a
// session bus or a URI for the path it goes straight to open_parent_folder.
void on_session_bus(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GDBusConnection* bus = g_bus_get_finish(res, nullptr);
  gchar* uri = g_filename_to_uri(call->path.c_str(), nullptr, nullptr);
  if (!bus || !uri) {
    // g_free accepts null but g_object_unref does not, so only the bus needs a test.
    g_free(uri);
    if (bus) g_object_unref(bus);
    open_parent_folder(std::move(call));
    return;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  // ShowItems takes an array of URIs and a startup id. g_variant_new uses up the builder and the
  // call takes the floating variant, so neither is freed here. The call gives up after 5000 ms,
  // and release() hands the RevealCall to on_show_items_done.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items_done, call.release());
  // The pending call holds its own reference to the connection.
  g_object_unref(bus);
}

// Checks the path, then starts the asynchronous steps. A relative path such as notes.txt is
// refused, because g_filename_to_uri accepts only absolute ones.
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
  // The last assignment wins: own executable, then the AppImage, then the override from the
  // options. Inside an AppImage the executable lies on a mount that disappears when the program
  // ends, so the AppImage file has to be started instead.
  std::string program = w.executable;
  if (auto appimage = running_appimage()) program = appimage->string();
  if (w.opts.relaunch_program) program = *w.opts.relaunch_program;
  // The entries point into program and relaunch_args, so neither may change before the spawn. The
  // list must end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : w.opts.relaunch_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // The new process is started before this one closes, so a failed start leaves the window open
  // and the page gets the error. There is no search in PATH, so program has to be a path.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    reply(std::unexpected(fmt::format("Failed to restart: {}", error->message)));
    g_error_free(error);
    return;
  }
  close_now(w);
}

// Closing: the page says whether a run is under way (the user's close then asks the page first) and closes the
// window once the user agreed.
void cmd_guard_close(Window& w, const json::Value& args, const Reply& reply) {
  w.close_guarded = bool_member(args, "guarded");
  reply("null");
}

// Replies first, while the window that receives the answer is still there.
void cmd_close(Window& w, const json::Value&, const Reply& reply) {
  reply("null");
  close_now(w);
}

// Updater.
UpdaterConfig updater_config(const Window& w) {
  // A configuration in the options is used as it stands, without the Debian package test below.
  if (w.opts.updater) return *w.opts.updater;
  auto it = w.ctx->config.extension_settings.find("updater");
  auto c = updater_config_from(it == w.ctx->config.extension_settings.end() ? json::Value() : it->second,
                               w.ctx->identity.version.to_string());
  // Unusable settings give a configuration without endpoints, and check_for_update reports that to
  // the page.
  UpdaterConfig config = c ? *c : UpdaterConfig{};
  if (auto dir = paths::resource_dir()) config.debian_package = debian_package_install(*dir);
  return config;
}

// Runs the check on its own thread so the network does not hold up the user interface. The
// configuration and the update state are captured before the thread starts, so the thread does not
// use the window. The reply is called from that thread.
void cmd_update_check(Window& w, const json::Value&, const Reply& reply) {
  std::thread([config = updater_config(w), state = w.updater, reply] {
    auto r = check_for_update(config);
    if (!r) return reply(std::unexpected(r.error()));
    // The result is stored before the reply, so an install requested on receiving it finds the
    // update. A check that finds nothing newer clears an earlier result, while a failed check
    // leaves it in place.
    std::lock_guard lock(state->mutex);
    state->pending = *r;
    reply(*r ? update_info_json(**r) : "null");
  }).detach();
}

// Installs what the last successful check stored, so a check has to come first. The record is
// copied under the lock, which lets a later check replace it while this download runs.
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
    // Runs on the download thread. With 4096 of 10000 bytes written it emits
    // {"downloaded":4096,"total":10000}.
    auto progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
      std::string p;
      json::Writer(p).begin_object().member("downloaded", done).member("total", total).end_object();
      outbox->emit("updater-progress", p);
    };
    // A packaged copy is never replaced, whatever APPIMAGE says.
    auto r = download_and_install(config, update, config.debian_package ? std::nullopt : running_appimage(), progress);
    reply(r ? std::expected<std::string, std::string>("null") : std::unexpected(r.error()));
  }).detach();
}

}  // namespace

// The table is built on the first call and shared after that. Its string_view keys stay valid
// because they point at string literals.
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
      {"plugin:window|close", cmd_close},
      {"plugin:window|guard_close", cmd_guard_close},
      {"plugin:updater|check", cmd_update_check},
      {"plugin:updater|download_and_install", cmd_update_install},
  };
  return kCommands;
}

}  // namespace brisquel::shell
