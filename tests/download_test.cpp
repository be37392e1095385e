/*
 * Runs model and GPU archive downloads against an HTTP server on the loopback interface, so
 * statuses, redirects, broken transfers and pauses really pass through the client. A test picks
 * the server's behaviour by the first path segment, builds options or a client whose policy admits
 * plain HTTP, and starts the download. An event sink records the notifications as parsed JSON, and
 * the test then compares the result text, the events and the files in a temporary folder. Model
 * downloads pass through a `.tmp` file, while archives are written straight to their destination,
 * so the two groups expect different remains after a failure.
 */
#include "gpu/download.hpp"
#include "models/catalogue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>

#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"

namespace dl = brisquel::download;
namespace fs = std::filesystem;
using brisquel::test::file_contents;
using namespace std::chrono_literals;
using brisquel::test::TempDir;

namespace {

// Deterministic bytes that are not all alike, so a misplaced piece shows in the digest.
std::string payload(size_t n) {
  std::string s(n, '\0');
  // The seed is fixed, so two `Server` objects serve the same body and a digest taken from one is
  // valid for the other. The failure tables rely on this.
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of a generator modulo 2^32 repeat after very few
    // steps. The unsigned multiplication wraps by definition, so the bytes are the same on each
    // platform.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct Event {
  std::string name;
  nlohmann::json payload;
};

// Collects what a download reports. The returned sink holds a pointer to this object, so the
// object must outlive the download. The mutex is needed because one test polls the list while the
// download runs on another thread.
struct Events {
  std::mutex m;
  std::vector<Event> list;
  brisquel::events::EventSink sink() {
    return [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(m);
      // Parsing at once makes malformed JSON throw here, and lets the tests compare numbers and
      // strings as typed values rather than as text.
      list.push_back({std::string(name), nlohmann::json::parse(payload)});
    };
  }
  // Returns copies, so the caller can go through them without the lock while further events
  // arrive.
  std::vector<Event> named(std::string_view name) {
    std::lock_guard lock(m);
    std::vector<Event> out;
    for (const auto& e : list)
      if (e.name == name) out.push_back(e);
    return out;
  }
};

// A loopback server whose first path segment picks the behaviour: /ok, /chunked, /short, /stall, /empty,
// /to-http (redirect to /ok over plain HTTP), /hold (sends half, then waits until released); anything else 404.
struct Server {
  brisquel::test::LoopbackServer http;
  std::string body = payload(300000);
  std::atomic<int> hits{0};
  std::mutex m;
  std::condition_variable cv;
  bool released = false;

