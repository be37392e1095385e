// WebKitWebDriver drives the real program's window (allowed by the test variable): a screenshot and the saved
// geometry, then a seller's session with the stand-in model, its screenshots kept as build artifacts.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/json.hpp"
#include "base/process.hpp"
#include "imaging/image_loader.hpp"
#include "shell/updater.hpp"
#include "support/paths.hpp"
#include "support/photos.hpp"

using namespace brisquel;
namespace fs = std::filesystem;

namespace {

// Polls `done` until it holds or a minute has gone by (a loaded machine starts programs slowly).
bool poll_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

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

struct Driver {
  test::TempDir home;
  int port = free_port();
  std::optional<process::Child> child;
  httplib::Client http{"127.0.0.1", port};

  explicit Driver(bool allow_automation) {
    process::Command cmd;
    cmd.program = "/usr/bin/WebKitWebDriver";
    cmd.args = {"--port=" + std::to_string(port)};
    cmd.env = {{"HOME", home.path.string()},
               {"XDG_DATA_HOME", (home.path / "data").string()},
               {"XDG_CACHE_HOME", (home.path / "cache").string()}};
    if (allow_automation)
      cmd.env.emplace_back("BRISQUEL_WEBDRIVER", "1");
    else
      cmd.env_remove.push_back("BRISQUEL_WEBDRIVER");
    cmd.stdout_mode = process::Output::Null;
    cmd.stderr_mode = process::Output::Null;
    cmd.new_process_group = true;
    auto c = process::spawn(cmd);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (c) child.emplace(std::move(*c));
    http.set_read_timeout(60, 0);
    EXPECT_TRUE(poll_until([&] { return static_cast<bool>(http.Get("/status")); })) << "the driver did not start";
  }

  ~Driver() {
    if (child) process::send_signal(*child, SIGTERM);
  }

