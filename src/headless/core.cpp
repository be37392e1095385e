#include "headless/core.hpp"

namespace brisquel::headless {

std::string_view error_hint(ErrorCode code) {
  switch (code) {
    case ErrorCode::ModelMissing: return "Open the Brisquel app once to download a background-removal model.";
    case ErrorCode::IatMissing:
      return "This installation is incomplete. Reinstall Brisquel, or turn off auto-exposure in the app.";
    case ErrorCode::SettingsUnreadable:
      return "settings.json in the Brisquel data folder is damaged. Restore it from a backup, or open the app to see "
             "its state.";
    case ErrorCode::GpuOutOfMemory:
      return "GPU memory is full. Close the Brisquel window and other GPU-heavy apps (browsers, games), then run them "
             "again (with --skip-existing, or the photos listed in `remaining`).";
    case ErrorCode::GpuInitFailed: return "Open the Brisquel app and check Diagnostics.";
    case ErrorCode::FileNotFound:
      return "Check the path. It must be a file or folder on this computer, not a chat attachment.";
    case ErrorCode::InvalidPath: return "Rename the file or folder so its path is valid Unicode.";
    case ErrorCode::DecodeFailed:
      return "This file isn't a readable image. Supported: jpg, jpeg, jfif, png, webp, heic, heif, avif.";
    case ErrorCode::OutputNotWritable: return "Choose an output folder you can write to with --out.";
    case ErrorCode::NameCollision:
      return "Two inputs would write the same output file. Give one of them a different --out folder (pass the files "
             "explicitly), or rename one.";
    case ErrorCode::NoInputs: return "Pass image files, or folders that contain supported images.";
    case ErrorCode::InvalidPreset: return "Run `Brisquel presets` for the valid preset IDs.";
    case ErrorCode::InvalidOption: return "Run `Brisquel batch --help` for the valid options.";
    case ErrorCode::UsageError: return "Run `Brisquel --help`.";
    case ErrorCode::ExportFailed: return "Retry this photo, or open it in the Brisquel app to see what's wrong.";
  }
  return "";
}

std::string error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::ModelMissing: return "model_missing";
    case ErrorCode::IatMissing: return "iat_missing";
    case ErrorCode::SettingsUnreadable: return "settings_unreadable";
    case ErrorCode::GpuOutOfMemory: return "gpu_out_of_memory";
    case ErrorCode::GpuInitFailed: return "gpu_init_failed";
    case ErrorCode::FileNotFound: return "file_not_found";
    case ErrorCode::InvalidPath: return "invalid_path";
    case ErrorCode::DecodeFailed: return "decode_failed";
    case ErrorCode::OutputNotWritable: return "output_not_writable";
    case ErrorCode::NameCollision: return "name_collision";
    case ErrorCode::NoInputs: return "no_inputs";
    case ErrorCode::InvalidPreset: return "invalid_preset";
    case ErrorCode::InvalidOption: return "invalid_option";
    case ErrorCode::UsageError: return "usage_error";
    case ErrorCode::ExportFailed: return "export_failed";
  }
  return "export_failed";
}

int exit_status_for_code(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidPreset:
    case ErrorCode::InvalidOption:
    case ErrorCode::UsageError: return 64;
    default: return 2;
  }
}

HeadlessError HeadlessError::make(ErrorCode code, std::string message) {
  return HeadlessError{code, std::move(message), error_hint(code), std::nullopt};
}

HeadlessError HeadlessError::for_input(ErrorCode code, std::string message, std::string input) {
  return HeadlessError{code, std::move(message), error_hint(code), std::move(input)};
}

}  // namespace brisquel::headless