  Server() {
    auto& s = http.server;
    s.Get("/ok/.*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content(body, "application/octet-stream");
    });
    s.Get("/chunked/.*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // Without a declared length the provider itself must signal the end. The 300000 bytes go
        // out as four pieces of 65536 and a last one of 37856; the next call finds the offset at
        // the end and calls `done`.
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        sink.write(body.data() + offset, std::min<size_t>(65536, body.size() - offset));
        return true;
      });
    });
    s.Get("/short/.*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      // The full 300000 bytes are declared but 1000 are sent. The second call arrives with offset
      // 1000 and returns false, which closes the connection early and makes the client report a
      // closed transfer.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // breaks off after the first piece
                                 sink.write(body.data(), 1000);
                                 return true;
                               });
    });
    // Builds the handler for both /stall and /hold. The first call of the provider sends 150000
    // bytes, the second one waits for `release`. After the wait /stall breaks off and /hold sends
    // the other half. The flag is captured by value because the handler outlives this call.
    const auto holding = [this](bool release_completes) {
      return [this, release_completes](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, release_completes](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     sink.write(body.data(), body.size() / 2);
                                     return true;
                                   }
                                   std::unique_lock lock(m);
                                   // The predicate lets a release that came before the wait count,
                                   // and ignores spurious wake-ups. The result is not looked at:
                                   // if nobody releases within 20 s, /hold still sends its second
                                   // half.
                                   cv.wait_for(lock, 20s, [this] { return released; });
                                   if (!release_completes) return false;
                                   sink.write(body.data() + offset, body.size() - offset);
                                   return true;
                                 });
      };
    };
    s.Get("/stall/.*", holding(false));
    s.Get("/hold/.*", holding(true));
    s.Get("/empty/.*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("", "application/octet-stream");
    });
    s.Get("/to-http/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      // The rest of the path is carried over to the target, so the refusal message can be checked
      // against a complete address.
      res.set_redirect(http.base_url() + "/ok/" + std::string(req.matches[1]));
    });
    http.start();
  }
  // Wakes a handler that is still waiting, so the end of a test does not sit out the rest of the
  // 20 s.
  ~Server() { release(); }
  void release() {
    {
      // The flag changes under the mutex that the waiting handler uses to test it. Otherwise the
      // notification could fall between its test and its sleep, and be missed.
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
  std::string url(std::string_view kind, std::string_view file = "file.bin") const {
    return http.base_url() + "/" + std::string(kind) + "/" + std::string(file);
  }
};

// Plain HTTP is allowed for the first request because the loopback server has no TLS, but
// redirects must still go to HTTPS. That difference is what makes /to-http fail while /ok
// succeeds.
dl::NetworkPolicy loopback_policy(std::chrono::milliseconds stall = 10s) {
  dl::NetworkPolicy p;
  p.allowed_schemes = "http";
  p.redirect_schemes = "https";
  p.connect_timeout = 5s;
  p.stall_timeout = stall;
  return p;
}

dl::ModelDownloadOptions model_options(const Server& server, std::string_view kind, const fs::path& models,
                                       std::chrono::milliseconds stall = 10s) {
  dl::ModelDownloadOptions o;
  // The behaviour segment becomes part of the host address, so a model's own path follows it, as
  // in /ok/onnx-community/... for birefnet-full. Both hosts are replaced, so the test does not
  // depend on which one a model uses.
  o.hosts.model_hosting = server.http.base_url() + "/" + std::string(kind);
  o.hosts.code_hosting = o.hosts.model_hosting;
  o.network = loopback_policy(stall);
  o.models_dir = models;
  return o;
}

}  // namespace

// ---- Model download ------------------------------------------------------------------------------------

TEST(ModelDownload, StreamsWithProgressVerifiesAndRenamesIntoPlace) {
  Server server;
  TempDir dir;
  Events events;
  auto options = model_options(server, "ok", dir.path);
  // The server sends invented bytes, so the expected digest has to be that of its body and not
  // that of a real model.
  options.sha256_overrides = {{"birefnet-lite", dl::sha256_hex(server.body)}};
  auto path = dl::download_model("birefnet-lite", events.sink(), options);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, (dir.path / "birefnet-lite.onnx").string());
  EXPECT_EQ(file_contents(*path), server.body);
  EXPECT_FALSE(fs::exists(dir.path / "birefnet-lite.onnx.tmp"));

  auto progress = events.named("model-download-progress");
  ASSERT_FALSE(progress.empty());
  // One event for each whole percent from 0 to 100 gives at most 101, however the body is cut into
  // pieces.
  EXPECT_LE(progress.size(), 101u);
  // Starting at -1 lets a first event below 1% pass the strict comparison: a piece of 1000 bytes
  // is 0.33%, whose whole part is 0.
  int64_t last_whole = -1;
  uint64_t last_bytes = 0;
  for (const auto& e : progress) {
    EXPECT_EQ(e.payload["modelId"], "birefnet-lite");
    EXPECT_EQ(e.payload["totalBytes"], server.body.size());
    const uint64_t bytes = e.payload["downloadedBytes"];
    const double percent = e.payload["percent"];
    EXPECT_DOUBLE_EQ(percent, static_cast<double>(bytes) / static_cast<double>(server.body.size()) * 100.0);
    EXPECT_GT(static_cast<int64_t>(percent), last_whole) << "one event per whole-percent step";
    EXPECT_GT(bytes, last_bytes);
    last_whole = static_cast<int64_t>(percent);
    last_bytes = bytes;
  }
  // The last piece must be reported even though progress is thinned out, or a progress bar would
  // stop short of its end.
  EXPECT_EQ(last_bytes, server.body.size());
  auto complete = events.named("model-download-complete");
  ASSERT_EQ(complete.size(), 1u);
  // The payload of this event is a bare JSON string with the model id, not an object like that of
  // the progress events.
  EXPECT_EQ(complete[0].payload, "birefnet-lite");
  EXPECT_EQ(events.list.back().name, "model-download-complete");

  // Present now: answered at once, without a request or an event.
  const int hits = server.hits;
  const size_t sent = events.list.size();
  auto again = dl::download_model("birefnet-lite", events.sink(), options);
  ASSERT_TRUE(again.has_value());
  // The hit counter shows that no request reached the server, which the returned path alone would
  // not prove.
  EXPECT_EQ(server.hits, hits);
  EXPECT_EQ(events.list.size(), sent);

  // A damaged file is downloaded again on request, and replaced whole.
  const fs::path installed = dir.path / "birefnet-lite.onnx";
  const auto whole = fs::file_size(installed);
  fs::resize_file(installed, whole / 2);
  // The call above showed that an installed model is answered without a request. This flag is what
  // forces a new transfer, hence exactly one more hit below.
  options.replace = true;
  auto replaced = dl::download_model("birefnet-lite", events.sink(), options);
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(server.hits, hits + 1);
  EXPECT_EQ(fs::file_size(installed), whole);
}

