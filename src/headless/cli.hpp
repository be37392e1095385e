#pragma once
// Console command line: the launch choice, the command words, the batch options and their value grammar,
// and the help texts.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.hpp"
#include "headless/core.hpp"

namespace brisquel::headless {

// Process arguments as the system gives them (bytes, not necessarily UTF-8); index 0 is the program path.
using ArgList = std::vector<std::string>;

enum class LaunchKind : std::uint8_t { OpenWindow, Console, UnknownCommand };

struct LaunchChoice {
  LaunchKind kind = LaunchKind::OpenWindow;
  std::string word;  // the unknown first argument, invalid UTF-8 replaced by U+FFFD
};

// Window, console command or unknown word. Command words are tested before the file system.
LaunchChoice classify_headless_command(const ArgList& args);

// Default log filter: "info" for the window, "off" when --json comes before any lone "--", else "warn".
std::string headless_log_level(const ArgList& args);

enum class BgChoiceKind : std::uint8_t { White, Black, Transparent, Original, Color };

struct BackgroundChoice {
  BgChoiceKind kind = BgChoiceKind::White;
  std::array<std::uint8_t, 3> rgb{};  // for Color

  bool operator==(const BackgroundChoice&) const = default;
};

struct BatchOptions {
  std::vector<std::string> inputs;  // paths exactly as typed, never empty after a successful parse
  std::optional<std::string> out;
  std::optional<std::string> preset;  // "none" or a preset id
  std::optional<BackgroundChoice> bg;
  std::optional<ExportFormat> format;
  std::optional<std::uint32_t> quality;
  std::optional<std::string> model;
  std::optional<bool> shadow;
  std::optional<bool> lighting;
  std::optional<std::uint32_t> fill;
  bool skip_existing = false;
  bool json = false;
  std::optional<std::string> report_file;
  std::optional<std::uint32_t> time_budget;  // whole seconds, at least 1
};

enum class CommandKind : std::uint8_t { Batch, Presets, Status, Mcp, Help, Version };

struct HeadlessCommand {
  CommandKind kind = CommandKind::Help;
  BatchOptions batch;       // Batch
  bool json = false;        // Presets, Status
  bool batch_help = false;  // Help: the batch help rather than the general one
};

// Parses the whole argument list; the first error stops the parse.
std::expected<HeadlessCommand, HeadlessError> parse_command_line(const ArgList& args);

// The value of `name` among raw arguments ("--name value" or "--name=value"), first match wins; knows nothing of "--".
std::optional<std::string> find_option_value(const ArgList& args, std::string_view name);

// Reads one option's raw value: the inline text after "=", else the next argument whatever it looks like.
std::expected<std::string, HeadlessError> take_option_value(const std::optional<std::string>& inline_value,
                                                            ArgList::const_iterator& next, ArgList::const_iterator end,
                                                            std::string_view name);

// Value readers; `name` is the option as written, `raw` its value.
std::expected<std::string, HeadlessError> option_value_text(std::string_view name, std::string_view raw);
std::expected<std::uint32_t, HeadlessError> option_value_number(std::string_view name, std::string_view raw);
std::expected<bool, HeadlessError> option_value_on_off(std::string_view name, std::string_view raw);

// The general help and the batch help, without a final line break.
// The name of the program as run: the last component of argument zero ("brisquel-cli" through the launcher),
// printable and at most 64 bytes; "Brisquel" when there is none.
std::string program_name(const ArgList& args);
// The help texts, with the commands written as `program` runs them.
std::string usage_text(std::string_view program = "Brisquel");
std::string batch_help_text(std::string_view program = "Brisquel");

}  // namespace brisquel::headless
