#pragma once
// A batch's processing options from the saved settings and the command line, and its inputs and outputs:
// the photo list, the output folder checks and the output file names.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/records.hpp"
#include "base/settings.hpp"
#include "headless/cli.hpp"
#include "headless/core.hpp"

namespace brisquel::headless {

// The ProcessingConfig of a batch: the saved settings as defaults, the options on top, then the rules that tie
// background, format, shadow and fill to the presets. `model_id` becomes bgModelId.
std::expected<ProcessingConfig, HeadlessError> validate_batch_options(const AppSettings& settings,
                                                                      const BatchOptions& options,
                                                                      std::string model_id);

// The photos of one batch.
struct BatchInputs {
  std::vector<std::string> inputs;  // input texts (absolute paths), processing order, each photo once
  std::filesystem::path default_out;
  std::vector<std::filesystem::path> input_folders;  // canonical (or absolute) folder arguments
  // For every file argument: the canonical folder that holds it, and its input text.
  std::vector<std::pair<std::filesystem::path, std::string>> input_files;
};

// Expands file and folder arguments into the photo list, dropping repeats.
std::expected<BatchInputs, HeadlessError> collect_inputs(const std::vector<std::string>& arguments);

// The absolute form, with "." and ".." resolved by text; an empty path stays as it is.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Refuses an output folder that is an input folder or the folder of an input file.
std::expected<void, HeadlessError> check_output_dir(
    const std::filesystem::path& out_dir, const std::vector<std::filesystem::path>& input_folders,
    const std::vector<std::pair<std::filesystem::path, std::string>>& input_files);

// Refuses outputs that would land on an input: a per-preset subfolder that is an input folder or the folder of an
// input file, or an output file that is one of the input photos.
std::expected<void, HeadlessError> check_outputs_spare_inputs(const BatchInputs& inputs, const ProcessingConfig& config,
                                                              const std::filesystem::path& out_dir);

// The files that exporting one photo writes, in preset order.
std::vector<std::filesystem::path> output_paths(std::string_view input, const ProcessingConfig& config,
                                                const std::filesystem::path& out_dir);

// Refuses two photos that would write one file (names compared without regard to case).
std::expected<void, HeadlessError> check_output_collisions(const std::vector<std::string>& inputs,
                                                           const ProcessingConfig& config,
                                                           const std::filesystem::path& out_dir);

// The photos that the input arguments name, as far as they can be listed (for the early report-path check).
std::vector<std::string> report_guard_inputs(const std::vector<std::string>& arguments);

// invalid_option when the report file would replace an input photo or a planned output (links followed).
std::expected<void, HeadlessError> check_report_path(const std::string& report_file,
                                                     const std::vector<std::string>& inputs,
                                                     const ProcessingConfig& config,
                                                     const std::filesystem::path& out_dir);

// Creates the output folder and proves that a file can be written in it.
std::expected<void, HeadlessError> check_output_writable(const std::filesystem::path& out_dir);

}  // namespace brisquel::headless
