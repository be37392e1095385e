#pragma once
// The desktop batch: one loaded photo and one set of options into the finished pictures of every selected
// marketplace preset, without any preview cache; and the models such a batch loads for itself.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/records.hpp"
#include "imaging/imaging.hpp"
#include "models/background.hpp"
#include "models/depth.hpp"
#include "models/session.hpp"
#include "models/upscaler.hpp"

namespace brisquel::pipeline::batch {

inline constexpr const char* kUpscalerFile = "realesrgan-x4.onnx";
inline constexpr const char* kDepthFile = "depth-anything-v2-small.onnx";
inline constexpr const char* kDefaultLabel = "default";

// The models a batch built for itself; each is present only when the desktop state lacked it.
struct BatchModels {
  std::optional<models::background::BackgroundRemover> bg_remover;
  std::optional<models::upscaler::Upscaler> upscaler;
  std::optional<models::depth::DepthEstimator> depth_estimator;
};

// Loads what the desktop state does not hold: the remover of `bgModelId` (required, even with removal off), the
// upscaler when smart upscaling has presets to serve, the depth estimator for the realistic shadows (both only
// when their files are present). The remover is built by the residency's loader with its model's own session
// options; `options` serve the other two. Errors: "Model {} not downloaded", background::unloadable_model_text,
// "Failed to init upscaler: {}", "Failed to init depth estimator: {}".
std::expected<BatchModels, std::string> init_batch_models(const ProcessingConfig& config,
                                                          const std::filesystem::path& models_folder,
                                                          const models::session::SessionOptions& options,
                                                          bool has_bg_remover, bool has_upscaler,
                                                          bool has_depth_estimator);

// The export's pictures of one photo: one per marketplace row of `cropPresets` (pseudo and unknown ids dropped),
// labelled with its id, or a single photo-sized one labelled "default". The photo is already loaded and turned.
// `upscaler` and `depth` may be null. Errors: background removal's and the upscaler's texts unchanged.
using BatchOutput = std::vector<std::pair<std::string, imaging::Photo>>;
std::expected<BatchOutput, std::string> process_photo_for_batch(
    models::background::BackgroundRemover& remover, models::upscaler::Upscaler* upscaler,
    models::depth::DepthEstimator* depth, const imaging::Photo& photo, const ProcessingConfig& config,
    const std::optional<std::filesystem::path>& exposure_model);

}  // namespace brisquel::pipeline::batch
