// The page server (the app:// scheme), delivery of replies and events to the page, and the page's calls.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/logging.hpp"
#include "byte_channel.hpp"
#include "window_parts.hpp"

namespace brisquel::shell {

// ---- Small helpers --------------------------------------------------------------------------------------

std::string json_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// A reply callable from any thread, used at most once.
Reply reply_for(const std::shared_ptr<Outbox>& outbox, std::uint64_t id, std::string page) {
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [outbox, id, page = std::move(page), used](std::expected<std::string, std::string> r) {
    if (used->exchange(true)) return;
    outbox->reply(id, page, r);
  };
}

std::optional<std::string> string_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing member or one of another type counts as false, so {"ready":1} is not a ready message.
bool bool_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// ---- Delivery to the page -------------------------------------------------------------------------------

void drain(Window& w) {
  // The check comes before the batch is taken: items queued before the page is ready stay in the
  // outbox, and the page's ready message drains them.
  if (!w.ready || !w.view || w.closed) return;
  std::string batch = w.outbox->take_batch();
  if (batch.empty()) return;
  const std::string script = "window.__BRISQUEL_IPC__.__deliver(" + batch + ");";
  webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Holds the window weakly, so a drain scheduled before the window went away does nothing. It runs
// once for each scheduling.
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
    // Cuts the query and fragment, since assets are looked up by path alone: "/index.html?x=1#top"
    // becomes "/index.html". Without either mark the whole path is kept.
    path = path.substr(0, path.find_first_of("?#"));
    served = context::serve_path(*w->ctx->asset_provider.table, path);
  }
  // A window that is gone, an address outside the app and an unknown asset all end here as the
  // same not-found error.
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = served->bytes.size();
  // g_bytes_new copies the content, so the stream can be read after `served` is destroyed. Each
  // later object holds its own reference, which is why the local one is dropped straight after
  // handing it on.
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
  // The policy is built per page, from the hashes stored under that page's key, and sent only with
  // HTML and only when the configuration has one.
  if (served->key.ends_with(".html") && w->ctx->config.security.csp) {
    const auto hashes = w->ctx->asset_provider.ops->csp_hashes(*w->ctx->asset_provider.table, served->key);
    soup_message_headers_append(headers, "Content-Security-Policy", context::content_security_policy(hashes).c_str());
  }
  // The response takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- Calls from the page --------------------------------------------------------------------------------

namespace {

// Handles one message from the bridge: either the ready notice or a call. Names starting with
// "plugin:" go to the shell's own commands after a grant check, the others to the command layer.
// Text that does not parse to an object is dropped without an answer.
void handle_call(Window& w, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& m = *parsed;
  if (bool_member(m, "ready")) {
    // The bridge posts this at the end of its setup, when __deliver exists, so the queued items
    // can now be evaluated in the page.
    w.ready = true;
    drain(w);
    return;
  }
  auto id_it = m.find("id");
  auto cmd = string_member(m, "cmd");
  // The page load's id comes back with the reply; the bridge draws 32 hex digits.
  auto page = string_member(m, "page");
  // A call that fails these checks gets no reply. Negative or fractional ids fail too, as the
  // bridge counts up from 1.
  if (id_it == m.end() || !id_it->is_number_unsigned() || !cmd || !page || page->size() > 64) return;
  const Reply reply = reply_for(w.outbox, id_it->get<std::uint64_t>(), std::move(*page));
  // The arguments stay parsed on their way to the command layer.
  json::Value args = m.contains("args") ? std::move((*parsed)["args"]) : json::Value::object();
  const std::string not_found = fmt::format(fmt::runtime(context::kCommandNotFound), *cmd);

  if (cmd->starts_with("plugin:")) {
    // Grants are checked before the name is looked up, so a refused command gets the grant error
    // whether or not it exists.
    auto grants = context::resolve_grants(w.ctx->authority, *cmd, context::Caller{});
    if (!grants) return reply(std::unexpected(grants.error()));
    auto it = shell_commands().find(*cmd);
    if (it == shell_commands().end()) return reply(std::unexpected(not_found));
    it->second(w, args, reply);
    return;
  }
  // A false result means the name was not taken, and the answer is then given here. If the command
  // layer had already used its copy of the reply, the shared flag would drop this one.
  if (!w.opts.invoke || !w.opts.invoke(*cmd, std::move(args), reply)) reply(std::unexpected(not_found));
}

}  // namespace

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  // Only the app's own page may call; another page never gets an answer.
  const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
  if (!uri || !is_app_uri(uri)) {
    logging::warn(kTarget, "refused a call from {}", uri ? uri : "an unknown page");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The bridge sends its messages as JSON text, so values of other types are ignored.
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // The callee only views this text, so it is freed after the call returns.
  handle_call(w, text);
  g_free(text);
}

namespace {

// A sealed, read-only-from-now-on memory file holding `size` bytes of `data`; the caller owns the descriptor.
std::expected<int, std::string> memory_file_of(const std::uint8_t* data, std::size_t size) {
  // Without MFD_ALLOW_SEALING the seals added below would be refused.
  const int fd = memfd_create("brisquel-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // A write may take only part of the data: if 3000 of 5000 bytes go out, the next round writes
  // the remaining 2000 from offset 3000. An interrupted write is retried, and a size of 0 skips
  // the loop and leaves an empty file.
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken before close, which may change errno.
      const std::string why = n < 0 ? std::strerror(errno) : "short write";
      ::close(fd);
      return std::unexpected(why);
    }
    done += static_cast<std::size_t>(n);
  }
  // The seals come last because F_SEAL_WRITE would block the writes above. They fix size and
  // content for every holder of the descriptor, and F_SEAL_SEAL fixes the set of seals itself.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected(why);
  }
  return fd;
}

}  // namespace

// Answers the web process's ask for bytes. FALSE leaves a message of another name to other
// handlers; past that check, each path sends exactly one reply and returns TRUE, so the asking
// side is not left waiting.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (std::string_view(webkit_user_message_get_name(message)) != kBytesMessage) return FALSE;
  auto answer = [message](GVariant* value) {
    webkit_user_message_send_reply(message, webkit_user_message_new(kBytesMessage, value));
    return TRUE;
  };
  // Only the app's own page may ask.
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !is_app_uri(uri)) {
    logging::warn(kTarget, "refused a call from {}", uri ? uri : "an unknown page");
    return answer(g_variant_new_string("Not allowed"));
  }
  GVariant* params = webkit_user_message_get_parameters(message);
  std::optional<HeldBytes> held;
  // A missing or non-string name is not looked up and gets the same refusal as a name that holds
  // nothing.
  if (w.opts.bytes && params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING))
    held = w.opts.bytes(g_variant_get_string(params, nullptr));
  if (!held) return answer(g_variant_new_string("The preview layer is no longer held"));
  // The bytes go in a sealed memory file the web process reads: the message itself stays small.
  auto file = memory_file_of(held->data, held->size);
  if (!file) {
    logging::warn(kTarget, "could not hand over {} bytes: {}", held->size, file.error());
    return answer(g_variant_new_string("The preview layer could not be handed over"));
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&*file, 1);  // takes the descriptor
  // The reply's type tells the outcome: a uint64 size comes with the file, a string is a refusal.
  // The bytes were already copied into the file, so `held` may release its owner on return.
  webkit_user_message_send_reply(
      message, webkit_user_message_new_with_fd_list(kBytesMessage, g_variant_new_uint64(held->size), fds));
  return TRUE;
}

}  // namespace brisquel::shell
