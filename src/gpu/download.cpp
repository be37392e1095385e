#include "gpu/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>

#include "base/atomic_file.hpp"
#include "base/logging.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "gpu/archive.hpp"
#include "imaging/imaging.hpp"
#include "models/catalogue.hpp"

namespace brisquel::download {

namespace fs = std::filesystem;

// ---- Folders ----------------------------------------------------------------------------------------------

fs::path models_dir_in(const fs::path& data_dir) { return data_dir / "models"; }
fs::path cuda_runtime_dir_in(const fs::path& data_dir) { return data_dir / "libs" / "cuda"; }
fs::path cudnn_dir_in(const fs::path& data_dir) { return data_dir / "libs" / "cudnn"; }

std::expected<fs::path, std::string> app_data_dir() {
  auto dir = paths::app_data_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to get app data dir: {}", dir.error()));
  return dir;
}

namespace {
std::expected<fs::path, std::string> below_data_dir(fs::path (*compose)(const fs::path&)) {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return compose(*dir);
}
}  // namespace

std::expected<fs::path, std::string> models_dir() { return below_data_dir(models_dir_in); }
std::expected<fs::path, std::string> cuda_runtime_dir() { return below_data_dir(cuda_runtime_dir_in); }
std::expected<fs::path, std::string> cudnn_dir() { return below_data_dir(cudnn_dir_in); }

std::vector<ModelDownloadStatus> model_download_states_in(const fs::path& models_dir) {
  std::vector<ModelDownloadStatus> out;
  for (const auto& e : models::catalogue::model_catalogue()) {
    std::error_code ec;
    out.emplace_back(e.id, fs::exists(models_dir / (e.id + ".onnx"), ec));
  }
  return out;
}

std::expected<std::vector<ModelDownloadStatus>, std::string> model_download_states() {
  auto dir = models_dir();
  if (!dir) return std::unexpected(dir.error());
  return model_download_states_in(*dir);
}

// ---- HTTP -------------------------------------------------------------------------------------------------

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

std::string whole_seconds(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000); }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// State of one streamed transfer, shared with the callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const StreamHandlers* handlers = nullptr;
  bool response_reported = false;
  bool headers_done = false;  // the final response's headers arrived
  bool location_in_response = false;
  std::optional<std::string> handler_error;
  std::chrono::steady_clock::time_point last_activity;

  bool report_response() {
    response_reported = true;
    if (!handlers->on_response) return true;
    HttpResponse r;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) r.content_length = static_cast<uint64_t>(length);
    auto ok = handlers->on_response(r);
    if (!ok) handler_error = ok.error();
    return ok.has_value();
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->location_in_response = false;
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    t->location_in_response = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool followed = status >= 300 && status < 400 && t->location_in_response;
    if (status >= 200 && !followed) t->headers_done = true;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  t->headers_done = true;
  if (!t->response_reported && !t->report_response()) return 0;
  if (n == 0) return 0;
  if (t->handlers->on_piece) {
    auto ok = t->handlers->on_piece(std::string_view(data, n));
    if (!ok) {
      t->handler_error = ok.error();
      return 0;
    }
  }
  return n;
}

}  // namespace

