// The real window under Xvfb: the page from the embedded table, calls and events through the bridge, the grant
// check, navigation rules and the geometry hooks (run again with GDK_SCALE=2).
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "shell/shell.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"

// XTest and the X display, declared here: the X headers' names clash with ours.
extern "C" {
struct _XDisplay;
// Linkage by C name carries no parameter types, so neither compiler nor linker would notice if
// these signatures drifted from the real ones. Xlib's Display is a typedef of struct _XDisplay,
// and a forward declaration is enough because only pointers to it are passed around.
_XDisplay* gdk_x11_display_get_xdisplay(GdkDisplay* display);
int XTestFakeMotionEvent(_XDisplay* display, int screen, int x, int y, unsigned long delay);
int XTestFakeButtonEvent(_XDisplay* display, unsigned int button, int is_press, unsigned long delay);
int XFlush(_XDisplay* display);
}

using namespace brisquel;
using namespace brisquel::shell;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the default main context on the calling thread until done() holds, so GTK and WebKit
// callbacks fire from inside this loop. The iteration doesn't block, and the 1 ms sleep keeps the
// loop from using a full core. done() is tested before the clock, so a condition that already
// holds succeeds even with no time left. The limit is checked only between calls of done(), so a
// predicate that itself spins, as those calling js() do, can run past it.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Keeps the main loop turning for d rather than just sleeping, so events that should not happen
// still get their chance to arrive. The limit given to spin_until is a second longer than d, which
// leaves the predicate to end the wait.
void spin_for(std::chrono::milliseconds d) {
  const auto end = Clock::now() + d;
  spin_until([&] { return Clock::now() > end; }, d + std::chrono::seconds(1));
}

// One script's outcome, shared by js() and on_js_done. Either json or error is filled before done
// is set; after a failure json stays empty, which js() reads as null.
struct JsResult {
  bool done = false;
  std::string json;
  std::string error;
};

// Takes over the heap-allocated shared_ptr that js() passed as data. That second reference keeps
// the JsResult alive if js() has already given up waiting, so a late callback still writes to
// valid memory. The finish call returns a reference to the value, released here once its JSON has
// been copied.
void on_js_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::shared_ptr<JsResult>> owner(static_cast<std::shared_ptr<JsResult>*>(data));
  JsResult* r = owner->get();
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value) {
    gchar* text = jsc_value_to_json(value, 0);
    // There is no JSON text for undefined, so a body that returns nothing is stored as "null".
    r->json = text ? text : "null";
    g_free(text);
    g_object_unref(value);
  } else {
    r->error = error ? error->message : "failed";
    if (error) g_error_free(error);
  }
  r->done = true;
}

// Runs an async function body in the page and returns its result as parsed JSON.
json::Value js(Window& w, const std::string& body) {
  // The body is a function body, so it needs its own return, and it may use await. A thrown error
  // or a timeout is recorded as a test failure, but the caller still gets a null value and goes
  // on. A promise returned from the body is awaited too, which is why tests that start a long call
  // store it on window and return null.
  auto r = std::make_shared<JsResult>();
  webkit_web_view_call_async_javascript_function(static_cast<WebKitWebView*>(native_web_view(w)), body.c_str(), -1,
                                                 nullptr, nullptr, nullptr, nullptr, on_js_done,
                                                 new std::shared_ptr<JsResult>(r));
  EXPECT_TRUE(spin_until([&] { return r->done; })) << body;
  EXPECT_EQ(r->error, "") << body;
  auto v = json::parse(r->json.empty() ? "null" : r->json);
  return v ? *v : json::Value();
}

// Runs a script in the page without waiting for its result: for calls that close the window.
void js_no_wait(Window& w, const std::string& body) {
  // With no callback there is nothing to finish and no state to keep, so the window may go away
  // while the script is still running.
  webkit_web_view_call_async_javascript_function(static_cast<WebKitWebView*>(native_web_view(w)), body.c_str(), -1,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The URIs of the navigation requests the view decided on, whatever the decision; an emission hook sees every
// one, also those a handler ended.
struct NavigationLog {
  // Filled by the emission hook, so it holds requests whether they were allowed or refused, while
  // shown holds only URIs the view really took on. Comparing the two tells a refused navigation
  // from one that never got as far as a decision.
  std::vector<std::string> decided;
  std::vector<std::string> shown;  // every URI the view moved to
  gulong hook = 0;
  gulong notify = 0;
  WebKitWebView* view = nullptr;

  // Both callbacks get this as their data, so the object has to stay at one address while they are
  // installed. The hook belongs to the signal and not to one view: it would also record the
  // decisions of any other web view alive at the time.
  explicit NavigationLog(Window& w) : view(static_cast<WebKitWebView*>(native_web_view(w))) {
    hook = g_signal_add_emission_hook(
        g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
        [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
          auto* log = static_cast<NavigationLog*>(data);
          // The parameter values start with the emitting instance at index 0, so the decision is
          // at 1 and its type at 2. Other decision types, such as new windows and responses, are
          // left out of the log.
          auto* decision = static_cast<WebKitPolicyDecision*>(g_value_get_object(&params[1]));
          if (g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            log->decided.emplace_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
          }
          // Returning TRUE keeps the hook installed; FALSE would remove it after the first
          // emission.
          return TRUE;
        },
        this, nullptr);
    notify = g_signal_connect(view, "notify::uri", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer data) {
                                const gchar* uri = webkit_web_view_get_uri(v);
                                static_cast<NavigationLog*>(data)->shown.emplace_back(uri ? uri : "");
                              }),
                              this);
  }
  // Removes both callbacks before the vectors they write to are gone. The view must still be alive
  // for the disconnect, so a log is declared after its window and is thereby destroyed before it.
  ~NavigationLog() {
    g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), hook);
    g_signal_handler_disconnect(view, notify);
  }
  bool saw(const std::string& uri) const { return std::ranges::find(decided, uri) != decided.end(); }
};

