#pragma once
// Reading a command's JSON arguments by key, with the rejection texts the page sees.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/records.hpp"
#include "base/settings.hpp"

namespace brisquel::commands {

// "invalid args `{key}` for command `{command}`: {message}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);
// The reader's message for a key that is not there.
std::string missing_key(std::string_view command, std::string_view key);

// The argument object of one call. Keys the command does not read are ignored.
class Args {
 public:
  // Empty text, null or anything but an object reads as an object without keys; text that is no JSON fails.
  static std::expected<Args, std::string> parse(std::string_view command, std::string_view args_json);
  // The same for arguments already parsed (the window's): null or anything but an object has no keys.
  static Args from_value(std::string_view command, json::Value args);

  // The value under `key` read by `reader` (const json::Value& -> json::Result<T>); a missing key fails.
  template <class F>
  auto required(std::string_view key, F&& reader) const
      -> std::expected<typename std::invoke_result_t<F, const json::Value&>::value_type, std::string> {
    const json::Value* v = find(key);
    if (v == nullptr) return std::unexpected(invalid_args(key, command_, missing_key(command_, key)));
    auto r = reader(*v);
    if (!r) return std::unexpected(invalid_args(key, command_, r.error()));
    return std::move(*r);
  }

  // The same for an argument that may be missing or null.
  template <class F>
  auto optional(std::string_view key, F&& reader) const
      -> std::expected<std::optional<typename std::invoke_result_t<F, const json::Value&>::value_type>, std::string> {
    const json::Value* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto r = reader(*v);
    if (!r) return std::unexpected(invalid_args(key, command_, r.error()));
    return std::optional(std::move(*r));
  }

  std::string_view command() const { return command_; }

 private:
  const json::Value* find(std::string_view key) const;
  std::string command_;
  json::Value object_;
};

// The readers of the commands' argument types.
inline json::Result<std::string> read_string(const json::Value& v) { return json::string_from_json(v); }
inline json::Result<std::vector<std::string>> read_strings(const json::Value& v) {
  return json::vector_from_json(v, json::string_from_json);
}
inline json::Result<bool> read_bool(const json::Value& v) { return json::bool_from_json(v); }
inline json::Result<std::uint32_t> read_u32(const json::Value& v) { return json::uint32_from_json_number(v); }
inline json::Result<ProcessingConfig> read_config(const json::Value& v) { return processing_config_from_json(v); }
inline json::Result<AppSettings> read_settings(const json::Value& v) { return app_settings_from_json_ref(v); }
// File and folder paths: strings without a NUL character.
inline json::Result<std::string> read_path(const json::Value& v) { return path_from_json(v); }
inline json::Result<std::vector<std::string>> read_paths(const json::Value& v) { return paths_from_json_array(v); }
inline json::Result<BrushStroke> read_stroke(const json::Value& v) { return brush_stroke_from_json(v); }
inline json::Result<SmartSelection> read_selection(const json::Value& v) { return smart_selection_from_json(v); }
inline json::Result<std::vector<TelemetryEvent>> read_events(const json::Value& v) {
  return telemetry_events_from_json(v);
}

}  // namespace brisquel::commands

// In a handler: reads one argument into `var` or returns the reader's text.
#define BRISQUEL_ARG(var, expr)                                \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = std::move(*var##_read)
