#pragma once
// Downloads: the folders below the application data folder, the HTTP client, and the model files and GPU
// libraries fetched with it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/events.hpp"
#include "base/json.hpp"
#include "models/catalogue.hpp"

namespace brisquel {

// Model id and whether `<id>.onnx` exists (any kind of entry) in the models folder; JSON [id, flag].
using ModelDownloadStatus = std::pair<std::string, bool>;

void serialize_model_download_states(json::Writer& w, const std::vector<ModelDownloadStatus>& states);

}  // namespace brisquel

namespace brisquel::download {

inline constexpr std::string_view kTarget = "brisquel_lib::download";

// ---- Folders below the application data folder ----------------------------------------------------------

// `models`, `libs/cuda` and `libs/cudnn` below the given data folder. Only composed: nothing is created or tested.
std::filesystem::path models_dir_in(const std::filesystem::path& data_dir);
std::filesystem::path cuda_runtime_dir_in(const std::filesystem::path& data_dir);
std::filesystem::path cudnn_dir_in(const std::filesystem::path& data_dir);

// The same below the resolved application data folder, or "Failed to get app data dir: {}".
std::expected<std::filesystem::path, std::string> app_data_dir();
std::expected<std::filesystem::path, std::string> models_dir();
std::expected<std::filesystem::path, std::string> cuda_runtime_dir();
std::expected<std::filesystem::path, std::string> cudnn_dir();

// ---- Model catalogue ---------------------------------------------------------------------------------------

// One status per catalogue entry, in catalogue order.
std::vector<ModelDownloadStatus> model_download_states_in(const std::filesystem::path& models_dir);
// The same for the application's models folder, or the error of `models_dir`.
std::expected<std::vector<ModelDownloadStatus>, std::string> model_download_states();

// ---- HTTP -----------------------------------------------------------------------------------------------

// What the downloads may do on the network. The defaults are the product's; tests allow plain HTTP on
// the loopback address and shorten the limits.
struct NetworkPolicy {
  // Schemes allowed for the address, and for the targets of redirects, as comma lists.
  std::string allowed_schemes = "https";
  std::string redirect_schemes = "https";
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer that receives nothing for this long ends (also while waiting for the response).
  std::chrono::milliseconds stall_timeout{60000};
};

// The HTTP client of the downloads: redirects followed (within the allowed schemes), a connection
// time-out, a stall limit, no limit on the whole request.
struct HttpClient {
  NetworkPolicy policy;
};

// Fails with "Failed to create HTTP client: {}" when the HTTP library cannot be initialised.
std::expected<HttpClient, std::string> build_http_client(const NetworkPolicy& policy = {});

// "404 Not Found": the status and its standard reason phrase, or "<unknown status code>".
std::string status_text(long status);

// How a streamed GET ended when it did not succeed.
struct HttpFailure {
  enum class Kind {
    Send,     // no response: connection, TLS, refused redirect, time-out before the response headers
    Stall,    // the body stopped arriving for the stall limit
    Body,     // the transfer broke off after the response headers (short body, reset, ...)
    Handler,  // a handler refused to go on; `text` is its own text
  };
  Kind kind;
  std::string text;
  // For a Send failure: why no server answered, when the network is the cause.
  enum class Reach {
    Other,
    NoName,        // the host name could not be resolved: usually no internet connection at all
    NoConnection,  // the name resolved, but no connection could be made or nothing answered in time
  };
  Reach reach = Reach::Other;
};

// The text for a failure to reach the server in plain words, with `next_step` appended ("Connect and press Retry.");
// none for other failures.
std::optional<std::string> unreachable_text(const HttpFailure& failure, std::string_view next_step);

struct HttpResponse {
  long status = 0;
  std::optional<uint64_t> content_length;  // declared body length
};

// Streams a GET response. `on_response` runs once with the final status and declared length, before the
// first body piece (or at the end for an empty body); `on_piece` runs for every body piece. Either may
// return an error text, which ends the transfer as a Handler failure.
struct StreamHandlers {
  std::function<std::expected<void, std::string>(const HttpResponse&)> on_response;
  std::function<std::expected<void, std::string>(std::string_view piece)> on_piece;
};
std::expected<void, HttpFailure> http_get_streamed(const HttpClient& client, const std::string& url,
                                                   const StreamHandlers& handlers);

// ---- SHA-256 ---------------------------------------------------------------------------------------------

// Incremental SHA-256.
struct Sha256 {
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // 64 lower-case hexadecimal digits; the object is finished afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view data);

// ---- Verified download of one GPU library archive ---------------------------------------------------------

// Streams `url` into `destination` (created or truncated once the status is 2xx), hashing every byte, and
// sends `gpu-download-progress` events whenever the whole percent of (base + written) / total changes. A
// digest other than `expected_sha256` is a failure; the file is left as far as it was written and the caller
// cleans up.
std::expected<void, std::string> download_to_file(const events::EventSink& events, const HttpClient& client,
                                                  std::string_view phase, uint64_t base, uint64_t total,
                                                  const std::string& url, std::string_view expected_sha256,
                                                  const std::filesystem::path& destination);

// ---- Model download ------------------------------------------------------------------------------------

struct ModelDownloadOptions {
  models::catalogue::CatalogueHosts hosts;
  NetworkPolicy network;
  // The models folder; resolved below the application data folder when not given.
  std::optional<std::filesystem::path> models_dir;
  // Digests to verify, by model id, on top of those the catalogue carries.
  std::vector<std::pair<std::string, std::string>> sha256_overrides;
  // Download even when <id>.onnx is there (a damaged file is replaced only once the new one is whole).
  bool replace = false;
};

// Fetches one catalogue model into `<id>.onnx` of the models folder through `<id>.onnx.tmp` (flushed to disk
// and renamed when the body is whole and, where a digest is known, verified), sending
// `model-download-progress` and finally `model-download-complete`. An existing `<id>.onnx` is returned at
// once. Two downloads of one model never run at the same time: the second is refused. Returns the path of
// the model file as text.
std::expected<std::string, std::string> download_model(std::string_view model_id, const events::EventSink& events,
                                                       const ModelDownloadOptions& options = {});

// ---- GPU library archives ------------------------------------------------------------------------------

// One archive of NVIDIA's redistributables: its path below the redistributable folder, its SHA-256 and size.
struct CudaPackage {
  std::string path;
  std::string sha256;  // 64 lower-case hexadecimal digits
  uint64_t size = 0;   // bytes
};

// Everything about the GPU libraries that differs between operating systems, as data.
struct GpuLibraryTable {
  std::vector<CudaPackage> cuda_packages;    // below the CUDA redistributable folder, in download order
  CudaPackage cudnn_package;                 // below the cuDNN redistributable folder
  std::vector<std::string> cuda_libraries;   // runtime files in install and load order
  std::vector<std::string> cudnn_libraries;  // cuDNN files in load order; the first marks cuDNN as present
  std::vector<std::string> cudnn_required;   // checked after unpacking, in this order
  std::string cudnn_lib_subdir;              // the libraries' folder inside the unpacked archive folder
  std::string archive_extension;             // names the temporary cuDNN archive "cudnn.tmp.<extension>"
  uint64_t cuda_download_mb = 0;             // download sizes shown in the set-up state
  uint64_t cudnn_download_mb = 0;
  uint64_t cudnn_min_free_bytes = 0;  // the data folder's volume must have more free space than this - 1