// Each test gets a fresh context, outbox and set of directories. A test usually takes options(),
// changes the hooks it cares about, passes them to open(), and drives the page through js() or
// call(). The toolkit is started once for the whole suite.
class ShellWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_toolkit()) << "no display: run under xvfb-run"; }

  void SetUp() override {
    ctx = std::make_shared<context::AppContext>();
    context::build_generated_context(context::fallback_asset_table(), *ctx);
    outbox = std::make_shared<Outbox>();
  }

  ShellOptions options() {
    ShellOptions o;
    o.outbox = outbox;
    o.open_url = [this](const std::string& url) { opened.push_back(url); };
    o.invoke = [box = outbox](std::string_view name, json::Value args, Reply reply) {
      if (name == "echo") {
        reply(json::to_compact(args));
      } else if (name == "emit_then_reply") {
        // Emits and replies from another thread, so the events and the reply have to cross to the
        // main loop. The thread is detached and therefore holds its own copies of the outbox
        // pointer and the reply. The order of these three calls is the order the page is expected
        // to see.
        std::thread([box, reply] {
          box->emit("progress", R"({"n":1})");
          box->emit("progress", R"({"n":2})");
          reply(std::string(R"({"done":true})"));
        }).detach();
      } else if (name == "fail") {
        reply(std::unexpected(std::string("Failed to load image: bad photo")));
      } else {
        return false;
      }
      return true;
    };
    return o;
  }

  // Returns only once the page reports ready, so callers can use the bridge at once. A failed
  // start is recorded as a failure and gives a null pointer, which each caller checks with
  // ASSERT_TRUE before dereferencing.
  std::shared_ptr<Window> open(ShellOptions o) {
    auto w = open_main_window(ctx, std::move(o));
    EXPECT_TRUE(w) << (w ? "" : w.error());
    if (!w) return nullptr;
    EXPECT_TRUE(spin_until([&] { return page_ready(**w); })) << "the page did not load";
    return *w;
  }

  // For closes that nothing holds back. A page with a guarded close would keep the window open,
  // and the wait here would run out and fail.
  void close(Window& w) {
    request_close(w);
    EXPECT_TRUE(spin_until([&] { return is_closed(w); }));
  }

  // Must stay ahead of the environment members: members are initialised in declaration order, and
  // the two XDG values are built from data.path.
  test::TempDir data;
  test::ScopedEnv xdg_data{"XDG_DATA_HOME", (data.path / "data").string()};
  test::ScopedEnv xdg_cache{"XDG_CACHE_HOME", (data.path / "cache").string()};
  test::ScopedEnv shader_cache{"MESA_SHADER_CACHE_DISABLE", "true"};
  std::shared_ptr<context::AppContext> ctx;
  std::shared_ptr<Outbox> outbox;
  std::vector<std::string> opened;
};

// Turns a rejected promise into an ordinary value, so a refusal can be compared like any reply and
// js() sees no script error. The await has to be inside the try, otherwise the rejection would
// pass the catch. Expects cmd and args to be declared ahead of it, as call() does.
const std::string kCall =
    "const ipc = window.__BRISQUEL_IPC__; try { return {ok: await ipc.invoke(cmd, args)}; } "
    "catch (e) { return {error: e}; }";

// The command is written as a quoted JSON string, so echo becomes const cmd = "echo". args_json is
// pasted in as source text and must therefore be a valid JavaScript expression.
json::Value call(Window& w, const std::string& cmd, const std::string& args_json = "{}") {
  return js(w, "const cmd = " + json::to_compact(cmd) + "; const args = " + args_json + "; " + kCall);
}

}  // namespace

TEST_F(ShellWindow, ServesThePageFromTheEmbeddedTable) {
  auto w = open(options());
  ASSERT_TRUE(w);
  EXPECT_EQ(js(*w, "return document.title;"), "Brisquel");
  EXPECT_EQ(js(*w, "return location.href;"), "app://localhost/index.html");
  // The page's module script ran under the content-security policy; an inline script does not.
  // The bridge is ready before the page's module script has run: wait for the document's parse to end.
  EXPECT_EQ(js(*w,
               "if (document.readyState === 'loading')"
               "  await new Promise((r) => document.addEventListener('DOMContentLoaded', r));"
               "return document.documentElement.dataset.ready;"),
            "1");
  // The listener is set up before the script is added, so the violation event cannot be missed. An
  // allowed inline script would run during appendChild, so inlineRan is already meaningful on the
  // next statement.
  EXPECT_EQ(js(*w,
               "const refused = new Promise((r) => document.addEventListener('securitypolicyviolation',"
               "  (e) => r(e.effectiveDirective), {once: true}));"
               "const s = document.createElement('script'); s.textContent = 'window.inlineRan = true';"
               "document.head.appendChild(s); return [window.inlineRan === true, await refused];"),
            json::Value::parse(R"([false, "script-src-elem"])"));
  // The trailing slash is deliberate: the asset is still found, with its own content type. The
  // request after it uses a path that looks like a route of the app, and it gets the page's HTML
  // back.
  EXPECT_EQ(js(*w, "const r = await fetch('/assets/page.css/'); return [r.status, r.headers.get('content-type')];"),
            json::Value::parse(R"([200, "text/css"])"));
  EXPECT_EQ(js(*w, "return (await (await fetch('/editor/settings')).text()).includes('<title>Brisquel</title>');"),
            true);
  EXPECT_EQ(js(*w, "return typeof window.webkit.messageHandlers.brisquel.postMessage;"), "function");
  // GL compositing only on a graphics device; without one the view draws on the CPU.
  WebKitSettings* settings = webkit_web_view_get_settings(static_cast<WebKitWebView*>(native_web_view(*w)));
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
            !gpu_compositing_available("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE")));
  // Shown once the page's own call for it is answered.
  EXPECT_TRUE(spin_until([&] {
    return js(*w, "return document.getElementById('version').textContent;") == "Version 0.3.6";
  })) << js(*w, "return document.getElementById('version').textContent;");
}

