#pragma once
// Memory checkpoints: the process's resident memory and the size of every cached preview layer.
#include <cstdint>
#include <string_view>

#include "pipeline/cache.hpp"

namespace brisquel::memory_debug {

inline constexpr const char* kTarget = "brisquel_lib::memory_debug";

// Resident memory of this process in bytes, 0 when it cannot be read.
uint64_t resident_bytes();

// At debug level only (nothing is measured otherwise): the checkpoint line, one line per cached photo and the
// total. `label` is a snake_case checkpoint name.
void log_memory_snapshot(std::string_view label, const pipeline::cache::PreviewCaches& caches);

}  // namespace brisquel::memory_debug
