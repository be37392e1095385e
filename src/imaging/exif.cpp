/*
 * Recognises a photo's container from its leading bytes, walks its structure to the EXIF data and
 * parses that as a small TIFF file. read_orientation picks one finder, which returns a Block of
 * absolute offsets into the Source, and orientation_in_block turns that into a value from 1 to 8.
 * HEIF takes another path: libheif reads through callbacks over the same Source, and the extracted
 * item is parsed through a memory source. Lengths and offsets in the file are untrusted, so the
 * parsing reads go through read_exact, which refuses a range beyond the source.
 */
#include "imaging/exif.hpp"

#include <libheif/heif.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace brisquel::exif {
namespace {

constexpr uint16_t kOrientationTag = 0x0112;
// Bounds the buffer allocated for an Exif item, whose size comes from the file: 16 MiB.
constexpr uint64_t kMaxHeifExifBytes = 16u << 20;
constexpr std::array<uint8_t, 6> kExifHeader = {'E', 'x', 'i', 'f', 0, 0};

// Succeeds only when all n bytes arrive. The range test subtracts instead of adding, so a huge
// offset taken from the file cannot wrap around and pass.
bool read_exact(const Source& s, uint64_t offset, uint8_t* out, size_t n) {
  if (offset > s.size || n > s.size - offset) return false;
  if (n == 0) return true;
  return s.read(offset, out, n) == n;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }

// True also guarantees length >= 6, which the callers rely on when they subtract the header's six
// bytes from an unsigned length.
bool starts_with_exif_header(const Source& s, uint64_t offset, uint64_t length) {
  std::array<uint8_t, 6> head{};
  return length >= head.size() && read_exact(s, offset, head.data(), head.size()) && head == kExifHeader;
}

// JPEG: the first APP1 segment that begins "Exif\0\0", before the image data starts.
std::optional<Block> find_in_jpeg(const Source& s) {
  // Skips the two-byte start-of-image marker. On each pass pos must stand on the 0xFF that opens
  // the next marker.
  uint64_t pos = 2;
  uint8_t b[4];
  for (;;) {
    if (!read_exact(s, pos, b, 1)) return std::nullopt;
    if (b[0] != 0xFF) return std::nullopt;
    uint8_t marker = 0xFF;
    while (marker == 0xFF) {  // fill bytes
      ++pos;
      if (!read_exact(s, pos, &marker, 1)) return std::nullopt;
    }
    ++pos;
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end of image, start of scan
    // TEM and the restart markers stand alone, with no length field to read or skip.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (!read_exact(s, pos, b, 2)) return std::nullopt;
    const uint16_t length = be16(b);
    // The length counts its own two bytes, so a smaller value is malformed and would make data_len
    // wrap around.
    if (length < 2) return std::nullopt;
    const uint64_t data = pos + 2;
    const uint64_t data_len = length - 2u;
    if (marker == 0xE1 && starts_with_exif_header(s, data, data_len)) {
      return Block{data + kExifHeader.size(), data_len - kExifHeader.size()};
    }
    // pos is at the length field, and the length includes that field. With the field at 4 and a
    // length of 16, the next marker is at 20.
    pos += length;
  }
}

// PNG: the eXIf chunk.
std::optional<Block> find_in_png(const Source& s) {
  // Chunks start after the eight-byte signature.
  uint64_t pos = 8;
  uint8_t head[8];
  while (read_exact(s, pos, head, sizeof head)) {
    const uint32_t length = be32(head);
    // PNG limits a chunk length to 31 bits; a larger value means the data is damaged.
    if (length > 0x7FFFFFFFu) return std::nullopt;
    if (std::memcmp(head + 4, "eXIf", 4) == 0) {
      // The data may carry the JPEG-style "Exif\0\0" prefix. It is skipped because offsets inside
      // the block count from the TIFF header.
      if (starts_with_exif_header(s, pos + 8, length)) return Block{pos + 8 + 6, length - 6u};
      return Block{pos + 8, length};
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) return std::nullopt;
    // Length, type and checksum take 12 bytes besides the data: an IHDR chunk at 8 with 13 data
    // bytes puts the next one at 33. The sum is 64-bit, so it cannot wrap.
    pos += 12ull + length;
  }
  return std::nullopt;
}

// WebP: the EXIF chunk of the RIFF container.
std::optional<Block> find_in_webp(const Source& s) {
  uint8_t riff[12];
  if (!read_exact(s, 0, riff, sizeof riff)) return std::nullopt;
  // The RIFF size leaves out the first eight bytes, hence the + 8. The walk stops at the declared
  // end or the real one, whichever comes first.
  const uint64_t end = std::min<uint64_t>(s.size, uint64_t{le32(riff + 4)} + 8);
  uint64_t pos = 12;
  uint8_t head[8];
  while (pos + 8 <= end && read_exact(s, pos, head, sizeof head)) {
    const uint32_t length = le32(head + 4);
    if (std::memcmp(head, "EXIF", 4) == 0) {
      if (starts_with_exif_header(s, pos + 8, length)) return Block{pos + 8 + 6, length - 6u};
      return Block{pos + 8, length};
    }
    // Chunk data is padded to an even length, and the padding is not in the length field: 5 data
    // bytes advance pos by 8 + 5 + 1 = 14.
    pos += 8ull + length + (length & 1u);
  }
  return std::nullopt;
}

// HEIF family: libheif gives the primary image's Exif item, which starts with a 4-byte offset to the
// TIFF header.
struct HeifReaderState {
  const Source* source;
  int64_t position = 0;
};

int64_t heif_get_position(void* user) { return static_cast<HeifReaderState*>(user)->position; }

// Returns 0 for success, as libheif expects. A short read counts as failure and leaves the
// position where it was.
int heif_read(void* data, size_t size, void* user) {
  auto* st = static_cast<HeifReaderState*>(user);
  if (st->position < 0 ||
      !read_exact(*st->source, static_cast<uint64_t>(st->position), static_cast<uint8_t*>(data), size)) {
    return 1;
  }
  st->position += static_cast<int64_t>(size);
  return 0;
}

int heif_seek(int64_t position, void* user) {
  auto* st = static_cast<HeifReaderState*>(user);
  if (position < 0 || static_cast<uint64_t>(position) > st->source->size) return 1;
  st->position = position;
  return 0;
}

// The whole source is available from the start, so there is nothing to wait for: a target is
// either within the size or past the end.
heif_reader_grow_status heif_wait(int64_t target, void* user) {
  auto* st = static_cast<HeifReaderState*>(user);
  return target >= 0 && static_cast<uint64_t>(target) <= st->source->size ? heif_reader_grow_status_size_reached
                                                                          : heif_reader_grow_status_size_beyond_eof;
}

std::optional<std::vector<uint8_t>> exif_item_of_heif(const Source& s) {
  static const heif_reader reader = {1, heif_get_position, heif_read, heif_seek, heif_wait};
  // Declared before the context so that it outlives it; libheif keeps using the reader and this
  // state for as long as the context exists.
  HeifReaderState state{&s};
  std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
  if (!ctx || heif_context_read_from_reader(ctx.get(), &reader, &state, nullptr).code != heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* raw = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw).code != heif_error_Ok) return std::nullopt;
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(raw, heif_image_handle_release);
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1) return std::nullopt;
  const size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
  // The caller reads a four-byte offset from the front without checking the size again, so
  // anything shorter must be refused here.
  if (size < 4 || size > kMaxHeifExifBytes) return std::nullopt;
  std::vector<uint8_t> bytes(size);
  if (heif_image_handle_get_metadata(handle.get(), id, bytes.data()).code != heif_error_Ok) return std::nullopt;
  return bytes;
}