TEST_F(ShellWindow, CallsRepliesEventsAndRefusals) {
  auto w = open(options());
  ASSERT_TRUE(w);
  EXPECT_EQ(call(*w, "echo", R"({"imagePath": "/tmp/a b.jpg", "n": [1, 2]})"),
            json::Value::parse(R"({"ok": {"imagePath": "/tmp/a b.jpg", "n": [1, 2]}})"));
  EXPECT_EQ(call(*w, "fail"), json::Value::parse(R"({"error": "Failed to load image: bad photo"})"));
  EXPECT_EQ(call(*w, "no_such_command"), json::Value::parse(R"({"error": "Command no_such_command not found"})"));
  // Two different refusals are told apart by their text: "not allowed by ACL" for a command that
  // was not granted, and "not found" for one that passed the grant check but has no handler.
  EXPECT_EQ(call(*w, "plugin:window|set_size"),
            json::Value::parse(R"({"error": "Command plugin:window|set_size not allowed by ACL"})"));
  EXPECT_EQ(call(*w, "plugin:process|exit"),
            json::Value::parse(R"({"error": "Command plugin:process|exit not allowed by ACL"})"));
  // Granted, but the shell has no generic file command.
  EXPECT_EQ(call(*w, "plugin:fs|read_file", R"({"path": "/etc/passwd"})"),
            json::Value::parse(R"({"error": "Command plugin:fs|read_file not found"})"));
  EXPECT_EQ(call(*w, "plugin:app|version"), json::Value::parse(R"({"ok": "0.3.6"})"));

  // Events emitted before a reply reach the page before it; unlisten is immediate.
  EXPECT_EQ(js(*w, R"(const ipc = window.__BRISQUEL_IPC__; const seen = [];
      const id = ipc.listen("progress", (p) => seen.push("event " + p.n));
      const other = ipc.listen("progress", (p) => seen.push("second " + p.n));
      ipc.unlisten(other);
      const v = await ipc.invoke("emit_then_reply", {});
      seen.push("reply " + v.done);
      ipc.unlisten(id);
      return seen;)"),
            json::Value::parse(R"(["event 1", "event 2", "reply true"])"));

  // Many calls in flight come back to their own promises.
  EXPECT_EQ(js(*w, R"(const ipc = window.__BRISQUEL_IPC__;
      const all = await Promise.all([...Array(50).keys()].map((i) => ipc.invoke("echo", {i})));
      return all.every((v, i) => v.i === i);)"),
            true);
}

TEST_F(ShellWindow, BytesReachThePageAsBinary) {
  // A cut-out's worth of bytes with a pattern that shows any byte moved, dropped or re-encoded on the way.
  auto held = std::make_shared<std::vector<std::uint8_t>>(size_t{1200} * 1200 * 4);
  // i * 7 alone repeats every 256 bytes, so a block shifted by 256 would go unnoticed; the i / 251
  // term breaks that period. Index 0 gives 0, while index 256 gives 1792 + 1 = 1793, which is 1
  // after the mask. The page computes the same formula to check each byte.
  for (size_t i = 0; i < held->size(); ++i) (*held)[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
  // A layer of a few bytes, asked beside a large one.
  auto tiny =
      std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2});
  std::vector<std::string> asked;
  ShellOptions o = options();
  // The owner travels with the raw pointer, so the buffer stays alive for as long as the holder
  // keeps the HeldBytes. An empty optional is what the page sees as the rejection "The preview
  // layer is no longer held".
  o.bytes = [&](std::string_view name) -> std::optional<HeldBytes> {
    asked.emplace_back(name);
    if (name == "tiny") return HeldBytes{.owner = tiny, .data = tiny->data(), .size = tiny->size()};
    if (name != "layer-1") return std::nullopt;
    return HeldBytes{.owner = held, .data = held->data(), .size = held->size()};
  };
  auto w = open(std::move(o));
  ASSERT_TRUE(w);
  // The result is an array of separate checks. The third entry is the index of the first wrong
  // byte, or -1 if none is wrong, and 5760000 is 1200 * 1200 * 4. The fifth shows that the bridge
  // leaves no __BRISQUEL_BYTES__ global visible to the page.
  EXPECT_EQ(js(*w, R"(const ipc = window.__BRISQUEL_IPC__;
      const u = await ipc.bytes("layer-1");
      let bad = -1;
      for (let i = 0; i < u.length; i++) if (u[i] !== ((i * 7 + Math.floor(i / 251)) & 255)) { bad = i; break; }
      let missing;
      try { await ipc.bytes("gone"); } catch (e) { missing = String(e); }
      // A buffer large enough holds them, its bytes past theirs left as they were; a smaller one is not touched.
      const into = new ArrayBuffer(u.length + 8);
      new Uint8Array(into).fill(3);
      const again = await ipc.bytes("layer-1", into);
      const same = again.buffer === into && again.byteOffset === 0 && again.length === u.length &&
        again.every((v, i) => v === u[i]) && new Uint8Array(into, u.length).every((v) => v === 3);
      const small = new ArrayBuffer(16);
      new Uint8Array(small).fill(3);
      const fresh = await ipc.bytes("layer-1", small);
      const untouched = fresh.buffer !== small && fresh.length === u.length && new Uint8Array(small).every((v) => v === 3);
      // Two asks at once, as a cut-out and its shadow come: each answer whole.
      const [big, little] = await Promise.all([ipc.bytes("layer-1"), ipc.bytes("tiny")]);
      const both = big.every((v, i) => v === u[i]) && [...little].join() === "9,8,7,6,5,4,3,2,1,0,1,2";
      return [u instanceof Uint8Array, u.length, bad, missing, typeof window.__BRISQUEL_BYTES__, same, untouched, both];)"),
            json::Value::parse(
                R"([true, 5760000, -1, "The preview layer is no longer held", "undefined", true, true, true])"));
  // One entry per request and none answered from a cache: the first read, the missing name, the
  // two reads with a buffer supplied, and then the pair asked together in the order they were
  // started.
  EXPECT_EQ(asked, (std::vector<std::string>{"layer-1", "gone", "layer-1", "layer-1", "layer-1", "tiny"}));
  close(*w);
}

