// Start-up of the editor window: time from the program's entry to the first painted page, and resident memory
// once it is shown (this process plus the web view's helper processes). Run under a display, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/bench_window_startup [runs]
#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

using namespace brisquel;
using Clock = std::chrono::steady_clock;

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

}  // namespace

int main(int argc, char** argv) {
  const auto t0 = Clock::now();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!shell::init_toolkit()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = i == 0 ? t0 : Clock::now();
    auto ctx = context::build_context_on_thread(context::app_asset_table());
    if (!ctx) return 1;
    auto w = shell::open_main_window(std::make_shared<const context::AppContext>(std::move(*ctx)), {});
    if (!w) return 1;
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
  return 0;
}
