#pragma once
// Archives built by the tests with libarchive: any entry names, including hostile ones.
#include <filesystem>
#include <string>
#include <vector>

namespace brisquel::test {

struct ArchiveEntry {
  enum class Kind { File, Dir, Symlink, Hardlink };
  std::string name;
  Kind kind = Kind::File;
  std::string data;  // file content, or the link target
  int mode = 0644;

  static ArchiveEntry file(std::string name, std::string content, int mode = 0644) {
    return {std::move(name), Kind::File, std::move(content), mode};
  }
  static ArchiveEntry dir(std::string name) { return {std::move(name), Kind::Dir, {}, 0755}; }
  static ArchiveEntry symlink(std::string name, std::string target) {
    return {std::move(name), Kind::Symlink, std::move(target), 0777};
  }
  static ArchiveEntry hardlink(std::string name, std::string target) {
    return {std::move(name), Kind::Hardlink, std::move(target), 0644};
  }
};

// Writes a pax tar archive compressed with xz (fast preset), entry names stored exactly as given.
void write_tar_xz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);

// The same entries as a ZIP archive.
void write_zip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);

}  // namespace brisquel::test
