// The shell's rules that need no window: which addresses stay in the app, which links may be opened, dropped
// file paths and dialog filter patterns.
#include <glib.h>

#include <algorithm>
#include <cctype>

#include "base/text.hpp"
#include "shell.hpp"

namespace brisquel::shell {

bool is_app_uri(std::string_view uri) { return uri == "app://localhost" || uri.starts_with("app://localhost/"); }

bool may_open_url(const context::AppContext& ctx, std::string_view url) {
  // The opener's scope admits mail, telephone, http and https; this program opens https links only.
  if (!url.starts_with("https://") || url.size() == 8) return false;
  if (url.find_first_of(" \t\r\n\"'<>\\") != std::string_view::npos) return false;
  auto it = ctx.authority.table.global_scopes.find("opener");
  return it != ctx.authority.table.global_scopes.end() && context::scope_admits(it->second, "url", url);
}

std::vector<std::string> paths_from_uri_list(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    if (uri.empty() || uri.front() == '#') continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // Files on another machine have no local path.
    if (path && (!host || std::string_view(host) == "localhost")) paths.emplace_back(path);
    g_free(host);
    g_free(path);
  }
  return paths;
}

std::vector<std::string> filter_patterns(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  const auto add = [&](std::string p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  for (std::string_view ext : extensions) {
    while (!ext.empty() && (ext.front() == '*' || ext.front() == '.')) ext.remove_prefix(1);
    if (ext.empty()) {
      add("*");
      continue;
    }
    const std::string lower = text::ascii_lower(ext);
    std::string upper(ext);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    add("*." + lower);
    add("*." + upper);
  }
  return out;
}

}  // namespace brisquel::shell
