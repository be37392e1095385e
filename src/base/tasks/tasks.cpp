#include "base/tasks/tasks.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/oserror.hpp"

namespace brisquel::tasks {
namespace {

std::atomic<int> g_worker_niceness{0};

struct WorkerStart {
  const std::function<void()>* body;
  int nice;
};

void* worker_entry(void* arg) {
  const auto* start = static_cast<const WorkerStart*>(arg);
  lower_own_niceness(start->nice);
  (*start->body)();
  return nullptr;
}

// A worker waiting for its next job; `job` is set, under the pool's mutex, when one is handed to it.
struct IdleWorker {
  std::condition_variable wake;
  std::move_only_function<void()> job;
};

struct WorkerPool {
  std::mutex mutex;
  std::vector<IdleWorker*> idle;  // the most recently idle last
};

// Never destroyed: idle workers may still wait on it while the program ends.
WorkerPool& worker_pool() {
  static auto* pool = new WorkerPool;
  return *pool;
}

void pooled_worker(std::move_only_function<void()> job) {
  WorkerPool& pool = worker_pool();
  const int loop_threads = omp_get_max_threads();
  IdleWorker self;
  for (;;) {
    job();
    job = nullptr;
    omp_set_num_threads(loop_threads);
    std::unique_lock lock(pool.mutex);
    if (pool.idle.size() >= kIdleWorkers) return;
    pool.idle.push_back(&self);
    // A job is handed over and the worker taken off the idle list in one step, so without a job it is still there.
    if (!self.wake.wait_for(lock, kIdleWorkerWait, [&] { return static_cast<bool>(self.job); })) {
      std::erase(pool.idle, &self);
      return;
    }
    job = std::move(self.job);
    self.job = nullptr;
  }
}

}  // namespace

std::expected<void, std::string> run_on_pooled_thread(std::move_only_function<void()> job) {
  job = [nice = worker_niceness(), job = std::move(job)]() mutable {
    lower_own_niceness(nice);
    job();
  };
  WorkerPool& pool = worker_pool();
  {
    const std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      IdleWorker* worker = pool.idle.back();
      pool.idle.pop_back();
      worker->job = std::move(job);
      worker->wake.notify_one();
      return {};
    }
  }
  try {
    std::thread([job = std::move(job)]() mutable { pooled_worker(std::move(job)); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void set_worker_niceness(int nice) { g_worker_niceness.store(nice); }

int worker_niceness() { return g_worker_niceness.load(); }

void lower_own_niceness(int nice) {
  if (nice <= 0) return;
  // On Linux a niceness belongs to the thread: this one, and the threads it starts later.
  const auto self = static_cast<id_t>(gettid());
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, self);
  if (errno == 0 && now < nice) setpriority(PRIO_PROCESS, self, nice);
}

std::expected<void, std::string> run_on_worker_thread(const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(os_error_text(e));
  // The stack is reserved address space; only the pages touched take memory.
  int e = pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  pthread_t thread{};
  WorkerStart start{&body, worker_niceness()};
  if (e == 0) e = pthread_create(&thread, &attr, worker_entry, &start);
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(os_error_text(e));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace brisquel::tasks