std::expected<HttpClient, std::string> build_http_client(const NetworkPolicy& policy) {
  if (CURLcode code = global_init(); code != CURLE_OK) {
    return std::unexpected(fmt::format("Failed to create HTTP client: {}", curl_easy_strerror(code)));
  }
  return HttpClient{policy};
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

std::expected<void, HttpFailure> http_get_streamed(const HttpClient& client, const std::string& url,
                                                   const StreamHandlers& handlers) {
  using Kind = HttpFailure::Kind;
  const auto fail = [](Kind kind, std::string text) { return std::unexpected(HttpFailure{kind, std::move(text)}); };
  if (CURLcode code = global_init(); code != CURLE_OK) return fail(Kind::Send, curl_easy_strerror(code));

  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(Kind::Send, "could not create a request");

  Transfer t;
  t.easy = easy.get();
  t.handlers = &handlers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto& policy = client.policy;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, policy.allowed_schemes.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, policy.redirect_schemes.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_multi_add_handle(multi.get(), e);

  t.last_activity = std::chrono::steady_clock::now();
  std::optional<HttpFailure> stalled;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), e);
      return fail(t.headers_done ? Kind::Body : Kind::Send, curl_multi_strerror(mc));
    }
    if (running == 0) break;
    const auto idle =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t.last_activity);
    if (idle >= policy.stall_timeout) {
      if (t.headers_done) {
        stalled = HttpFailure{Kind::Stall, ""};
      } else {
        stalled = HttpFailure{
            Kind::Send, fmt::format("operation timed out: no response for {} s", whole_seconds(policy.stall_timeout))};
      }
      break;
    }
    const auto wait = std::clamp<long long>((policy.stall_timeout - idle).count(), 1, 1000);
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait), nullptr);
  }

  CURLcode result = CURLE_OK;
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &pending)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);
  if (stalled) return std::unexpected(*stalled);
  if (t.handler_error) return fail(Kind::Handler, *t.handler_error);
  if (result != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    long redirects = 0;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
    if (result == CURLE_UNSUPPORTED_PROTOCOL) {
      char* target = nullptr;
      curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &target);
      text = redirects > 0 ? fmt::format("refused to follow a redirect to {}: only {} addresses are allowed",
                                         target ? target : "?", upper(policy.redirect_schemes))
                           : fmt::format("refused to fetch {}: only {} addresses are allowed", url,
                                         upper(policy.allowed_schemes));
    }
    return fail(t.headers_done ? Kind::Body : Kind::Send, std::move(text));
  }
  if (!t.response_reported && !t.report_response()) return fail(Kind::Handler, *t.handler_error);
  return {};
}

// ---- SHA-256 ---------------------------------------------------------------------------------------------

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

// ---- Files ------------------------------------------------------------------------------------------------

