#include "base/tasks/tasks.hpp"
#include "base/tasks/fifo_lock.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

using namespace brisquel;
using namespace std::chrono_literals;

namespace {

// Spins (with sleeps) until `done` holds or a generous limit passes.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

}  // namespace

TEST(FifoLock, BlockingAndAsyncRequestsAreGrantedInArrivalOrder) {
  tasks::FifoLock<std::vector<std::string>> lock;
  auto first = lock.lock();
  first->push_back("first");

  // Queued while the first guard is held: two threads, then an async request, then one more thread. Each
  // request is queued before the next one starts.
  std::vector<std::thread> threads;
  auto blocking = [&](std::string name) {
    const size_t before = lock.waiting();
    threads.emplace_back([&lock, name] { lock.lock()->push_back(name); });
    ASSERT_TRUE(eventually([&] { return lock.waiting() == before + 1; }));
  };
  blocking("thread-a");
  blocking("thread-b");
  lock.lock_async([](tasks::FifoGuard<std::vector<std::string>> g) { g->push_back("async"); });
  ASSERT_EQ(lock.waiting(), 3u);
  blocking("thread-c");

  first.release();
  EXPECT_FALSE(first);
  for (auto& t : threads) t.join();
  EXPECT_EQ(*lock.lock(), (std::vector<std::string>{"first", "thread-a", "thread-b", "async", "thread-c"}));
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(FifoLock, AsyncRequestHoldsNoThreadAndMayKeepItsGuard) {
  tasks::FifoLock<int> lock(7);
  // A free lock runs the callback at once on the caller's thread.
  std::thread::id ran_on;
  lock.lock_async([&](tasks::FifoGuard<int> g) {
    ran_on = std::this_thread::get_id();
    *g += 1;
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // A held lock only queues; the callback runs on the releasing thread and may carry its guard away, keeping
  // the lock until that guard goes.
  auto held = lock.lock();
  tasks::FifoGuard<int> kept;
  bool granted = false;
  lock.lock_async([&](tasks::FifoGuard<int> g) {
    granted = true;
    kept = std::move(g);
  });
  EXPECT_FALSE(granted);
  std::thread releaser([&] {
    held.release();
    ran_on = std::this_thread::get_id();
  });
  const auto releaser_id = releaser.get_id();
  releaser.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(ran_on, releaser_id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 8);

  auto next = std::async(std::launch::async, [&] { return *lock.lock(); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);  // still held through `kept`
  kept.release();
  EXPECT_EQ(next.get(), 8);
}

TEST(FifoLock, LongChainsOfAsyncRequestsAndAThrowingCallback) {
  tasks::FifoLock<int> lock(0);
  auto held = lock.lock();
  // Each callback releases at once: granting them one after another must not nest on the stack.
  constexpr int kRequests = 100000;
  for (int i = 0; i < kRequests; ++i) {
    lock.lock_async([i](tasks::FifoGuard<int> g) {
      *g += 1;
      if (i == 10) throw std::runtime_error("callback failed");
    });
  }
  // The failure is logged; its guard passes the lock on and every later request is served.
  test::LogCapture log("warn");
  held.release();
  EXPECT_EQ(*lock.lock(), kRequests);
  EXPECT_EQ(log.messages("brisquel_lib::tasks"),
            (std::vector<std::string>{"[tasks] a lock request's callback failed: callback failed"}));
}

TEST(FifoLock, GuardsOutliveTheLock) {
  tasks::FifoGuard<std::string> guard;
  {
    tasks::FifoLock<std::string> lock("state");
    guard = lock.lock();
  }
  EXPECT_EQ(*guard, "state");
  guard.release();
  EXPECT_FALSE(guard);
}

TEST(RunBlocking, ResultsErrorsAndExceptions) {
  const auto caller = std::this_thread::get_id();
  auto value = tasks::run_blocking([&] { return std::this_thread::get_id() != caller ? 42 : 0; });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);

  auto thrown = tasks::run_blocking([]() -> int { throw std::bad_alloc(); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "task panicked: out of memory");
  auto odd = tasks::run_blocking([] { throw 3; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "task panicked");
}

TEST(SpawnBlocking, RunsOffTheCallerAndReportsOnce) {
  const auto caller = std::this_thread::get_id();
  std::promise<std::expected<std::thread::id, std::string>> done;
  tasks::spawn_blocking([] { return std::this_thread::get_id(); },
                        [&](std::expected<std::thread::id, std::string> r) { done.set_value(std::move(r)); });
  auto r = done.get_future().get();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(*r, caller);

  std::promise<std::expected<void, std::string>> failed;
  tasks::spawn_blocking([] { throw std::runtime_error("disk gone"); },
                        [&](std::expected<void, std::string> r) { failed.set_value(std::move(r)); });
  const auto outcome = failed.get_future().get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "task panicked: disk gone");
}

// One call after another reuses the pool's workers, and each job starts with the pixel loops' thread count of a new
// thread, whatever the job before it on that worker set.
TEST(SpawnBlocking, ReusesIdleWorkersWithTheirThreadCountPutBack) {
  const int threads = omp_get_max_threads();
  std::set<pid_t> workers;
  int wrong_count = 0;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::pair<pid_t, int>> done;
    tasks::spawn_blocking(
        [] {
          const int seen = omp_get_max_threads();
          omp_set_num_threads(1);
          return std::pair{gettid(), seen};
        },
        [&](std::expected<std::pair<pid_t, int>, std::string> r) {
          done.set_value(r.value_or(std::pair{0, -1}));
        });
    const auto [worker, seen] = done.get_future().get();
    workers.insert(worker);
    wrong_count += seen != threads;
  }
  EXPECT_LE(workers.size(), 3u);
  EXPECT_EQ(wrong_count, 0);
}

// Jobs that wait for each other all run: the pool starts a thread whenever none is idle, beyond the idle it keeps.
TEST(SpawnBlocking, StartsAThreadForEveryJobThatFindsNoIdleWorker) {
  constexpr int kJobs = static_cast<int>(tasks::kIdleWorkers) + 8;
  std::mutex m;
  std::condition_variable changed;
  int arrived = 0, met = 0, reported = 0;
  for (int i = 0; i < kJobs; ++i) {
    tasks::spawn_blocking(
        [&] {
          std::unique_lock lock(m);
          ++arrived;
          changed.notify_all();
          return changed.wait_for(lock, 20s, [&] { return arrived == kJobs; });
        },
        [&](std::expected<bool, std::string> r) {
          const std::lock_guard lock(m);
          met += r.value_or(false) ? 1 : 0;
          ++reported;
          changed.notify_all();
        });
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return reported == kJobs; }));
  EXPECT_EQ(met, kJobs);
}

// The niceness of the calling thread.
int own_niceness() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(WorkerNiceness, WorkersAndTheThreadsTheyStartRunBelowTheCaller) {
  const int caller = own_niceness();
  // None set: workers run as the caller does.
  EXPECT_EQ(tasks::run_blocking(own_niceness).value(), caller);

  const int lowered = std::min(caller + 5, 19);
  tasks::set_worker_niceness(lowered);
  // Both kinds of worker, and a thread a worker starts (as pixel loops and model sessions do).
  const auto inner = tasks::run_blocking([] {
    int of_child = -100;
    std::thread([&] { of_child = own_niceness(); }).join();
    return std::pair{own_niceness(), of_child};
  });
  std::promise<int> spawned;
  tasks::spawn_blocking(own_niceness, [&](std::expected<int, std::string> r) { spawned.set_value(r.value_or(-100)); });
  // A niceness below a thread's own never raises it.
  tasks::set_worker_niceness(caller > 0 ? caller - 1 : 0);
  const int kept = tasks::run_blocking(own_niceness).value();
  tasks::set_worker_niceness(0);

  EXPECT_EQ(inner.value(), (std::pair{lowered, lowered}));
  EXPECT_EQ(spawned.get_future().get(), lowered);
  EXPECT_EQ(kept, caller);
  EXPECT_EQ(own_niceness(), caller);
}
