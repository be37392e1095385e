// Loaded by the window's web process: gives the app's page a function that asks the window for bytes held under a
// name and resolves with them as a Uint8Array. The bytes travel as one binary message, never as script text.
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "../byte_channel.hpp"

namespace {

using brisquel::shell::kBytesFunction;
using brisquel::shell::kBytesMessage;

WebKitWebExtension* g_extension = nullptr;

struct Ask {
  JSCContext* context;
  JSCValue* resolve;
  JSCValue* reject;
  // An ArrayBuffer of the page's to hold the answer when it is large enough, or null.
  JSCValue* into;
};

void settle(Ask* ask, JSCValue* with, bool ok) {
  JSCValue* result = jsc_value_function_call(ok ? ask->resolve : ask->reject, JSC_TYPE_VALUE, with, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(ask->resolve);
  g_object_unref(ask->reject);
  g_object_unref(ask->context);
  if (ask->into) g_object_unref(ask->into);
  delete ask;
}

void refuse(Ask* ask, const char* text) {
  JSCValue* value = jsc_value_new_string(ask->context, text);
  settle(ask, value, false);
  g_object_unref(value);
}

// A read of the answer's memory file into the page's buffer, done on a thread of its own: the kernel's copy of a
// layer's pages takes the page's thread some milliseconds.
struct Read {
  Ask* ask;
  JSCValue* buffer;  // the ArrayBuffer read into
  char* data;
  gsize length;
  guint64 size;
  int fd;
  bool held;  // the buffer holds `size` bytes
};

void read_file(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* read = static_cast<Read*>(data);
  bool ok = read->held;
  // One read into the page's buffer: the kernel copies the file's pages, no mapping to fault in page by page.
  for (guint64 done = 0; ok && done < read->size;) {
    const ssize_t n = pread(read->fd, read->data + done, read->size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<guint64>(n);
  }
  g_task_return_boolean(task, ok);
}

// Back on the page's thread: settles the ask with a Uint8Array of exactly the bytes' size over the buffer.
void read_done(GObject*, GAsyncResult* result, gpointer) {
  auto* read = static_cast<Read*>(g_task_get_task_data(G_TASK(result)));
  const bool ok = g_task_propagate_boolean(G_TASK(result), nullptr);
  if (ok) {
    JSCValue* view =
        jsc_value_new_typed_array_with_buffer(read->buffer, JSC_TYPED_ARRAY_UINT8, 0, static_cast<gssize>(read->size));
    settle(read->ask, view, true);
    g_object_unref(view);
  } else {
    refuse(read->ask,
           read->held ? "The preview layer's file could not be read" : "Out of memory for the preview layer");
  }
  // Script values are let go on the page's thread; the task itself may end on the reading one.
  if (read->buffer) g_object_unref(read->buffer);
  read->buffer = nullptr;
}

void free_read(gpointer data) {
  auto* read = static_cast<Read*>(data);
  close(read->fd);
  delete read;
}

// Reads the bytes of the answer's memory file into an ArrayBuffer of the page's own (the engine refuses buffers over
// outside memory) and settles the ask when they are in; the reason when it cannot start.
const char* take_bytes(Ask* ask, GUnixFDList* fds, guint64 size) {
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return "The preview layer's file did not come";
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<guint64>(st.st_size) < size) {
    close(fd);
    return "The preview layer's file is shorter than said";
  }
  auto* read = new Read{ask, nullptr, nullptr, 0, size, fd, false};
  // The page's own buffer when it is large enough: a fresh one of some megabytes costs more to allocate than to fill.
  // The page lends it until the ask is settled and does not touch it meanwhile.
  if (ask->into) {
    read->data = static_cast<char*>(jsc_value_array_buffer_get_data(ask->into, &read->length));
    if (read->data && read->length >= size) read->buffer = static_cast<JSCValue*>(g_object_ref(ask->into));
  }
  if (!read->buffer) {
    // The buffer first, then its memory: what is read into is the buffer's own, wherever the engine kept the array.
    JSCValue* array = jsc_value_new_typed_array(ask->context, JSC_TYPED_ARRAY_UINT8, size);
    read->buffer = jsc_value_typed_array_get_buffer(array);
    g_object_unref(array);
    read->data =
        read->buffer ? static_cast<char*>(jsc_value_array_buffer_get_data(read->buffer, &read->length)) : nullptr;
  }
  read->held = read->data && read->length >= size;
  GTask* task = g_task_new(nullptr, nullptr, read_done, nullptr);
  g_task_set_task_data(task, read, free_read);
  g_task_run_in_thread(task, read_file);
  g_object_unref(task);
  return nullptr;
}

void on_answer(GObject* source, GAsyncResult* res, gpointer data) {
  auto* ask = static_cast<Ask*>(data);
  GError* error = nullptr;
  WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), res, &error);
  if (!answer) {
    refuse(ask, error ? error->message : "The window did not answer");
    if (error) g_error_free(error);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(answer);
  GUnixFDList* fds = webkit_user_message_get_fd_list(answer);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_UINT64) && fds && g_unix_fd_list_get_length(fds) == 1) {
    const char* problem = take_bytes(ask, fds, g_variant_get_uint64(params));
    if (problem) refuse(ask, problem);
  } else if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
    refuse(ask, g_variant_get_string(params, nullptr));
  } else {
    refuse(ask, "The window's answer was not bytes");
  }
  g_object_unref(answer);
}

// ask(name, into, resolve, reject): the page's bridge wraps it in a promise. The answer is a Uint8Array of the bytes'
// size, over `into` (an ArrayBuffer of the page's, or null) when it is large enough.
void ask_bytes(GPtrArray* args, gpointer data) {
  const auto page_id = static_cast<guint64>(GPOINTER_TO_SIZE(data));
  if (args->len != 4) return;
  auto* name = static_cast<JSCValue*>(args->pdata[0]);
  auto* into = static_cast<JSCValue*>(args->pdata[1]);
  auto* resolve = static_cast<JSCValue*>(args->pdata[2]);
  auto* reject = static_cast<JSCValue*>(args->pdata[3]);
  if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
  auto* ask = new Ask{jsc_value_get_context(resolve), resolve, reject, nullptr};
  g_object_ref(ask->context);
  g_object_ref(resolve);
  g_object_ref(reject);
  if (jsc_value_is_array_buffer(into)) ask->into = static_cast<JSCValue*>(g_object_ref(into));
  WebKitWebPage* page = g_extension ? webkit_web_extension_get_page(g_extension, page_id) : nullptr;
  if (!page || !jsc_value_is_string(name)) return refuse(ask, "No byte channel");
  gchar* text = jsc_value_to_string(name);
  WebKitUserMessage* message = webkit_user_message_new(kBytesMessage, g_variant_new_string(text));
  g_free(text);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_answer, ask);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri || !std::string_view(uri).starts_with("app://")) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* fn = jsc_value_new_function_variadic(context, kBytesFunction, G_CALLBACK(ask_bytes),
                                                 GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr, G_TYPE_NONE);
  jsc_context_set_value(context, kBytesFunction, fn);
  g_object_unref(fn);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