TEST_F(ShellWindow, LinksAndNavigation) {
  auto w = open(options());
  ASSERT_TRUE(w);
  EXPECT_EQ(call(*w, "plugin:opener|open_url", R"({"url": "https://www.nvidia.com/drivers"})"),
            json::Value::parse(R"({"ok": null})"));
  EXPECT_EQ(call(*w, "plugin:opener|open_url", R"({"url": "file:///etc/passwd"})"),
            json::Value::parse(R"({"error": "Not allowed to open url file:///etc/passwd"})"));
  EXPECT_EQ(call(*w, "plugin:opener|open_url", R"({"url": "http://example.com/"})"),
            json::Value::parse(R"({"error": "Not allowed to open url http://example.com/"})"));
  // The refused file and plain http addresses never reached the opener callback; only the accepted
  // https one did.
  EXPECT_EQ(opened, std::vector<std::string>{"https://www.nvidia.com/drivers"});

  // New windows and navigation away from the app are refused; the page stays and keeps working.
  EXPECT_EQ(js(*w, "return window.open('https://example.com/') === null;"), true);
  // Created after the window.open check, so its lists cover only the navigations that follow.
  NavigationLog log(*w);
  js(*w, "location.href = 'https://example.com/'; return null;");
  EXPECT_TRUE(spin_until([&] { return log.saw("https://example.com/"); }));
  // WebKit stops this one itself, before any decision.
  js(*w, "location.href = 'file:///etc/passwd'; return null;");
  // A script still runs and reports the old address, so the refused navigations did not replace
  // the document.
  EXPECT_EQ(js(*w, "return location.href;"), "app://localhost/index.html");
  EXPECT_EQ(call(*w, "plugin:app|version"), json::Value::parse(R"({"ok": "0.3.6"})"));
  EXPECT_EQ(webkit_web_view_get_uri(static_cast<WebKitWebView*>(native_web_view(*w))),
            std::string("app://localhost/index.html"));
  // Navigation inside the app is fine: the bridge is back after the load.
  js(*w, "location.href = '/index.html?again'; return null;");
  // The readiness check comes first, so the script is not sent while the bridge is missing. The
  // query string then proves that this is the new document and not the old one still answering.
  ASSERT_TRUE(spin_until([&] { return page_ready(*w) && js(*w, "return location.search;") == "?again"; }));
  EXPECT_EQ(call(*w, "echo", R"({"a": 1})"), json::Value::parse(R"({"ok": {"a": 1}})"));
  // A refused navigation would have started before the one that followed it.
  EXPECT_FALSE(log.shown.empty());
  // The check above for a non-empty log matters here, because this loop would pass without testing
  // anything if no change of address had been recorded.
  for (const std::string& uri : log.shown) EXPECT_TRUE(uri.starts_with("app://localhost/")) << uri;
}

// The first open window of the given kind other than the main one.
template <class Pred>
GtkWindow* find_dialog(Pred is_kind) {
  // Stays null if no such window appears within the default 30 seconds, so callers assert on it.
  // Hidden toplevels are skipped.
  GtkWindow* found = nullptr;
  spin_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !found; l = l->next)
      if (is_kind(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    // The list is the caller's to free, but the windows in it still belong to GTK, so only the
    // list itself is released.
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

TEST_F(ShellWindow, DialogsAnswerThePage) {
  auto w = open(options());
  ASSERT_TRUE(w);
  // The promise is parked on window.pending and the script returns null straight away. Awaiting it
  // here would block js() until the dialog was answered, and it is this test that has to answer
  // it.
  js(*w, R"(window.pending = window.__BRISQUEL_IPC__.invoke("plugin:dialog|open", {options: {multiple: true,
      title: "Choose photos", filters: [{name: "Images", extensions: ["jpg", "png"]}]}}); return null;)");
  GtkWindow* chooser = find_dialog([](gpointer p) { return GTK_IS_FILE_CHOOSER_DIALOG(p); });
  ASSERT_NE(chooser, nullptr);
  EXPECT_STREQ(gtk_window_get_title(chooser), "Choose photos");
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
  ASSERT_EQ(g_slist_length(filters), 1u);
  gchar* described = g_variant_print(gtk_file_filter_to_gvariant(GTK_FILE_FILTER(filters->data)), FALSE);
  // Each extension is expected in lower and upper case, since the patterns are matched
  // case-sensitively: jpg alone would hide IMG_0001.JPG.
  EXPECT_EQ(std::string(described), "('Images', [(0, '*.jpg'), (0, '*.JPG'), (0, '*.png'), (0, '*.PNG')])");
  g_free(described);
  g_slist_free(filters);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  // A cancelled chooser resolves with null rather than rejecting, so the page can tell "nothing
  // chosen" from an error.
  EXPECT_TRUE(js(*w, "return await window.pending;").is_null());

  // Both answers in turn, each with a new dialog: accept resolves to true and reject to false.
  const std::pair<int, bool> answers[] = {{GTK_RESPONSE_ACCEPT, true}, {GTK_RESPONSE_REJECT, false}};
  for (const auto& [response, expected] : answers) {
    js(*w, R"(window.pending = window.__BRISQUEL_IPC__.invoke("plugin:dialog|ask",
        {message: "Replace the photo?", title: "Replace", kind: "warning"}); return null;)");
    GtkWindow* ask = find_dialog([](gpointer p) { return GTK_IS_MESSAGE_DIALOG(p); });
    ASSERT_NE(ask, nullptr);
    EXPECT_STREQ(gtk_window_get_title(ask), "Replace");
    gtk_dialog_response(GTK_DIALOG(ask), response);
    EXPECT_EQ(js(*w, "return await window.pending;"), expected);
  }
}

TEST_F(ShellWindow, RestartStartsTheProgramAgainAndCloses) {
  const fs::path marker = data.path / "relaunched";
  ShellOptions o = options();
  o.relaunch_program = "/bin/sh";
  // With sh -c, the first argument after the command string becomes $0. The marker therefore
  // contains "again" only if the whole argument list arrived intact and in order.
  o.relaunch_args = {"-c", "echo \"$0\" > " + marker.string(), "again"};
  bool close_hook = false;
  o.hooks.on_close_requested = [&](const WindowOps&) { close_hook = true; };
  auto w = open(std::move(o));
  ASSERT_TRUE(w);
  // The window closes under the call, so its result is never read.
  js_no_wait(*w, "window.__BRISQUEL_IPC__.invoke('plugin:process|restart');");
  EXPECT_TRUE(spin_until([&] { return is_closed(*w); }));
  EXPECT_TRUE(close_hook);
  // The shell creates the file for the redirection before echo writes to it, so existence alone is
  // not enough. The exists test must come first, because file_size throws for a missing file.
  EXPECT_TRUE(spin_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  std::ifstream in(marker);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "again");
}

// Answers the drop target's request for data. The list ends with a null pointer, and the %20 in
// the second URI lets the test check that the page receives a decoded path with a real space.
void give_dragged_files(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint) {
  const gchar* uris[] = {"file:///photos/IMG_0001.JPG", "file:///photos/a%20b.png", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// A real drag from another window of this process, moved by XTest: the page hears enter, over, leave and drop
// with the dropped files' paths.
TEST_F(ShellWindow, DragAndDropReportsPaths) {
  auto w = open(options());
  ASSERT_TRUE(w);
  _XDisplay* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  GtkWindow* main_window = static_cast<GtkWindow*>(native_window(*w));
  // Puts the main window to the right of the 200 by 200 source window, so the pointer can leave
  // one and enter the other, and screen x minus 400 is the x inside the page.
  gtk_window_move(main_window, 400, 0);

  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  // Only button 1 starts a drag. No targets are given here; the next call adds the URI ones.
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(box);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give_dragged_files), nullptr);
  // Counters and not flags, because the test performs two drags and waits for the first or the
  // second by number.
  int begun = 0, ended = 0;
  g_signal_connect(box, "drag-begin",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer n) { ++*static_cast<int*>(n); }), &begun);
  g_signal_connect(box, "drag-end",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer n) { ++*static_cast<int*>(n); }), &ended);
  gtk_widget_show_all(source);
  // Both windows where the X server puts them.
  const auto origin = [](GtkWidget* widget) {
    GdkWindow* win = gtk_widget_get_window(widget);
    int ox = -1, oy = -1;
    if (win && gtk_widget_get_mapped(widget)) gdk_window_get_origin(win, &ox, &oy);
    return std::pair{ox, oy};
  };
  // The fake pointer works in screen coordinates, so nothing may be sent until both windows are
  // mapped and where the test expects them. Until a widget is mapped, origin() gives -1, -1, which
  // cannot match the source's 0, 0.
  ASSERT_TRUE(spin_until([&] {
    int mx = 0, my = 0;
    gtk_window_get_position(main_window, &mx, &my);
    return origin(source) == std::pair{0, 0} && mx == 400 && origin(GTK_WIDGET(main_window)).first >= 400 &&
           gtk_widget_get_mapped(box);
  }));

  // Each event is kept as a [name, payload] pair in arrival order, and the checks below read the
  // whole sequence from this one array.
  js(*w, R"(window.drags = []; const ipc = window.__BRISQUEL_IPC__;
      for (const name of ["drag-enter", "drag-over", "drag-drop", "drag-leave"])
        ipc.listen(name, (p) => window.drags.push([name, p]));
      return null;)");
  const auto seen = [&](const char* kind) {
    return js(*w, std::string("return window.drags.filter((d) => d[0] === '") + kind + "').length;").get<int>();
  };
  const auto wait_seen = [&](const char* kind, int n) {
    EXPECT_TRUE(spin_until([&] { return seen(kind) >= n; }, std::chrono::seconds(10)))
        << kind << ": " << js(*w, "return window.drags;").dump();
  };
  // Pointer moves paced a little so that every one reaches the drag code as a motion of its own.
  const auto move = [&](int px, int py) {
    // Screen -1 means the one the pointer is on, and the coordinates are absolute. The request
    // only sits in Xlib's buffer until it is flushed, so without XFlush the pause that follows
    // would wait for a motion that was never sent.
    XTestFakeMotionEvent(x, -1, px, py, 0);
    XFlush(x);
    spin_for(std::chrono::milliseconds(30));
  };
  const auto button = [&](bool down) {
    XTestFakeButtonEvent(x, 1, down ? 1 : 0, 0);
    XFlush(x);
  };
  // Into the window and back out: enter, over, leave.
  move(100, 100);
  button(true);
  // Moves 20 and 30 pixels from the press. GTK starts a drag only once the pointer has travelled
  // past its threshold with the button held.
  move(120, 130);
  ASSERT_TRUE(spin_until([&] { return begun == 1; })) << "the drag did not start";
  // Steps 150, 180 and so on up to 690; from 420 onwards the pointer is over the main window,
  // whose left edge is at 400.
  for (int px = 150; px <= 700; px += 30) move(px, 150);
  move(710, 160);
  wait_seen("drag-over", 1);
  // Back out in larger steps, 680 down to 140. The first position left of the main window is 380,
  // and that is where the leave is due.
  for (int px = 680; px >= 100; px -= 60) move(px, 150);
  wait_seen("drag-leave", 1);
  // Released away from the page, so there must be no drop. Waiting for the end of this drag keeps
  // its late signals out of the next one.
  button(false);
  ASSERT_TRUE(spin_until([&] { return ended == 1; })) << "the refused drag did not end";
  // Again, dropped this time.
  move(100, 100);
  button(true);
  move(120, 130);
  ASSERT_TRUE(spin_until([&] { return begun == 2; })) << "the second drag did not start";
  for (int px = 150; px <= 700; px += 30) move(px, 150);
  move(705, 155);
  // Waits until the last reported position is the final one before releasing: 705 - 400 = 305
  // across, and 155 down. Otherwise the drop could come while earlier motions were still on their
  // way.
  ASSERT_TRUE(spin_until([&] {
    return js(*w,
              "const o = window.drags.filter((d) => d[0] === 'drag-over').pop(); return o ? o[1].position : null;") ==
           json::Value::parse(R"({"x": 305, "y": 155})");
  })) << js(*w, "return window.drags;").dump();
  button(false);
  wait_seen("drag-drop", 1);
  const json::Value drags = js(*w, "return window.drags;");
  std::vector<std::string> kinds;
  // Collapses runs of the same event, since the number of drag-over reports depends on timing. GTK
  // signals a leave just before a drop as well; the expected list has none there, so the page must
  // not hear that one.
  for (const auto& d : drags)
    if (kinds.empty() || kinds.back() != d[0]) kinds.push_back(d[0]);
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"drag-enter", "drag-over", "drag-leave", "drag-enter", "drag-over", "drag-drop"}))
      << drags.dump();
  const json::Value paths = json::Value::parse(R"(["/photos/IMG_0001.JPG", "/photos/a b.png"])");
  EXPECT_EQ(drags.front()[1]["paths"], paths);
  EXPECT_EQ(drags.back()[1]["paths"], paths);
  EXPECT_EQ(drags.back()[1]["position"], json::Value::parse(R"({"x": 305, "y": 155})"));
  gtk_widget_destroy(source);
}

