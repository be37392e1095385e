#pragma once
// What the download files share: an owned file descriptor and the texts of progress events and failures.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "base/json.hpp"
#include "base/oserror.hpp"
#include "gpu/download.hpp"

namespace brisquel::download::detail {

inline constexpr uint64_t kMiB = 1024ull * 1024ull;
inline constexpr uint64_t kGiB = 1024ull * kMiB;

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

// Whole seconds of a duration, as text.
std::string whole_seconds(std::chrono::milliseconds d);
// The last path segment of an address.
std::string url_label(const std::string& url);

std::string to_json_text(const auto& value,
                         void (*serialize)(json::Writer&, const std::remove_cvref_t<decltype(value)>&)) {
  std::string out;
  json::Writer w(out);
  serialize(w, value);
  return out;
}

// "Download stalled (no data for {} s). ..."
std::string stall_text(const NetworkPolicy& policy);

}  // namespace brisquel::download::detail
