#include "commands/state.hpp"

#include <mutex>

namespace brisquel::commands {

void StateGuard::release() {
  if (shared_ == nullptr) return;
  auto& lock = shared_->lock;
  {
    std::lock_guard g(lock.mutex);
    ++lock.serving;
  }
  lock.cv.notify_all();
  shared_ = nullptr;
}

StateRequest::StateRequest(std::shared_ptr<SharedState> shared) : shared_(std::move(shared)), pending_(true) {
  std::lock_guard g(shared_->lock.mutex);
  ticket_ = shared_->lock.next_ticket++;
}

StateRequest::~StateRequest() {
  // An abandoned request still has to take its turn, or every later one would wait for ever.
  if (pending_) wait();
}

StateGuard StateRequest::wait() {
  auto& lock = shared_->lock;
  std::unique_lock g(lock.mutex);
  lock.cv.wait(g, [&] { return lock.serving == ticket_; });
  pending_ = false;
  return StateGuard(shared_.get());
}

}  // namespace brisquel::commands
