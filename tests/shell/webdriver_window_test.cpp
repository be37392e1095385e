// WebKitWebDriver drives the real program's window (allowed by the test variable) and takes a screenshot, kept as a
// build artifact.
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

  // Wait for the page: loaded, with the bridge in place.
  json::Value ready;
  EXPECT_TRUE(poll_until([&] {
    ready = driver.send(
        "POST", session + "/execute/sync",
        R"({"script": "return document.readyState === 'complete' && !!window.__BRISQUEL_IPC__", "args": []})");
    return ready["value"] == true;
  })) << ready.dump();
  EXPECT_EQ(driver.send("GET", session + "/url")["value"], "app://localhost/index.html");
  EXPECT_EQ(driver.send("GET", session + "/title")["value"], "Brisquel");

  driver.send(
      "POST", session + "/execute/async",
      R"({"script": "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));", "args": []})");
  const json::Value shot = driver.send("GET", session + "/screenshot");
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
