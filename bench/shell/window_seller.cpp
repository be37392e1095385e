// The seller's session in the real window, driven through WebKitWebDriver: photos previewed one after another
// (the window process's memory after 1, 10, 20 and 50 of them), a photo previewed again after the others, and
// Export All of the first photos beside the console batch of the same photos and settings; first, Studio on one photo:
// a slider's change and an erase stroke's release to the new preview on screen, with each hop; then the page's UI
// thread during a scripted 20-photo Studio session (stalls over 50 ms, each named by the step before it). Run under
// a display:
//   bench_window_seller --make DIR [N]   writes N 24 MP photos into DIR (default 50)
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench_window_seller DIR [--exports N] [--feel RUNS] [--feel-only]
//       [--ui-only] [--bin BUILD/bin]
// --bin runs the program (and the console batch) of another build; --feel 0 leaves the Studio part out; --ui-only
// runs the 20-photo session alone.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../support.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

using namespace brisquel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

pid_t parent_of(pid_t pid, std::string* name = nullptr) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return -1;
  if (name) *name = text.substr(open + 1, close - open - 1);
  char state = 0;
  int ppid = -1;
  if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    if (pid > 0 && parent_of(pid) == parent) out.push_back(pid);
  }
  return out;
}

struct Driver {
  fs::path home;
  int port = free_port();
  std::optional<process::Child> child;
  httplib::Client http{"127.0.0.1", port};
  std::string session;
  pid_t window = -1;

