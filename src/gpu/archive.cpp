/*
 * Unpacks a tar archive, plain or xz-compressed, or a zip archive into a folder with libarchive.
 * For each entry the name and link target are checked first, the name is then rewritten as an
 * absolute path below the destination, and header and data go to the disk writer. The first
 * refusal or failure ends the work, and entries written before it stay on disk, so a caller that
 * needs all or nothing must remove them.
 */
#include "gpu/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/oserror.hpp"

namespace brisquel::archive {
namespace {

namespace fs = std::filesystem;

// Reader and writer share one C type but have separate free functions, hence two deleters.
struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string error_of(struct archive* a) {
  const char* e = archive_error_string(a);
  // libarchive returns null when it has recorded no message, and a std::string must not be built
  // from null.
  return e != nullptr ? std::string(e) : std::string("unknown archive error");
}

// Splits at "/" and drops empty and "." parts: "a//./b/" gives "a" and "b". A ".." part is kept
// for the callers to judge. The results are views into path, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The entry's path relative to the destination, or none when it is absolute or climbs out. An empty result
// names the destination itself.
std::optional<fs::path> inside_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string_view> kept;
  for (auto part : components(name)) {
    if (part == "..") {
      // A ".." may undo an earlier part but not go above the start: "a/../b" becomes "b", while
      // "a/../../b" finds nothing left to remove and is refused.
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else {
      kept.push_back(part);
    }
  }
  fs::path out;
  for (auto part : kept) out /= fs::path(std::string(part));
  return out;
}

// A symbolic link may only point downwards from its own folder: relative, without any ".." step. Every link
// then resolves inside the destination, however links are chained.
bool safe_link_target(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  for (auto part : components(target)) {
    // Stricter than inside_path: "a/../b" is refused here as well, because "a" may itself be a
    // link and the step up would then start somewhere else.
    if (part == "..") return false;
  }
  return true;
}

std::string refused(std::string_view what, std::string_view name) {
  return fmt::format("Extraction failed: refusing {} {}", what, name);
}

}  // namespace

std::expected<void, std::string> extract_archive(const fs::path& archive_path, const fs::path& destination) {
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("Failed to open {}: {}", archive_path.string(), os_error_text(errno)));
  // archive_read_open_fd leaves the descriptor open, so it is closed here. Being declared before
  // the reader, the closer is destroyed after it, when the reader no longer needs the descriptor.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  std::unique_ptr<struct archive, ReaderDeleter> reader(archive_read_new());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_fd(reader.get(), fd, 8192) != ARCHIVE_OK) {
    return std::unexpected(fmt::format("Invalid archive {}: {}", archive_path.string(), error_of(reader.get())));
  }

  std::unique_ptr<struct archive, WriterDeleter> writer(archive_write_disk_new());
  // The first option removes an existing file before a new one is created in its place; the second
  // makes the writer refuse any path that contains "..".
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // fs::absolute keeps "..", which the writer would refuse, so a destination such as "a/../b" has
  // to be normalized first.
  const fs::path root = fs::absolute(destination).lexically_normal();

  for (bool first = true;; first = false) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall as severity rises, so this catches failed and fatal results while an
    // entry with a mere warning goes on.
    if (r < ARCHIVE_WARN) {
      // The format is recognised while the first header is read, so a failure there means the file
      // is not a usable archive.
      if (first) {
        return std::unexpected(fmt::format("Invalid archive {}: {}", archive_path.string(), error_of(reader.get())));
      }
      return std::unexpected(fmt::format("Extraction failed: {}", error_of(reader.get())));
    }
    const char* raw_name = archive_entry_pathname(entry);
    // A missing name becomes an empty one, which inside_path refuses.
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto rel = inside_path(name);
    if (!rel) return std::unexpected(refused("entry outside the destination:", name));
    if (rel->empty()) continue;  // the destination itself

    const auto type = archive_entry_filetype(entry);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      const auto target = inside_path(hardlink);
      if (!target || target->empty()) return std::unexpected(refused("link pointing outside the destination:", name));
      // A hard link names its target from the archive's root, so it is moved below the destination
      // just like the entry's name; left relative, it would be looked up from the working
      // directory.
      archive_entry_set_hardlink(entry, (root / *target).c_str());
    } else if (type == AE_IFLNK) {
      // A symbolic link's target is relative to the link's own folder, so it is checked but not
      // rewritten.
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !safe_link_target(target)) {
        return std::unexpected(refused("link pointing outside the destination:", name));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(refused("special file", name));
    }
    archive_entry_set_pathname(entry, (root / *rel).c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(fmt::format("Extraction failed: {}", error_of(writer.get())));
    }
    // An entry may come without a stated size, as in a zip written as a stream, so an unset size
    // also means that data must be read. A known size of 0 skips the loop.
    if (archive_entry_size(entry) > 0 || archive_entry_size_is_set(entry) == 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rb = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb < ARCHIVE_WARN) return std::unexpected(fmt::format("Extraction failed: {}", error_of(reader.get())));
        // Each block carries its own offset, so gaps in sparse files keep their place.
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(fmt::format("Extraction failed: {}", error_of(writer.get())));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return std::unexpected(fmt::format("Extraction failed: {}", error_of(writer.get())));
    }
  }
  // Closing applies work the writer has put off, such as folder permissions and times, so it can
  // still fail after the last entry and is checked before success is reported.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
    return std::unexpected(fmt::format("Extraction failed: {}", error_of(writer.get())));
  }
  return {};
}

}  // namespace brisquel::archive
