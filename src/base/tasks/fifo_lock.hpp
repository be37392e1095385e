#pragma once
// A lock that grants its requests in the order they arrived and owns the state it protects: a FifoGuard is the
// only way to reach that state.
//
// Two ways to ask:
//  - lock() blocks the calling thread until the lock is granted;
//  - lock_async(on_granted) returns at once and holds no thread while waiting. `on_granted` receives the guard
//    when the lock comes to this request: on the calling thread when the lock is free, otherwise on the thread
//    that releases the guard before it (after that release, never while the lock's own mutex is held). A
//    callback with long work should hand the guard to tasks::spawn_blocking. A callback that throws loses its
//    guard (the lock passes on); the exception is logged and goes no further.
//
// Both kinds of request share one queue. A guard releases the lock when it is destroyed or release() is called;
// guards move but do not copy. The lock may be destroyed while guards or requests are still around: it is shared
// with them.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "base/logging.hpp"

namespace brisquel::tasks {

inline constexpr const char* kTarget = "brisquel_lib::tasks";

template <typename T = std::monostate>
class FifoLock;
template <typename T>
class FifoGuard;

namespace detail {

struct FifoWaiter {
  bool granted = false;
};

template <typename T>
struct FifoCore {
  using Request = std::variant<std::shared_ptr<FifoWaiter>, std::function<void(FifoGuard<T>)>>;
  template <typename... Args>
  explicit FifoCore(Args&&... args) : state(std::forward<Args>(args)...) {}
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  std::deque<Request> queue;
  T state;
};

}  // namespace detail

// Access to the state of a FifoLock while the lock is held.
template <typename T>
class FifoGuard {
 public:
  FifoGuard() = default;
  FifoGuard(FifoGuard&& other) noexcept : core_(std::move(other.core_)) {}
  FifoGuard& operator=(FifoGuard&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  FifoGuard(const FifoGuard&) = delete;
  FifoGuard& operator=(const FifoGuard&) = delete;
  ~FifoGuard() { release(); }

  // False for a moved-from or released guard.
  explicit operator bool() const { return core_ != nullptr; }
  T& operator*() const { return core_->state; }
  T* operator->() const { return &core_->state; }

  // Passes the lock to the next request; the guard is empty afterwards.
  void release() {
    if (auto core = std::move(core_)) FifoLock<T>::pass_on(core);
  }

 private:
  friend class FifoLock<T>;
  using Core = detail::FifoCore<T>;
  explicit FifoGuard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

template <typename T>
class FifoLock {
 public:
  using Guard = FifoGuard<T>;
  using OnGranted = std::function<void(Guard)>;

  template <typename... Args>
  explicit FifoLock(Args&&... args) : core_(std::make_shared<Core>(std::forward<Args>(args)...)) {}

  // Waits until every earlier request has had and released the lock.
  Guard lock() {
    std::unique_lock g(core_->mutex);
    if (!core_->held) {
      core_->held = true;
      return Guard(core_);
    }
    auto waiter = std::make_shared<Waiter>();
    core_->queue.emplace_back(waiter);
    core_->changed.wait(g, [&] { return waiter->granted; });
    return Guard(core_);
  }

  // Queues the request and returns; `on_granted` runs once with the guard (see the top of this header).
  void lock_async(OnGranted on_granted) {
    {
      std::lock_guard g(core_->mutex);
      if (core_->held) {
        core_->queue.emplace_back(std::move(on_granted));
        return;
      }
      core_->held = true;
    }
    deliver(core_, std::move(on_granted));
  }

  // Requests waiting now, not counting the holder.
  size_t waiting() const {
    std::lock_guard g(core_->mutex);
    return core_->queue.size();
  }

 private:
  friend class FifoGuard<T>;

  using Core = detail::FifoCore<T>;
  using Waiter = detail::FifoWaiter;
  using Request = typename Core::Request;

  // Grants run from inside a release are collected per thread and run by the outermost one, so a chain of
  // callbacks that release at once does not deepen the stack.
  struct PendingGrants {
    bool draining = false;
    std::deque<std::pair<std::shared_ptr<Core>, OnGranted>> grants;
  };
  static PendingGrants& pending() {
    thread_local PendingGrants p;
    return p;
  }

  static void deliver(const std::shared_ptr<Core>& core, OnGranted on_granted) {
    PendingGrants& p = pending();
    p.grants.emplace_back(core, std::move(on_granted));
    if (p.draining) return;
    p.draining = true;
    while (!p.grants.empty()) {
      auto [c, callback] = std::move(p.grants.front());
      p.grants.pop_front();
      try {
        callback(Guard(std::move(c)));
      } catch (const std::exception& e) {
        logging::warn(kTarget, "[tasks] a lock request's callback failed: {}", e.what());
      } catch (...) {
        logging::warn(kTarget, "[tasks] a lock request's callback failed");
      }
    }
    p.draining = false;
  }

  // Hands the lock to the oldest request, or frees it when none waits.
  static void pass_on(const std::shared_ptr<Core>& core) {
    OnGranted next;
    {
      std::lock_guard g(core->mutex);
      if (core->queue.empty()) {
        core->held = false;
        return;
      }
      Request request = std::move(core->queue.front());
      core->queue.pop_front();
      if (auto* waiter = std::get_if<std::shared_ptr<Waiter>>(&request)) {
        (*waiter)->granted = true;
        core->changed.notify_all();
        return;
      }
      next = std::move(std::get<OnGranted>(request));
    }
    deliver(core, std::move(next));
  }

  std::shared_ptr<Core> core_;
};

}  // namespace brisquel::tasks