  // With `log`, the driver's and the window's standard error go to that file, the preview's stage times included.
  explicit Driver(const fs::path& home_dir, const fs::path& log = {}) : home(home_dir) {
    process::Command cmd;
    cmd.program = "/usr/bin/WebKitWebDriver";
    cmd.args = {"--port=" + std::to_string(port)};
    if (!log.empty()) {
      cmd.program = "/bin/sh";
      cmd.args = {"-c", "exec /usr/bin/WebKitWebDriver --port=" + std::to_string(port) + " 2>\"$0\"", log.string()};
    }
    cmd.env = {{"HOME", home.string()},
               {"XDG_DATA_HOME", (home / "data").string()},
               {"XDG_CACHE_HOME", (home / "cache").string()},
               {"BRISQUEL_WEBDRIVER", "1"}};
    if (!log.empty())
      cmd.env.emplace_back("BRISQUEL_LOG",
                           "brisquel_lib::pipeline::preview=trace,brisquel_lib::models::lighting_iat=trace");
    cmd.stdout_mode = process::Output::Null;
    cmd.stderr_mode = process::Output::Null;
    cmd.new_process_group = true;
    auto c = process::spawn(cmd);
    if (!c) throw std::runtime_error(c.error());
    child.emplace(std::move(*c));
    http.set_read_timeout(600, 0);
    for (int i = 0; i < 200 && !http.Get("/status"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Driver() {
    if (!session.empty()) http.Delete(session);
    if (child) process::send_signal(*child, SIGTERM);
  }

  json::Value send(const std::string& method, const std::string& path, const std::string& body = "{}") {
    httplib::Result r = method == "GET"      ? http.Get(path)
                        : method == "DELETE" ? http.Delete(path)
                                             : http.Post(path, body, "application/json");
    if (!r) throw std::runtime_error(method + " " + path + " failed");
    auto v = json::parse(r->body);
    if (!v) throw std::runtime_error(r->body);
    return *v;
  }

  void open(const fs::path& program, const std::vector<std::string>& args = {}) {
    json::Value caps;
    caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["binary"] = program.string();
    json::Value list = json::Value::array();
    for (const auto& a : args) list.push_back(a);
    caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["args"] = list;
    const json::Value created = send("POST", "/session", caps.dump());
    session = "/session/" + created["value"]["sessionId"].get<std::string>();
    for (int i = 0; i < 400; ++i) {
      const json::Value ready = send("POST", session + "/execute/sync",
                                     R"({"script": "return document.readyState === 'complete' && )"
                                     R"(!!window.__BRISQUEL_IPC__", "args": []})");
      if (ready["value"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The window is the program the driver started.
    for (pid_t pid : children_of(child->pid)) {
      std::string name;
      parent_of(pid, &name);
      if (name == "Brisquel") window = pid;
    }
    if (window < 0) throw std::runtime_error("window process not found");
  }

  // One command through the page's bridge, as the page sends it; a failure throws its text.
  json::Value invoke(const std::string& name, const json::Value& args) {
    json::Value body;
    body["script"] =
        "const done = arguments[2]; window.__BRISQUEL_IPC__.invoke(arguments[0], arguments[1]).then("
        "(v) => done({ok: v === undefined ? null : v}), (e) => done({error: String(e)}));";
    body["args"] = json::Value::array({name, args});
    const json::Value r = send("POST", session + "/execute/async", body.dump());
    if (!r["value"].contains("ok")) throw std::runtime_error(name + ": " + r.dump().substr(0, 400));
    return r["value"]["ok"];
  }

  // A script in the page; its value.
  json::Value run(const std::string& script, const json::Value& args = json::Value::array()) {
    json::Value body;
    body["script"] = script;
    body["args"] = args;
    return send("POST", session + "/execute/sync", body.dump())["value"];
  }

  // A script in the page that calls its last argument when done; its value.
  json::Value run_async(const std::string& script, const json::Value& args = json::Value::array()) {
    json::Value body;
    body["script"] = script;
    body["args"] = args;
    return send("POST", session + "/execute/async", body.dump())["value"];
  }

  // Waits until the script gives true.
  void until(const std::string& script, const char* what, double seconds = 120) {
    const auto start = Clock::now();
    while (run(script) != true) {
      if (seconds_since(start) > seconds) {
        const json::Value text = run("return document.body ? document.body.innerText.slice(0, 300) : '';");
        throw std::runtime_error(std::string("timed out waiting for ") + what + "; the page shows: " + text.dump());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Real pointer input: a press at (x, y) in the view, moves by (dx, 0) in `steps`, and a release.
  void drag(double x, double y, double dx, int steps) {
    json::Value moves = json::Value::array();
    moves.push_back({{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", x}, {"y", y}});
    moves.push_back({{"type", "pointerDown"}, {"button", 0}});
    for (int i = 1; i <= steps; ++i)
      moves.push_back(
          {{"type", "pointerMove"}, {"duration", 16}, {"origin", "viewport"}, {"x", x + dx * i / steps}, {"y", y}});
    moves.push_back({{"type", "pointerUp"}, {"button", 0}});
    json::Value body;
    body["actions"] = json::Value::array(
        {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", moves}}});
    send("POST", session + "/actions", body.dump());
  }

  // Real pointer input: a move to (x, y) in the view, a press and a release.
  void click(double x, double y) {
    json::Value moves =
        json::Value::array({{{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", x}, {"y", y}},
                            {{"type", "pointerDown"}, {"button", 0}},
                            {{"type", "pointerUp"}, {"button", 0}}});
    json::Value body;
    body["actions"] = json::Value::array(
        {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", moves}}});
    send("POST", session + "/actions", body.dump());
  }

  // The first element the script returns, clicked with the pointer at its centre once scrolled into view.
  void click_element(const std::string& find, const char* what) {
    const json::Value r =
        run("const e = (() => { " + find +
            " })(); if (!e) return null; e.scrollIntoView({ block: 'nearest' }); "
            "const b = e.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];");
    if (!r.is_array()) throw std::runtime_error(std::string("not on the page: ") + what);
    click(r[0].get<double>(), r[1].get<double>());
  }

  // One key pressed and released (a WebDriver key code such as "\uE00C", Escape).
  void key(const std::string& value) {
    json::Value keys =
        json::Value::array({{{"type", "keyDown"}, {"value", value}}, {{"type", "keyUp"}, {"value", value}}});
    json::Value body;
    body["actions"] = json::Value::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}});
    send("POST", session + "/actions", body.dump());
  }

  // Resident MB of the window process, and of its web helper processes together.
  std::pair<long, long> memory_mb() const {
    long helpers = 0;
    for (pid_t pid : children_of(window)) helpers += rss_kib(pid);
    return {rss_kib(window) / 1024, helpers / 1024};
  }
};

fs::path photo_path(const fs::path& dir, int i) { return dir / fmt::format("p{:02}.jpg", i); }

std::string digest_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return std::to_string(std::hash<std::string>{}(bytes));
}

std::map<std::string, std::string> digests_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = digest_of(e.path());
  return out;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line + "\n";
}

// The last "[preview] <stage>: Nms" the window logged, or -1.
double logged_ms(const fs::path& log, std::string_view stage) {
  std::ifstream in(log);
  std::string line;
  double ms = -1;
  const std::string key = "[preview] " + std::string(stage) + ": ";
  while (std::getline(in, line))
    if (const auto at = line.find(key); at != std::string::npos) ms = std::atof(line.c_str() + at + key.size());
  return ms;
}

// The "[preview] <stage>: Nms" lines the window logged after byte `from`, summed by stage, in the order first seen.
std::vector<std::pair<std::string, double>> logged_stages(const fs::path& log, std::uintmax_t from) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(from));
  std::vector<std::pair<std::string, double>> stages;
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("[preview] ");
    std::string prefix;
    if (at == std::string::npos && (at = line.find("[IAT] ")) != std::string::npos) prefix = "exposure model ";
    if (at == std::string::npos || !line.ends_with("ms")) continue;
    const auto open = line.find("] ", at) + 2;
    const auto colon = line.rfind(": ");
    if (colon == std::string::npos || colon < open) continue;
    const std::string name = prefix + line.substr(open, colon - open);
    const double ms = std::atof(line.c_str() + colon + 2);
    auto it = std::find_if(stages.begin(), stages.end(), [&](const auto& s) { return s.first == name; });
    if (it == stages.end())
      stages.emplace_back(name, ms);
    else
      it->second += ms;
  }
  return stages;
}

// Notes when the page sends `cmd` and how many new-layer draws the canvas had then. Runs in the page.
constexpr const char* kWatchSend = R"js(
  const cmd = arguments[0];
  const canvas = document.querySelector("[data-testid=preview-surface]");
  const channel = window.webkit.messageHandlers.brisquel;
  const w = { sent: null, draws: null, up: null };
  window.__feel = w;
  performance.clearMarks();
  channel.postMessage = function (m) {
    if (w.sent === null && String(m).includes('"cmd":"' + cmd + '"')) {
      w.sent = performance.now();
      w.draws = canvas.dataset.layerDraws;
    }
    return Object.getPrototypeOf(channel).postMessage.call(channel, m);
  };
  window.addEventListener("pointerup", () => { if (w.up === null) w.up = performance.now(); }, { capture: true, once: true });
  return true;
)js";

// Waits for the new preview drawn after the noted request; the times (ms on the page's clock) of the start (the
// slider's change or the release), the request, the reply, the decoded layers, the drawing and the next frame.
constexpr const char* kWaitDrawn = R"js(
  const done = arguments[arguments.length - 1];
  const w = window.__feel;
  const canvas = document.querySelector("[data-testid=preview-surface]");
  const finish = () => {
    const drawn = performance.now();
    requestAnimationFrame(() => {
      const end = performance.now();
      delete window.webkit.messageHandlers.brisquel.postMessage;
      const marks = (name) => performance.getEntriesByName(name, "mark").filter((e) => e.startTime >= w.sent);
      const last = (name) => { const m = marks(name); return m.length ? m[m.length - 1].startTime : NaN; };
      const first = (name) => { const m = marks(name); return m.length ? m[0].startTime : NaN; };
      done({ start: w.start ?? w.up, sent: w.sent, reply: last("brisquel:preview-reply"), fetched: last("brisquel:layer-fetched"), asked: first("brisquel:layer-asked"), put: last("brisquel:layer-put"), decoded: last("brisquel:layers-decoded"), drawn, end });
    });
  };
  const isDrawn = () => w.sent !== null && canvas.dataset.layerDraws !== w.draws;
  if (isDrawn()) return finish();
  const seen = new MutationObserver(() => {
    if (!isDrawn()) return;
    seen.disconnect();
    finish();
  });
  seen.observe(canvas, { attributes: true, attributeFilter: ["data-layer-draws"] });
)js";

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Hops {
  std::vector<double> total, request, backend, transfer, decode, asked, fetch, put, draw, frame;
  std::vector<std::pair<std::string, std::vector<double>>> stages;
  void add_stages(const std::vector<std::pair<std::string, double>>& seen) {
    for (const auto& [name, ms] : seen) {
      auto it = std::find_if(stages.begin(), stages.end(), [&](const auto& s) { return s.first == name; });
      if (it == stages.end())
        stages.emplace_back(name, std::vector<double>{ms});
      else
        it->second.push_back(ms);
    }
  }
  void add(const json::Value& t, double backend_ms) {
    const auto at = [&](const char* k) { return t[k].is_number() ? t[k].get<double>() : NAN; };
    total.push_back(at("end") - at("start"));
    request.push_back(at("sent") - at("start"));
    backend.push_back(backend_ms);
    transfer.push_back(at("reply") - at("sent") - backend_ms);
    decode.push_back(at("decoded") - at("reply"));
    // The cut-out sent as raw pixels: its bytes fetched after the reply (none when it came as PNG or was held).
    if (std::isfinite(at("fetched"))) fetch.push_back(at("fetched") - at("reply"));
    if (std::isfinite(at("asked"))) asked.push_back(at("asked") - at("reply"));
    if (std::isfinite(at("put"))) put.push_back(at("put") - at("fetched"));
    draw.push_back(at("drawn") - at("decoded"));
    frame.push_back(at("end") - at("drawn"));
  }
  void print(const char* what) const {
    std::printf("%s: median %.0f ms over %zu [", what, median_of(total), total.size());
    for (size_t i = 0; i < total.size(); ++i) std::printf(i ? " %.0f" : "%.0f", total[i]);
    std::printf(
        "]\n  hops (medians): to the request %.0f, back end %.0f, transfer %.0f, page decode %.0f, draw %.0f, to the "
        "next frame %.0f ms\n",
        median_of(request), median_of(backend), median_of(transfer), median_of(decode), median_of(draw),
        median_of(frame));
    std::printf("  each run (request, back end, transfer, decode, draw, next frame):");
    for (size_t i = 0; i < total.size(); ++i)
      std::printf(" [%.0f %.0f %.0f %.0f %.0f %.0f]", request[i], backend[i], transfer[i], decode[i], draw[i],
                  frame[i]);
    std::printf("\n");
    if (!fetch.empty())
      std::printf(
          "  of the page decode, the raw layers asked for %.0f ms and their bytes all in %.0f ms after the reply (%zu "
          "of %zu previews)\n",
          median_of(asked), median_of(fetch), fetch.size(), total.size());
    if (!put.empty()) std::printf("  then written into a canvas: %.0f ms\n", median_of(put));
    if (stages.empty()) return;
    std::printf("  back end stages (medians of the events that logged them):");
    for (const auto& [name, ms] : stages) std::printf(" %s %.0f;", name.c_str(), median_of(ms));
    std::printf("\n");
  }
};

// A home folder for a window that opens in Studio with the stand-in model, white background, Etsy frame.
fs::path studio_home(const fs::path& bin, const fs::path& home) {
  const fs::path app = home / "data" / "com.brisquel.desktop";
  fs::create_directories(app);
  fs::create_symlink(fs::absolute(bin / ".." / "test-models"), app / "models");
  std::ofstream(app / "settings.json")
      << R"({"bgModelId": "birefnet-lite-fp32", "mode": "studio", "telemetryNoticeShown": true, "dismissBrushHint": true,)"
         R"( "dismissGpuToast": true, "removeBg": true, "background": {"bgType": "white"}, "cropPresets": ["etsy"]})";
  return home;
}

// Studio in the real window on one photo: a slider's last change to the new preview on screen (Shadow Intensity,
// through the Auto Apply pause), and an erase stroke's release to the new preview on screen.
void preview_feel(const fs::path& bin, const fs::path& work, const fs::path& photo, int runs) {
  const fs::path home = studio_home(bin, work / "feel");
  const fs::path log = home / "window.log";
  Driver driver(home, log);
  driver.open(bin / "Brisquel", {fs::absolute(photo).string()});
  driver.until(
      "const t = document.querySelector('[data-testid=strip-tile]'); if (t && !document.querySelector("
      "'[data-testid=preview-surface]')) t.click(); return !!document.querySelector('[data-testid=preview-"
      "surface]');",
      "the photo shown");
  // The settings are drawn after the canvas: Process is pressed once it is there.
  driver.until(
      "const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Process'); "
      "if (!b || b.disabled) return false; b.click(); return true;",
      "the Process button");
  driver.until(
      "const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Erase'); "
      "return !!b && !b.disabled;",
      "the first preview", 300);
  const std::string idle =
      "const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Process'); "
      "return !!b && !b.disabled;";

  Hops slider;
  for (int i = 0; i < runs; ++i) {
    driver.until(idle, "the preview to settle");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uintmax_t logged_from = fs::file_size(log);
    driver.run(kWatchSend, json::Value::array({"process_single_preview"}));
    driver.run(R"js(
      const input = [...document.querySelectorAll("input[type=text]")].find((e) => e.getAttribute("aria-label") === "Shadow Intensity");
      window.__feel.start = performance.now();
      input.focus();
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, String(arguments[0]));
      input.dispatchEvent(new Event("input", { bubbles: true }));
      input.blur();
    )js",
               json::Value::array({30 + (i % 2) * 20}));
    const json::Value t = driver.run_async(kWaitDrawn);
    slider.add(t, logged_ms(log, "rebuild_and_encode total"));
    slider.add_stages(logged_stages(log, logged_from));
  }

  Hops brush;
  driver.until(idle, "the preview to settle");
  driver.run("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Erase').click();");
  const json::Value box = driver.run(
      "const r = document.querySelector('[data-testid=preview-surface]').getBoundingClientRect(); "
      "return [r.left, r.top, r.width, r.height];");
  const double cx = box[0].get<double>() + box[2].get<double>() / 2,
               cy = box[1].get<double>() + box[3].get<double>() / 2;
  for (int i = 0; i < runs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uintmax_t logged_from = fs::file_size(log);
    driver.run(kWatchSend, json::Value::array({"apply_brush_stroke"}));
    driver.drag(cx - 40, cy - 30 + 12 * i, 60, 6);
    const json::Value t = driver.run_async(kWaitDrawn);
    // The stroke's whole command: its painting and the reply besides the preview's rebuild.
    brush.add(t, logged_ms(log, "apply_brush_stroke total"));
    brush.add_stages(logged_stages(log, logged_from));
  }
  // BENCH_SHOT=file.png: the window as the last stroke left it, to look at.
  if (const char* shot = std::getenv("BENCH_SHOT")) {
    // Without GPU compositing WebKit takes the shot at the view's next paint: the page is made to paint.
    driver.run(
        "setTimeout(() => requestAnimationFrame(() => { const s = document.documentElement.style; s.outline = '1px "
        "solid transparent'; requestAnimationFrame(() => { s.outline = ''; }); }), 30); return 1;");
    const json::Value png = driver.send("GET", driver.session + "/screenshot")["value"];
    const auto bytes = text::base64_decode(png.is_string() ? png.get<std::string>() : "");
    if (bytes) std::ofstream(shot, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  std::printf("Studio, one 24 MP photo, stand-in model (%s):\n", photo.filename().c_str());
  slider.print("slider (Shadow Intensity) last change to the new preview on screen, Auto Apply pause included");
  brush.print("erase stroke release to the new preview on screen");
}

// The stall monitor the page benchmarks share (bench/stall_monitor.js).
std::string stall_monitor() {
  std::ifstream in(fs::path(BRISQUEL_BENCH_DIR) / "stall_monitor.js");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.empty()) throw std::runtime_error("bench/stall_monitor.js not found");
  return text;
}

std::string button_named(const std::string& name) {
  return "return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '" + name + "');";
}

// The page's UI thread in the real window during a scripted Studio session: 20 photos dropped on the window, each
// selected in turn, one processed, three Color Select clicks, two photos removed, another processed. The page has
// no long-task observer here: a timer loop installed by this benchmark (not part of the page) records every stall
// over 50 ms.
void ui_thread_session(const fs::path& bin, const fs::path& work, const std::vector<fs::path>& all) {
  constexpr size_t kPhotos = 20;
  if (all.size() < kPhotos) throw std::runtime_error("the UI-thread session needs 20 photos");
  const fs::path home = studio_home(bin, work / "ui");
  Driver driver(home);
  driver.open(bin / "Brisquel");
  driver.until("return !!document.querySelector('[data-testid=drop-zone]');", "the empty Studio");
  driver.run(stall_monitor());
  // Each step's start on the monotonic clock too, for tools that time the window's threads from outside.
  std::vector<std::pair<double, std::string>> steps;
  const auto monotonic = [] { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); };
  const auto step = [&](const std::string& name) {
    steps.emplace_back(monotonic(), name);
    driver.run("performance.mark('bench:' + arguments[0]);", json::Value::array({name}));
  };
  const auto settle = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  const auto click_tile = [&](int i, const char* part = "") {
    const json::Value r = driver.run(
        "const t = document.querySelectorAll('[data-testid=strip-tile]')[arguments[0]]; if (!t) return null; "
        "const e = arguments[1] ? t.querySelector(arguments[1]) : t; const b = e.getBoundingClientRect(); "
        "return [b.left + b.width / 2, b.top + b.height / 2];",
        json::Value::array({i, part}));
    if (!r.is_array()) throw std::runtime_error(fmt::format("no photo tile {}", i));
    driver.click(r[0].get<double>(), r[1].get<double>());
  };
  const std::string processed = "const b = (() => { " + button_named("Erase") + " })(); return !!b && !b.disabled;";
  const auto start = Clock::now();

  // As the window delivers a drop of files on it.
  step("add 20 photos");
  json::Value paths = json::Value::array();
  for (size_t i = 0; i < kPhotos; ++i) paths.push_back(fs::absolute(all[i]).string());
  driver.run(
      "window.__BRISQUEL_IPC__.__deliver([{ t: 'e', n: 'drag-drop', p: { paths: arguments[0], position: { x: 400, "
      "y: 300 } } }]);",
      json::Value::array({paths}));
  driver.until("return document.querySelectorAll('[data-testid=strip-tile] img').length === 20;", "the 20 thumbnails",
               300);
  for (size_t i = 0; i < kPhotos; ++i) {
    step(fmt::format("select photo {}", i + 1));
    click_tile(static_cast<int>(i));
    settle(150);
  }
  step("select photo 1, Process");
  click_tile(0);
  driver.until("return !!document.querySelector('[data-testid=preview-surface]');", "the photo shown");
  driver.click_element(button_named("Process"), "Process");
  driver.until(processed, "the first preview", 300);
  step("Erase");
  driver.click_element(button_named("Erase"), "Erase");
  settle(300);
  step("Color Select");
  driver.click_element(button_named("Color Select"), "Color Select");
  settle(300);
  const json::Value box = driver.run(
      "const r = document.querySelector('[data-testid=preview-surface]').getBoundingClientRect(); "
      "return [r.left, r.top, r.width, r.height];");
  std::vector<double> clicks;
  for (const auto& [fx, fy] : {std::pair{0.5, 0.5}, {0.45, 0.55}, {0.55, 0.4}}) {
    step(fmt::format("Color Select click {}", clicks.size() + 1));
    driver.run(
        "const c = document.querySelector('[data-testid=preview-surface]'); window.__drawn = c.dataset.draws; "
        "window.__pressed = null; c.addEventListener('mousedown', () => { window.__pressed = performance.now(); }, "
        "{ once: true, capture: true });");
    driver.click(box[0].get<double>() + box[2].get<double>() * fx, box[1].get<double>() + box[3].get<double>() * fy);
    // From the press to the frame after the selection is drawn.
    const json::Value ms = driver.run_async(R"js(
      const done = arguments[arguments.length - 1];
      const c = document.querySelector("[data-testid=preview-surface]");
      const wait = () => (c.dataset.draws !== window.__drawn && window.__pressed !== null
        ? requestAnimationFrame(() => done(performance.now() - window.__pressed)) : setTimeout(wait, 1));
      wait();
    )js");
    clicks.push_back(ms.is_number() ? ms.get<double>() : NAN);
    settle(150);
  }
  step("Escape twice, remove photos 1 and 3");
  driver.key("\uE00C");
  driver.key("\uE00C");
  for (const int i : {0, 2}) {
    click_tile(i, "button[title=Remove]");
    settle(100);
  }
  step("select another photo, Process");
  click_tile(4);
  settle(150);
  driver.click_element(button_named("Process"), "Process");
  driver.until(processed, "the second preview", 300);
  settle(500);
  steps.emplace_back(monotonic(), "end");
  const double seconds = seconds_since(start);
  const json::Value stalls = driver.run("return window.__stallsNamed();");
  double longest = 0;
  for (const auto& st : stalls) longest = std::max(longest, st["ms"].get<double>());
  std::printf("UI thread, real window, 20 photos (%s ...), stand-in model, session %.1f s:\n",
              all[0].filename().c_str(), seconds);
  std::printf("  Color Select preview (press to the frame after the selection is drawn): %.1f, %.1f, %.1f ms\n",
              clicks[0], clicks[1], clicks[2]);
  std::printf("  stalls over 50 ms: %zu", stalls.size());
  if (!stalls.empty()) std::printf(", longest %.0f ms", longest);
  std::printf("\n");
  for (const auto& st : stalls) {
    std::printf("    %.0f ms at %.2f s, %.0f ms into \"%s\"", st["ms"].get<double>(), st["at"].get<double>() / 1000,
                st["into"].get<double>(), st["step"].get<std::string>().c_str());
    std::string calls;
    for (const auto& c : st["calls"]) calls += (calls.empty() ? "" : "; ") + c.get<std::string>();
    std::printf("%s\n", calls.empty() ? "" : (": " + calls).c_str());
  }
  std::printf("  steps (monotonic clock, s):");
  for (const auto& [at, name] : steps) std::printf(" %.6f %s |", at, name.c_str());
  std::printf("\n");
}
}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  fs::path bin = paths::resource_dir().value_or(".") / ".." / "bin";
  int make = 0, exports = 5, feel_runs = 5;
  bool feel_only = false, ui_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--make") {
      make = 50;
      if (i + 2 < argc) make = std::atoi(argv[i + 2]);
      dir = argv[++i];
      ++i;
    } else if (a == "--bin" && i + 1 < argc) {
      bin = argv[++i];
    } else if (a == "--exports" && i + 1 < argc) {
      exports = std::atoi(argv[++i]);
    } else if (a == "--feel" && i + 1 < argc) {
      feel_runs = std::atoi(argv[++i]);
    } else if (a == "--feel-only") {
      feel_only = true;
    } else if (a == "--ui-only") {
      ui_only = true;
    } else {
      dir = a;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: bench_window_seller --make DIR [N] | bench_window_seller DIR [--exports N]\n");
    return 2;
  }
  if (make > 0) {
    fs::create_directories(dir);
    for (int i = 0; i < make; ++i) bench::write_product_photo(photo_path(dir, i), static_cast<uint32_t>(i % 12));
    return 0;
  }
  std::vector<fs::path> photos;
  for (int i = 0; fs::exists(photo_path(dir, i)); ++i) photos.push_back(photo_path(dir, i));
  if (photos.empty()) return 2;

  const fs::path work = fs::temp_directory_path() / fmt::format("bench-window-{}", ::getpid());
  fs::create_directories(work / "data" / "com.brisquel.desktop");
  fs::create_symlink(fs::absolute(bin / ".." / "test-models"), work / "data" / "com.brisquel.desktop" / "models");
  std::printf("load at start: %s", load_average().c_str());
  try {
    if (ui_only) {
      ui_thread_session(bin, work, photos);
      std::printf("load at the end: %s", load_average().c_str());
      fs::remove_all(work);
      return 0;
    }
    if (feel_runs > 0) preview_feel(bin, work, photos[0], feel_runs);
    if (feel_only) {
      std::printf("load at the end: %s", load_average().c_str());
      if (!std::getenv("KEEPW")) fs::remove_all(work);
      return 0;
    }
    if (photos.size() >= 20) ui_thread_session(bin, work, photos);
    // The console batch of the first photos, whose effective settings the window's exports then use.
    const int n = std::min<int>(exports, static_cast<int>(photos.size()));
    fs::create_directories(work / "in");
    for (int i = 0; i < n; ++i) fs::create_symlink(fs::absolute(photos[i]), work / "in" / photos[i].filename());
    process::Command batch;
    batch.program = bin / "Brisquel";
    batch.args = {"batch",    (work / "in").string(),
                  "--out",    (work / "console").string(),
                  "--model",  "birefnet-lite-fp32",
                  "--preset", "amazon-main",
                  "--bg",     "white",
                  "--json"};
    batch.env = {{"HOME", work.string()}, {"XDG_DATA_HOME", (work / "data").string()}};
    batch.stderr_mode = process::Output::Null;
    const auto console_start = Clock::now();
    auto ran = process::run(batch);
    const double console_s = seconds_since(console_start);
    if (!ran || !ran->success()) throw std::runtime_error("console batch failed");
    auto report = json::parse(ran->stdout_text);
    if (!report) throw std::runtime_error("console report unreadable");
    json::Value config = (*report)["config"];
    config["bgModelId"] = (*report)["model"];

    Driver driver(work);
    driver.open(bin / "Brisquel");
    const auto [start_mb, start_web] = driver.memory_mb();
    std::printf("window at start: %ld MB (web processes %ld MB)\n", start_mb, start_web);

    // Export All as the page runs it: one export after another.
    const auto export_start = Clock::now();
    for (int i = 0; i < n; ++i) {
      json::Value args{
          {"imagePath", photos[i].string()}, {"config", config}, {"outputDir", (work / "window").string()}};
      // As the page's runs send it: the next photo is prepared beside this export (older builds ignore it).
      if (i + 1 < n) args["nextImagePath"] = photos[i + 1].string();
      driver.invoke("export_single", args);
    }
    const double window_s = seconds_since(export_start);
    const bool same = digests_in(work / "console") == digests_in(work / "window");
    std::printf(
        "Export All of %d photos: window %.2f s per photo, console batch %.2f s per photo (whole process, "
        "model load included), ratio %.2f; files %s\n",
        n, window_s / n, console_s / n, window_s / console_s, same ? "byte for byte the same" : "DIFFER");

    // Photos previewed one after another.
    json::Value preview = config;
    preview["shadow"]["shadowType"] = "simple";
    preview["shadow"]["enabled"] = true;
    for (size_t i = 0; i < photos.size(); ++i) {
      const auto t = Clock::now();
      driver.invoke("process_single_preview",
                    {{"imagePath", photos[i].string()}, {"config", preview}, {"forceBgRemoval", true}});
      const double s = seconds_since(t);
      const size_t done = i + 1;
      if (done == 1 || done == 10 || done == 20 || done == 50 || done == photos.size()) {
        const auto [mb, web] = driver.memory_mb();
        std::printf("after %2zu photos: window process %ld MB, web processes %ld MB (last preview %.2f s)\n", done, mb,
                    web, s);
      }
    }
    // The first photo again, with a setting changed.
    preview["shadow"]["opacity"] = 0.35;
    const auto again = Clock::now();
    driver.invoke("process_single_preview",
                  {{"imagePath", photos[0].string()}, {"config", preview}, {"forceBgRemoval", false}});
    std::printf("first photo previewed again after %zu others: %.2f s\n", photos.size() - 1, seconds_since(again));
    const auto [end_mb, end_web] = driver.memory_mb();
    std::printf("window at the end: %ld MB (web processes %ld MB)\n", end_mb, end_web);

  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    fs::remove_all(work);
    return 1;
  }
  std::printf("load at the end: %s", load_average().c_str());
  fs::remove_all(work);
  return 0;
}
