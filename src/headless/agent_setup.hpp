#pragma once
// The texts that connect an AI assistant to this computer: where the console launcher and the MCP server are,
// a snippet for a coding assistant and the MCP client configuration.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace brisquel::headless {

struct AgentSetupInfo {
  std::string cliPath;
  std::string mcpPath;
  std::string claudeCodeSnippet;
  std::string claudeDesktopJson;
  bool isDevBuild = false;
  bool isAppimage = false;
};

// From the running executable, the APPIMAGE variable and the temporary folder.
std::expected<AgentSetupInfo, std::string> build_agent_setup_info();
// The same from given facts.
AgentSetupInfo agent_setup_info_for(const std::filesystem::path& exe, const std::optional<std::string>& appimage,
                                    const std::filesystem::path& temp_dir);
// Compact JSON object with the six keys in declared order.
std::string serialize_agent_setup_info(const AgentSetupInfo& info);
// A path quoted for a POSIX shell: single quotes, an embedded quote written '\''.
std::string shell_quote(std::string_view text);

}  // namespace brisquel::headless
