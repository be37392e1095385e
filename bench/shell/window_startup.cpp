// Start-up of the editor window: time from the program's entry to the first painted page, and resident memory
// once it is shown (this process plus the web view's helper processes). Run under a display, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/bench_window_startup [runs]
// Each run also opens the window as the program does (the command layer behind the page, a fresh data folder with
// Studio chosen), with the page benchmarks' stall monitor (bench/stall_monitor.js) in the page from the first line
// of the document: it prints the time from the window shown to the first frame in which the page can be used (Studio's
// drop zone drawn), and every stall over 50 ms on the page's thread up to that frame.
#include <dirent.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "commands/app_handle.hpp"
#include "commands/dispatch.hpp"
#include "shell/shell.hpp"

using namespace brisquel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Resident memory of this process and its direct children (the web and network processes).
std::pair<long, long> memory_kib() {
  const pid_t self = getpid();
  long children = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) children += rss_kib(pid);
    }
    closedir(d);
  }
  return {rss_kib(self), children};
}

bool painted = false;

void on_painted(GObject* src, GAsyncResult* res, gpointer) {
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr))
    g_object_unref(v);
  painted = true;
}

// The first painted page of the window alone (no command layer behind it): cold and warm.
void first_painted_page(Clock::time_point t0, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = i == 0 ? t0 : Clock::now();
    auto ctx = context::build_context_on_thread(context::app_asset_table());
    if (!ctx) throw std::runtime_error("no context");
    auto w = shell::open_main_window(std::make_shared<const context::AppContext>(std::move(*ctx)), {});
    if (!w) throw std::runtime_error(w.error());
    while (!shell::page_ready(**w)) g_main_context_iteration(nullptr, TRUE);
    painted = false;
    webkit_web_view_call_async_javascript_function(
        static_cast<WebKitWebView*>(shell::native_web_view(**w)),
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));", -1, nullptr, nullptr,
        nullptr, nullptr, on_painted, nullptr);
    while (!painted) g_main_context_iteration(nullptr, TRUE);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (i == 0) {
      // Let the helper processes settle before reading memory.
      const auto until = Clock::now() + std::chrono::milliseconds(500);
      while (Clock::now() < until)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto [own, helpers] = memory_kib();
      std::printf("resident memory after start: program %.1f MiB, web view processes %.1f MiB, total %.1f MiB\n",
                  own / 1024.0, helpers / 1024.0, (own + helpers) / 1024.0);
    }
    shell::request_close(**w);
    while (!shell::is_closed(**w)) g_main_context_iteration(nullptr, TRUE);
  }
  std::printf("first painted page: cold %.0f ms", ms.front());
  if (ms.size() > 1) {
    std::vector<double> warm(ms.begin() + 1, ms.end());
    std::sort(warm.begin(), warm.end());
    std::printf(", warm median %.0f ms over %zu runs", warm[warm.size() / 2], warm.size());
  }
  std::printf("\n");
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::optional<std::string> answer;

void on_answer(GObject* src, GAsyncResult* res, gpointer) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
  if (!v) {
    answer = std::string("{\"error\": \"") + (error ? error->message : "no answer") + "\"}";
    if (error) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_json(v, 0);
  answer = text ? text : "null";
  g_free(text);
  g_object_unref(v);
}

// Resolves at the first frame drawn with Studio's drop zone on the page, with that frame's time and the monitor's
// stalls up to it.
constexpr const char* kFirstUsableFrame = R"js(
  return await new Promise((resolve) => {
    const seen = () => !!document.querySelector("[data-testid=drop-zone]");
    const frame = () => requestAnimationFrame(() => {
      if (!seen()) return frame();
      // The zone was laid out before this frame's paint: the next frame callback comes after it.
      requestAnimationFrame(() => {
        const at = performance.now();
        resolve({ origin: performance.timeOrigin, at, from: window.__monitorFrom ?? null,
                  stalls: window.__stallsNamed ? window.__stallsNamed().filter((s) => s.at < at) : null });
      });
    });
    frame();
    setTimeout(() => resolve({ error: "no drop zone after 20 s: " + document.body.innerText.slice(0, 300) }), 20000);
  });
)js";