TEST_F(ShellWindow, SetupErrorStopsTheStart) {
  ShellOptions o = options();
  o.hooks.setup = [](const WindowOps&) -> std::expected<void, std::string> { return std::unexpected("no settings"); };
  // Calls open_main_window directly, because the fixture's open() would count the expected error
  // as a failure.
  auto w = open_main_window(ctx, std::move(o));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "no settings");
}

TEST_F(ShellWindow, Snapshot) {
  auto w = open(options());
  ASSERT_TRUE(w);
  // Painted: the document and its stylesheet are loaded and two frames have gone by.
  js(*w,
     "if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r));"
     "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      static_cast<WebKitWebView*>(native_web_view(*w)), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
      nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        // The error is not collected: a failed snapshot leaves surface null, which the assertion
        // after the wait reports. On success the surface belongs to the test, which destroys it at
        // the end.
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(spin_until([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  fs::create_directories(BRISQUEL_ARTIFACTS_DIR);
  const std::string file = std::string(BRISQUEL_ARTIFACTS_DIR) + "/window-snapshot.png";
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, file.c_str()), CAIRO_STATUS_SUCCESS);
  // The page painted something other than a blank view: the card and the button differ from the background.
  cairo_surface_flush(shot.surface);
  // Reading the pixel memory directly is valid only after the flush above, which completes any
  // pending drawing.
  const unsigned char* px = cairo_image_surface_get_data(shot.surface);
  const int stride = cairo_image_surface_get_stride(shot.surface);
  const int width = cairo_image_surface_get_width(shot.surface);
  const int height = cairo_image_surface_get_height(shot.surface);
  EXPECT_GE(width, 900);
  EXPECT_GE(height, 600);
  std::set<std::uint32_t> colours;
  // Samples every seventh pixel in both directions, which for 900 by 600 is 129 * 86 = 11094
  // points. Rows are stepped by stride and not by width * 4, because rows may be padded.
  for (int y = 0; y < height; y += 7)
    for (int x = 0; x < width; x += 7) colours.insert(*reinterpret_cast<const std::uint32_t*>(px + y * stride + x * 4));
  EXPECT_GT(colours.size(), 3u);
  cairo_surface_destroy(shot.surface);
}

// Saved on close and restored at the next start, in physical pixels.
TEST_F(ShellWindow, GeometryRoundTrip) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  using Pos = std::optional<std::pair<std::int32_t, std::int32_t>>;
  // Sizes and positions in unscaled units; the test multiplies them by the scale factor, so at
  // scale 2 the first case becomes 2560 by 1440 at 200, 100. The second case has a negative x,
  // which checks that the sign survives the round trip.
  struct Case {
    std::uint32_t w, h;
    std::int32_t x, y;
  } cases[] = {{1280, 720, 100, 50}, {1000, 640, -150, 30}};
  for (const Case& c : cases) {
    Size saved_size;
    Pos saved_pos;
    ShellOptions o = options();
    // The geometry has to be read inside this hook, while the window still exists: after the
    // close, inner_size() is empty, as checked further down.
    o.hooks.on_close_requested = [&](const WindowOps& ops) {
      saved_size = ops.inner_size();
      saved_pos = ops.outer_position();
    };
    auto first = open(std::move(o));
    ASSERT_TRUE(first);
    const int scale = gtk_widget_get_scale_factor(static_cast<GtkWidget*>(native_window(*first)));
    const char* gdk_scale = std::getenv("GDK_SCALE");
    EXPECT_EQ(scale, gdk_scale ? std::atoi(gdk_scale) : 1);
    const Size want_size = std::pair{c.w * scale, c.h * scale};
    const Pos want_pos = std::pair{c.x * scale, c.y * scale};
    WindowOps ops = window_ops(*first);
    ops.set_inner_size(want_size->first, want_size->second);
    ops.set_outer_position(want_pos->first, want_pos->second);
    // The setters only make requests that take effect later through the X server, so the result is
    // polled and not read back at once.
    EXPECT_TRUE(spin_until([&] { return ops.inner_size() == want_size && ops.outer_position() == want_pos; }))
        << "size " << ops.inner_size()->first << "x" << ops.inner_size()->second << " at "
        << ops.outer_position()->first << "," << ops.outer_position()->second;
    close(*first);
    EXPECT_EQ(saved_size, want_size);
    EXPECT_EQ(saved_pos, want_pos);
    EXPECT_FALSE(ops.inner_size()) << "a closed window reports nothing";

    ShellOptions again = options();
    // Restores during setup, as a program would at its next start. Returning an empty expected
    // lets the start continue; an error here would stop it.
    again.hooks.setup = [&](const WindowOps& o2) -> std::expected<void, std::string> {
      o2.set_inner_size(saved_size->first, saved_size->second);
      o2.set_outer_position(saved_pos->first, saved_pos->second);
      return {};
    };
    auto second = open(std::move(again));
    ASSERT_TRUE(second);
    WindowOps ops2 = window_ops(*second);
    EXPECT_TRUE(spin_until([&] { return ops2.inner_size() == want_size && ops2.outer_position() == want_pos; }))
        << "restored " << ops2.inner_size()->first << "x" << ops2.inner_size()->second << " at "
        << ops2.outer_position()->first << "," << ops2.outer_position()->second;
    close(*second);
  }
}

// A reload is a new page: call ids start over, yet a reply to a call the old page made never settles a call of the
// new one. The window offers no reload of its own: no context menu, no reload key.
TEST_F(ShellWindow, AReloadIsANewPage) {
  // Replies kept back by the test, so it decides when each is answered, even after the page that
  // asked has gone.
  std::vector<Reply> held;
  ShellOptions o = options();
  // base copies the fixture's handler before the assignment replaces it, so other commands still
  // work. Returning true without replying leaves the page's promise pending.
  o.invoke = [&held, base = o.invoke](std::string_view name, json::Value args, Reply reply) {
    if (name != "held") return base(name, std::move(args), std::move(reply));
    held.push_back(std::move(reply));
    return true;
  };
  auto w = open(std::move(o));
  ASSERT_TRUE(w);
  js(*w, "window.oldCall = window.__BRISQUEL_IPC__.invoke('held', {}); return null;");
  ASSERT_TRUE(spin_until([&] { return held.size() == 1; }));
  js_no_wait(*w, "location.reload();");
  // page_ready alone could still be true for the old document. The missing oldCall shows that the
  // globals were reset, which means the new page is running.
  ASSERT_TRUE(spin_until([&] { return page_ready(*w) && js(*w, "return window.oldCall === undefined;") == true; }));
  js(*w, "window.newCall = window.__BRISQUEL_IPC__.invoke('held', {}); return null;");
  ASSERT_TRUE(spin_until([&] { return held.size() == 2; }));
  // Answers the old page's call. Since call ids start over, this reply could carry the same id as
  // newCall, which is the mix-up being tested.
  held[0](std::string(R"({"from": "the old page"})"));
  spin_for(std::chrono::milliseconds(200));
  // The race gives "pending" if newCall has not settled within 100 ms; had the old reply been
  // delivered to it, the race would return that object instead.
  EXPECT_EQ(
      js(*w,
         R"(return await Promise.race([window.newCall, new Promise((r) => setTimeout(() => r("pending"), 100))]);)"),
      "pending");
  held[1](std::string(R"({"from": "the new page"})"));
  EXPECT_EQ(js(*w, "return await window.newCall;"), json::Value::parse(R"({"from": "the new page"})"));

  // A right click opens no menu; F5 and Ctrl+R leave the page as it is.
  js(*w, "window.marker = 1; return null;");
  auto* view = static_cast<WebKitWebView*>(native_web_view(*w));
  _XDisplay* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
  // Aims at the middle of the view, converted to screen coordinates by adding the origin of its
  // window.
  XTestFakeMotionEvent(x, -1, ox + gtk_widget_get_allocated_width(GTK_WIDGET(view)) / 2,
                       oy + gtk_widget_get_allocated_height(GTK_WIDGET(view)) / 2, 0);
  XTestFakeButtonEvent(x, 3, 1, 0);
  XTestFakeButtonEvent(x, 3, 0, 0);
  XFlush(x);
  bool menu = false;
  // The return value is not used, since running out of time is the good outcome here; the loop
  // ends early only if a menu shows up.
  spin_until(
      [&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          // An open GTK menu lives in a toplevel popup window as its only child, so looking at the
          // child of each visible toplevel finds it.
          GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
          if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && child && GTK_IS_MENU(child)) menu = true;
        }
        g_list_free(all);
        return menu;
      },
      std::chrono::milliseconds(1500));
  EXPECT_FALSE(menu) << "a context menu opened";
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  for (const auto& [key, state] : {std::pair{GDK_KEY_F5, 0u}, std::pair{GDK_KEY_r, unsigned(GDK_CONTROL_MASK)}}) {
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    // Freeing the event also drops a reference to its window, so the event needs one of its own;
    // without it the window would lose a reference it still needs.
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
    e->key.keyval = key;
    e->key.state = state;
    e->key.send_event = TRUE;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  spin_for(std::chrono::milliseconds(500));
  // marker was set on the window object before the keys were sent, and a reload would have cleared
  // it, giving null.
  EXPECT_EQ(js(*w, "return window.marker ?? null;"), 1);
}

