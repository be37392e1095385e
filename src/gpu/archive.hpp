#pragma once
// Unpacking of downloaded archives (.tar.xz, and .zip for the Windows tables) below a folder. Entries keep
// their paths inside the archive; an entry whose name is absolute or climbs out of the folder, a link whose
// target is absolute or steps upwards, and special files (devices, pipes) stop the extraction.
#include <expected>
#include <filesystem>
#include <string>

namespace brisquel::archive {

// Blocking. The destination must exist. Failures: "Failed to open {}: {}" (archive file), "Invalid archive {}:
// {}" (not a readable archive), "Extraction failed: {}" (an entry that cannot be read, is refused, or cannot
// be written). Entries written before a failure stay; the archive itself is never touched.
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive_path,
                                                 const std::filesystem::path& destination);

}  // namespace brisquel::archive
