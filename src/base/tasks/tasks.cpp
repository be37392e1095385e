#include "base/tasks/tasks.hpp"

#include <pthread.h>

#include "base/oserror.hpp"

namespace brisquel::tasks {
namespace {

void* worker_entry(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_worker_thread(const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(os_error_text(e));
  // The stack is reserved address space; only the pages touched take memory.
  int e = pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  pthread_t thread{};
  if (e == 0) e = pthread_create(&thread, &attr, worker_entry, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(os_error_text(e));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace brisquel::tasks
