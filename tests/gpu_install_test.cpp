#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "gpu/cuda_runtime.hpp"
#include "gpu/download.hpp"
#include "gpu/hardware.hpp"
#include "support/archive_fixture.hpp"
#include "support/fake_gpu_tool.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/shared_library.hpp"

namespace cr = brisquel::cuda_runtime;
namespace dl = brisquel::download;
namespace hw = brisquel::hardware;
namespace fs = std::filesystem;
using brisquel::test::file_contents;
using namespace std::chrono_literals;
using brisquel::test::ArchiveEntry;
using brisquel::test::TempDir;

namespace {

// Collects log messages while it is in scope, so a test declares it before the call whose log it
// checks. The logging setup is process-wide: a second live instance would take over the sink of
// the first.
struct LogCapture {
  std::mutex m;
  std::vector<std::string> messages;
  // The filter decides which levels reach the sink; tests that expect warnings alone pass "warn".
  explicit LogCapture(const char* filter = "info") {
    brisquel::logging::configure(filter);
    brisquel::logging::set_sink([this](std::string_view l) {
      std::lock_guard lock(m);
      // Cuts at the first "] ", which ends the logger's own prefix. Tags such as "[cudnn] " come
      // after it and stay in the stored message.
      messages.emplace_back(l.substr(l.find("] ") + 2));
    });
  }
  ~LogCapture() {
    // The sink holds a pointer to this object, so it must be removed before the members go away.
    brisquel::logging::set_sink({});
    brisquel::logging::configure("off");
  }
  // Compares whole messages, not parts of them, so a test has to give the exact text including its
  // tag.
  bool has(std::string_view text) {
    std::lock_guard lock(m);
    for (const auto& msg : messages)
      if (msg == text) return true;
    return false;
  }
};

// The Linux GPU libraries as tiny real shared objects with the real sonames and dependencies, compiled once.
struct FixtureLibraries {
  TempDir dir;
  // Each entry gives a soname, the name of its exported function and the libraries it links to.
  // Dependencies stand before the libraries that need them, so keep that order when adding one.
  FixtureLibraries() {
    const std::pair<std::string, std::string> graph{"libcudnn_graph.so.9", "fixture_cudnn_graph"};
    const std::pair<std::string, std::string> ops{"libcudnn_ops.so.9", "fixture_cudnn_ops"};
    brisquel::test::compile_shared_libraries(
        dir.path, {
                      {"libcudart.so.12", "fixture_cudart", {}},
                      {"libcublasLt.so.12", "fixture_cublaslt", {}},
                      {"libcublas.so.12", "fixture_cublas", {{"libcublasLt.so.12", "fixture_cublaslt"}}},
                      {"libcufft.so.11", "fixture_cufft", {}},
                      {"libcudnn.so.9", "fixture_cudnn", {}},
                      {"libcudnn_graph.so.9", "fixture_cudnn_graph", {}},
                      {"libcudnn_ops.so.9", "fixture_cudnn_ops", {graph}},
                      {"libcudnn_heuristic.so.9", "fixture_cudnn_heuristic", {graph}},
                      {"libcudnn_cnn.so.9", "fixture_cudnn_cnn", {ops, graph}},
                      {"libcudnn_adv.so.9", "fixture_cudnn_adv", {ops, graph}},
                      {"libcudnn_engines_precompiled.so.9", "fixture_cudnn_engines_precompiled", {graph}},
                      {"libcudnn_engines_runtime_compiled.so.9", "fixture_cudnn_engines_runtime_compiled", {graph}},
                  });
  }
  std::string bytes(const std::string& soname) const { return file_contents(dir.path / soname); }
};

const FixtureLibraries& fixture_libraries() {
  static const FixtureLibraries libs;
  return libs;
}

// Whether the archives carry loadable libraries (compiled once per test program) or stand-in bytes, for tests
// that never load them.
bool real_libraries = true;

// A library inside an NVIDIA-shaped archive: the versioned file and its soname link.
void add_library(std::vector<ArchiveEntry>& entries, const std::string& top, const std::string& soname,
                 const std::string& version) {
  const std::string real = soname.substr(0, soname.find(".so") + 3) + "." + version;
  const std::string bytes = real_libraries ? fixture_libraries().bytes(soname) : "stand-in " + soname;
  entries.push_back(ArchiveEntry::file(top + "/lib/" + real, bytes, 0755));
  // The target is a bare file name, so the link resolves inside the same lib folder wherever the
  // archive is unpacked.
  entries.push_back(ArchiveEntry::symlink(top + "/lib/" + soname, real));
}

// The archive helper writes to a path, so the bytes take a detour through a temporary folder. They
// are read into the result before that folder is destroyed.
std::string archive_bytes(const std::vector<ArchiveEntry>& entries) {
  TempDir tmp;
  brisquel::test::write_tar_xz(tmp.path / "a.tar.xz", entries);
  return file_contents(tmp.path / "a.tar.xz");
}

// Besides the library it holds a header and an unversioned link, which makes a chain of two links:
// libcudart.so to libcudart.so.12 to libcudart.so.12.9.79.
std::string cudart_archive() {
  const std::string top = "cuda_cudart-linux-x86_64-12.9.79-archive";
  std::vector<ArchiveEntry> e{ArchiveEntry::dir(top + "/"), ArchiveEntry::file(top + "/include/cuda_runtime.h", "//")};
  add_library(e, top, "libcudart.so.12", "12.9.79");
  e.push_back(ArchiveEntry::symlink(top + "/lib/libcudart.so", "libcudart.so.12"));
  return archive_bytes(e);
}

// Carries two libraries in one archive, which is why three CUDA archives yield four runtime
// libraries.
std::string cublas_archive() {
  const std::string top = "libcublas-linux-x86_64-12.9.2.10-archive";
  std::vector<ArchiveEntry> e{ArchiveEntry::dir(top + "/")};
  add_library(e, top, "libcublasLt.so.12", "12.9.2.10");
  add_library(e, top, "libcublas.so.12", "12.9.2.10");
  return archive_bytes(e);
}

// The plainest case: one library and its soname link below a top folder.
std::string cufft_archive() {
  const std::string top = "libcufft-linux-x86_64-11.4.1.4-archive";
  std::vector<ArchiveEntry> e{ArchiveEntry::dir(top + "/")};
  add_library(e, top, "libcufft.so.11", "11.4.1.4");
  return archive_bytes(e);
}

// The cuDNN archive with the given libraries (all of them by default) in its `lib` folder.
std::string cudnn_archive(std::optional<std::vector<std::string>> only = std::nullopt, bool with_lib_folder = true) {
  const std::string top = "cudnn-linux-x86_64-9.8.0.87_cuda12-archive";
  std::vector<ArchiveEntry> e{ArchiveEntry::dir(top + "/"), ArchiveEntry::file(top + "/include/cudnn.h", "//"),
                              ArchiveEntry::file(top + "/LICENSE", "license")};
  // Without this block no path below lib is written at all, which is different from passing an
  // empty list in `only` by intent: the header and the license are still there, so the archive
  // unpacks normally.
  if (with_lib_folder) {
    // No value in `only` means the table's full list, while an empty vector would mean no
    // libraries. The vector returned by value_or is a temporary that the loop keeps alive until it
    // ends.
    for (const auto& soname : only.value_or(dl::linux_gpu_libraries().cudnn_libraries)) {
      add_library(e, top, soname, "9.8.0");
    }
  }
  return archive_bytes(e);
}

// NVIDIA's download server on the loopback address: files by path below /compute/..., with hit counts.
struct NvidiaServer {
  brisquel::test::LoopbackServer http;
  std::mutex m;
  std::map<std::string, std::string> files;  // path (from "/compute/") -> bytes
  std::map<std::string, int> hits;

