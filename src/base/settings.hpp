#pragma once
// The persisted settings record and the settings.json store: lenient and strict loads, and saves merged
// under an exclusive lock on settings.lock, written through settings.json.tmp and renamed into place.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/records.hpp"

namespace brisquel {

struct AppSettings {
  std::optional<bool> removeBg;
  std::optional<std::string> bgModelId;
  std::optional<std::string> mode;
  std::optional<BackgroundSetting> background;
  std::optional<ShadowSettings> shadow;
  std::optional<bool> lightingEnabled;
  std::optional<uint32_t> lightingIntensity;
  std::optional<bool> autoExposure;
  std::optional<ExportFormat> exportFormat;
  std::optional<uint32_t> jpegQuality;
  std::optional<std::vector<std::string>> cropPresets;
  std::optional<CustomPreset> customPreset;
  std::optional<uint32_t> productFillPercent;
  std::optional<std::string> lastOutputDir;
  std::optional<double> windowWidth;
  std::optional<double> windowHeight;
  std::optional<double> windowX;
  std::optional<double> windowY;
  std::optional<std::string> installId;
  std::optional<bool> telemetryNoticeShown;
  std::optional<bool> telemetryOptOut;
  std::optional<std::string> cudnnVersion;
  std::optional<std::string> cudnnDir;
  std::optional<bool> gpuSetupSkipped;
  std::optional<uint32_t> gpuSetupSkipFlow;
  std::optional<std::string> ortCudaVersion;
  std::optional<std::string> cudaRuntimeVersion;
  std::optional<bool> dismissGpuToast;
  std::optional<bool> dismissBrushHint;

  bool operator==(const AppSettings&) const = default;
};

// Reads the record from a parsed value (object form, or array form of 29 elements).
std::expected<AppSettings, std::string> app_settings_from_json_value(json::Value value);
std::expected<AppSettings, std::string> app_settings_from_json_ref(const json::Value& value);
// Generic object with all 29 keys (absent and non-finite values as null), keys sorted.
json::Value serialize_app_settings_value(const AppSettings& settings);
// Compact text with the keys in declared order.
std::string serialize_app_settings(const AppSettings& settings);
void serialize_custom_preset_field(json::Writer& w, const std::optional<CustomPreset>& preset);

namespace settings {

// Set by the first failing lenient load (which then warns); others may set it to silence that warning.
extern std::atomic<bool> settings_warning_logged;

// Outcome of reading settings.json.
// A settings file larger than this is refused as damaged (the program writes a few KiB).
inline constexpr size_t kMaxSettingsBytes = size_t{4} << 20;

struct ReadFailure {
  std::string message;
  bool damaged = false;  // the content is at fault (not UTF-8, not JSON, not an object)
};
struct NoFile {};
using ReadOutcome = std::variant<json::Value, NoFile, ReadFailure>;

// <app data folder>/settings.json.
std::expected<std::filesystem::path, std::string> settings_path();

ReadOutcome read_settings_value(const std::filesystem::path& path);
std::expected<AppSettings, std::string> read_settings(const std::filesystem::path& path);
AppSettings load_settings_or_default(const std::filesystem::path& path);
AppSettings load_app_settings();

// Seconds since 1970 used to name a damaged file moved aside; replaceable for tests.
using Clock = std::function<int64_t()>;
std::expected<json::Value, std::string> read_settings_value_repairing(const std::filesystem::path& path,
                                                                      const Clock& clock = {});
std::expected<void, std::string> merge_settings_into(json::Value& stored, const AppSettings& settings);
std::expected<void, std::string> write_settings_atomic(const std::filesystem::path& path, const json::Value& object);

// Saves into the settings.json at `path` (the desktop and console callers pass settings_path()).
std::expected<void, std::string> save_settings_at(const std::filesystem::path& path, const AppSettings& settings);
std::expected<void, std::string> save_app_settings(const AppSettings& settings);

}  // namespace settings
}  // namespace brisquel