  json::Value send(const std::string& method, const std::string& path, const std::string& body = "{}") {
    httplib::Result r = method == "GET"      ? http.Get(path)
                        : method == "DELETE" ? http.Delete(path)
                                             : http.Post(path, body, "application/json");
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return {};
    auto v = json::parse(r->body);
    EXPECT_TRUE(v) << r->body;
    return v ? *v : json::Value();
  }
};

// The window's screenshot. Without GPU compositing WebKit takes it at the view's next paint, which an idle page never
// makes: the page is made to paint twice (an invisible outline) while the driver waits.
json::Value screenshot(Driver& driver, const std::string& session) {
  driver.send("POST", session + "/execute/sync",
              R"({"script": "setTimeout(() => requestAnimationFrame(() => { const s = document.documentElement.style; )"
              R"(s.outline = '1px solid transparent'; requestAnimationFrame(() => { s.outline = ''; }); }), 30); )"
              R"(return 1;", "args": []})");
  return driver.send("GET", session + "/screenshot");
}

std::string session_body() {
  json::Value caps;
  caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["binary"] = (test::bin_dir() / "Brisquel").string();
  caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["args"] = json::Value::array();
  return caps.dump();
}

}  // namespace

TEST(WindowAutomation, DriverSessionTakesAScreenshot) {
  Driver driver(true);
  const json::Value created = driver.send("POST", "/session", session_body());
  ASSERT_TRUE(created.contains("value") && created["value"].contains("sessionId")) << created.dump();
  const std::string session = "/session/" + created["value"]["sessionId"].get<std::string>();

  // Wait for the page: loaded, with the bridge in place, past "Detecting hardware..." to the model chooser's
  // content (a fresh profile starts there).
  json::Value ready;
  json::Value wait;
  wait["script"] =
      "return document.readyState === 'complete' && !!window.__BRISQUEL_IPC__ && "
      "!!document.querySelector('[data-testid=hardware-line], [data-testid=drop-zone]')";
  wait["args"] = json::Value::array();
  EXPECT_TRUE(poll_until([&] {
    ready = driver.send("POST", session + "/execute/sync", wait.dump());
    return ready["value"] == true;
  })) << ready.dump();
  EXPECT_EQ(driver.send("GET", session + "/url")["value"], "app://localhost/index.html");
  EXPECT_EQ(driver.send("GET", session + "/title")["value"], "Brisquel");

  driver.send(
      "POST", session + "/execute/async",
      R"({"script": "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));", "args": []})");
  const json::Value shot = screenshot(driver, session);
  ASSERT_TRUE(shot["value"].is_string()) << shot.dump().substr(0, 300);
  auto png = shell::base64_decode(shot["value"].get<std::string>());
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t((*png)[at])) << 24) | (std::uint32_t(std::uint8_t((*png)[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t((*png)[at + 2])) << 8) | std::uint32_t(std::uint8_t((*png)[at + 3]));
  };
  EXPECT_GE(be32(16), 900u);  // IHDR width and height
  EXPECT_GE(be32(20), 600u);
  // The page is on it: not one flat colour.
  auto image = image_loader::decode_image({reinterpret_cast<const std::uint8_t*>(png->data()), png->size()});
  ASSERT_TRUE(image) << image.error();
  std::visit(
      [](const auto& img) {
        using Img = std::decay_t<decltype(img)>;
        const std::size_t c = Img::kChannels;
        std::size_t differing = 0;
        for (std::size_t i = c; i < img.data.size(); i += c)
          if (!std::equal(img.data.begin() + i, img.data.begin() + i + c, img.data.begin())) ++differing;
        EXPECT_GT(differing, img.data.size() / c / 100) << "the screenshot is blank";
      },
      *image);
  fs::create_directories(BRISQUEL_ARTIFACTS_DIR);
  std::ofstream(fs::path(BRISQUEL_ARTIFACTS_DIR) / "webdriver-window.png", std::ios::binary) << *png;

  // The program's commands answer through the real dispatcher.
  const json::Value settings = driver.send("POST", session + "/execute/async", R"({"script":
      "const done = arguments[0]; window.__BRISQUEL_IPC__.invoke('check_memory').then((v) => done({ok: v}), (e) => done({error: e}));",
      "args": []})");
  ASSERT_TRUE(settings["value"].contains("ok")) << settings.dump();
  EXPECT_EQ(settings["value"]["ok"].size(), 3u);
  const json::Value unknown = driver.send("POST", session + "/execute/async", R"({"script":
      "const done = arguments[0]; window.__BRISQUEL_IPC__.invoke('no_such_command').then((v) => done({ok: v}), (e) => done({error: e}));",
      "args": []})");
  EXPECT_EQ(unknown["value"]["error"], "Command no_such_command not found") << unknown.dump();

  // Ending the session closes the window, which saves its geometry.
  driver.send("DELETE", session);
  const fs::path settings_file = driver.home.path / "data/com.brisquel.desktop/settings.json";
  json::Result<json::Value> saved;
  ASSERT_TRUE(poll_until([&] {
    std::ifstream in(settings_file);
    saved = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    return saved && saved->contains("windowWidth");
  })) << "no window size saved";
  // In physical pixels: the default 1200 x 800 times the display's scale.
  const char* gdk_scale = std::getenv("GDK_SCALE");
  const double scale = gdk_scale ? std::atof(gdk_scale) : 1.0;
  EXPECT_EQ((*saved)["windowWidth"], 1200.0 * scale) << saved->dump();
  EXPECT_EQ((*saved)["windowHeight"], 800.0 * scale);
  EXPECT_TRUE((*saved)["windowX"].is_number());
}

namespace {

// One WebDriver session on the real program, started with `args`, and the page's helpers.
struct Session {
  Driver& driver;
  std::string base;

  Session(Driver& d, const std::vector<std::string>& args) : driver(d) {
    json::Value caps;
    auto& options = caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"];
    options["binary"] = (test::bin_dir() / "Brisquel").string();
    options["args"] = json::Value::array();
    for (const auto& a : args) options["args"].push_back(a);
    const json::Value created = driver.send("POST", "/session", caps.dump());
    if (created.contains("value") && created["value"].contains("sessionId"))
      base = "/session/" + created["value"]["sessionId"].get<std::string>();
    else
      ADD_FAILURE() << created.dump();
  }
  ~Session() {
    if (!base.empty()) driver.send("DELETE", base);
  }

