#pragma once
// The desktop preview of one photo: the composed preview and its layers (product, canvas shadow, background) for
// the front end, rebuilt stage by stage from what the photo's cache entry already holds, and the four-times
// upscaled product that a later export may use.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/records.hpp"
#include "imaging/imaging.hpp"
#include "models/background.hpp"
#include "models/depth.hpp"
#include "models/upscaler.hpp"
#include "pipeline/cache.hpp"
#include "pipeline/mod.hpp"

namespace brisquel::pipeline::preview {

inline constexpr const char* kTarget = "brisquel_lib::pipeline::preview";
inline constexpr uint32_t kShadowCanvasSide = 1200;

// Logs "[preview] <stage>: <ms>ms", the milliseconds since the previous stage, at trace level.
struct StageClock {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  void operator()(std::string_view stage);
};

// Finds or creates the photo's cache entry (key and file: the path as given),
// cuts the product out when `force_bg_removal` asks and no mask of the configured model is cached, and rebuilds
// the layers, or encodes the corrected photo alone when there is no mask. `remover`, `depth` and `app` may be
// null. Without `composite` a photo with a cut-out gets its layers only: no composed preview JPEG (its size is
// still set). Errors: the loader's, the encoder's and the model's texts unchanged, "Background remover not
// available".
std::expected<PreviewResult, std::string> process_single_preview(models::background::BackgroundRemover* remover,
                                                                 models::depth::DepthEstimator* depth,
                                                                 cache::PreviewCaches& caches,
                                                                 std::string_view image_path,
                                                                 const ProcessingConfig& config, bool force_bg_removal,
                                                                 const PipelineHost* app, bool composite = true);

// Rebuilds the stale layers of an entry that holds a mask (lighting, product, shadow, canvas shadow, background)
// and encodes them, with the composed preview JPEG when `composite` asks for it. The layers stay cached whatever
// the encoding does. An entry without a mask gives "No mask available — run background removal first" and is
// left alone.
std::expected<PreviewResult, std::string> rebuild_and_encode(cache::PreviewCacheEntry& entry,
                                                             models::depth::DepthEstimator* depth,
                                                             const ProcessingConfig& config, const PipelineHost* app,
                                                             bool composite = true);

// A 1200 x 1200 grey canvas with `gray` copied so that it is centred (offsets rounded toward zero); what falls
// outside is dropped.
imaging::GrayImage center_on_shadow_canvas(const imaging::GrayImage& gray);

// The product layer enlarged four times: (Base64 PNG fitted into 1200 x 1200, full width, full height).
struct UpscaledLayer {
  std::string base64;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Upscales the cut-out product of the cached photo under `key` four times with the upscaler in `slot` (built from
// `model_path` when the slot is empty, and left there), and keeps the result in the entry for the export.
// Errors: "No preview cache for this image", "Failed to init upscaler: {}", the upscaler's and encoder's texts.
std::expected<UpscaledLayer, std::string> upscale_preview(cache::PreviewCaches& caches,
                                                          std::optional<models::upscaler::Upscaler>& slot,
                                                          std::string_view key,
                                                          const std::filesystem::path& model_path);

}  // namespace brisquel::pipeline::preview