TEST(ModelDownload, ALeftoverTemporaryFileLongerThanTheBodyIsReplacedWhole) {
  // A failed earlier attempt leaves the temporary file behind; the digest covers only the bytes received.
  Server server;
  TempDir dir;
  Events events;
  // The leftover begins with the right 300000 bytes and has 1000 more. If the download did not
  // truncate it, the digest of the received bytes would match and yet a file of 301000 bytes would
  // be installed. The stream is a temporary, so it is flushed and closed before the download
  // starts.
  std::ofstream(dir.path / "birefnet-lite.onnx.tmp", std::ios::binary) << server.body << std::string(1000, 'L');
  auto options = model_options(server, "ok", dir.path);
  options.sha256_overrides = {{"birefnet-lite", dl::sha256_hex(server.body)}};
  auto path = dl::download_model("birefnet-lite", events.sink(), options);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(file_contents(*path), server.body);
}

TEST(ModelDownload, WithoutDeclaredLengthOnlyCompletionIsSent) {
  Server server;
  TempDir dir;
  Events events;
  auto path = dl::download_model("realesrgan-x4", events.sink(), model_options(server, "chunked", dir.path));
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(file_contents(*path), server.body);
  // A chunked response announces no size, so there is nothing to compute a percentage from, and
  // progress is left out altogether.
  EXPECT_TRUE(events.named("model-download-progress").empty());
  EXPECT_EQ(events.named("model-download-complete").size(), 1u);
}

TEST(ModelDownload, FailuresLeaveNoFileUnderTheFinalName) {
  // One failure and its traces. `tmp_left` is true where a successful response had begun and its
  // temporary file was opened, and false where the request ended at the status or at the redirect.
  struct Row {
    std::string kind;
    std::string digest;  // empty: none known
    std::string error_contains;
    bool tmp_left;
  };
  Server probe;
  // A well-formed digest of other data, so the failure comes from the comparison and not from the
  // format of the digest.
  const std::string wrong = dl::sha256_hex("something else");
  const Row rows[] = {
      {"ok", wrong, "birefnet-full.onnx failed its integrity check (SHA-256 mismatch). Please try again.", true},
      {"short", "", "transfer closed", true},
      {"empty", "", "The server sent an empty file for model birefnet-full. Please try again later.", true},
      {"stall", "", "Download stalled (no data for 1 s). Check your connection and try again.", true},
      {"to-http", "",
       "refused to follow a redirect to " + probe.http.base_url() +
           "/ok/onnx-community/BiRefNet-ONNX/resolve/main/onnx/model_fp16.onnx: only HTTPS",
       false},
      {"missing", "", "HTTP 404 Not Found", false},
  };
  for (const auto& r : rows) {
    Server server;
    TempDir dir;
    Events events;
    // Only the stalling server gets the short limit, so a slow machine cannot turn another case into a stall.
    auto options = model_options(server, r.kind, dir.path, r.kind == "stall" ? 1000ms : 10000ms);
    if (!r.digest.empty()) options.sha256_overrides = {{"birefnet-full", r.digest}};
    auto result = dl::download_model("birefnet-full", events.sink(), options);
    ASSERT_FALSE(result.has_value()) << r.kind;
    if (r.kind == "to-http") {
      // Each row starts its own server, whose port can differ from that of `probe`. The address is
      // therefore checked only up to the port, and the reason is looked for separately. `rfind`
      // with position 0 is a test for "starts with".
      EXPECT_EQ(result.error().rfind("refused to follow a redirect to http://127.0.0.1:", 0), 0u) << result.error();
      EXPECT_NE(result.error().find("only HTTPS addresses are allowed"), std::string::npos) << result.error();
    } else if (r.kind == "missing" || r.kind == "empty" || r.kind == "stall" || r.kind == "ok") {
      EXPECT_EQ(result.error(), r.error_contains) << r.kind;
    } else {
      EXPECT_NE(result.error().find(r.error_contains), std::string::npos) << r.kind << ": " << result.error();
    }
    EXPECT_FALSE(fs::exists(dir.path / "birefnet-full.onnx")) << r.kind;
    // Compared in both directions: a temporary file that is missing where one is expected fails
    // the row as much as one that should not be there.
    EXPECT_EQ(fs::exists(dir.path / "birefnet-full.onnx.tmp"), r.tmp_left) << r.kind;
    EXPECT_TRUE(events.named("model-download-complete").empty()) << r.kind;
  }
}