  // Runs a script body in the page and returns its value.
  json::Value run(const std::string& body, const json::Value& args = json::Value::array()) {
    json::Value req;
    req["script"] = body;
    req["args"] = args;
    return driver.send("POST", base + "/execute/sync", req.dump())["value"];
  }
  // Waits until the script body returns true.
  bool until(const std::string& body, const json::Value& args = json::Value::array()) {
    json::Value last;
    const bool ok = poll_until([&] { return (last = run(body, args)) == true; });
    EXPECT_TRUE(ok) << "waited for: " << body << " (last: " << last.dump() << ")";
    return ok;
  }
  // Clicks the first button whose text is `text` (and, with `enabled`, waits for it to be enabled first).
  void click_button(const std::string& text) {
    ASSERT_TRUE(
        until("const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === "
              "arguments[0]); return !!b && !b.disabled;",
              json::Value::array({text})));
    run("[...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0]).click();",
        json::Value::array({text}));
  }
  // Chooses `value` in the select with the given accessible label, as the user would.
  void choose(const std::string& label, const std::string& value) {
    ASSERT_TRUE(until("return !!document.querySelector(`select[aria-label=\"${arguments[0]}\"]`);",
                      json::Value::array({label})));
    run(R"(const s = document.querySelector(`select[aria-label="${arguments[0]}"]`);
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, arguments[1]);
        s.dispatchEvent(new Event("change", {bubbles: true}));)",
        json::Value::array({label, value}));
  }
  // A screenshot of the window, kept as a build artifact.
  void shot(const std::string& name) {
    // Two frames: what the page shows now is painted.
    driver.send(
        "POST", base + "/execute/async",
        R"({"script": "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));",
                    "args": []})");
    const json::Value png = screenshot(driver, base);
    ASSERT_TRUE(png["value"].is_string());
    auto bytes = shell::base64_decode(png["value"].get<std::string>());
    ASSERT_TRUE(bytes);
    fs::create_directories(BRISQUEL_ARTIFACTS_DIR);
    std::ofstream(fs::path(BRISQUEL_ARTIFACTS_DIR) / ("seller-" + name + ".png"), std::ios::binary) << *bytes;
  }
};

// The decoded size of a written photo, or nothing when it does not decode.
std::optional<std::pair<uint32_t, uint32_t>> decoded_size(const fs::path& p) {
  auto img = image_loader::load_image(p);
  if (!img) return std::nullopt;
  return std::pair{imaging::width_of(*img), imaging::height_of(*img)};
}

}  // namespace

