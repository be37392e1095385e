// EXIF orientation reader on arbitrary container bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/exif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto orientation = brisquel::exif::read_orientation(brisquel::exif::memory_source(bytes));
  // Finding no orientation is a normal result; only a value outside 1 to 8 traps, which the fuzzer
  // records as a crash. The second reader takes the same bytes as bare TIFF data.
  if (orientation && (*orientation < 1 || *orientation > 8)) __builtin_trap();
  const auto raw = brisquel::exif::orientation_in_tiff(bytes);
  if (raw && (*raw < 1 || *raw > 8)) __builtin_trap();
  return 0;
}