TEST(ModelDownload, UnknownIdsTouchNothing) {
  TempDir dir;
  dl::ModelDownloadOptions options;
  options.models_dir = dir.path / "models";
  // Ids must match exactly. The second would lead out of the models folder if it were joined to a
  // path unchecked, and the third differs only in case.
  for (const char* id : {"nope", "../birefnet-lite", "BIREFNET-LITE"}) {
    auto r = dl::download_model(id, {}, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("Unknown model: ") + id);
  }
  // The id is checked before the models folder is created, so a mistyped id leaves the disk as it
  // was.
  EXPECT_FALSE(fs::exists(dir.path / "models"));
}

TEST(ModelDownload, ASecondDownloadOfTheSameModelIsRefusedWhileTheFirstRuns) {
  Server server;
  TempDir dir;
  Events events;
  const auto options = model_options(server, "hold", dir.path);
  // The future is declared last, so it is destroyed first, and its destructor waits for the
  // thread. The server, the events and the options that the thread refers to therefore still exist
  // if an assertion leaves the test early.
  auto first = std::async(std::launch::async, [&] { return dl::download_model("ben2", events.sink(), options); });
  // Wait until the first download has written its first piece.
  for (int i = 0; i < 2000 && events.named("model-download-progress").empty(); ++i) std::this_thread::sleep_for(5ms);
  // The loop above gives up after 2000 pauses of 5 ms, about 10 s. Without an event there is no
  // proof that the first download is running, and the refusal below would prove nothing.
  ASSERT_FALSE(events.named("model-download-progress").empty());

  auto second = dl::download_model("ben2", {}, options);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Model ben2 is already being downloaded. Please wait for it to finish.");

  // Another model downloads meanwhile.
  EXPECT_TRUE(dl::download_model("ben2-fp32", {}, model_options(server, "ok", dir.path)).has_value());

  // Must come before `get`: the first download is parked at half its body and would otherwise wait
  // until a time limit ends it.
  server.release();
  auto done = first.get();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(file_contents(*done), server.body);
}

// ---- Verified download of GPU library archives -----------------------------------------------------------

