#pragma once
// The desktop state behind its first-come first-served lock. The state is reachable only through a guard; the
// batch cancel flag sits beside it and is read and set without the lock.
#include <atomic>
#include <cstdint>
#include <memory>

#include "app_state.hpp"
#include "headless/mcp.hpp"

namespace brisquel::commands {

struct SharedState {
  headless::mcp::FifoLock lock;
  AppState state;
  // The same flag as state.batch_cancel: a running batch holds the lock, so the cancel command uses this one.
  std::shared_ptr<std::atomic<bool>> batch_cancel = state.batch_cancel;
};

// The state while the lock is held; releases it when destroyed.
class StateGuard {
 public:
  StateGuard(StateGuard&& other) noexcept : shared_(other.shared_) { other.shared_ = nullptr; }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  StateGuard& operator=(StateGuard&&) = delete;
  ~StateGuard() { release(); }

  AppState& operator*() const { return shared_->state; }
  AppState* operator->() const { return &shared_->state; }
  void release();

 private:
  friend class StateRequest;
  explicit StateGuard(SharedState* shared) : shared_(shared) {}
  SharedState* shared_;
};

// A place in the lock's queue, taken when the request is made; wait() blocks until it is this request's turn.
// A request dropped without waiting gives its turn on at once when it comes.
class StateRequest {
 public:
  explicit StateRequest(std::shared_ptr<SharedState> shared);
  StateRequest(StateRequest&& other) noexcept
      : shared_(std::move(other.shared_)), ticket_(other.ticket_), pending_(other.pending_) {
    other.pending_ = false;
  }
  StateRequest(const StateRequest&) = delete;
  StateRequest& operator=(const StateRequest&) = delete;
  StateRequest& operator=(StateRequest&&) = delete;
  ~StateRequest();

  StateGuard wait();

 private:
  std::shared_ptr<SharedState> shared_;
  uint64_t ticket_ = 0;
  bool pending_ = false;
};

// The blocking form for code outside any command (start-up).
inline StateGuard lock_state(const std::shared_ptr<SharedState>& shared) { return StateRequest(shared).wait(); }

}  // namespace brisquel::commands
