#pragma once
// Full-resolution export of one photo: one file per selected marketplace preset (the cut-out product fitted onto
// the preset's canvas with background and shadow), or one file when no preset is selected, with the
// white-background check of the presets that demand it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/records.hpp"
#include "models/background.hpp"
#include "models/depth.hpp"
#include "pipeline/cache.hpp"

namespace brisquel::pipeline::exporting {

inline constexpr const char* kTarget = "brisquel_lib::pipeline::export";

// Exports the photo at `image_path` (loaded as given; its cache entry, keyed by the path as given, is
// created when missing and left in `caches`). The output path, when given, chooses only the file stem and the
// folder. Every file is written under a temporary name and renamed into place. `remover` and `depth` may be null.
// Errors: the loader's and the model's texts unchanged, "Background remover not available",
// "Failed to create preset folder: {}", the file writer's texts.
std::expected<ExportResult, std::string> export_photo(models::background::BackgroundRemover* remover,
                                                      models::depth::DepthEstimator* depth,
                                                      cache::PreviewCaches& caches, std::string_view image_path,
                                                      const ProcessingConfig& config, std::string_view output_folder,
                                                      const std::optional<std::string>& output_path,
                                                      const std::optional<std::filesystem::path>& exposure_model);

// Loads the photo into `caches` as export_photo does first, and nothing more. Errors: the loader's texts.
std::expected<void, std::string> load_photo(cache::PreviewCaches& caches, std::string_view image_path,
                                            const ProcessingConfig& config);

// Loads the photo into `caches` and makes its cut-out mask with `remover`, as export_photo does first; an
// export_photo with these caches then finds both and leaves the remover alone. Errors as export_photo's; `stop`
// can end the model run from another thread.
std::expected<void, std::string> prepare_cut_out(models::background::BackgroundRemover& remover,
                                                 cache::PreviewCaches& caches, std::string_view image_path,
                                                 const ProcessingConfig& config,
                                                 models::session::RunStop* stop = nullptr);

}  // namespace brisquel::pipeline::exporting