TEST(GpuArchiveDownload, OneProgressBarOverSeveralFiles) {
  Server server;
  TempDir dir;
  Events events;
  auto client = dl::build_http_client(loopback_policy());
  ASSERT_TRUE(client.has_value());
  const uint64_t size = server.body.size();
  const std::string digest = dl::sha256_hex(server.body);

  // Two files of a bar whose total is much larger than both: every piece moves the bar by less than 1%.
  const uint64_t total = 100 * size;
  // The two numbers after the phase are the bytes already counted by earlier files and the total
  // of the bar. Here the file covers 0 to 300000 of 30000000, that is 0% to 1%.
  ASSERT_TRUE(dl::download_to_file(events.sink(), *client, "cuda-runtime", 0, total, server.url("ok", "a.tar.xz"),
                                   digest, dir.path / "a.tar.xz"));
  const size_t first_file_events = events.list.size();
  // Starting from `size`, this file continues the bar from 1% to 2% instead of beginning again at
  // zero.
  ASSERT_TRUE(dl::download_to_file(events.sink(), *client, "cuda-runtime", size, total, server.url("ok", "b.tar.xz"),
                                   digest, dir.path / "b.tar.xz"));
  EXPECT_EQ(file_contents(dir.path / "b.tar.xz"), server.body);

  const auto& all = events.list;
  // File one: its first piece (0%) and its last (exactly 1%). File two starts with an event although the
  // whole percent is still 1, then reaches 2% at its end.
  ASSERT_EQ(all.size(), 4u);
  std::vector<double> percents;
  for (const auto& e : all) {
    EXPECT_EQ(e.name, "gpu-download-progress");
    EXPECT_EQ(e.payload["phase"], "cuda-runtime");
    EXPECT_EQ(e.payload["totalBytes"], total);
    const uint64_t bytes = e.payload["downloadedBytes"];
    EXPECT_DOUBLE_EQ(e.payload["percent"].get<double>(),
                     static_cast<double>(bytes) / static_cast<double>(total) * 100.0);
    percents.push_back(e.payload["percent"]);
  }
  EXPECT_EQ(first_file_events, 2u);
  EXPECT_LT(percents[0], 1.0);
  // An exact comparison works here: 300000 / 30000000 * 100 gives exactly 1.0 in double
  // arithmetic, as the second file's end gives 2.0.
  EXPECT_EQ(percents[1], 1.0);
  EXPECT_GT(percents[2], 1.0);
  EXPECT_LT(percents[2], 2.0);
  // The byte count belongs to the whole bar, so the first piece of file two already reports more
  // than all of file one.
  EXPECT_GT(all[2].payload["downloadedBytes"].get<uint64_t>(), size);
  EXPECT_EQ(all[3].payload["downloadedBytes"], 2 * size);
  EXPECT_EQ(percents[3], 2.0);

  // A bar of exactly the two files: at most one event per whole percent per file, ending at 100.
  events.list.clear();
  ASSERT_TRUE(dl::download_to_file(events.sink(), *client, "cudnn", 0, 2 * size, server.url("ok", "a.tar.xz"), digest,
                                   dir.path / "a.tar.xz"));
  ASSERT_TRUE(dl::download_to_file(events.sink(), *client, "cudnn", size, 2 * size, server.url("ok", "b.tar.xz"),
                                   digest, dir.path / "b.tar.xz"));
  // File one can report the whole percents 0 to 50 and file two 50 to 100. That is 51 events each,
  // 102 together.
  EXPECT_LE(events.list.size(), 102u);
  int last_whole = -1;
  for (const auto& e : events.list) {
    const int whole = static_cast<int>(e.payload["percent"].get<double>());
    // Equal values are allowed, because file two opens with an event of its own while the whole
    // percent is still 50.
    EXPECT_GE(whole, last_whole);
    last_whole = whole;
  }
  EXPECT_EQ(events.list.back().payload["percent"], 100.0);
}

TEST(GpuArchiveDownload, PercentIsLimitedTo100) {
  Server server;
  TempDir dir;
  Events events;
  auto client = dl::build_http_client(loopback_policy()).value();
  const std::string digest = dl::sha256_hex(server.body);
  // Declared total smaller than the file, and a total of zero.
  for (uint64_t total : {uint64_t{1000}, uint64_t{0}}) {
    events.list.clear();
    ASSERT_TRUE(dl::download_to_file(events.sink(), client, "cudnn", 0, total, server.url("ok"), digest,
                                     dir.path / "x.tar.xz"));
    // With a total of 1000 the full body would come to 30000%, and with zero there is nothing to
    // divide by. Both are reported as 100, and since the whole percent then cannot rise, no second
    // event follows.
    ASSERT_EQ(events.list.size(), 1u) << total;
    EXPECT_EQ(events.list[0].payload["percent"], 100.0);
  }
}