// Looks only for the "ftyp" box, not at its brand; libheif then decides whether it can read the
// file.
bool is_heif_container(const Source& s) {
  uint8_t head[12];
  return read_exact(s, 0, head, sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0;
}

}  // namespace

// The source refers to the bytes without copying them, so they must outlive it.
Source memory_source(std::span<const uint8_t> bytes) {
  return Source{bytes.size(), [bytes](uint64_t offset, uint8_t* out, size_t n) -> size_t {
                  if (offset >= bytes.size() || n == 0) return 0;
                  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, bytes.size() - offset));
                  std::memcpy(out, bytes.data() + offset, take);
                  return take;
                }};
}

// Leaves the size at 0 when the stream cannot seek, which makes read_exact refuse every non-empty
// read. Reads move the stream's position and do not restore it.
Source file_source(std::FILE* file) {
  uint64_t size = 0;
  if (fseeko(file, 0, SEEK_END) == 0) {
    const off_t end = ftello(file);
    if (end > 0) size = static_cast<uint64_t>(end);
  }
  return Source{
      size, [file](uint64_t offset, uint8_t* out, size_t n) -> size_t {
        if (offset > static_cast<uint64_t>(INT64_MAX) || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
          return 0;
        }
        return std::fread(out, 1, n, file);
      }};
}

