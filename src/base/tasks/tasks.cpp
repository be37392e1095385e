#include "base/tasks/tasks.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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

}  // namespace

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
