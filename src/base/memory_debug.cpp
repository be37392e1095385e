/*
 * Reads the process's resident page count from the Linux proc file system, converts it to bytes
 * and logs it at named checkpoints, with a cache count when the caller has one.
 */
#include "base/memory_debug.hpp"

#include <unistd.h>

#include <cstdio>

#include "base/logging.hpp"

namespace brisquel::memory_debug {

uint64_t resident_bytes() {
  // The second field of /proc/self/statm is the resident set in pages.
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  int fields = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  long page = sysconf(_SC_PAGESIZE);
  // Both numbers must be known, otherwise the product would be meaningless.
  if (fields != 2 || page <= 0) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

void log_checkpoint(std::string_view label, std::optional<size_t> cached_photos) {
  if (!logging::enabled(logging::Level::Debug, kTarget)) return;
  if (cached_photos) {
    // Integer division rounds down to whole units of 1048576 bytes.
    logging::debug(kTarget, "[mem] checkpoint={}: RSS={} MB, caches={}", label, resident_bytes() / 1048576,
                   *cached_photos);
  } else {
    logging::debug(kTarget, "[mem] checkpoint={}: RSS={} MB", label, resident_bytes() / 1048576);
  }
}

}  // namespace brisquel::memory_debug