// A seller's session in the real window with the stand-in model: photos from the command line (one damaged), a
// preview, the look changed, a stroke painted, an export of one photo and of all; screenshots of every step.
TEST(SellerPath, StudioFromPhotosToExports) {
  Driver driver(true);
  const fs::path app = driver.home.path / "data/com.brisquel.desktop";
  fs::create_directories(app / "models");
  fs::copy_file(test::test_models_dir() / "birefnet-lite-fp32.onnx", app / "models/birefnet-lite-fp32.onnx");
  std::ofstream(app / "settings.json") << R"({"bgModelId": "birefnet-lite-fp32", "telemetryNoticeShown": true,
      "dismissBrushHint": true, "mode": "studio"})";
  const fs::path photos = driver.home.path / "photos";
  fs::create_directories(photos);
  fs::copy_file(test::source_dir() / "samples/mug.jpg", photos / "mug.jpg");
  fs::copy_file(test::source_dir() / "samples/bottle.png", photos / "bottle.png");
  auto damaged = test::read_file(test::source_dir() / "samples/mug.jpg");
  damaged.resize(damaged.size() / 3);
  test::write_file(photos / "damaged.jpg", damaged);

  Session s(driver,
            {(photos / "mug.jpg").string(), (photos / "bottle.png").string(), (photos / "damaged.jpg").string()});
  ASSERT_FALSE(s.base.empty());
  // The photos named on the command line are in the strip.
  ASSERT_TRUE(s.until("return document.querySelectorAll('[data-testid=strip-tile]').length === 3;"));
  s.shot("01-photos");

  // Preview: the cut-out arrives and its tools are offered.
  s.run("document.querySelectorAll('[data-testid=strip-tile]')[0].click();");
  s.run(
      "[...document.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Remove Background')"
      ".querySelector('input').click();");
  ASSERT_TRUE(s.until("return !!document.querySelector('select[aria-label=\"BG Removal Model\"]');"));
  s.click_button("Process");
  ASSERT_TRUE(
      s.until("const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === "
              "'Erase'); return !!b && !b.disabled && !!document.querySelector('[data-testid=preview-surface]');"));
  s.shot("02-preview");

  // The look: a black background drawn by the page, a floor shadow from the back end.
  const std::string corner =
      "const c = document.querySelector('[data-testid=preview-surface]');"
      "return [...c.getContext('2d').getImageData(2, 2, 1, 1).data.slice(0, 3)];";
  s.choose("Background", "black");
  ASSERT_TRUE(
      s.until(corner.substr(0, corner.rfind("return")) +
              "return [...c.getContext('2d').getImageData(2, 2, 1, 1).data.slice(0, 3)].every((v) => v === 0);"));
  s.shot("03-background");
  s.choose("Shadow", "floorShadow");
  ASSERT_TRUE(
      s.until("const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === "
              "'Process'); return !!b && !b.disabled;"));
  s.shot("04-shadow");
  // A marketplace preset: the frame label names it.
  s.choose("Marketplace Presets", "etsy");
  ASSERT_TRUE(
      s.until("const l = document.querySelector('[data-testid=frame-label]'); "
              "return !!l && l.textContent.includes('2000');"));
  s.shot("05-preset");

  // A stroke painted with the eraser across the product.
  s.click_button("Erase");
  const json::Value box = s.run(
      "const r = document.querySelector('[data-testid=preview-surface]').getBoundingClientRect();"
      "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  ASSERT_TRUE(box.is_array()) << box.dump();
  const int cx = box[0].get<int>(), cy = box[1].get<int>();
  json::Value actions;
  json::Value pointer;
  pointer["type"] = "pointer";
  pointer["id"] = "mouse";
  pointer["parameters"]["pointerType"] = "mouse";
  json::Value steps = json::Value::array();
  steps.push_back({{"type", "pointerMove"}, {"x", cx - 40}, {"y", cy}, {"origin", "viewport"}});
  steps.push_back({{"type", "pointerDown"}, {"button", 0}});
  for (int i = 1; i <= 8; ++i)
    steps.push_back({{"type", "pointerMove"}, {"x", cx - 40 + i * 10}, {"y", cy}, {"origin", "viewport"}});
  steps.push_back({{"type", "pointerUp"}, {"button", 0}});
  pointer["actions"] = steps;
  actions["actions"] = json::Value::array({pointer});
  driver.send("POST", s.base + "/actions", actions.dump());
  ASSERT_TRUE(s.until("return !document.querySelector('[data-testid=applying-badge]');"));
  s.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
  s.shot("06-stroke");

  // Exports through the page's bridge into a folder (the save and folder dialogs are the desktop's own, which
  // WebDriver cannot answer), with the look the page sends for a black background.
  const fs::path out = driver.home.path / "out";
  fs::create_directories(out);
  std::ifstream config_file(test::source_dir() / "tests/fixtures/page/background-black.config.json");
  auto config = json::parse(std::string(std::istreambuf_iterator<char>(config_file), {}));
  ASSERT_TRUE(config) << config.error();
  (*config)["bgModelId"] = "birefnet-lite-fp32";
  const auto call = [&](const std::string& cmd, const json::Value& args) {
    json::Value req;
    req["script"] = R"(const done = arguments[2];
        window.__BRISQUEL_IPC__.invoke(arguments[0], arguments[1]).then((v) => done({ok: v}), (e) => done({error: String(e)}));)";
    req["args"] = json::Value::array({cmd, args});
    return driver.send("POST", s.base + "/execute/async", req.dump())["value"];
  };
  const json::Value one =
      call("export_single",
           {{"imagePath", (photos / "mug.jpg").string()}, {"config", *config}, {"outputDir", out.string()}});
  ASSERT_TRUE(one.contains("ok")) << one.dump();
  ASSERT_EQ(one["ok"]["paths"].size(), 1u) << one.dump();
  const fs::path written = one["ok"]["paths"][0].get<std::string>();
  EXPECT_EQ(written.parent_path(), out);
  EXPECT_TRUE(written.filename().string().starts_with("mug")) << written;
  EXPECT_GT(fs::file_size(written), 1000u);
  EXPECT_TRUE(decoded_size(written)) << written;
  // The damaged photo fails with the loader's text, and writes nothing.
  const json::Value broken =
      call("export_single",
           {{"imagePath", (photos / "damaged.jpg").string()}, {"config", *config}, {"outputDir", out.string()}});
  ASSERT_TRUE(broken.contains("error")) << broken.dump();
  EXPECT_NE(broken["error"].get<std::string>().find("damaged.jpg"), std::string::npos) << broken.dump();
  // All the good photos at once.
  json::Value all_config = *config;
  all_config["outputDir"] = (out / "all").string();
  const json::Value all =
      call("process_batch",
           {{"imagePaths", json::Value::array({(photos / "mug.jpg").string(), (photos / "bottle.png").string()})},
            {"config", all_config}});
  ASSERT_TRUE(all.contains("ok")) << all.dump();
  ASSERT_EQ(all["ok"].size(), 2u) << all.dump();
  for (const auto& p : all["ok"]) {
    const fs::path f = p.get<std::string>();
    EXPECT_GT(fs::file_size(f), 1000u) << f;
    EXPECT_TRUE(decoded_size(f)) << f;
  }
  s.shot("07-exported");

  // A reload brings the page back working on the same program.
  driver.send("POST", s.base + "/refresh");
  ASSERT_TRUE(
      s.until("return document.readyState === 'complete' && !!window.__BRISQUEL_IPC__ && "
              "!!document.querySelector('[data-testid=studio-mode]');"));
  s.shot("08-reloaded");
  const json::Value memory = call("check_memory", json::Value::object());
  EXPECT_TRUE(memory.contains("ok")) << memory.dump();
}