TEST(GpuArchiveDownload, Failures) {
  // One failure of an archive download. `file_created` is about the destination itself: after a
  // broken transfer or a wrong digest the unverified file is still there under its final name, so
  // its presence does not mean success.
  struct Row {
    std::string kind;
    std::string digest;
    std::string expected;  // exact text, or the start of it when `prefix`
    bool prefix;
    bool file_created;
  };
  Server body_source;
  const std::string good = dl::sha256_hex(body_source.body);
  // The digest is compared as lower-case text, so the same digest in capitals counts as a
  // mismatch.
  std::string upper = good;
  // `toupper` is undefined for negative values, which a plain `char` can have, hence the step
  // through `unsigned char`.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Row rows[] = {
      {"missing", good, "HTTP 404 Not Found downloading lib.tar.xz", false, false},
      {"ok", dl::sha256_hex("x"), "lib.tar.xz failed its integrity check (SHA-256 mismatch). Please try again.", false,
       true},
      {"ok", upper, "lib.tar.xz failed its integrity check (SHA-256 mismatch). Please try again.", false, true},
      {"empty", good, "lib.tar.xz failed its integrity check (SHA-256 mismatch). Please try again.", false, true},
      {"short", good, "Download error: transfer closed", true, true},
      {"stall", good, "Download stalled (no data for 1 s). Check your connection and try again.", false, true},
      {"to-http", good, "Failed to download lib.tar.xz: refused to follow a redirect to http://", true, false},
  };
  for (const auto& r : rows) {
    Server server;
    TempDir dir;
    Events events;
    auto client = dl::build_http_client(loopback_policy(r.kind == "stall" ? 1000ms : 10000ms)).value();
    const auto dest = dir.path / "lib.tar.xz";
    auto result =
        dl::download_to_file(events.sink(), client, "cudnn", 0, 100, server.url(r.kind, "lib.tar.xz"), r.digest, dest);
    ASSERT_FALSE(result.has_value()) << r.kind;
    if (r.prefix) {
      EXPECT_EQ(result.error().rfind(r.expected, 0), 0u) << r.kind << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), r.expected) << r.kind;
    }
    EXPECT_EQ(fs::exists(dest), r.file_created) << r.kind;
    // Progress is sent when data arrives. An empty body has none, so the digest check fails
    // without an event before it.
    if (r.kind == "empty") {
      EXPECT_TRUE(events.list.empty());
    }
  }

  // The digest of empty data accepts an empty body.
  Server server;
  TempDir dir;
  auto client = dl::build_http_client(loopback_policy()).value();
  EXPECT_TRUE(
      dl::download_to_file({}, client, "cudnn", 0, 1, server.url("empty"), dl::sha256_hex(""), dir.path / "e.tar.xz"));
}

TEST(GpuArchiveDownload, NoServerMeansFailedToDownload) {
  // A port that nothing listens on (the server is stopped before the request).
  std::string url;
  {
    brisquel::test::LoopbackServer gone;
    gone.start();
    url = gone.base_url() + "/ok/x.tar.xz";
  }
  TempDir dir;
  auto client = dl::build_http_client(loopback_policy()).value();
  auto r = dl::download_to_file({}, client, "cudnn", 0, 1, url, dl::sha256_hex(""), dir.path / "x");
  ASSERT_FALSE(r.has_value());
  // Archives get the advice to retry and nothing else. The model download adds that a model file
  // already at hand can be used.
  EXPECT_EQ(r.error(),
            "The download server could not be reached. Check your internet connection. Connect and press Retry.");
  // The destination is opened only once a response is there, so a refused connection creates no
  // file.
  EXPECT_FALSE(fs::exists(dir.path / "x"));
}

