#pragma once
// The desktop commands as data: one row a command with its name, whether it answers on the caller's thread, how it
// meets the desktop state's lock, and its handler. A handler sits beside its command's body: it reads the
// arguments and binds the work; the dispatcher (dispatch.cpp) runs that work as the row says.
#include <span>
#include <string_view>

#include "commands/desktop_commands.hpp"

namespace brisquel::commands {

struct Command {
  std::string_view name;
  CommandKind kind;
  Lock lock;
  Handler handler;
};

// Every command the page may call, in one table.
std::span<const Command> command_table();
// The row of `name`, or none.
const Command* find_command(std::string_view name);

}  // namespace brisquel::commands