namespace {

// An open file descriptor, closed on destruction.
struct File {
  int fd = -1;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, reporting the system's error.
  std::expected<void, std::string> close() {
    const int f = std::exchange(fd, -1);
    if (f >= 0 && ::close(f) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    return {};
  }
};

std::string url_label(const std::string& url) {
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::string to_json_text(const auto& value,
                         void (*serialize)(json::Writer&, const std::remove_cvref_t<decltype(value)>&)) {
  std::string out;
  json::Writer w(out);
  serialize(w, value);
  return out;
}

std::string stall_text(const NetworkPolicy& policy) {
  return fmt::format("Download stalled (no data for {} s). Check your connection and try again.",
                     whole_seconds(policy.stall_timeout));
}

}  // namespace

// ---- Verified download of one GPU library archive ---------------------------------------------------------

std::expected<void, std::string> download_to_file(const events::EventSink& events, const HttpClient& client,
                                                  std::string_view phase, uint64_t base, uint64_t total,
                                                  const std::string& url, std::string_view expected_sha256,
                                                  const fs::path& destination) {
  const std::string label = url_label(url);
  // The destination is itself a temporary archive (unpacked, then removed): written in place, not through a link.
  File file;
  Sha256 digest;
  uint64_t written = 0;
  int32_t last_percent = -1;

  StreamHandlers handlers;
  handlers.on_response = [&](const HttpResponse& r) -> std::expected<void, std::string> {
    if (r.status < 200 || r.status > 299) {
      return std::unexpected(fmt::format("HTTP {} downloading {}", status_text(r.status), label));
    }
    file.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (file.fd < 0) {
      return std::unexpected(fmt::format("Failed to create {}: {}", destination.string(), os_error_text(errno)));
    }
    return {};
  };
  handlers.on_piece = [&](std::string_view piece) -> std::expected<void, std::string> {
    digest.update(piece);
    if (auto ok = write_all(file.fd, piece); !ok) return std::unexpected(fmt::format("Write error: {}", ok.error()));
    written += piece.size();
    const uint64_t downloaded = base + written;
    const double percent = std::fmin(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0, 100.0);
    const int32_t whole = imaging::saturate_cast<int32_t>(percent);
    if (whole != last_percent) {
      last_percent = whole;
      events::emit(events, events::kGpuDownloadProgress,
                   to_json_text(GpuDownloadProgress{std::string(phase), downloaded, total, percent},
                                serialize_gpu_download_progress));
    }
    return {};
  };

  auto streamed = http_get_streamed(client, url, handlers);
  if (!streamed) {
    const auto& f = streamed.error();
    switch (f.kind) {
      case HttpFailure::Kind::Send:
        return std::unexpected(fmt::format("Failed to download {}: {}", label, f.text));
      case HttpFailure::Kind::Stall:
        return std::unexpected(stall_text(client.policy));
      case HttpFailure::Kind::Body:
        return std::unexpected(fmt::format("Download error: {}", f.text));
      case HttpFailure::Kind::Handler:
        return std::unexpected(f.text);
    }
  }
  if (auto closed = file.close(); !closed) return std::unexpected(fmt::format("Flush error: {}", closed.error()));
  if (digest.hex_digest() != expected_sha256) {
    return std::unexpected(fmt::format("{} failed its integrity check (SHA-256 mismatch). Please try again.", label));
  }
  return {};
}

// ---- Model download ------------------------------------------------------------------------------------

namespace {

// Ids of the model downloads running in this process.
std::mutex& active_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& active_downloads() {
  static std::set<std::string> s;
  return s;
}

struct ActiveDownload {
  std::string id;
  bool held = false;
  explicit ActiveDownload(std::string model_id) : id(std::move(model_id)) {
    std::lock_guard lock(active_mutex());
    held = active_downloads().insert(id).second;
  }
  ~ActiveDownload() {
    if (!held) return;
    std::lock_guard lock(active_mutex());
    active_downloads().erase(id);
  }
};

std::string already_downloading(std::string_view id) {
  return fmt::format("Model {} is already being downloaded. Please wait for it to finish.", id);
}

}  // namespace

std::expected<std::string, std::string> download_model(std::string_view model_id, const events::EventSink& events,
                                                       const ModelDownloadOptions& options) {
  auto entry = models::catalogue::find_model(model_id, options.hosts);
  if (!entry) return std::unexpected(fmt::format("Unknown model: {}", model_id));
  for (const auto& [id, digest] : options.sha256_overrides) {
    if (id == entry->id) entry->sha256 = digest;
  }

  fs::path dir;
  if (options.models_dir) {
    dir = *options.models_dir;
  } else {
    auto resolved = models_dir();
    if (!resolved) return std::unexpected(resolved.error());
    dir = *resolved;
  }
  const fs::path final_path = dir / (entry->id + ".onnx");
  const fs::path tmp_path = dir / (entry->id + ".onnx.tmp");
  const auto present = [&] {
    std::error_code ec;
    return fs::exists(final_path, ec);
  };
  const auto result_path = [&] { return json::utf8_lossy(final_path.native()); };
  if (present()) return result_path();

  ActiveDownload active(entry->id);
  if (!active.held) return std::unexpected(already_downloading(entry->id));

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));

  auto client = build_http_client(options.network);
  if (!client) return std::unexpected(client.error());

  atomic_file::StagedFile file;
  Sha256 digest;
  uint64_t downloaded = 0;
  std::optional<uint64_t> declared;
  int32_t last_percent = -1;
  bool finished_elsewhere = false;