  // The handler runs on the server's threads while the test thread reads the counts, hence the
  // lock. Tests change `files` without it, so they must do so only while no install is running.
  NvidiaServer() {
    http.server.Get("/compute/.*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      // Counted before the lookup, so a request that ends in 404 is a hit too.
      ++hits[req.path];
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/x-xz");
    });
    http.start();
  }
  // Sums the hits of paths that start with the prefix. Keep the trailing slash in a prefix such as
  // "/compute/cuda/" so that it matches a whole folder name.
  int hits_below(const std::string& prefix) {
    std::lock_guard lock(m);
    int n = 0;
    for (const auto& [path, count] : hits)
      if (path.rfind(prefix, 0) == 0) n += count;
    return n;
  }
};

// A GPU library table whose archives are served by `server` with their true digests and sizes.
struct Installation {
  NvidiaServer server;
  // A copy, so a test can change digests, sizes or lists without touching the table other tests
  // start from.
  dl::GpuLibraryTable table = dl::linux_gpu_libraries();
  TempDir data;
  int unloads = 0;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  // 100 GiB, far above what the install asks for. Tests lower it to make the space check fail.
  uint64_t free_bytes = 100ull << 30;

  // The default argument is evaluated at each construction, and the three CUDA archives are built
  // in the body, so both follow the value real_libraries has at that moment.
  explicit Installation(std::string cudnn = cudnn_archive()) {
    const std::string archives[] = {cudart_archive(), cublas_archive(), cufft_archive()};
    // Archive i is stored under the path of table row i, so the order of the array has to follow
    // the rows.
    for (size_t i = 0; i < 3; ++i) publish_cuda(i, archives[i]);
    publish_cudnn(std::move(cudnn));
  }
  // Updates digest, size and served bytes together. A test that wants a mismatch writes to
  // server.files directly and leaves the table as it is.
  void publish_cuda(size_t row, const std::string& bytes) {
    auto& p = table.cuda_packages[row];
    p.sha256 = dl::sha256_hex(bytes);
    p.size = bytes.size();
    server.files["/compute/cuda/redist/" + p.path] = bytes;
  }
  void publish_cudnn(const std::string& bytes) {
    table.cudnn_package.sha256 = dl::sha256_hex(bytes);
    table.cudnn_package.size = bytes.size();
    server.files["/compute/cudnn/redist/" + table.cudnn_package.path] = bytes;
  }
  // The result points to this object's table and its callbacks capture this object, so the
  // Installation must outlive any install that uses the options.
  dl::GpuInstallOptions options() {
    dl::GpuInstallOptions o;
    o.data_dir = data.path;
    o.table = &table;
    o.cuda_redist_url = server.http.base_url() + "/compute/cuda/redist";
    o.cudnn_redist_url = server.http.base_url() + "/compute/cudnn/redist";
    // The loopback server speaks plain HTTP, so that scheme has to be allowed here.
    o.network.allowed_schemes = "http";
    o.network.stall_timeout = 10s;
    // Reads free_bytes when it is called, not when the options are made.
    o.free_space = [this](const fs::path&) -> std::expected<uint64_t, std::string> { return free_bytes; };
    o.unload_models = [this] { ++unloads; };
    return o;
  }
  // Parses each payload on arrival, so a payload that isn't valid JSON throws at the call that
  // sent it.
  brisquel::events::EventSink sink() {
    return [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(name), nlohmann::json::parse(payload));
    };
  }
  // Event names with repeats collapsed.
  std::vector<std::string> event_flow() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
      // Progress events carry their phase in the label, so moving from one download to the next
      // shows up in the flow. Two "cuda-runtime" progress events followed by one "cudnn" event
      // give two labels, but a phase that came back after another event would be listed again.
      const std::string label =
          name == "gpu-download-progress" ? name + ":" + payload["phase"].get<std::string>() : name;
      if (out.empty() || out.back() != label) out.push_back(label);
    }
    return out;
  }
  // Reads the file anew on each call, so it shows what was saved to disk and not what the
  // installer held in memory.
  brisquel::AppSettings stored_settings() {
    return brisquel::settings::load_settings_or_default(data.path / "settings.json");
  }
  fs::path libs() const { return data.path / "libs"; }
};