  uint64_t cuda_download_bytes() const;
  const std::string& cudnn_marker() const { return cudnn_libraries.front(); }
  std::string cudnn_temp_archive_name() const { return "cudnn.tmp." + archive_extension; }
};

// NVIDIA's Linux x86-64 archives (tar.xz, shared objects) and the Windows ones (zip, DLLs).
const GpuLibraryTable& linux_gpu_libraries();
const GpuLibraryTable& windows_gpu_libraries();
// The table of the system the program runs on.
const GpuLibraryTable& native_gpu_libraries();

inline constexpr std::string_view kCudaRuntimeVersion = "12.9.2";
inline constexpr std::string_view kCudnnVersion = "9.8.0.87";
inline constexpr std::string_view kNvidiaDownloadHost = "https://developer.download.nvidia.com";
// Work folder of a GPU library installation in `libs`; a leftover is cleared at the next start.
inline constexpr std::string_view kGpuStagingName = "cuda.staging";

// Free bytes of the volume holding a path, or an error text.
using FreeSpaceProbe = std::function<std::expected<uint64_t, std::string>(const std::filesystem::path&)>;

// Where and how the GPU libraries are installed. The defaults are the product's.
struct GpuInstallOptions {
  // The application data folder; resolved when not given.
  std::optional<std::filesystem::path> data_dir;
  const GpuLibraryTable* table = &native_gpu_libraries();
  std::string cuda_redist_url = std::string(kNvidiaDownloadHost) + "/compute/cuda/redist";
  std::string cudnn_redist_url = std::string(kNvidiaDownloadHost) + "/compute/cudnn/redist";
  NetworkPolicy network;
  // Free space of a volume; the system's when empty.
  FreeSpaceProbe free_space;
  // Drops every loaded model session (under the shared state's lock) once the new libraries are loaded.
  std::function<void()> unload_models;
};

// The data folder of the options, resolved when not given ("Failed to get app data dir: {}").
std::expected<std::filesystem::path, std::string> install_data_dir(const GpuInstallOptions& options);

// ---- cuDNN installation -----------------------------------------------------------------------------------

// The cuDNN step of the GPU library installation: returns the cuDNN folder at once when its marker library
// is there; otherwise checks free space, downloads and verifies the archive through the temporary archive in
// the data folder, unpacks and flattens it in `libs/cuda.staging/cudnn`, verifies the libraries there, renames
// that folder into place and saves `cudnnVersion` and `cudnnDir`.
std::expected<std::filesystem::path, std::string> ensure_cudnn(const events::EventSink& events,
                                                               const GpuInstallOptions& options);

// Download, unpacking into `cudnn_dir` and flattening only (no clean-up of the temporary archive, no
// verification).
std::expected<void, std::string> install_cudnn(const events::EventSink& events, const GpuInstallOptions& options,
                                               const std::filesystem::path& temp_archive,
                                               const std::filesystem::path& cudnn_dir);

// "cuDNN extraction incomplete: {} not found. Please try again." for the first required library missing.
std::expected<void, std::string> verify_cudnn_install(const std::filesystem::path& cudnn_dir,
                                                      const GpuLibraryTable& table = native_gpu_libraries());

// Deletes the file when something stands at the path; failures are logged.
void remove_temp_archive(const std::filesystem::path& path);

// At start: deletes a temporary cuDNN archive a killed run left in the data folder. Nothing happens when the
// data folder is not given.
void cleanup_cudnn_temp_archive(const std::optional<std::filesystem::path>& data_dir,
                                const GpuLibraryTable& table = native_gpu_libraries());

}  // namespace brisquel::download
