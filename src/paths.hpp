#pragma once
// Where the program keeps its data: one answer for the window and the console modes.
#include <expected>
#include <filesystem>
#include <string>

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

}  // namespace brisquel::paths