// RTLD_NOLOAD returns a handle only if the library is already in the process, so asking doesn't
// load it. A successful call still raises the reference count, and dlclose takes it back down.
bool loaded(const fs::path& p) {
  void* h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

}  // namespace

// The full successful path, then a second run over the finished installation. It needs loadable
// libraries because the installer preloads what it has unpacked.
TEST(GpuLibraryInstall, FromArchivesToPreloadedLibraries) {
  // Set before the Installation is built, because its constructor makes the archives. The flag is
  // a global, so a value from an earlier test would otherwise carry over.
  real_libraries = true;
  Installation inst;
  // What an interrupted run of an older version could leave: a cuDNN folder without its marker library.
  fs::create_directories(inst.libs() / "cudnn");
  // This one file must not make the folder count as installed. The comparison with the fixture
  // bytes further down also shows that the stale content was replaced.
  std::ofstream(inst.libs() / "cudnn" / "libcudnn_ops.so.9") << "stale";
  LogCapture log;
  auto result = cr::download_gpu_libs(inst.sink(), inst.options());
  // The streamed text is evaluated only when the assertion fails, so error() isn't called on a
  // result that holds a value.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "done");

  EXPECT_EQ(inst.event_flow(),
            (std::vector<std::string>{"gpu-download-progress:cuda-runtime", "gpu-extract-started", "gpu-extract-done",
                                      "gpu-download-progress:cudnn", "gpu-extract-started", "gpu-extract-done"}));
  // One bar over the three CUDA archives.
  const uint64_t cuda_total = inst.table.cuda_download_bytes();
  // The byte count must run on across archives: with sizes 100, 300 and 50 it reaches 100, then
  // 400, then 450, and the total reads 450 throughout. Starting from 0 with a strict comparison
  // also rules out an event for zero bytes.
  uint64_t last = 0;
  for (const auto& [name, p] : inst.events) {
    if (name != "gpu-download-progress" || p["phase"] != "cuda-runtime") continue;
    EXPECT_EQ(p["totalBytes"], cuda_total);
    EXPECT_GT(p["downloadedBytes"].get<uint64_t>(), last);
    last = p["downloadedBytes"];
  }
  EXPECT_EQ(last, cuda_total);

  // The runtime libraries are the files their soname links named; cuDNN's library folder moved up.
  const auto cuda = inst.libs() / "cuda";
  for (const auto& soname : inst.table.cuda_libraries) {
    // symlink_status doesn't follow links, so this passes only if the soname itself is a real file
    // and not a link to the versioned one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cuda / soname))) << soname;
    EXPECT_EQ(file_contents(cuda / soname), fixture_libraries().bytes(soname)) << soname;
  }
  const auto cudnn = inst.libs() / "cudnn";
  for (const auto& soname : inst.table.cudnn_libraries) {
    EXPECT_EQ(file_contents(cudnn / soname), fixture_libraries().bytes(soname)) << soname;
  }
  // Only the library folder moves up; the rest of the unpacked archive goes with its folder.
  EXPECT_FALSE(fs::exists(cudnn / "include"));
  EXPECT_FALSE(fs::exists(cudnn / "cudnn-linux-x86_64-9.8.0.87_cuda12-archive"));
  EXPECT_FALSE(fs::exists(inst.libs() / "cuda.staging"));
  EXPECT_FALSE(fs::exists(inst.data.path / "cudnn.tmp.tar.xz"));

  const auto stored = inst.stored_settings();
  EXPECT_EQ(stored.cudaRuntimeVersion, "12.9.2");
  EXPECT_EQ(stored.cudnnVersion, "9.8.0.87");
  EXPECT_EQ(stored.cudnnDir, cudnn.string());

  // Loaded into this process, dependencies first, and the models were dropped afterwards.
  EXPECT_EQ(cr::gpu_preload_errors(), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  for (const auto& soname : inst.table.cuda_libraries) EXPECT_TRUE(loaded(cuda / soname)) << soname;
  for (const auto& soname : inst.table.cudnn_libraries) EXPECT_TRUE(loaded(cudnn / soname)) << soname;
  // RTLD_NOLOAD makes sure the function comes from the copy the install loaded, not from one
  // opened here. Calling it shows that the installed bytes are working code.
  void* cublas = ::dlopen((cuda / "libcublas.so.12").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(cublas, nullptr);
  auto fn = reinterpret_cast<int (*)()>(::dlsym(cublas, "fixture_cublas"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 2);
  EXPECT_EQ(inst.unloads, 1);
  EXPECT_TRUE(log.has("[cuda-runtime] CUDA 12.9.2 ready at " + cuda.string()));
  EXPECT_TRUE(log.has("[cudnn] cuDNN 9.8.0.87 ready at " + cudnn.string()));
  EXPECT_TRUE(log.has("[app] cuDNN preloaded successfully"));

  // The machine now reads as ready; the CPU build of ONNX Runtime has no CUDA provider to activate yet.
  brisquel::test::FakeGpuTool tool;
  const brisquel::GpuSetupState ready{brisquel::GpuSetupState::Ready{"NVIDIA GeForce RTX 4070"}};
  EXPECT_EQ(hw::gpu_setup_state(inst.data.path, false, {}, inst.table), ready);
  const auto diag = hw::gpu_diagnostics_with(inst.data.path, {{false, false}, std::nullopt, "1.29.0"}, {}, inst.table);
  EXPECT_EQ(diag.provider, "CUDA (pending restart)");
  EXPECT_EQ(diag.cuda_runtime_status, "Downloaded (12.9.2)");
  EXPECT_EQ(diag.cudnn_status, "Downloaded");

  // Everything in place: no download and no event, but the preload and the unloading happen again.
  const int requests = inst.server.hits_below("/compute/");
  inst.events.clear();
  result = cr::download_gpu_libs(inst.sink(), inst.options());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(inst.server.hits_below("/compute/"), requests);
  EXPECT_TRUE(inst.events.empty());
  EXPECT_EQ(inst.unloads, 2);
}

TEST(GpuLibraryInstall, ADigestMismatchStopsEverything) {
  real_libraries = false;
  Installation inst;
  // The server sends other bytes than the table's digest describes for the second archive.
  inst.server.files["/compute/cuda/redist/" + inst.table.cuda_packages[1].path] = cufft_archive();
  fs::create_directories(inst.libs() / "cuda.staging" / "old");  // a leftover of a killed run
  // A marker value: if it is still recorded after the run, the preload step didn't run, since that
  // step would have replaced it.
  cr::record_gpu_preload_errors("earlier", std::nullopt);

  auto result = cr::download_gpu_libs(inst.sink(), inst.options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "libcublas-linux-x86_64-12.9.2.10-archive.tar.xz failed its integrity check (SHA-256 mismatch). Please "
            "try again.");
  EXPECT_FALSE(fs::exists(inst.libs() / "cuda.staging"));
  EXPECT_FALSE(fs::exists(inst.libs() / "cuda"));
  EXPECT_FALSE(inst.stored_settings().cudaRuntimeVersion.has_value());
  // The cuDNN step comes after the CUDA runtime and must not begin once that has failed.
  EXPECT_EQ(inst.server.hits_below("/compute/cudnn/"), 0);
  EXPECT_EQ(inst.unloads, 0);
  EXPECT_EQ(cr::gpu_preload_errors().first, "earlier");
  // The bytes sent for the second package need not have the size the table gives, yet the reported
  // count must not pass the sizes of the first two packages.
  const auto& progress = inst.events.back().second;
  EXPECT_LE(progress["downloadedBytes"].get<uint64_t>(),
            inst.table.cuda_packages[0].size + inst.table.cuda_packages[1].size);
  // With progress as the only kind of event, extraction can't have been announced for archives
  // that weren't all verified.
  for (const auto& [name, p] : inst.events) EXPECT_EQ(name, "gpu-download-progress");
  // Recorded errors outlive the test, so the marker is taken out again.
  cr::record_gpu_preload_errors(std::nullopt, std::nullopt);
}

// The two steps are saved separately: when cuDNN fails, the finished CUDA runtime stays and the
// next run goes straight to cuDNN.
TEST(GpuLibraryInstall, CudnnFailureKeepsTheRuntimeAndARetrySkipsIt) {
  real_libraries = true;
  Installation inst;
  // 3 × 2^29 is 1,610,612,736 bytes. The expected message counts in units of 2^30 and says 1.5 GB,
  // where units of 10^9 would give 1.6.
  inst.free_bytes = 3ull << 29;  // 1.5 GiB: enough for the tiny CUDA archives, below cuDNN's floor
  cr::record_gpu_preload_errors("earlier", std::nullopt);
  auto result = cr::download_gpu_libs(inst.sink(), inst.options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Not enough disk space. Need ~3 GB free, only 1.5 GB available.");
  EXPECT_EQ(inst.stored_settings().cudaRuntimeVersion, "12.9.2");
  EXPECT_TRUE(cr::cuda_runtime_installed(inst.data.path, inst.table));
  // No request was made, so the space check comes before the cuDNN download.
  EXPECT_EQ(inst.server.hits_below("/compute/cudnn/"), 0);
  EXPECT_EQ(inst.unloads, 0);
  EXPECT_EQ(cr::gpu_preload_errors().first, "earlier");  // nothing was preloaded

  inst.free_bytes = 100ull << 30;
  // Taken before the retry, so an unchanged count afterwards proves that no CUDA archive was
  // fetched again.
  const int cuda_requests = inst.server.hits_below("/compute/cuda/");
  inst.events.clear();
  result = cr::download_gpu_libs(inst.sink(), inst.options());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(inst.server.hits_below("/compute/cuda/"), cuda_requests);
  EXPECT_EQ(inst.event_flow(),
            (std::vector<std::string>{"gpu-download-progress:cudnn", "gpu-extract-started", "gpu-extract-done"}));
  EXPECT_EQ(inst.unloads, 1);
}

// Runs the cuDNN step alone, without the CUDA step or the preload, over several archive shapes and
// then over an existing folder.
TEST(CudnnInstall, OutcomesOfTheCudnnStep) {
  // Must come before the rows, which build their archives as they are initialized.
  real_libraries = false;
  // The error text is matched as a prefix, because some messages go on with a path or a detail
  // that differs between runs.
  struct Row {
    const char* what;
    std::string archive;
    std::string error;  // empty: success
    bool folder_left;
  };
  // A failed step never leaves a cuDNN folder behind that would count as installed.
  const Row rows[] = {
      {"ops library missing", cudnn_archive(std::vector<std::string>{"libcudnn.so.9"}),
       "cuDNN extraction incomplete: libcudnn_ops.so.9 not found. Please try again.", false},
      {"no lib folder", cudnn_archive(std::nullopt, false), "Expected lib directory not found: ", false},
      {"flat archive",
       archive_bytes({ArchiveEntry::file("libcudnn.so.9", "a"), ArchiveEntry::file("libcudnn_ops.so.9", "b")}), "",
       true},
      {"not an archive", "<html>rate limited</html>", "Invalid archive ", false},
  };
  for (const auto& r : rows) {
    // The constructor computes the digest from the row's own bytes, so even the HTML page passes
    // the integrity check and fails only when it is unpacked. The flat archive has no top folder,
    // so there is nothing to move up, and its two libraries are enough for success.
    Installation inst(r.archive);
    LogCapture log;
    auto result = dl::ensure_cudnn(inst.sink(), inst.options());
    const auto cudnn = inst.libs() / "cudnn";
    if (r.error.empty()) {
      ASSERT_TRUE(result.has_value()) << r.what << ": " << result.error();
      EXPECT_EQ(*result, cudnn);
      EXPECT_TRUE(log.has("[cudnn] No nested archive directory found, libs may already be in place")) << r.what;
      EXPECT_EQ(inst.stored_settings().cudnnVersion, "9.8.0.87");
    } else {
      ASSERT_FALSE(result.has_value()) << r.what;
      EXPECT_EQ(result.error().rfind(r.error, 0), 0u) << r.what << ": " << result.error();
      EXPECT_FALSE(inst.stored_settings().cudnnVersion.has_value()) << r.what;
    }
    // Checked for each row, since a folder left by a failed step could be taken for an
    // installation next time.
    EXPECT_EQ(fs::exists(cudnn), r.folder_left) << r.what;
    EXPECT_FALSE(fs::exists(inst.libs() / "cuda.staging")) << r.what;
    EXPECT_FALSE(fs::exists(inst.data.path / "cudnn.tmp.tar.xz")) << r.what;
  }

  // Already present: returned at once, nothing downloaded, nothing written.
  Installation inst;
  fs::create_directories(inst.libs() / "cudnn");
  // libcudnn.so.9 alone makes the folder count as installed, whatever it contains. In the full
  // install test, libcudnn_ops.so.9 alone doesn't.
  std::ofstream(inst.libs() / "cudnn" / "libcudnn.so.9") << "x";
  auto result = dl::ensure_cudnn(inst.sink(), inst.options());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(inst.server.hits_below("/compute/"), 0);
  EXPECT_TRUE(inst.events.empty());
  EXPECT_FALSE(fs::exists(inst.data.path / "settings.json"));
}

// The space needed is 2.5 times the given size: 751,613,634 × 2.5 = 1,879,034,085 bytes. Exactly
// that many free bytes pass and one fewer fails. The message rounds in units of 10^9, which gives
// 1.9 GB.
TEST(CudaRuntimeFolder, DiskSpaceCheck) {
  LogCapture log("warn");
  // Makes a probe that gives a fixed answer for any path. The value is captured by copy because
  // the parameter is gone once the outer lambda returns.
  const auto probe = [](std::expected<uint64_t, std::string> v) { return [v](const fs::path&) { return v; }; };
  auto r = cr::check_disk_space_for("/x", 751613634, probe(1000000000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not enough disk space. Need ~1.9 GB free, only 1.0 GB available.");
  EXPECT_TRUE(cr::check_disk_space_for("/x", 751613634, probe(1879034085)).has_value());
  EXPECT_FALSE(cr::check_disk_space_for("/x", 751613634, probe(1879034084)).has_value());
  // When free space can't be determined the install may go on, and a warning is logged in place of
  // the error.
  EXPECT_TRUE(cr::check_disk_space_for("/x", 751613634,
                                       probe(std::unexpected(std::string("Could not determine available disk space"))))
                  .has_value());
  EXPECT_TRUE(log.has("[cuda-runtime] Could not check disk space: Could not determine available disk space"));

  TempDir dir;
  // None of these nested folders exists, as before a first install. The lookup must still give a
  // figure, although querying a missing path directly would fail.
  auto free = brisquel::paths::available_disk_space(dir.path / "not" / "made" / "yet");
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
}

// Covers a deep match, a name that differs only in case, a library reachable only through a
// directory link, and a root that doesn't exist. The last three give no result rather than an
// error.
TEST(CudaRuntimeFolder, FindsLibrariesByExactNameAtAnyDepth) {
  TempDir dir;
  fs::create_directories(dir.path / "a" / "b" / "c");
  std::ofstream(dir.path / "a" / "b" / "c" / "libcufft.so.11") << "x";
  std::ofstream(dir.path / "a" / "LIBCUDART.SO.12") << "x";
  fs::create_directories(dir.path / "elsewhere");
  std::ofstream(dir.path / "elsewhere" / "libcublas.so.12") << "x";
  fs::create_directory_symlink(dir.path / "elsewhere", dir.path / "a" / "link");
  EXPECT_EQ(cr::find_file_recursive(dir.path / "a", "libcufft.so.11"), dir.path / "a" / "b" / "c" / "libcufft.so.11");
  EXPECT_EQ(cr::find_file_recursive(dir.path / "a", "libcudart.so.12"), std::nullopt);
  EXPECT_EQ(cr::find_file_recursive(dir.path / "a", "libcublas.so.12"), std::nullopt);  // not through links
  EXPECT_EQ(cr::find_file_recursive(dir.path / "missing", "x"), std::nullopt);
}

// Tries an incomplete set over an existing runtime first, then adds the missing library and tries
// again with the same folders.
TEST(CudaRuntimeFolder, StagedRuntimeReplacesTheFolderOnlyWhenComplete) {
  TempDir dir;
  const auto extracted = dir.path / "staging" / "extracted";
  fs::create_directories(extracted / "x" / "lib");
  // libcublas.so.12 is left out on purpose. The files sit two folders down, so the install has to
  // search for them.
  for (const char* name : {"libcudart.so.12", "libcublasLt.so.12", "libcufft.so.11"}) {
    std::ofstream(extracted / "x" / "lib" / name) << name;
  }
  const auto runtime = dir.path / "libs" / "cuda";
  fs::create_directories(runtime);
  std::ofstream(runtime / "libcudart.so.12") << "installed before";
  auto r = cr::install_staged_cuda_runtime(extracted, runtime);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "CUDA runtime download incomplete: libcublas.so.12 not found. Please try again.");
  // The installed runtime stays as it was: nothing half-copied into it.
  EXPECT_EQ(file_contents(runtime / "libcudart.so.12"), "installed before");
  // This library was present in staging, so its absence here shows that completeness is checked
  // before anything is copied.
  EXPECT_FALSE(fs::exists(runtime / "libcublasLt.so.12"));

  std::ofstream(extracted / "x" / "lib" / "libcublas.so.12") << "libcublas.so.12";
  ASSERT_TRUE(cr::install_staged_cuda_runtime(extracted, runtime).has_value());
  // Comparing the whole set of names shows that the four files lie directly in the runtime folder
  // and that nothing else came along.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(runtime)) names.insert(e.path().filename().string());
  EXPECT_EQ(names,
            (std::set<std::string>{"libcudart.so.12", "libcublasLt.so.12", "libcublas.so.12", "libcufft.so.11"}));
  EXPECT_EQ(file_contents(runtime / "libcudart.so.12"), "libcudart.so.12");
}

// The preload works through each list in order and stops that list at its first failure, but a
// failed CUDA list doesn't keep the cuDNN list from being tried.
TEST(GpuPreload, DependencyOrderAndStopAtTheFirstFailure) {
  TempDir dir;
  brisquel::test::compile_shared_libraries(
      dir.path, {{"libpreload_base.so.1", "preload_base", {}},
                 {"libpreload_user.so.1", "preload_user", {{"libpreload_base.so.1", "preload_base"}}},
                 {"libpreload_last.so.1", "preload_last", {}}});
  dl::GpuLibraryTable table = dl::linux_gpu_libraries();

  // A library before its dependency cannot load: the list stops there.
  table.cuda_libraries = {"libpreload_user.so.1", "libpreload_base.so.1"};
  // The first loads, the second doesn't exist, and the third would fail as well. An error that
  // names the second shows that the first failure is the one recorded.
  table.cudnn_libraries = {"libpreload_last.so.1", "libpreload_missing.so.1", "libpreload_never.so.1"};
  LogCapture log;
  cr::preload_gpu_runtime(dir.path, dir.path, table);
  auto [cuda_error, cudnn_error] = cr::gpu_preload_errors();
  ASSERT_TRUE(cuda_error.has_value());
  EXPECT_EQ(cuda_error->rfind("Failed to preload `libpreload_user.so.1`: libpreload_base.so.1: cannot open shared "
                              "object file",
                              0),
            0u)
      << *cuda_error;
  EXPECT_FALSE(loaded(dir.path / "libpreload_base.so.1"));
  ASSERT_TRUE(cudnn_error.has_value());
  EXPECT_EQ(cudnn_error->rfind("Failed to preload `libpreload_missing.so.1`: ", 0), 0u) << *cudnn_error;
  EXPECT_TRUE(loaded(dir.path / "libpreload_last.so.1"));
  EXPECT_TRUE(log.has("[app] cuDNN preload failed: " + *cudnn_error + " — GPU may fall back to CPU"));

  // In dependency order both load.
  table.cuda_libraries = {"libpreload_base.so.1", "libpreload_user.so.1"};
  // Without a cuDNN folder that part is skipped and not counted as a failure. The errors from the
  // previous call are replaced, so both read as empty.
  cr::preload_gpu_runtime(dir.path, std::nullopt, table);
  EXPECT_EQ(cr::gpu_preload_errors(), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_TRUE(loaded(dir.path / "libpreload_user.so.1"));
  EXPECT_TRUE(log.has("[app] CUDA runtime preloaded successfully"));
}

// Sets up the remains of two killed runs next to an unrelated folder, then checks what startup
// removes, what it keeps and which libraries it tries to load.
TEST(GpuStartup, CleansUpAnInterruptedInstallationThenPreloads) {
  TempDir data;
  const auto libs = data.path / "libs";
  fs::create_directories(libs / "cuda.staging" / "extracted");
  // A folder set aside by an earlier process, recognizable by the number after "old-". Startup
  // must clear these too, not just its own.
  fs::create_directories(libs / "cuda.staging.old-1" / "x");
  fs::create_directories(libs / "keep-me");
  std::ofstream(data.path / "cudnn.tmp.tar.xz") << "partial";
  // Runtime files without the version in the settings, and an empty cuDNN folder.
  fs::create_directories(libs / "cuda");
  for (const auto& n : dl::linux_gpu_libraries().cuda_libraries) std::ofstream(libs / "cuda" / n) << "x";
  fs::create_directories(libs / "cudnn");

  LogCapture log;
  cr::prepare_gpu_runtime(data.path);
  EXPECT_FALSE(fs::exists(libs / "cuda.staging"));
  EXPECT_FALSE(fs::exists(data.path / "cudnn.tmp.tar.xz"));
  // The staging folder is gone from its old name as soon as the call returns, but deleting its
  // contents may take longer. This is the name it would have in between, with the process id at
  // the end.
  const auto aside = libs / ("cuda.staging.old-" + std::to_string(::getpid()));
  // Waits for both folders to go, at most 2000 × 5 ms, about 10 seconds plus overhead, so a failed
  // cleanup ends in a failed check and not in a hang.
  for (int i = 0; i < 2000 && (fs::exists(aside) || fs::exists(libs / "cuda.staging.old-1")); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_FALSE(fs::exists(libs / "cuda.staging.old-1"));
  EXPECT_TRUE(fs::exists(libs / "keep-me"));

  auto [cuda_error, cudnn_error] = cr::gpu_preload_errors();
  EXPECT_FALSE(cuda_error.has_value());  // not installed without the version: not preloaded
  EXPECT_FALSE(log.has("[app] Preloading CUDA runtime from: " + (libs / "cuda").string()));
  // The cuDNN folder is tried although it is empty, so the first library in the list fails and its
  // full path appears in the error.
  ASSERT_TRUE(cudnn_error.has_value());
  EXPECT_EQ(cudnn_error->rfind("Failed to preload `libcudnn.so.9`: " + (libs / "cudnn" / "libcudnn.so.9").string() +
                                   ": cannot open shared object file",
                               0),
            0u)
      << *cudnn_error;

  // Without a data folder nothing is looked up, and the recorded errors are cleared.
  cr::prepare_gpu_runtime(std::nullopt);
  EXPECT_EQ(cr::gpu_preload_errors(), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
}

TEST(GpuStartup, TemporaryArchiveThatIsAFolderOnlyWarns) {
  TempDir data;
  // A folder in place of the file makes the delete fail reliably, since unlinking a directory
  // gives error 21 on Linux. Changing permissions instead wouldn't stop a test run as root.
  fs::create_directories(data.path / "cudnn.tmp.tar.xz");
  LogCapture log("warn");
  dl::cleanup_cudnn_temp_archive(data.path);
  EXPECT_TRUE(fs::exists(data.path / "cudnn.tmp.tar.xz"));
  // Asserted rather than expected, because the next check reads the first message and would be out
  // of bounds on an empty list.
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].rfind("[cudnn] Failed to delete temp archive " + (data.path / "cudnn.tmp.tar.xz").string() +
                                      ": Is a directory (os error 21)",
                                  0),
            0u);
  log.messages.clear();
  // The temporary folder lives until the end of this statement, so the call sees a data folder
  // that exists but holds no archive.
  dl::cleanup_cudnn_temp_archive(TempDir().path);  // nothing there: nothing logged
  EXPECT_TRUE(log.messages.empty());
}
