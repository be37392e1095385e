/*
 * Carries a staged write from open through buffering and fsync to a rename over the final path.
 * The first write error stays in write_errno, so later writes, flushes and commits fail until open
 * resets it. abandon is the shared cleanup for reopening, destruction and failed renames, and
 * write_file runs the whole sequence for one block of bytes. The separate sweep for leftovers
 * depends on the name format that unique_sibling builds, so the two must change together.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace brisquel::atomic_file {
namespace {

constexpr size_t kBufferBytes = size_t{64} << 10;

std::filesystem::path unique_sibling(const std::filesystem::path& path) {
  // The process id separates running processes, and the atomic counter separates files and threads
  // within one.
  static std::atomic<uint64_t> counter{0};
  // The name is cut so that a final name near the system's limit still has a temporary name that fits.
  const std::string name = path.filename().native().substr(0, 200);
  return path.parent_path() / fmt::format(".{}.{}-{}.tmp", name, static_cast<long>(::getpid()), counter.fetch_add(1));
}

// The process id in a unique temporary name, or 0 when the name is not one.
pid_t temporary_owner(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return 0;
  name.remove_suffix(4);
  // Searches from the end because the file's own name may contain dots: ".photo.png.4321-7.tmp"
  // gives the tag "4321-7" and owner 4321.
  const size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return 0;
  const std::string_view tag = name.substr(dot + 1);  // "<pid>-<n>"
  const size_t dash = tag.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == tag.size()) return 0;
  const auto digits = [](std::string_view d) {
    return std::ranges::all_of(d, [](char c) { return c >= '0' && c <= '9'; });
  };
  // At most nine digits keep the id within a 32-bit pid_t. The checks above rule out empty parts,
  // which the digit test would accept.
  if (!digits(tag.substr(0, dash)) || !digits(tag.substr(dash + 1)) || dash > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(tag.substr(0, dash))));
}

}  // namespace

size_t remove_stale_temporaries(const std::filesystem::path& folder) {
  size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const pid_t owner = temporary_owner(it->path().filename().native());
    // An id of 0 would make kill probe the caller's own process group. This process's files may
    // still be in use.
    if (owner <= 0 || owner == ::getpid()) continue;
    // A process that still runs may be writing it (EPERM: running under another user).
    if (::kill(owner, 0) == 0 || errno == EPERM) continue;
    std::error_code type_ec;
    // is_regular_file follows links, hence the separate test for a symlink.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<void, std::string> StagedFile::open(const std::filesystem::path& path, Options opts) {
  // Runs before options is replaced, so the previous file is cleaned up under its own
  // keep_on_failure.
  abandon();
  final_path = path;
  options = std::move(opts);
  write_errno = 0;
  if (auto ok = paths::check_no_nul(path.native()); !ok) return std::unexpected(std::move(ok.error()));
  // Readable too: a writer may lock the file or read back what it wrote.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (options.temp_name.empty()) {
    temp_path = unique_sibling(path);
    // A name that already exists becomes an error instead of being written over.
    flags |= O_EXCL;
  } else {
    temp_path = path.parent_path() / options.temp_name;
    if (options.truncate) flags |= O_TRUNC;
  }
  fd = ::open(temp_path.c_str(), flags, options.mode);
  if (fd < 0) {
    const int e = errno;
    // Keeps abandon from unlinking a file that this object did not open.
    temp_path.clear();
    return std::unexpected(os_error_text(e));
  }
  return {};
}

bool StagedFile::write(const void* data, size_t size) {
  if (write_errno != 0 || fd < 0) {
    if (write_errno == 0) write_errno = EBADF;
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  if (buffer_.size() + size <= kBufferBytes) {
    if (buffer_.capacity() < kBufferBytes) buffer_.reserve(kBufferBytes);
    buffer_.insert(buffer_.end(), p, p + size);
    return true;
  }
  // Buffered bytes go out first to keep the order. With 60 KiB held, a 10 KiB write flushes and is
  // then buffered, while a 100 KiB write flushes and goes directly to the file.
  if (!flush()) return false;  // sets write_errno
  if (size < kBufferBytes) {
    buffer_.insert(buffer_.end(), p, p + size);
    return true;
  }
  write_errno = write_fully(fd, {reinterpret_cast<const char*>(p), size});
  return write_errno == 0;
}

std::expected<void, std::string> StagedFile::write_all(std::string_view data) {
  if (!write(data.data(), data.size())) return std::unexpected(os_error_text(write_errno));
  return {};
}

std::expected<void, std::string> StagedFile::flush() {
  if (write_errno != 0) return std::unexpected(os_error_text(write_errno));
  if (fd < 0) return std::unexpected(os_error_text(EBADF));
  if (buffer_.empty()) return {};
  write_errno = write_fully(fd, {reinterpret_cast<const char*>(buffer_.data()), buffer_.size()});
  // Cleared even after a failure; the sticky write_errno stops later data from following the gap.
  buffer_.clear();
  if (write_errno != 0) return std::unexpected(os_error_text(write_errno));
  return {};
}

std::expected<void, std::string> StagedFile::sync() {
  if (auto f = flush(); !f) return f;
  if (::fsync(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, std::string> StagedFile::commit() {
  // The data must reach the disk before the rename, or a crash could leave the final name with
  // incomplete content. On failure the temporary file stays until abandon or the destructor.
  if (auto s = sync(); !s) return s;
  int err = 0;
  for (int attempt = 0; attempt < std::max(options.rename_attempts, 1); ++attempt) {
    // Three attempts make two pauses; a count below 1 still gives one attempt.
    if (attempt > 0) std::this_thread::sleep_for(options.retry_pause);
    if (::rename(temp_path.c_str(), final_path.c_str()) == 0) {
      // From here the file belongs to the final path, and abandon has nothing left to unlink. An
      // error from close is still reported, although the new file is already in place.
      temp_path.clear();
      const int closed = ::close(std::exchange(fd, -1));
      if (closed != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
      return {};
    }
    err = errno;
  }
  options.keep_on_failure = false;
  abandon();
  return std::unexpected(os_error_text(err));
}

void StagedFile::abandon() {
  buffer_.clear();
  // Resetting fd and temp_path makes a repeated call harmless, as when the destructor follows a
  // failed commit.
  if (fd >= 0) ::close(std::exchange(fd, -1));
  if (!temp_path.empty() && !options.keep_on_failure) ::unlink(temp_path.c_str());
  temp_path.clear();
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes,
                                            Options options) {
  StagedFile file;
  // Early returns leave the cleanup to the destructor of file.
  if (auto o = file.open(path, std::move(options)); !o) return o;
  if (auto w = file.write_all(bytes); !w) return w;
  return file.commit();
}

}  // namespace brisquel::atomic_file