std::optional<uint16_t> orientation_in_block(const Source& s, Block block) {
  if (block.offset > s.size) return std::nullopt;
  // A container may declare more data than the file holds; clamping lets a block parse as long as
  // the parts it needs are present.
  block.length = std::min(block.length, s.size - block.offset);
  // Reads within the block only; offsets are relative to the TIFF header.
  auto get = [&](uint64_t rel, uint8_t* out, size_t n) {
    return rel <= block.length && n <= block.length - rel && read_exact(s, block.offset + rel, out, n);
  };
  uint8_t header[8];
  if (!get(0, header, sizeof header)) return std::nullopt;
  bool little;
  if (header[0] == 'I' && header[1] == 'I') {
    little = true;
  } else if (header[0] == 'M' && header[1] == 'M') {
    little = false;
  } else {
    return std::nullopt;
  }
  auto u16 = [little](const uint8_t* p) { return little ? static_cast<uint16_t>(p[1] << 8 | p[0]) : be16(p); };
  auto u32 = [little](const uint8_t* p) { return little ? le32(p) : be32(p); };
  if (u16(header + 2) != 42) return std::nullopt;
  // Held in 64 bits so that adding the table size to an offset near 4 GiB cannot wrap around.
  const uint64_t ifd = u32(header + 4);
  uint8_t count_bytes[2];
  if (!get(ifd, count_bytes, 2)) return std::nullopt;
  const uint16_t count = u16(count_bytes);
  // The whole entry table must be present for the block to count as parsed.
  if (ifd + 2 + uint64_t{count} * 12 > block.length) return std::nullopt;
  std::optional<uint16_t> found;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t e[12];
    if (!get(ifd + 2 + uint64_t{i} * 12, e, sizeof e)) return std::nullopt;
    // The first orientation entry wins; later duplicates are passed over.
    if (u16(e) != kOrientationTag || found) continue;
    const uint16_t type = u16(e + 2);
    const uint32_t n = u32(e + 4);
    // Element size in bytes for BYTE, SHORT and LONG; 0 marks a type that is not accepted.
    const unsigned unit = type == 1 ? 1 : type == 3 ? 2 : type == 4 ? 4 : 0;
    if (unit == 0 || n == 0) {
      found = 1;
      continue;
    }
    uint8_t value[4];
    const uint8_t* p = e + 8;
    // A value of up to four bytes sits in the entry itself, otherwise the entry holds its offset.
    // One SHORT (2 bytes) is inline, three SHORTs (6 bytes) are not, and then just the first
    // element is fetched.
    if (uint64_t{n} * unit > 4) {
      if (!get(u32(e + 8), value, unit)) return std::nullopt;
      p = value;
    }
    const uint32_t v = unit == 1 ? p[0] : unit == 2 ? u16(p) : u32(p);
    found = v >= 1 && v <= 8 ? static_cast<uint16_t>(v) : 1;
  }
  // A block that parsed but has no orientation tag means upright, unlike the empty result for a
  // block that could not be parsed.
  return found.value_or(1);
}

std::optional<uint16_t> orientation_in_tiff(std::span<const uint8_t> tiff) {
  return orientation_in_block(memory_source(tiff), Block{0, tiff.size()});
}

std::optional<uint16_t> read_orientation(const Source& s) {
  uint8_t head[12] = {};
  const size_t got = s.size == 0 ? 0 : s.read(0, head, static_cast<size_t>(std::min<uint64_t>(sizeof head, s.size)));
  std::optional<Block> block;
  if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
    block = find_in_jpeg(s);
  } else if (got >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) {
    block = find_in_png(s);
  } else if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0) {
    block = find_in_webp(s);
  } else if (got >= 4 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0)) {
    block = Block{0, s.size};
  } else if (is_heif_container(s)) {
    auto item = exif_item_of_heif(s);
    if (!item) return std::nullopt;
    // The item's offset counts from after its own four bytes: a stored 6 puts the TIFF header at
    // byte 10. The sum is 64-bit, so a huge offset fails the next check instead of wrapping.
    const uint64_t skip = 4ull + be32(item->data());
    if (skip > item->size()) return std::nullopt;
    return orientation_in_tiff(std::span<const uint8_t>(*item).subspan(static_cast<size_t>(skip)));
  }
  if (!block) return std::nullopt;
  return orientation_in_block(s, *block);
}

}  // namespace brisquel::exif
