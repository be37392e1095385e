/*
 * Works out which program paths an AI assistant should use for this installation and builds the
 * texts that contain them. One function gathers the facts about the running process and hands them
 * to another that works from its arguments plus one look for the launcher file. The two paths must
 * be settled before the snippet and the client configuration, because both embed them.
 */
#include "headless/agent_setup.hpp"

#include <cstdlib>

#include "base/json.hpp"
#include "base/paths.hpp"

namespace brisquel::headless {

// An embedded quote closes the string, adds an escaped quote and reopens it, so it's becomes
// 'it'\''s'. Empty text gives a pair of quotes, still one shell argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

AgentSetupInfo agent_setup_info_for(const std::filesystem::path& exe, const std::optional<std::string>& appimage,
                                    const std::filesystem::path& temp_dir) {
  AgentSetupInfo info;
  std::string mount_prefix = temp_dir.string();
  if (!mount_prefix.ends_with('/')) mount_prefix.push_back('/');
  mount_prefix += ".mount_";
  // Both conditions are needed: APPIMAGE can be inherited from another AppImage that started this
  // program, so the executable must also lie under the mount folder.
  info.isAppimage = appimage.has_value() && exe.string().starts_with(mount_prefix);

  const std::filesystem::path launcher = exe.parent_path() / "brisquel-cli";
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link still counts as present.
  const bool launcher_present = std::filesystem::exists(std::filesystem::symlink_status(launcher, ec));
  if (info.isAppimage) {
    // The mount folder disappears when the program ends, so the lasting path of the AppImage file
    // is given for both uses.
    info.cliPath = json::utf8_lossy(*appimage);
    info.mcpPath = info.cliPath;
  } else {
    info.cliPath = json::utf8_lossy((launcher_present ? launcher : exe).string());
    info.mcpPath = json::utf8_lossy(exe.string());
  }

  const std::string cli = shell_quote(info.cliPath);
  info.claudeCodeSnippet =
      "## Brisquel (product photo editor on this computer)\n"
      "Process product photos: " +
      cli +
      " batch <files or folders> --json\n"
      "Options: " +
      cli + " --help \xC2\xB7 Marketplace sizes: " + cli +
      " presets\n"
      "Check it's ready (GPU, models): " +
      cli + " status\n";

  json::Value config{
      {"mcpServers", {{"brisquel", {{"args", json::Value::array({"mcp"})}, {"command", info.mcpPath}}}}}};
  info.claudeDesktopJson = json::to_pretty(config);

  // Runs from a build folder: Cargo-style "target" or this project's "build".
  for (const auto& part : exe) {
    // Whole path components are compared: /src/build/app matches, /src/builder/app does not.
    if (part == "target" || part == "build") info.isDevBuild = true;
  }
  return info;
}

std::expected<AgentSetupInfo, std::string> build_agent_setup_info() {
  auto exe = paths::executable_path();
  if (!exe) return std::unexpected("Cannot find the program path: " + exe.error());
  std::optional<std::string> appimage;
  if (const char* v = std::getenv("APPIMAGE")) appimage = v;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return agent_setup_info_for(*exe, appimage, ec ? std::filesystem::path("/tmp") : temp);
}

std::string serialize_agent_setup_info(const AgentSetupInfo& info) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .member("cliPath", info.cliPath)
      .member("mcpPath", info.mcpPath)
      .member("claudeCodeSnippet", info.claudeCodeSnippet)
      .member("claudeDesktopJson", info.claudeDesktopJson)
      .member("isDevBuild", info.isDevBuild)
      .member("isAppimage", info.isAppimage)
      .end_object();
  return out;
}

}  // namespace brisquel::headless
