#pragma once
// The listings of the console: the marketplace presets and the readiness report.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/records.hpp"
#include "gpu/download.hpp"
#include "headless/core.hpp"

namespace brisquel::headless {

// ---------------------------------------------------------------------------------------------
// Presets

struct PresetInfo {
  std::string id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool forces_jpeg = false;
  bool white_background = false;
  std::optional<std::string> description;
};

void serialize_preset_info(json::Writer& w, const PresetInfo& p);

// The presets that --preset accepts: the marketplace table, then image-size.
std::vector<PresetInfo> preset_infos();
// The listing as pretty JSON ("[]" if it cannot be written).
std::string presets_json();
// The aligned table and the rules text.
std::string presets_text();
// Prints the listing on standard output; returns the exit status (0).
int print_presets_text(bool json);

// ---------------------------------------------------------------------------------------------
// Readiness

struct ModelInfo {
  std::string id;
  bool downloaded = false;
  bool compatible = false;
};

struct StatusReport {
  bool ready = false;
  std::string app_version{kAppVersion};
  std::vector<HeadlessError> problems;
  std::optional<GpuSetupState> gpu_setup;
  std::optional<GpuDiagnostics> gpu;
  bool supports_fp16 = false;
  std::vector<ModelInfo> models;
  std::optional<std::string> default_model;
  bool iat_model = false;
  std::optional<ProcessingConfig> default_config;
  std::string data_dir;
};

void serialize_model_info(json::Writer& w, const ModelInfo& m);
void serialize_status_report(json::Writer& w, const StatusReport& r);
// The pretty report text ("{}" if it cannot be written).
std::string status_report_json(const StatusReport& r);
// The text form, one line per item.
std::string status_text(const StatusReport& r);

// The background models of the catalogue with their downloaded and compatible flags.
std::vector<ModelInfo> collect_model_infos(std::vector<ModelCatalogueEntry> catalogue,
                                           const std::vector<std::string>& downloaded, bool supports_fp16);

// The readiness problems in their fixed order.
std::vector<HeadlessError> list_status_problems(const std::optional<std::string>& settings_error,
                                                const std::optional<HeadlessError>& model_error,
                                                const std::optional<HeadlessError>& depth_error,
                                                const std::optional<ProcessingConfig>& default_config, bool iat_model);

struct DataPaths;
// Gathers the report for the resolved folders (or the error of resolving them); never fails.
StatusReport build_status_report(const std::expected<DataPaths, HeadlessError>& paths);

// The `status` command: prints the report and returns 0, or the status of its first problem.
int run_status_command(bool json);

}  // namespace brisquel::headless
