#pragma once
// Reading a whole file named from outside: a regular file only, opened without blocking (a FIFO in its place is
// refused, not waited on), and no more than a cap.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace brisquel::files {

// The file's bytes. Errors are the system's text, "not a regular file", or "larger than {} MiB".
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace brisquel::files
