#pragma once
// EXIF orientation reader: finds the EXIF block in a photo's container (JPEG APP1, TIFF, PNG eXIf,
// WebP EXIF chunk, HEIF-family metadata item) and reads tag 274 from the primary image's IFD.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>

namespace brisquel::exif {

// Random access to a container's bytes. `read` copies up to n bytes from `offset` into `out` and returns how
// many it copied (fewer at the end of the data or on a read error).
struct Source {
  uint64_t size = 0;
  std::function<size_t(uint64_t offset, uint8_t* out, size_t n)> read;
};

Source memory_source(std::span<const uint8_t> bytes);
// Reads through the stream's own buffer; the stream must stay open while the source is used.
Source file_source(std::FILE* file);

// Where the TIFF-structured EXIF data sits inside a source.
struct Block {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The orientation value of an EXIF block (TIFF header onwards): tag 274 of IFD0 as the first element of a
// BYTE, SHORT or LONG value. None when the block cannot be parsed; 1 when the tag is missing, empty, of
// another type or outside 1..8.
std::optional<uint16_t> orientation_in_block(const Source& source, Block block);
std::optional<uint16_t> orientation_in_tiff(std::span<const uint8_t> tiff);

// Finds the EXIF block in the container and reads its orientation. None when there is no block or it
// cannot be parsed.
std::optional<uint16_t> read_orientation(const Source& source);

}  // namespace brisquel::exif
