#pragma once
// Errors of the console commands: a stable code with its fixed hint and exit status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisquel::headless {

// Declaration order is part of the contract; only the snake_case names leave the process.
enum class ErrorCode : uint8_t {
  ModelMissing,
  IatMissing,
  SettingsUnreadable,
  GpuOutOfMemory,
  GpuInitFailed,
  FileNotFound,
  InvalidPath,
  DecodeFailed,
  OutputNotWritable,
  NameCollision,
  NoInputs,
  InvalidPreset,
  InvalidOption,
  UsageError,
  ExportFailed,
};

// The fixed hint text of a code.
std::string_view error_hint(ErrorCode code);
// "model_missing", "gpu_out_of_memory", ...
std::string error_code_name(ErrorCode code);
// 64 for invalid_preset, invalid_option and usage_error; 2 for every other code.
int exit_status_for_code(ErrorCode code);

struct HeadlessError {
  ErrorCode code = ErrorCode::ExportFailed;
  std::string message;
  std::string_view hint;             // always error_hint(code)
  std::optional<std::string> input;  // the input path the error concerns; absent for a run-wide error

  // A run-wide error: the code's hint, no input.
  static HeadlessError make(ErrorCode code, std::string message);
  // The same for one input.
  static HeadlessError for_input(ErrorCode code, std::string message, std::string input);
};

}  // namespace brisquel::headless
