#pragma once
// The desktop program's command layer: the one entry through which the window (or the test transport) hands
// every page call to the program, and the application handle the commands run with.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "commands/app_handle.hpp"
#include "commands/command_table.hpp"

namespace brisquel::commands {

// Exactly one call per command: the result as JSON text, or the plain error text.
using Reply = std::function<void(std::expected<std::string, std::string>)>;

// false: the name is not one of the program's commands (the shell answers "Command {} not found"). Synchronous
// commands reply before this returns; asynchronous ones reply later from a worker thread. The arguments come as
// their JSON text (the test transport, the tests).
bool invoke_handler(std::string_view name, std::string_view args_json, const std::shared_ptr<AppHandle>& app,
                    Reply reply);
// The same with the arguments the window already parsed, read as they are.
bool invoke_parsed(std::string_view name, json::Value args, const std::shared_ptr<AppHandle>& app, Reply reply);

// Whether `name` is a command, and whether it runs on the caller's thread.
CommandKind command_kind(std::string_view name);

// The shell's own rejection of a name that is no command.
std::string command_not_found(std::string_view name);

}  // namespace brisquel::commands
