#pragma once
// The desktop program's command layer: the one entry through which the window (or the test transport) hands
// every page call to the program, and the application handle the commands run with.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.hpp"

namespace brisquel::commands {

// Exactly one call per command: the result as JSON text, or the plain error text.
using Reply = std::function<void(std::expected<std::string, std::string>)>;

// false: the name is not one of the program's commands (the shell answers "Command {} not found"). Synchronous
// commands reply before this returns; asynchronous ones reply later from a worker thread.
bool invoke_handler(std::string_view name, std::string_view args_json, const std::shared_ptr<AppHandle>& app,
                    Reply reply);

// Whether `name` is a command, and whether it runs on the caller's thread.
enum class CommandKind { Unknown, Sync, Async };
CommandKind command_kind(std::string_view name);

// The shell's own rejection of a name that is no command.
std::string command_not_found(std::string_view name);

}  // namespace brisquel::commands