  StreamHandlers handlers;
  handlers.on_response = [&](const HttpResponse& r) -> std::expected<void, std::string> {
    if (r.status < 200 || r.status > 299) return std::unexpected(fmt::format("HTTP {}", status_text(r.status)));
    declared = r.content_length;
    // The temporary file doubles as the cross-process lock of this model's download.
    // A failed download leaves it behind; the next attempt empties it once it holds the lock.
    auto opened = file.open(
        final_path,
        atomic_file::Options{.temp_name = tmp_path.filename().native(), .truncate = false, .keep_on_failure = true});
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::unexpected(already_downloading(entry->id));
      return std::unexpected(os_error_text(errno));
    }
    if (present()) {
      // Another process finished the same model while this request was on its way.
      finished_elsewhere = true;
      return std::unexpected(std::string());
    }
    if (::ftruncate(file.fd, 0) != 0) return std::unexpected(os_error_text(errno));
    return {};
  };
  handlers.on_piece = [&](std::string_view piece) -> std::expected<void, std::string> {
    if (auto ok = file.write_all(piece); !ok) return std::unexpected(ok.error());
    if (entry->sha256) digest.update(piece);
    downloaded += piece.size();
    int32_t whole = -1;
    std::optional<double> percent;
    if (declared) {
      const double p = static_cast<double>(downloaded) / static_cast<double>(*declared) * 100.0;
      whole = imaging::saturate_cast<int32_t>(p);
      percent = p;
    }
    if (whole != last_percent) {
      last_percent = whole;
      events::emit(events, events::kModelDownloadProgress,
                   to_json_text(ModelDownloadProgress{entry->id, downloaded, declared, percent},
                                serialize_model_download_progress));
    }
    return {};
  };

  auto streamed = http_get_streamed(*client, entry->url, handlers);
  if (finished_elsewhere) return result_path();
  if (!streamed) {
    if (streamed.error().kind == HttpFailure::Kind::Stall) return std::unexpected(stall_text(options.network));
    return std::unexpected(streamed.error().text);
  }
  if (downloaded == 0) {
    return std::unexpected(
        fmt::format("The server sent an empty file for model {}. Please try again later.", entry->id));
  }
  if (auto synced = file.sync(); !synced) return std::unexpected(std::move(synced.error()));
  if (entry->sha256 && digest.hex_digest() != *entry->sha256) {
    return std::unexpected(
        fmt::format("{}.onnx failed its integrity check (SHA-256 mismatch). Please try again.", entry->id));
  }
  // Renamed while the lock is held, so no other download can start on a half-renamed file.
  if (auto placed = file.commit(); !placed) return std::unexpected(std::move(placed.error()));

  events::emit(events, events::kModelDownloadComplete, [&] {
    std::string out;
    json::Writer(out).value(entry->id);
    return out;
  }());
  return result_path();
}

// ---- GPU library tables -----------------------------------------------------------------------------------

uint64_t GpuLibraryTable::cuda_download_bytes() const {
  uint64_t sum = 0;
  for (const auto& p : cuda_packages) sum += p.size;
  return sum;
}

namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr uint64_t kGiB = 1024ull * kMiB;