// Without a network the model download says so in plain words and names the ways forward; nothing is left behind.
TEST(ModelDownload, UnreachableServersAreToldInPlainWords) {
  std::string dead_port;
  {
    brisquel::test::LoopbackServer gone;
    gone.start();
    dead_port = gone.base_url();
  }
  struct Row {
    std::string host;
    std::string error;
  };
  // Two kinds of missing network with different texts. The `.invalid` domain is reserved and never
  // resolves, so the first row fails at the name lookup. The second reaches the machine, but
  // nothing listens on the port.
  const Row rows[] = {
      {"http://nonexistent.invalid",
       "No internet connection. Connect and press Retry, or use a model file you already have."},
      {dead_port,
       "The download server could not be reached. Check your internet connection. Connect and press Retry, or use a "
       "model file you already have."},
  };
  for (const Row& r : rows) {
    TempDir dir;
    Events events;
    dl::ModelDownloadOptions o;
    o.hosts.model_hosting = r.host;
    o.hosts.code_hosting = r.host;
    o.network = loopback_policy();
    o.models_dir = dir.path;
    auto result = dl::download_model("birefnet-lite", events.sink(), o);
    ASSERT_FALSE(result.has_value()) << r.host;
    EXPECT_EQ(result.error(), r.error) << r.host;
    EXPECT_FALSE(fs::exists(dir.path / "birefnet-lite.onnx"));
  }
}

TEST(Http, StatusTexts) {
  EXPECT_EQ(dl::status_text(404), "404 Not Found");
  EXPECT_EQ(dl::status_text(503), "503 Service Unavailable");
  // A code without a registered name still gives a readable text instead of an empty one.
  EXPECT_EQ(dl::status_text(299), "299 <unknown status code>");
}

TEST(Http, DefaultPolicyRefusesPlainHttp) {
  Server server;
  // Called without a policy, so the built-in one applies, unlike in the other tests here that use
  // `loopback_policy`.
  auto client = dl::build_http_client().value();
  TempDir dir;
  auto r = dl::download_to_file({}, client, "cudnn", 0, 1, server.url("ok"), "", dir.path / "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Failed to download file.bin: refused to fetch " + server.url("ok") + ": only HTTPS addresses are allowed");
  // The scheme is checked before a connection is made. The server is running and would have
  // counted a request.
  EXPECT_EQ(server.hits, 0);
}

TEST(Json, DownloadRecords) {
  std::string out;
  brisquel::json::Writer w(out);
  brisquel::serialize_model_download_progress(w,
                                              brisquel::ModelDownloadProgress{"ben2", 5, std::nullopt, std::nullopt});
  EXPECT_EQ(out, R"({"modelId":"ben2","downloadedBytes":5,"totalBytes":null,"percent":null})");
  out.clear();
  brisquel::json::Writer w1(out);
  // JSON cannot express infinity, so it is written as null. The total of 0 stays 0, which keeps it
  // apart from an unknown total, written as null above.
  brisquel::serialize_model_download_progress(w1, {"ben2", 5, 0, std::numeric_limits<double>::infinity()});
  EXPECT_EQ(out, R"({"modelId":"ben2","downloadedBytes":5,"totalBytes":0,"percent":null})");
  out.clear();
  brisquel::json::Writer w2(out);
  brisquel::serialize_gpu_download_progress(w2, brisquel::GpuDownloadProgress{"cudnn", 10, 20, 50.0});
  EXPECT_EQ(out, R"({"phase":"cudnn","downloadedBytes":10,"totalBytes":20,"percent":50.0})");
  out.clear();
  brisquel::json::Writer w3(out);
  // The index ties this test to the order of the catalogue: an entry inserted before the third
  // one, or any change to its texts, must be repeated here.
  brisquel::serialize_model_catalogue_entry(w3, brisquel::models::catalogue::model_catalogue()[2]);
  const std::string entry =
      "{\"id\":\"birefnet-lite\",\"name\":\"Fast (BiRefNet Lite)\",\"description\":\"Good quality, 115 MB, "
      "fastest inference, requires GPU\",\"url\":\"https://huggingface.co/onnx-community/BiRefNet_lite-ONNX/"
      "resolve/main/onnx/model_fp16.onnx\",\"sizeMb\":115,\"sha256\":null}";
  EXPECT_EQ(out, entry);
  out.clear();
  brisquel::json::Writer w4(out);
  // The states are written as an array of pairs and not as an object, so they keep the order in
  // which they were given.
  brisquel::serialize_model_download_states(w4, {{"ben2", true}, {"ben2-fp32", false}});
  EXPECT_EQ(out, R"([["ben2",true],["ben2-fp32",false]])");
}
