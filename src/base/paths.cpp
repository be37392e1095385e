/*
 * Finds the program's folders from the environment, the password database and the proc file
 * system, splits path texts and measures free disk space. The folder lookups build on each other:
 * the data folder falls back to the home folder, and the resource folder comes from the
 * executable's path. The text functions work on the characters alone, without touching the disk,
 * and the views they return point into the caller's text or a constant.
 */
#include "base/paths.hpp"

#include "base/oserror.hpp"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brisquel::paths {

std::expected<void, std::string> check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string("the path holds a NUL character"));
  return {};
}

namespace {

// Accepts null, so results of getenv can be passed directly.
bool is_absolute(const char* p) { return p != nullptr && p[0] == '/'; }

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (is_absolute(home)) return std::filesystem::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  // A return of 0 with a null `out` means the user has no entry, so both are checked. pw_dir
  // points into buf and is copied into the path before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && is_absolute(out->pw_dir)) {
    return std::filesystem::path(out->pw_dir);
  }
  return std::unexpected(std::string("no home directory found (HOME is unset or not absolute)"));
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (is_absolute(xdg)) return std::filesystem::path(xdg) / kBundleId;
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".local" / "share" / kBundleId;
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return exe;
}

std::expected<std::filesystem::path, std::string> resource_dir() {
  auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  return exe->parent_path();
}

namespace {

// The path without trailing separators and trailing "." components ("a/b/." and "a/b/" give "a/b"; "/" stays).
std::string_view trim_tail(std::string_view path) {
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) {
      // Removes only the dot; the next round takes the slash. "a/b/." goes to "a/b/" and then
      // "a/b", while "/." ends as "/".
      path.remove_suffix(1);
      continue;
    }
    return path;
  }
}

}  // namespace

std::optional<std::string_view> file_name(std::string_view path) {
  path = trim_tail(path);
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "/" has an empty last part, and "." or ".." refer to a folder without naming it.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string_view> file_stem(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // A leading dot marks a hidden file and not an extension, so ".env" stays whole.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string_view> parent(std::string_view path) {
  path = trim_tail(path);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  // For "a//b" the head is "a/" and is trimmed to "a". For "/a" it is empty, which stands for the
  // root.
  std::string_view head = path.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  return head.empty() ? std::string_view("/") : head;
}

std::expected<uint64_t, std::string> available_disk_space(const std::filesystem::path& path) {
  std::error_code ec;
  // Made absolute so that the climb below passes through real ancestors and ends at the root.
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(std::string("Could not determine available disk space"));
  for (;;) {
    struct statvfs st {};
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. The cast makes the
    // product 64 bits wide.
    if (::statvfs(p.c_str(), &st) == 0) return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    // The root has no relative part and its parent is itself, so without this stop the loop would
    // not end. Any statvfs failure, not only a missing path, moves up one level.
    if (!p.has_relative_path()) break;
    p = p.parent_path();
  }
  return std::unexpected(std::string("Could not determine available disk space"));
}

}  // namespace brisquel::paths
