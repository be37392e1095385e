/*
 * Builds archives for tests from a list of entries. Each public writer creates a libarchive handle
 * and chooses its format, then hands it to a shared routine that opens the path, writes the
 * entries in list order, and closes and frees the handle. Format and filter have to be set before
 * the open. Names and link targets are passed on unchecked, so tests can build unusual archives.
 */
#include "support/archive_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace brisquel::test {
namespace {

void write_with(struct archive* a, const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("archive open: ") + archive_error_string(a));
  }
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The header precedes the content, so the size must be known here and equal the bytes
        // written below.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        // A hard link is a regular file entry with a link target and no content of its own, hence
        // size 0.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    // Even a libarchive warning counts as failure, so a test never runs on an altered entry.
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      throw std::runtime_error(std::string("archive header: ") + archive_error_string(a));
    }
    // For links, data holds the target, which the header already carries.
    if (e.kind == ArchiveEntry::Kind::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

void write_tar_xz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_xz(a);
  archive_write_set_filter_option(a, "xz", "compression-level", "0");
  write_with(a, path, entries);
}

void write_zip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  write_with(a, path, entries);
}

}  // namespace brisquel::test