// The window as the program opens it, from the window shown to the first frame the page can be used in.
void first_usable_frame(const std::string& monitor, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const fs::path home =
        fs::temp_directory_path() / ("bench-startup-" + std::to_string(getpid()) + "-" + std::to_string(i));
    const fs::path app_dir = home / "data" / "com.brisquel.desktop";
    fs::create_directories(app_dir);
    // The build's stand-in models, so that the page opens on Studio and not on the model choice.
    const fs::path models = fs::read_symlink("/proc/self/exe").parent_path() / ".." / "test-models";
    if (fs::exists(models)) fs::create_directory_symlink(fs::absolute(models), app_dir / "models");
    std::ofstream(app_dir / "settings.json")
        << R"({"bgModelId": "birefnet-lite-fp32", "mode": "studio", "telemetryNoticeShown": true,)"
           R"( "dismissBrushHint": true, "dismissGpuToast": true})";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

    auto ctx = context::build_context_on_thread(context::app_asset_table());
    if (!ctx) throw std::runtime_error("no context");
    auto outbox = std::make_shared<shell::Outbox>();
    const auto app = commands::make_app_handle(
        [outbox](std::string_view name, std::string_view payload) { outbox->emit(name, payload); });
    shell::ShellOptions options;
    options.outbox = outbox;
    options.invoke = [app](std::string_view name, json::Value args, shell::Reply reply) {
      return commands::invoke_parsed(name, std::move(args), app, std::move(reply));
    };
    const gint64 shown_us = g_get_real_time();
    auto w = shell::open_main_window(std::make_shared<const context::AppContext>(std::move(*ctx)), std::move(options));
    if (!w) throw std::runtime_error(w.error());
    // Before the page's document exists: the monitor runs ahead of the page's own scripts.
    auto* view = static_cast<WebKitWebView*>(shell::native_web_view(**w));
    const std::string script = monitor + "\nwindow.__monitorFrom = performance.now();";
    WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), user);
    webkit_user_script_unref(user);
    while (!shell::page_ready(**w)) g_main_context_iteration(nullptr, TRUE);
    answer.reset();
    webkit_web_view_call_async_javascript_function(view, kFirstUsableFrame, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_answer, nullptr);
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    auto r = json::parse(*answer);
    if (!r || !r->is_object() || !r->contains("at")) throw std::runtime_error("no first frame: " + *answer);
    const json::Value& v = *r;
    const double origin_ms = v["origin"].get<double>();
    const double at = v["at"].get<double>();
    const double from_shown = origin_ms + at - static_cast<double>(shown_us) / 1000.0;
    ms.push_back(from_shown);
    std::printf("run %d: window shown to the first usable frame %.0f ms (navigation start +%.0f ms, page %.0f ms)",
                i + 1, from_shown, origin_ms - static_cast<double>(shown_us) / 1000.0, at);
    if (!v["from"].is_number()) {
      std::printf("; the stall monitor was not in the page\n");
    } else {
      const json::Value& stalls = v["stalls"];
      std::printf("; monitor from %.0f ms, stalls over 50 ms: %zu\n", v["from"].get<double>(), stalls.size());
      for (const auto& st : stalls) {
        std::printf("    %.0f ms at %.0f ms", st["ms"].get<double>(), st["at"].get<double>());
        std::string calls;
        for (const auto& c : st["calls"]) calls += (calls.empty() ? "" : "; ") + c.get<std::string>();
        std::printf("%s\n", calls.empty() ? "" : (": " + calls).c_str());
      }
    }
    shell::request_close(**w);
    while (!shell::is_closed(**w)) g_main_context_iteration(nullptr, TRUE);
    fs::remove_all(home);
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("window shown to the first usable frame: first run %.0f ms, median %.0f ms over %zu runs\n", ms.front(),
              sorted[sorted.size() / 2], sorted.size());
}

}  // namespace

int main(int argc, char** argv) {
  const auto t0 = Clock::now();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!shell::init_toolkit()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const std::string monitor = read_text(fs::path(BRISQUEL_BENCH_DIR) / "stall_monitor.js");
  if (monitor.empty()) {
    std::fprintf(stderr, "bench/stall_monitor.js not found\n");
    return 1;
  }
  try {
    first_painted_page(t0, runs);
    first_usable_frame(monitor, runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
