#pragma once
// Where the program keeps its data: one answer for the window and the console modes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisquel::paths {

inline constexpr const char* kBundleId = "com.brisquel.desktop";

// $XDG_DATA_HOME/com.brisquel.desktop, or ~/.local/share/com.brisquel.desktop when XDG_DATA_HOME is unset or
// not absolute. Fails (and nothing falls back to the working folder) when no absolute home can be found.
std::expected<std::filesystem::path, std::string> app_data_dir();

// The user's home folder: HOME when absolute, else the password database's entry.
std::expected<std::filesystem::path, std::string> home_dir();

// The running executable file itself.
std::expected<std::filesystem::path, std::string> executable_path();

// The folder that holds the running executable (the program's resource folder).
std::expected<std::filesystem::path, std::string> resource_dir();

// Free bytes of the file system holding the path (its nearest existing ancestor), or
// "Could not determine available disk space".
std::expected<uint64_t, std::string> available_disk_space(const std::filesystem::path& path);

// Fails with "the path holds a NUL character" when it does: the system would read the path only up to it, so such a
// path names another file than the one checked.
std::expected<void, std::string> check_no_nul(std::string_view path);

// Path texts taken apart the way file names are shown and built ("/" separates; "." components and trailing
// separators do not count).
// The last component as a file name; none when the path is empty, a root, or ends in "..".
std::optional<std::string_view> file_name(std::string_view path);
// The file name before its last dot; the whole name when it has no dot or its only dot leads it ("a.tar.gz" gives
// "a.tar", ".env" gives ".env").
std::optional<std::string_view> file_stem(std::string_view path);
// Everything before the last component: "" for a bare file name, "/" for "/a", none for "" and "/".
std::optional<std::string_view> parent(std::string_view path);

}  // namespace brisquel::paths
