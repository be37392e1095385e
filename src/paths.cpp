/*
 * Finds the program's folders from the environment, the password database and /proc, and returns
 * an error text when a lookup fails. A relative HOME or XDG_DATA_HOME is treated as unset, so
 * neither can tie the result to the working folder.
 */
#include "paths.hpp"

#include "oserror.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brisquel::paths {
namespace {

bool is_absolute(const char* p) { return p != nullptr && p[0] == '/'; }

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (is_absolute(home)) return std::filesystem::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  // A return of 0 with a null out means the user has no entry. pw_dir points into buf, so the path
  // must be built while buf lives.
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

}  // namespace brisquel::paths