// Quick Mode on photos from the command line: a run cancelled part-way, run again to the end with the damaged photo
// failing on its own, and a switch to Studio while a third run goes on. Every file written decodes.
TEST(SellerPath, QuickRunCancelledRunAgainAndModeSwitch) {
  Driver driver(true);
  const fs::path app = driver.home.path / "data/com.brisquel.desktop";
  fs::create_directories(app / "models");
  fs::copy_file(test::test_models_dir() / "birefnet-lite-fp32.onnx", app / "models/birefnet-lite-fp32.onnx");
  std::ofstream(app / "settings.json") << R"({"bgModelId": "birefnet-lite-fp32", "telemetryNoticeShown": true,
      "dismissBrushHint": true, "mode": "quick"})";
  const fs::path photos = driver.home.path / "photos";
  fs::create_directories(photos);
  std::vector<std::string> args;
  for (int i = 1; i <= 4; ++i) {
    const fs::path p = photos / ("shot" + std::to_string(i) + ".jpg");
    fs::copy_file(test::source_dir() / "samples/mug.jpg", p);
    args.push_back(p.string());
  }
  auto damaged = test::read_file(test::source_dir() / "samples/mug.jpg");
  damaged.resize(damaged.size() / 3);
  test::write_file(photos / "damaged.jpg", damaged);
  args.push_back((photos / "damaged.jpg").string());
  const fs::path out = photos / "processed";
  const auto written = [&] {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec))
      if (e.is_regular_file() && !e.path().filename().string().starts_with(".")) files.push_back(e.path());
    return files;
  };
  const auto all_decode = [&] {
    for (const fs::path& f : written()) EXPECT_TRUE(decoded_size(f)) << f;
  };

  Session s(driver, args);
  ASSERT_FALSE(s.base.empty());
  ASSERT_TRUE(s.until("return document.querySelectorAll('[data-testid=grid-tile]').length === 5;"));
  ASSERT_TRUE(
      s.until("return document.querySelector('[data-testid=output-folder]').textContent.includes(arguments[0]);",
              json::Value::array({out.string()})));
  s.shot("quick-01-photos");

  // Cancelled once the run is under way: the photo in progress finishes, the run ends.
  s.click_button("Process 5 photos");
  ASSERT_TRUE(s.until("return !!document.querySelector('[data-testid=progress-panel]');"));
  s.click_button("Cancel");
  s.shot("quick-02-cancelling");
  ASSERT_TRUE(s.until("return !document.querySelector('[data-testid=progress-panel]');"));
  EXPECT_LT(written().size(), 4u);
  EXPECT_TRUE(s.until("return /cancel/i.test(document.body.innerText);")) << "no word of the cancel";
  all_decode();
  s.shot("quick-03-cancelled");

  // Run again to the end: the four good photos are written, the damaged one is marked with its reason.
  s.click_button("Process 5 photos");
  ASSERT_TRUE(
      s.until("return !document.querySelector('[data-testid=progress-panel]') && "
              "!![...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Process 5 photos');"));
  EXPECT_EQ(written().size(), 4u);
  all_decode();
  for (const fs::path& f : written()) EXPECT_TRUE(f.filename().string().starts_with("shot")) << f;
  EXPECT_TRUE(
      s.until("return [...document.querySelectorAll('[data-testid=tile-reason]')]"
              ".some((e) => e.textContent.trim().length > 0);"));
  s.shot("quick-04-done");

  // A third run, and a switch to Studio while it goes on: the window keeps working and every file decodes.
  for (const fs::path& f : written()) fs::remove(f);
  s.click_button("Process 5 photos");
  ASSERT_TRUE(s.until("return !!document.querySelector('[data-testid=progress-panel]');"));
  s.run("[...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Studio').click();");
  // While the run goes on the page asks first (a run that ended meanwhile switches at once).
  const std::string stop_button =
      "[...document.querySelectorAll('button')].find((e) => e.textContent.trim() === "
      "'Stop and switch')";
  ASSERT_TRUE(s.until("return !!" + stop_button + " || !!document.querySelector('[data-testid=studio-mode]');"));
  s.shot("quick-05-switch");
  s.run("const b = " + stop_button + "; if (b) b.click();");
  ASSERT_TRUE(s.until("return !!document.querySelector('[data-testid=studio-mode]');"));
  s.shot("quick-06-studio");
  all_decode();
  s.run("[...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Quick').click();");
  // Leaving Studio asks first: its previews are let go.
  s.click_button("Switch");
  ASSERT_TRUE(s.until("return !!document.querySelector('[data-testid=quick-mode]');"));
  s.shot("quick-07-back");

  // Settings from the header, on the real back end: the models folder and the model in use; the dialog holds the
  // focus until closed.
  s.click_button("Settings");
  ASSERT_TRUE(
      s.until("const f = document.querySelector('[data-testid=models-folder]'); return !!f && f.textContent === "
              "arguments[0];",
              json::Value::array({(app / "models").string()})));
  EXPECT_TRUE(s.until("return document.querySelector('[data-testid=settings-model]').value === 'birefnet-lite-fp32';"));
  EXPECT_TRUE(s.until(
      "return document.activeElement?.closest('[role=dialog]')?.getAttribute('data-testid') === 'settings-dialog';"));
  s.shot("quick-08-settings");
  s.click_button("Close");
  EXPECT_TRUE(s.until("return !document.querySelector('[data-testid=settings-dialog]');"));
}
