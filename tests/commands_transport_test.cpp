// The loopback test transport as a browser uses it: the printed address, the host and token checks, calls
// answered 202 with the reply on the event stream, and an event emitted before a reply arriving before it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "base/json.hpp"
#include "base/process.hpp"
#include "support/paths.hpp"
#include "support/product_photos.hpp"

namespace brisquel {
namespace {

// The first line the child prints, read within the time limit.
std::string first_line(int fd, std::chrono::seconds limit) {
  // Reads one byte at a time, so nothing after the newline is taken from the pipe. At the
  // deadline, at end of file or on a read error it returns what has arrived, perhaps an empty
  // string, and leaves it to the caller to reject that.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms wait lets the loop look at the deadline again while the child is silent. A
    // timeout (0) and a poll error (-1) both just try again.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// A child server with its own page, data folder and token. The destructor's body signals the child
// before any member goes, and dir, declared first, is destroyed last.
struct Server {
  test::TempDir dir;
  process::Child child;
  std::string url;
  int port = 0;
  std::string token;

  Server() {
    std::filesystem::create_directories(dir.path / "site");
    std::ofstream(dir.path / "site" / "index.html") << "<!doctype html><title>page</title>";
    auto models = dir.path / "xdg" / "com.brisquel.desktop" / "models";
    std::filesystem::create_directories(models);
    // The models are linked, not copied, into the data folder that XDG_DATA_HOME names for the
    // child.
    for (const auto& e : std::filesystem::directory_iterator(test::test_models_dir()))
      std::filesystem::create_symlink(e.path(), models / e.path().filename());
    process::Command cmd;
    cmd.program = test::bin_dir() / "brisquel-test-server";
    cmd.args = {"--static", (dir.path / "site").string()};
    cmd.env = {{"XDG_DATA_HOME", (dir.path / "xdg").string()}};
    cmd.stderr_mode = process::Output::Inherit;
    auto spawned = process::spawn(cmd);
    // A constructor cannot use gtest's ASSERT macros, so failures here throw and the test that
    // made the Server fails.
    if (!spawned) throw std::runtime_error(spawned.error());
    child = std::move(*spawned);
    url = first_line(child.stdout_fd, std::chrono::seconds(20));
    std::smatch m;
    static const std::regex kLine(R"(^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})$)");
    // The whole line must match: this literal address, a port and 32 lowercase hex digits. The
    // match points into url, so port and token are taken from it while url is unchanged.
    if (!std::regex_match(url, m, kLine)) throw std::runtime_error("unexpected first line: " + url);
    port = std::stoi(m[1]);
    token = m[2];
  }
  ~Server() { process::send_signal(child, SIGTERM); }

  // A new client for each use keeps the long-running stream request on a connection apart from the
  // calls.
  httplib::Client client() const { return httplib::Client("127.0.0.1", port); }

  // An empty token leaves the header out, so a missing token and a wrong one can be tested apart.
  // No response at all gives -1, which is no HTTP status.
  int invoke(const std::string& body, const std::string& with_token) const {
    auto cli = client();
    httplib::Headers headers;
    if (!with_token.empty()) headers.emplace("X-Brisquel-Token", with_token);
    auto res = cli.Post("/invoke", headers, body, "application/json");
    return res ? res->status : -1;
  }
};

// Collects the stream's messages on a thread of its own.
struct StreamReader {
  // Guards messages, which the reading thread fills and the test's thread searches and copies.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json::Value> messages;
  std::string pending;
  std::atomic<bool> stop{false};
  std::thread thread;

  // The thread keeps references to the server and to this object, so the Server must be declared
  // before its reader and outlive it.
  explicit StreamReader(const Server& server) {
    thread = std::thread([this, &server] {
      auto cli = server.client();
      cli.set_read_timeout(std::chrono::seconds(30));
      cli.Get("/stream?token=" + server.token, [this](const char* data, size_t n) {
        std::lock_guard g(mutex);
        pending.append(data, n);
        size_t end;
        // A chunk may hold several frames or end inside one. For "data: 1", a blank line and then
        // "data: 2", one message is stored and "data: 2" waits in pending for the rest.
        while ((end = pending.find("\n\n")) != std::string::npos) {
          std::string frame = pending.substr(0, end);
          pending.erase(0, end + 2);
          // Frames that do not start with the data prefix are dropped; 6 is the prefix's length.
          if (frame.rfind("data: ", 0) == 0) messages.push_back(*json::parse(frame.substr(6)));
        }
        changed.notify_all();
        // Returning false makes httplib end the request, which lets the thread finish.
        return !stop.load();
      });
    });
  }
  // The flag is looked at when a chunk arrives, so the join can last until the next data or the 30
  // second read timeout.
  ~StreamReader() {
    stop = true;
    thread.join();
  }

  // The first reply with this id, waiting for it.
  json::Value reply(int64_t id) {
    std::unique_lock g(mutex);
    json::Value found;
    // The condition is tested before the first wait, so a reply that came before this call is
    // found too. After 60 seconds the default value is returned instead of hanging.
    changed.wait_for(g, std::chrono::seconds(60), [&] {
      for (const auto& m : messages)
        if (m["type"] == "reply" && m["id"] == id) return found = m, true;
      return false;
    });
    return found;
  }
  // Returns a copy made under the lock, so the caller can walk it while the thread goes on adding
  // messages.
  std::vector<json::Value> snapshot() {
    std::lock_guard g(mutex);
    return messages;
  }
};

TEST(TestTransport, ServesPageAndRefusesForeignHostsAndTokens) {
  Server server;
  auto cli = server.client();
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>page</title>"), std::string::npos);

  // A page on another name for this machine (DNS rebinding) is refused, files and calls alike.
  for (const std::string& host :
       std::vector<std::string>{"localhost:" + std::to_string(server.port), "evil.example:80", "127.0.0.1"}) {
    // The connection still goes to the loopback address; just the Host header changes. The third
    // name has the right address but no port and is refused as well.
    auto res = cli.Get("/", {{"Host", host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << host;
  }
  const std::string call = R"({"id": 1, "cmd": "load_settings", "args": {}})";
  // The body is well formed, so the refusals come from the token: first none, then one of the
  // right length with the wrong value.
  EXPECT_EQ(server.invoke(call, ""), 403);
  EXPECT_EQ(server.invoke(call, std::string(32, '0')), 403);
  auto stream = cli.Get("/stream?token=wrong");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 403);
  // With the right token, a body without id and args gets 400 instead of 403.
  EXPECT_EQ(server.invoke(R"({"cmd": "load_settings"})", server.token), 400);
}

TEST(TestTransport, RepliesAndEventsInOrderOnTheStream) {
  Server server;
  StreamReader stream(server);
  // 202 says no more than that the call was taken; its result has to be awaited on the stream by
  // id.
  ASSERT_EQ(server.invoke(R"({"id": 1, "cmd": "load_settings", "args": {}})", server.token), 202);
  auto settings = stream.reply(1);
  EXPECT_EQ(settings["ok"], true);
  EXPECT_TRUE(settings["value"].is_object());

  // The capital letter makes the name unknown. The post is still answered 202 and the failure
  // comes in the reply.
  ASSERT_EQ(server.invoke(R"({"id": 2, "cmd": "Load_settings", "args": {}})", server.token), 202);
  auto unknown = stream.reply(2);
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "Command Load_settings not found");

  ASSERT_EQ(server.invoke(R"({"id": 3, "cmd": "scan_folder", "args": {"path": "/no/such"}})", server.token), 202);
  EXPECT_EQ(stream.reply(3)["error"], "/no/such is not a directory");

  // A one-photo batch: its batch-progress event comes before its reply.
  auto photo = test::write_png(server.dir.path / "shoe.png", test::product_photo(40, 30, 10, 8, 30, 22));
  json::Value config = *json::parse(R"({
    "removeBg": false, "bgModelId": "birefnet-lite", "background": {"bgType": "white"},
    "shadow": {"enabled": false, "opacity": 0.5, "shadowType": "off"},
    "lightingEnabled": false, "lightingIntensity": 50, "autoExposure": false, "smartUpscale": false,
    "productFillPercent": 85, "cropPresets": [], "exportFormat": "png", "jpegQuality": 90})");
  config["outputDir"] = (server.dir.path / "out").string();
  json::Value call{
      {"id", 4}, {"cmd", "process_batch"}, {"args", {{"imagePaths", {photo.string()}}, {"config", config}}}};
  ASSERT_EQ(server.invoke(json::to_compact(call), server.token), 202);
  auto batch = stream.reply(4);
  ASSERT_EQ(batch["ok"], true) << json::to_compact(batch);
  // With no crop presets there is one output, named from the photo's stem and "_default".
  EXPECT_EQ(batch["value"][0], (server.dir.path / "out" / "shoe_default.png").string());
  auto all = stream.snapshot();
  // The list's size stands for "not found". The smallest event index is kept, so events at 3 and 4
  // with the reply at 5 compare as 3 < 5.
  size_t event_at = all.size(), reply_at = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i]["type"] == "event" && all[i]["event"] == "batch-progress") event_at = std::min(event_at, i);
    if (all[i]["type"] == "reply" && all[i]["id"] == 4) reply_at = i;
  }
  // Must stop the test when no event was found, because event_at is used as an index below.
  ASSERT_LT(event_at, all.size());
  EXPECT_LT(event_at, reply_at);
  EXPECT_EQ(all[event_at]["payload"]["currentFile"], photo.string());
}

}  // namespace
}  // namespace brisquel
