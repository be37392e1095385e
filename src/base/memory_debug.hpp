#pragma once
// Memory checkpoints: the process's resident memory at named points.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brisquel::memory_debug {

inline constexpr const char* kTarget = "brisquel_lib::memory_debug";

// Resident memory of this process in bytes, 0 when it cannot be read.
uint64_t resident_bytes();

// At debug level only (nothing is measured otherwise): the checkpoint line with the resident memory and the
// number of cached photos when given. `label` is a snake_case checkpoint name.
void log_checkpoint(std::string_view label, std::optional<size_t> cached_photos = std::nullopt);

}  // namespace brisquel::memory_debug
