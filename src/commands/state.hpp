#pragma once
// The desktop state behind its first-come first-served lock. The state is reachable only through a guard; the
// batch cancel flag sits beside it and is read and set without the lock.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/tasks/fifo_lock.hpp"
#include "pipeline/app_state.hpp"

namespace brisquel::commands {

struct SharedState {
  explicit SharedState(AppState initial = {}) : batch_cancel(initial.batch_cancel), lock(std::move(initial)) {}
  // The same flag as the state's batch_cancel: a running batch holds the lock, so the cancel command uses this one.
  std::shared_ptr<std::atomic<bool>> batch_cancel;
  tasks::FifoLock<AppState> lock;
};

// The state while the lock is held; releases it when destroyed.
using StateGuard = tasks::FifoGuard<AppState>;

// A place in the lock's queue, taken when the request is made; wait() blocks until it is this request's turn.
// A request dropped without waiting gives its turn on at once when it comes.
class StateRequest {
 public:
  explicit StateRequest(const std::shared_ptr<SharedState>& shared);
  StateRequest(StateRequest&&) noexcept = default;
  StateRequest(const StateRequest&) = delete;
  StateRequest& operator=(const StateRequest&) = delete;
  StateRequest& operator=(StateRequest&&) = delete;
  ~StateRequest();

  StateGuard wait();

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable granted;
    std::optional<StateGuard> guard;
    bool abandoned = false;
  };
  std::shared_ptr<Slot> slot_;
};

// The blocking form for code outside any command (start-up).
inline StateGuard lock_state(const std::shared_ptr<SharedState>& shared) { return shared->lock.lock(); }

}  // namespace brisquel::commands
