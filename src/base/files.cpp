/*
 * Reads a whole file into memory under a byte cap. It checks the open descriptor rather than the
 * path, so the file tested is the file read. The size from fstat only picks the first buffer; the
 * read loop finds the real length, since the file may change meanwhile.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace brisquel::files {

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
  if (auto ok = paths::check_no_nul(path.native()); !ok) return std::unexpected(std::move(ok.error()));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string bytes;
  // The error text is built as the argument, before close can overwrite errno.
  auto fail = [&](std::string text) {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto too_large = [&] { return fmt::format("larger than {} MiB", max_bytes >> 20); };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(too_large());
  // The spare byte lets a 10-byte file reach end of file in its 11-byte buffer without growing it.
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > max_bytes) return fail(too_large());
      bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  if (used > max_bytes) return std::unexpected(too_large());
  bytes.resize(used);
  return bytes;
}

}  // namespace brisquel::files
