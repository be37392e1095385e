/*
 * Turns system error numbers and caught exceptions into message texts, and writes whole buffers to
 * file descriptors with failures reported as a number or as such a text.
 */
#include "base/oserror.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

namespace brisquel {

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant returns the text
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string exception_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const std::length_error*>(&e) != nullptr)
    return "out of memory";
  // Must precede the system_error test: filesystem_error derives from it, and the path would be
  // lost.
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    const std::string text = os_error_text(fe->code());
    return fe->path1().empty() ? text : fe->path1().native() + ": " + text;
  }
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return os_error_text(se->code());
  return e.what();
}

int write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A signal arrived before any byte was written, so the same data is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    // A short write leaves a rest, which the next round sends.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  if (const int err = write_fully(fd, data); err != 0) return std::unexpected(os_error_text(err));
  return {};
}

}  // namespace brisquel