GpuLibraryTable make_linux_table() {
  GpuLibraryTable t;
  t.cuda_packages = {
      {"cuda_cudart/linux-x86_64/cuda_cudart-linux-x86_64-12.9.79-archive.tar.xz",
       "1f6ad42d4f530b24bfa35894ccf6b7209d2354f59101fd62ec4a6192a184ce99", 1514676},
      {"libcublas/linux-x86_64/libcublas-linux-x86_64-12.9.2.10-archive.tar.xz",
       "c80a724aafa1ee49110b0d3385316ea54d418b03e796e91e8f0b47d52f8022fd", 944339140},
      {"libcufft/linux-x86_64/libcufft-linux-x86_64-11.4.1.4-archive.tar.xz",
       "b0e65af59b0c2f6c8ed9f5552a9b375890855b7926ae2c0404d15dcf2565bda4", 470942192},
  };
  t.cudnn_package = {"cudnn/linux-x86_64/cudnn-linux-x86_64-9.8.0.87_cuda12-archive.tar.xz",
                     "321b9b33bb1287404d93d5672d352f16feabc4b220ac6ae0b86e4b27f257dcf4", 923946888};
  // Dependencies before the libraries that need them: each is found by its soname once loaded.
  t.cuda_libraries = {"libcudart.so.12", "libcublasLt.so.12", "libcublas.so.12", "libcufft.so.11"};
  t.cudnn_libraries = {"libcudnn.so.9",
                       "libcudnn_graph.so.9",
                       "libcudnn_ops.so.9",
                       "libcudnn_heuristic.so.9",
                       "libcudnn_cnn.so.9",
                       "libcudnn_adv.so.9",
                       "libcudnn_engines_precompiled.so.9",
                       "libcudnn_engines_runtime_compiled.so.9"};
  t.cudnn_required = {"libcudnn.so.9", "libcudnn_ops.so.9"};
  t.cudnn_lib_subdir = "lib";
  t.archive_extension = "tar.xz";
  // Derived like the Windows figures: whole MiB of the downloads, and two and a half times the cuDNN archive
  // rounded up to whole GiB as its free-space floor.
  t.cuda_download_mb = t.cuda_download_bytes() / kMiB;
  t.cudnn_download_mb = t.cudnn_package.size / kMiB;
  t.cudnn_min_free_bytes = (t.cudnn_package.size * 5 / 2 + kGiB - 1) / kGiB * kGiB;
  return t;
}

GpuLibraryTable make_windows_table() {
  GpuLibraryTable t;
  t.cuda_packages = {
      {"cuda_cudart/windows-x86_64/cuda_cudart-windows-x86_64-12.9.79-archive.zip",
       "179e9c43b0735ffe67207b3da556eb5a0c50f3047961882b7657d3b822d34ef8", 3521238},
      {"libcublas/windows-x86_64/libcublas-windows-x86_64-12.9.2.10-archive.zip",
       "62782c354e1536118caab8fe5fd295ac5fd9076e4814aba0bdaf032fe2b833ae", 549731131},
      {"libcufft/windows-x86_64/libcufft-windows-x86_64-11.4.1.4-archive.zip",
       "f26f80bb9abff3269c548e1559e8c2b4ba58ccb8acc6095bbc6404fc962d4b80", 198361265},
  };
  t.cudnn_package = {"cudnn/windows-x86_64/cudnn-windows-x86_64-9.8.0.87_cuda12-archive.zip",
                     "d8a23705e3884b137b7e05449fb2b61bfa524e7cfc3fda80743d633f423c6ce4", 675349654};
  t.cuda_libraries = {"cudart64_12.dll", "cublasLt64_12.dll", "cublas64_12.dll", "cufft64_11.dll"};
  t.cudnn_libraries = {"cudnn64_9.dll",
                       "cudnn_graph64_9.dll",
                       "cudnn_ops64_9.dll",
                       "cudnn_heuristic64_9.dll",
                       "cudnn_adv64_9.dll",
                       "cudnn_cnn64_9.dll",
                       "cudnn_engines_precompiled64_9.dll",
                       "cudnn_engines_runtime_compiled64_9.dll"};
  t.cudnn_required = {"cudnn64_9.dll", "cudnn_ops64_9.dll"};
  t.cudnn_lib_subdir = "bin";
  t.archive_extension = "zip";
  t.cuda_download_mb = 716;
  t.cudnn_download_mb = 650;
  t.cudnn_min_free_bytes = 2 * kGiB;
  return t;
}

}  // namespace

const GpuLibraryTable& linux_gpu_libraries() {
  static const GpuLibraryTable t = make_linux_table();
  return t;
}

const GpuLibraryTable& windows_gpu_libraries() {
  static const GpuLibraryTable t = make_windows_table();
  return t;
}

const GpuLibraryTable& native_gpu_libraries() {
#ifdef _WIN32
  return windows_gpu_libraries();
#else
  return linux_gpu_libraries();
#endif
}

std::expected<fs::path, std::string> install_data_dir(const GpuInstallOptions& options) {
  if (options.data_dir) return *options.data_dir;
  return app_data_dir();
}