// While the page has a run under way, the user's close becomes the page's question: the window stays until the page
// closes it. Without a run, after a reload, or with the page not answering, the close goes ahead.
TEST_F(ShellWindow, ACloseDuringARunAsksThePageFirst) {
  // before_close runs once the guard is on and decides whether it still holds when the close
  // arrives. page_asked selects the branch: true means the window must wait for the page, false
  // means it must close without the page's consent.
  struct Case {
    const char* name;
    const char* before_close;  // script run after the page guarded the close
    bool page_asked;
  };
  // The timers let js() get its result back before the page reloads or freezes. The last script
  // starts a busy loop 300 ms later that blocks the page for 8 seconds, so it cannot answer a
  // close in that time.
  const Case cases[] = {
      {"a run under way", "", true},
      {"the run ended", "await window.__BRISQUEL_IPC__.invoke('plugin:window|guard_close', {guarded: false});", false},
      {"a reload", "setTimeout(() => location.reload(), 0);", false},
      {"a page that does not answer",
       "setTimeout(() => { const t = Date.now(); while (Date.now() - t < 8000); }, 300);", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool close_hook = false;
    ShellOptions o = options();
    o.hooks.on_close_requested = [&](const WindowOps&) { close_hook = true; };
    auto w = open(std::move(o));
    ASSERT_TRUE(w);
    js(*w, "window.asked = 0; window.__BRISQUEL_IPC__.listen('close-requested', () => window.asked++); return null;");
    EXPECT_EQ(call(*w, "plugin:window|guard_close", R"({"guarded": true})"), json::Value::parse(R"({"ok": null})"));
    js(*w, std::string(c.before_close) + " return null;");
    // Without this wait the close could reach the old document, whose guard is still on. asked is
    // set only by the script above, so it is undefined in the reloaded page.
    if (std::string_view(c.name) == "a reload") {
      ASSERT_TRUE(spin_until([&] { return page_ready(*w) && js(*w, "return window.asked === undefined;") == true; }));
    }
    if (!c.page_asked) {
      // Each close asks again; the one the page cannot hold goes ahead.
      EXPECT_TRUE(spin_until(
          [&] {
            // In the unresponsive case the first request may arrive before the busy loop starts
            // and be answered normally. Repeating it every 200 ms makes sure that some requests
            // fall inside the frozen period, and the 20 second limit outlasts those 8 seconds.
            request_close(*w);
            spin_for(std::chrono::milliseconds(200));
            return is_closed(*w);
          },
          std::chrono::seconds(20)));
      EXPECT_TRUE(close_hook);
      continue;
    }
    // Two requests with no main loop turn between them, like an impatient user; together they must
    // raise one question.
    request_close(*w);
    request_close(*w);
    ASSERT_TRUE(spin_until([&] { return js(*w, "return window.asked;") == 1; }));
    // Gives a second question time to arrive, so the count read next would show 2 if the burst had
    // not been merged.
    spin_for(std::chrono::milliseconds(300));
    EXPECT_EQ(js(*w, "return window.asked;"), 1) << "one question for a burst of closes";
    EXPECT_FALSE(is_closed(*w));
    // The close hook belongs to a close that goes ahead. Running it while the page is still being
    // asked would save state for a window that may stay open.
    EXPECT_FALSE(close_hook);
    // The user agreed: the page closes the window, which saves its geometry as on any close.
    js_no_wait(*w, "window.__BRISQUEL_IPC__.invoke('plugin:window|close');");
    EXPECT_TRUE(spin_until([&] { return is_closed(*w); }));
    EXPECT_TRUE(close_hook);
  }
}
