#pragma once
// Files replaced whole: written under a temporary name in the final folder, synced and renamed over the final
// path, so the final name never holds a partial file. The temporary file is created without following a link, and
// the rename replaces a link at the final path rather than writing through it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brisquel::atomic_file {

struct Options {
  // The temporary file's name in the final folder. Empty: a unique hidden name, created exclusively. A fixed name
  // is created or reused (a leftover of an earlier attempt), and emptied when `truncate`.
  std::string temp_name{};
  bool truncate = true;
  mode_t mode = 0644;  // before the umask
  // Renames tried before giving up, with a pause before each retry.
  int rename_attempts = 1;
  std::chrono::milliseconds retry_pause{100};
  // A failed or abandoned write leaves the temporary file as far as it got (the next attempt reuses it); a rename
  // that failed every attempt removes it all the same.
  bool keep_on_failure = false;
};

// One file being written. Errors are the system's text.
struct StagedFile {
  std::filesystem::path final_path;
  std::filesystem::path temp_path;
  Options options;
  int fd = -1;
  int write_errno = 0;  // errno of the first failed write

  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() { abandon(); }

  std::expected<void, std::string> open(const std::filesystem::path& path, Options opts = {});
  // Buffered; false once a write failed (write_errno says why).
  bool write(const void* data, size_t size);
  std::expected<void, std::string> write_all(std::string_view data);
  // Hands the buffered bytes to the system.
  std::expected<void, std::string> flush();
  // Flushes and syncs the data to the disk.
  std::expected<void, std::string> sync();
  // Syncs, renames over the final path and closes; the file is in place on success.
  std::expected<void, std::string> commit();
  // Closes, and removes the temporary file unless `keep_on_failure`.
  void abandon();

 private:
  std::vector<uint8_t> buffer_;
};

// Removes from `folder` the hidden temporary files of unique name (".<name>.<pid>-<n>.tmp") that a writer killed
// before its rename left behind: regular files whose process no longer runs. Returns how many were removed.
size_t remove_stale_temporaries(const std::filesystem::path& folder);

// Replaces the file at `path` with `bytes`.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes,
                                            Options options = {});

}  // namespace brisquel::atomic_file
