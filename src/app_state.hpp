#pragma once
// The desktop program's shared state. Every member but the cancel flag is touched only while the caller
// holds the state's lock.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "models/background.hpp"
#include "models/depth.hpp"
#include "models/upscaler.hpp"
#include "pipeline/cache.hpp"

namespace brisquel {

struct AppState {
  // Model file the background remover was built from; empty when none was loaded.
  std::filesystem::path loaded_bg_model_path;
  std::optional<models::background::BackgroundRemover> bg_remover;
  std::optional<models::depth::DepthEstimator> depth_estimator;
  std::optional<models::upscaler::Upscaler> upscaler;
  // Read by a running batch without the lock; only ever set to true by the cancel command.
  std::shared_ptr<std::atomic<bool>> batch_cancel = std::make_shared<std::atomic<bool>>(false);
  pipeline::cache::PreviewCaches preview_caches;
};

}  // namespace brisquel
