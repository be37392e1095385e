#pragma once
// The desktop program's shared state. Every member but the cancel flag is touched only while the caller
// holds the state's lock.
#include <atomic>
#include <memory>

#include "models/residency.hpp"
#include "pipeline/cache.hpp"

namespace brisquel {

struct AppState {
  models::residency::ResidentModels models;
  // Read by a running batch without the lock; only ever set to true by the cancel command.
  std::shared_ptr<std::atomic<bool>> batch_cancel = std::make_shared<std::atomic<bool>>(false);
  pipeline::cache::PreviewCaches preview_caches;
};

}  // namespace brisquel