// ---- cuDNN installation -----------------------------------------------------------------------------------

namespace {

std::string path_text(const fs::path& p) { return json::utf8_lossy(p.native()); }

// Something stands at the path (links followed).
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

void remove_temp_archive(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  // Removed as a file: a folder of that name fails and stays.
  if (::unlink(path.c_str()) != 0) {
    logging::warn(kLogTarget, "[cudnn] Failed to delete temp archive {}: {}", path.string(), os_error_text(errno));
  }
}

void cleanup_cudnn_temp_archive(const std::optional<fs::path>& data_dir, const GpuLibraryTable& table) {
  if (!data_dir) return;
  remove_temp_archive(*data_dir / table.cudnn_temp_archive_name());
}

std::expected<void, std::string> verify_cudnn_install(const fs::path& cudnn_dir, const GpuLibraryTable& table) {
  for (const auto& name : table.cudnn_required) {
    if (!exists_at(cudnn_dir / name)) {
      logging::error(kLogTarget, "[cudnn] Verification failed: {} not found", (cudnn_dir / name).string());
      return std::unexpected(fmt::format("cuDNN extraction incomplete: {} not found. Please try again.", name));
    }
  }
  logging::info(kLogTarget, "[cudnn] Verification passed: all required libraries present");
  return {};
}

std::expected<void, std::string> install_cudnn(const events::EventSink& events, const GpuInstallOptions& options,
                                               const fs::path& temp_archive, const fs::path& cudnn_dir) {
  const auto& table = *options.table;
  const std::string url = options.cudnn_redist_url + "/" + table.cudnn_package.path;
  logging::info(kLogTarget, "[cudnn] Downloading cuDNN {} from {}", kCudnnVersion, url);
  auto client = build_http_client(options.network);
  if (!client) return std::unexpected(client.error());
  auto downloaded = download_to_file(events, *client, "cudnn", 0, table.cudnn_package.size, url,
                                     table.cudnn_package.sha256, temp_archive);
  if (!downloaded) return downloaded;
  logging::info(kLogTarget, "[cudnn] Download complete and verified ({} bytes), extracting...",
                table.cudnn_package.size);
  events::emit(events, events::kGpuExtractStarted, "null");

  std::error_code ec;
  fs::create_directories(cudnn_dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create cudnn dir: {}", os_error_text(ec)));
  if (auto unpacked = archive::extract_archive(temp_archive, cudnn_dir); !unpacked) return unpacked;

  // The archive unpacks into one folder named after it; its library folder moves up into the cuDNN folder.
  std::optional<fs::path> nested;
  {
    fs::directory_iterator it(cudnn_dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read cudnn dir: {}", os_error_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(fmt::format("Failed to read dir entry: {}", os_error_text(ec)));
      const std::string name = path_text(it->path().filename());
      if (name.starts_with("cudnn-") && name.find("-archive") != std::string::npos) {
        nested = it->path();
        break;
      }
    }
    if (ec) return std::unexpected(fmt::format("Failed to read dir entry: {}", os_error_text(ec)));
  }
  if (!nested) {
    logging::info(kLogTarget, "[cudnn] No nested archive directory found, libs may already be in place");
    return {};
  }
  const fs::path lib_dir = *nested / table.cudnn_lib_subdir;
  if (!exists_at(lib_dir))
    return std::unexpected(fmt::format("Expected lib directory not found: {}", lib_dir.string()));
  fs::create_directories(cudnn_dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create lib dir: {}", os_error_text(ec)));
  {
    fs::directory_iterator it(lib_dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read lib dir: {}", os_error_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(fmt::format("Failed to read lib entry: {}", os_error_text(ec)));
      const fs::path target = cudnn_dir / it->path().filename();
      std::error_code rename_ec;
      fs::rename(it->path(), target, rename_ec);
      if (!rename_ec) continue;
      std::error_code copy_ec;
      fs::copy(it->path(), target,
               fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks | fs::copy_options::recursive,
               copy_ec);
      if (copy_ec) {
        return std::unexpected(
            fmt::format("Failed to copy {}: {}", path_text(it->path().filename()), os_error_text(copy_ec)));
      }
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
    if (ec) return std::unexpected(fmt::format("Failed to read lib entry: {}", os_error_text(ec)));
  }
  fs::remove_all(*nested, ec);
  if (ec) logging::warn(kLogTarget, "[cudnn] Failed to clean up archive dir: {}", os_error_text(ec));
  return {};
}

std::expected<fs::path, std::string> ensure_cudnn(const events::EventSink& events, const GpuInstallOptions& options) {
  const auto& table = *options.table;
  auto data_dir = install_data_dir(options);
  if (!data_dir) return std::unexpected(data_dir.error());
  const fs::path cudnn_dir = cudnn_dir_in(*data_dir);
  if (exists_at(cudnn_dir / table.cudnn_marker())) {
    logging::info(kLogTarget, "[cudnn] cuDNN already present at {}", cudnn_dir.string());
    return cudnn_dir;
  }
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create app data dir: {}", os_error_text(ec)));

  const auto free = options.free_space ? options.free_space(*data_dir) : paths::available_disk_space(*data_dir);
  if (free && *free < table.cudnn_min_free_bytes) {
    return std::unexpected(fmt::format("Not enough disk space. Need ~{} GB free, only {} GB available.",
                                       table.cudnn_min_free_bytes / kGiB,
                                       one_decimal(static_cast<double>(*free) / static_cast<double>(kGiB))));
  }
  if (!free) logging::warn(kLogTarget, "[cudnn] Could not check disk space: {}", free.error());

  // Unpacked and checked in the staging folder, then renamed into place: a cuDNN folder holding the marker
  // library is always complete.
  const fs::path staging_root = cudnn_dir.parent_path() / kGpuStagingName;
  const fs::path staging = staging_root / "cudnn";
  const auto drop_staging = [&] {
    std::error_code rm;
    fs::remove_all(staging_root, rm);
    if (rm) logging::warn(kLogTarget, "[cudnn] Failed to clean up staging dir: {}", os_error_text(rm));
  };
  drop_staging();

  const fs::path temp_archive = *data_dir / table.cudnn_temp_archive_name();
  remove_temp_archive(temp_archive);
  auto installed = install_cudnn(events, options, temp_archive, staging);
  remove_temp_archive(temp_archive);
  if (!installed) {
    drop_staging();
    return std::unexpected(installed.error());
  }
  if (auto verified = verify_cudnn_install(staging, table); !verified) {
    drop_staging();
    return std::unexpected(verified.error());
  }
  fs::remove_all(cudnn_dir, ec);  // an incomplete folder without the marker library
  if (!ec) fs::rename(staging, cudnn_dir, ec);
  drop_staging();
  if (ec) return std::unexpected(fmt::format("Failed to move cuDNN into place: {}", os_error_text(ec)));
  events::emit(events, events::kGpuExtractDone, "null");

  AppSettings update;
  update.cudnnVersion = std::string(kCudnnVersion);
  update.cudnnDir = path_text(cudnn_dir);
  if (auto saved = settings::save_settings_at(*data_dir / "settings.json", update); !saved) {
    return std::unexpected(saved.error());
  }
  logging::info(kLogTarget, "[cudnn] cuDNN {} ready at {}", kCudnnVersion, cudnn_dir.string());
  return cudnn_dir;
}

}  // namespace brisquel::download

// ---- JSON forms ---------------------------------------------------------------------------------------

namespace brisquel {

void serialize_model_download_states(json::Writer& w, const std::vector<ModelDownloadStatus>& states) {
  w.begin_array();
  for (const auto& [id, present] : states) w.begin_array().value(id).value(present).end_array();
  w.end_array();
}

}  // namespace brisquel
