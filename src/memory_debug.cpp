/*
 * Reads the process's resident set from procfs and writes it to the debug log beside a per-photo
 * breakdown of the preview caches, so that growth of the process can be compared with what the
 * caches hold.
 */
#include "memory_debug.hpp"

#include <unistd.h>

#include <cstdio>

#include "logging.hpp"

namespace brisquel::memory_debug {

uint64_t resident_bytes() {
  // The second field of /proc/self/statm is the resident set in pages.
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  int fields = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  long page = sysconf(_SC_PAGESIZE);
  // Both fields have to parse, because the resident count is the second one. With 25600 resident
  // pages of 4096 bytes the result is 104857600, which the snapshot shows as 100 MB.
  if (fields != 2 || page <= 0) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

void log_memory_snapshot(std::string_view label, const pipeline::cache::PreviewCaches& caches) {
  if (!logging::enabled(logging::Level::Debug, kTarget)) return;
  // The integer division drops the fraction of a megabyte, and a failed reading appears here as
  // RSS=0 MB.
  logging::debug(kTarget, "[mem] checkpoint={}: RSS={} MB, caches={}", label, resident_bytes() / 1048576,
                 caches.size());
  uint64_t grand_total = 0;
  for (const auto& [key, entry] : caches) {
    const auto s = pipeline::cache::cache_layer_sizes(entry);
    uint64_t total = 0;
    for (uint64_t v : s) total += v;
    grand_total += total;
    logging::debug(kTarget,
                   "[mem]   {}: original={} orig_b64={} mask={} pre_mask={} lit={} rgba={} shadow={} depth={} "
                   "canvas_shadow={} bg_img={} bg_orig={} upscaled_prod={} upscaled_mask={} ({} MB)",
                   key, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], total);
  }
  logging::debug(kTarget, "[mem] cache_total={} MB", grand_total);
}

}  // namespace brisquel::memory_debug
