#include "commands/state.hpp"

namespace brisquel::commands {

StateRequest::StateRequest(const std::shared_ptr<SharedState>& shared) : slot_(std::make_shared<Slot>()) {
  shared->lock.lock_async([slot = slot_](StateGuard guard) {
    std::lock_guard g(slot->mutex);
    if (slot->abandoned) return;  // the guard goes here and the lock passes on
    slot->guard.emplace(std::move(guard));
    slot->granted.notify_all();
  });
}

StateRequest::~StateRequest() {
  if (!slot_) return;
  std::optional<StateGuard> unused;
  std::lock_guard g(slot_->mutex);
  slot_->abandoned = true;
  unused = std::move(slot_->guard);  // released after the slot's mutex, below
}

StateGuard StateRequest::wait() {
  std::unique_lock g(slot_->mutex);
  slot_->granted.wait(g, [&] { return slot_->guard.has_value(); });
  StateGuard guard = std::move(*slot_->guard);
  slot_->guard.reset();
  return guard;
}

}  // namespace brisquel::commands
