/*
 * Turns a command's JSON arguments into an object that can be searched by key, and words the
 * rejection texts. The command name is kept beside the object so that later reads can name it in
 * their errors.
 */
#include "commands/args.hpp"

namespace brisquel::commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::expected<Args, std::string> Args::parse(std::string_view command, std::string_view args_json) {
  Args args;
  args.command_ = std::string(command);
  if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) return args;
  auto parsed = json::parse(args_json);
  if (!parsed) return std::unexpected(fmt::format("invalid args for command `{}`: {}", command, parsed.error()));
  // Valid JSON of another type leaves `object_` at its default, so required keys are then reported
  // as missing.
  if (parsed->is_object()) args.object_ = std::move(*parsed);
  return args;
}

Args Args::from_value(std::string_view command, json::Value args) {
  Args out;
  out.command_ = std::string(command);
  if (args.is_object()) out.object_ = std::move(args);
  return out;
}

// The pointer refers into `object_` and is valid only while this Args lives unchanged.
const json::Value* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

}  // namespace brisquel::commands
