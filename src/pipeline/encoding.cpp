/*
 * Turns images into JPEG, PNG and WebP data and hands it back as bytes in memory, as base64 text
 * for previews, or as a file on disk. The encoders push their output into a Sink callback, so the
 * same encoding code serves a byte vector and a file; a sink that returns false ends the encode
 * with an error, and errors travel back as text in std::expected. The preview functions shrink an
 * image to the preview limit first, and the composite ones also flatten translucent pixels onto a
 * background. The save functions encode into a temporary file that is renamed over the final path
 * once encoding and flushing have succeeded, so a failed save leaves an earlier file at that path
 * as it was.
 */
#include "pipeline/encoding.hpp"

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>
#include <webp/encode.h>
#include <zlib.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "json.hpp"
#include "oserror.hpp"
#include "text.hpp"

namespace brisquel::pipeline::encoding {
namespace {

using imaging::Photo;

// Receives encoded bytes; false stops the encoder with a write error.
using Sink = std::function<bool(const uint8_t*, size_t)>;

// The sink holds a reference to `out`, so the vector must outlive it; collect() keeps both within
// one call.
Sink vector_sink(Bytes& out) {
  return [&out](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  };
}

// ---------------------------------------------------------------------------------------------- JPEG

struct JpegJob {
  // The callbacks below get back to this struct through cinfo.client_data, and cinfo points into
  // err and dest, so a job must stay at one address from creation to jpeg_destroy_compress.
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_destination_mgr dest{};
  // Filled by setjmp in jpeg_encode_into; jpeg_fail jumps back through it.
  std::jmp_buf jump{};
  const imaging::RgbImage* image = nullptr;
  int quality = 85;
  Sink sink;
  // 64 KiB staging area that libjpeg fills; the sink gets it whole each time it is full, and the
  // remainder once at the end.
  std::array<uint8_t, 1 << 16> buffer{};
  // Grows after the sink has accepted the bytes, so zero after a finished encode means nothing was
  // output.
  uint64_t written = 0;
  std::string error;
};

// libjpeg does not expect error_exit to return, so the error leaves by longjmp and comes out of
// jpeg_encode_into as false. The first message is kept if there are several.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* job = reinterpret_cast<JpegJob*>(cinfo->client_data);
  if (job->error.empty()) {
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    job->error = message;
  }
  // The jump runs no destructors, so the callbacks and jpeg_encode_into must hold no local objects
  // that need one at the point where libjpeg can fail.
  std::longjmp(job->jump, 1);
}

// Replaces the default handler, which would print warnings to stderr.
void jpeg_quiet(j_common_ptr, int) {}

// Points libjpeg at the start of the empty buffer. It runs when compression starts and again from
// jpeg_dest_empty after each full buffer.
void jpeg_dest_init(j_compress_ptr cinfo) {
  auto* job = reinterpret_cast<JpegJob*>(cinfo->client_data);
  cinfo->dest->next_output_byte = job->buffer.data();
  cinfo->dest->free_in_buffer = job->buffer.size();
}

// Sends the entire buffer without looking at free_in_buffer, which libjpeg's contract asks for
// here: the counters need not be up to date at this call.
boolean jpeg_dest_empty(j_compress_ptr cinfo) {
  auto* job = reinterpret_cast<JpegJob*>(cinfo->client_data);
  if (!job->sink(job->buffer.data(), job->buffer.size())) ERREXIT(cinfo, JERR_FILE_WRITE);
  job->written += job->buffer.size();
  jpeg_dest_init(cinfo);
  // FALSE would tell libjpeg that the output is suspended and make it wait for a retry.
  return TRUE;
}

// Called by jpeg_finish_compress to send what is left. With 65000 bytes still free of 65536, the
// last 536 go out; an exactly empty buffer sends nothing.
void jpeg_dest_term(j_compress_ptr cinfo) {
  auto* job = reinterpret_cast<JpegJob*>(cinfo->client_data);
  const size_t n = job->buffer.size() - cinfo->dest->free_in_buffer;
  if (n > 0 && !job->sink(job->buffer.data(), n)) ERREXIT(cinfo, JERR_FILE_WRITE);
  job->written += n;
}

bool jpeg_encode_into(JpegJob* job) {
  auto& c = job->cinfo;
  // The direct call returns 0 and goes on; a jump from jpeg_fail arrives here with 1. State that
  // matters after the jump lives in the job and not in locals, whose values could be lost.
  if (setjmp(job->jump)) return false;
  const imaging::RgbImage& img = *job->image;
  c.dest = &job->dest;
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so the input description comes first, and they include
  // a quality of their own, so jpeg_set_quality has to follow.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, job->quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  // libjpeg advances next_scanline itself, so each round continues where the last one stopped. A
  // height of 40 goes in as 16, 16 and 8 rows.
  while (c.next_scanline < c.image_height) {
    std::array<JSAMPROW, 16> rows{};
    const unsigned n = std::min<unsigned>(16, c.image_height - c.next_scanline);
    for (unsigned i = 0; i < n; ++i) rows[i] = const_cast<JSAMPROW>(img.row(c.next_scanline + i));
    jpeg_write_scanlines(&c, rows.data(), n);
  }
  jpeg_finish_compress(&c);
  return true;
}

std::expected<void, std::string> jpeg_to_sink(const imaging::RgbImage& image, int quality, Sink sink) {
  if (image.empty()) return std::unexpected(std::string("cannot encode an empty image as JPEG"));
  // The same limit as libjpeg's JPEG_MAX_DIMENSION, a little below the 65535 that the format's
  // 16-bit size fields can hold. Checking it here gives a message with the actual size.
  if (image.width > 65500 || image.height > 65500) {
    return std::unexpected(fmt::format("image of {}x{} pixels is larger than JPEG allows", image.width, image.height));
  }
  // On the heap because of the 64 KiB buffer, and so that the contents survive the longjmp.
  auto job = std::make_unique<JpegJob>();
  job->image = &image;
  job->quality = std::clamp(quality, 1, 100);
  job->sink = std::move(sink);
  // The error manager and client_data must be in place before jpeg_create_compress, which keeps
  // these two and clears the rest of cinfo. That is why cinfo.dest is set later, in
  // jpeg_encode_into.
  job->cinfo.err = jpeg_std_error(&job->err);
  job->err.error_exit = jpeg_fail;
  job->err.emit_message = jpeg_quiet;
  job->cinfo.client_data = job.get();
  job->dest.init_destination = jpeg_dest_init;
  job->dest.empty_output_buffer = jpeg_dest_empty;
  job->dest.term_destination = jpeg_dest_term;
  jpeg_create_compress(&job->cinfo);
  const bool ok = jpeg_encode_into(job.get());
  // Runs after success and failure alike; following a jump it is what releases libjpeg's memory.
  jpeg_destroy_compress(&job->cinfo);
  if (!ok) return std::unexpected(job->error);
  if (job->written == 0) return std::unexpected(std::string("the JPEG encoder produced no data"));
  return {};
}

// ----------------------------------------------------------------------------------------------- PNG
// Rows are filtered (each row takes the filter whose output has the smallest sum of absolute values) and deflated
// at zlib's fastest level in bands of rows on all cores. Every band but the last ends with a sync flush on a byte
// boundary, so the bands join into one zlib stream; the Adler-32 sums combine.

constexpr size_t kPngBandBytes = size_t{512} << 10;  // filtered bytes per band, roughly

// Predicts a byte from left (a), above (b) and upper left (c) by taking the neighbour nearest to a
// + b - c. For a = 10, b = 20, c = 10 the estimate is 20, so b wins. Ties must go to a, then b,
// then c, because a PNG decoder repeats the same choice.
inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Magnitude of the byte read as a signed difference: 3 costs 3, 255 stands for -1 and costs 1, and
// 128 costs the maximum of 128.
inline uint32_t residual_cost(uint8_t v) { return v < 128 ? v : 256u - v; }

// Writes the filter type and the filtered bytes of `row` (n bytes, `bpp` bytes a pixel; `prev` is the row above
// or null) to `out`, choosing the filter whose output has the smallest sum of absolute values (ties go to the
// lower type). The costs of all five come from one pass; only the chosen output is written.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
  // Initialised once and then read without change, so the band threads can share it. Rows up to
  // 65536 bytes need no allocation of their own.
  static const std::vector<uint8_t> zeros(1 << 16, 0);
  std::vector<uint8_t> zero_row;
  if (!prev) {
    // The row above the first counts as zeros.
    if (n <= zeros.size()) {
      prev = zeros.data();
    } else {
      zero_row.assign(n, 0);
      prev = zero_row.data();
    }
  }
  // The index is PNG's filter type: 0 none, 1 left, 2 above, 3 average, 4 Paeth.
  uint64_t cost[5] = {};
  // Bytes of the first pixel have no left neighbour (a = c = 0).
  for (size_t i = 0; i < bpp && i < n; ++i) {
    const uint8_t x = row[i], b = prev[i];
    cost[0] += residual_cost(x);
    cost[1] += residual_cost(x);
    cost[2] += residual_cost(static_cast<uint8_t>(x - b));
    cost[3] += residual_cost(static_cast<uint8_t>(x - b / 2));
    cost[4] += residual_cost(static_cast<uint8_t>(x - b));  // Paeth picks b when a = c = 0
  }
  // Blocks of 64 Ki bytes keep the 32-bit sums (at most 128 a byte) far from overflowing.
  for (size_t start = bpp; start < n; start += size_t{1} << 16) {
    const size_t stop = std::min(n, start + (size_t{1} << 16));
    uint32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
#pragma omp simd reduction(+ : c0, c1, c2, c3, c4)
    for (size_t i = start; i < stop; ++i) {
      // The loop begins at bpp, so i - bpp never falls before the row.
      const int x = row[i], a = row[i - bpp], b = prev[i], c = prev[i - bpp];
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      // Must pick the same predictor as the function paeth(), which produces the bytes finally
      // written; otherwise the cost would describe different output.
      const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      c0 += residual_cost(static_cast<uint8_t>(x));
      c1 += residual_cost(static_cast<uint8_t>(x - a));
      c2 += residual_cost(static_cast<uint8_t>(x - b));
      c3 += residual_cost(static_cast<uint8_t>(x - ((a + b) >> 1)));
      c4 += residual_cost(static_cast<uint8_t>(x - paeth));
    }
    cost[0] += c0, cost[1] += c1, cost[2] += c2, cost[3] += c3, cost[4] += c4;
  }
  uint8_t type = 0;
  for (uint8_t t = 1; t < 5; ++t) {
    if (cost[t] < cost[type]) type = t;
  }
  // The type byte comes before the data, so `out` needs room for n + 1 bytes.
  out[0] = type;
  uint8_t* o = out + 1;
  // Differences wrap modulo 256 and are taken against the unfiltered neighbours, so `out` must not
  // overlap `row` or `prev`.
  switch (type) {
    case 0: std::memcpy(o, row, n); break;
    case 1:
      for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(row[i] - (i >= bpp ? row[i - bpp] : 0));
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(row[i] - prev[i]);
      break;
    case 3:
      for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(row[i] - (((i >= bpp ? row[i - bpp] : 0) + prev[i]) >> 1));
      break;
    default:
      for (size_t i = 0; i < n; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
        o[i] = static_cast<uint8_t>(row[i] - paeth(a, b, c));
      }
      break;
  }
}

// One worker's slot: its buffers and deflate state serve band after band, so a large image is not paid for in
// fresh pages again and again.
struct PngBand {
  // Grows to the largest band seen and is not shrunk; the first raw_bytes bytes belong to the
  // current band.
  Bytes filtered;
  Bytes deflated;
  // Bytes of `deflated` in use; the vector itself is usually larger.
  size_t deflated_size = 0;
  std::vector<uint8_t> swapped_row, swapped_prev;  // 16-bit rows in PNG's big-endian order
  // Checksum of this band's filtered bytes alone. 1 is the Adler-32 of no data.
  uLong adler = 1;
  size_t raw_bytes = 0;
  // Result of the last png_band call on this slot, read by png_to_sink after the parallel loop.
  int zlib_error = Z_OK;
  z_stream z{};
  // Set once deflateInit2 has succeeded. It decides between reset and init for the next band, and
  // whether the destructor has a state to end.
  bool z_ready = false;

  PngBand() = default;
  // A copy would share zlib's internal state and end it twice. The vector of slots is created at
  // its full size, so it does not need to copy them.
  PngBand(const PngBand&) = delete;
  PngBand& operator=(const PngBand&) = delete;
  ~PngBand() {
    if (z_ready) deflateEnd(&z);
  }
};

template <typename T, int C>
const uint8_t* png_raw_row(const imaging::Image<T, C>& img, uint32_t y, std::vector<uint8_t>& buffer) {
  // For 8-bit samples the result is the image's own memory and `buffer` stays unused. For 16-bit
  // samples it points into `buffer` and holds until the next call with the same one, which is why
  // png_band passes different buffers for the current row and the row above.
  const auto* bytes = reinterpret_cast<const uint8_t*>(img.row(y));
  if constexpr (sizeof(T) == 1) {
    return bytes;
  } else {
    const size_t n = static_cast<size_t>(img.width) * C * sizeof(T);
    buffer.resize(n);
    // Swaps the two bytes of each sample without a check, which presumes a little-endian host:
    // 0x1234 lies in memory as 34 12 and leaves as 12 34.
    for (size_t i = 0; i < n; i += 2) {
      buffer[i] = bytes[i + 1];
      buffer[i + 1] = bytes[i];
    }
    return buffer.data();
  }
}

// Filters and deflates rows [y0, y1) of the image into the slot.
template <typename T, int C>
void png_band(const imaging::Image<T, C>& img, uint32_t y0, uint32_t y1, bool last, PngBand& band) {
  // Sample bytes of one row, without the filter type byte. A row of 1000 RGB pixels at 8 bits has
  // n = 3000 and takes 3001 bytes in `filtered`.
  const size_t n = static_cast<size_t>(img.width) * C * sizeof(T);
  const size_t bpp = C * sizeof(T);
  band.raw_bytes = static_cast<size_t>(y1 - y0) * (n + 1);
  if (band.filtered.size() < band.raw_bytes) band.filtered.resize(band.raw_bytes);
  for (uint32_t y = y0; y < y1; ++y) {
    // The row above comes from the image even when it belongs to the previous band, so bands do
    // not depend on each other's results and can run in any order. Row 0 has none.
    const uint8_t* prev = y > 0 ? png_raw_row(img, y - 1, band.swapped_prev) : nullptr;
    const uint8_t* row = png_raw_row(img, y, band.swapped_row);
    filter_row(row, prev, n, bpp, band.filtered.data() + static_cast<size_t>(y - y0) * (n + 1));
  }
  // Summed as if the band were a stream of its own; png_to_sink merges the sums in order. The
  // checksum covers the filtered bytes, not the compressed ones.
  band.adler = adler32(1, band.filtered.data(), static_cast<uInt>(band.raw_bytes));

  // The negative window size selects raw deflate, with no zlib header or trailer, as png_to_sink
  // adds one of each for the whole image. A reset keeps the allocated memory but drops the
  // history, so a band never refers back to data of the band this slot held before.
  band.zlib_error = band.z_ready ? deflateReset(&band.z)
                                 : deflateInit2(&band.z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The code stays in the slot because this runs inside a parallel loop, which cannot be left by a
  // return from the caller.
  if (band.zlib_error != Z_OK) return;
  band.z_ready = true;
  // deflateBound does not allow for flushes other than a finish, so the extra bytes leave room for
  // the marker a sync flush appends.
  const size_t bound = deflateBound(&band.z, band.raw_bytes) + 64;
  if (band.deflated.size() < bound) band.deflated.resize(bound);
  band.z.next_in = band.filtered.data();
  band.z.avail_in = static_cast<uInt>(band.raw_bytes);
  band.z.next_out = band.deflated.data();
  band.z.avail_out = static_cast<uInt>(band.deflated.size());
  // Z_FINISH marks the final deflate block, which may occur once in the joined stream, so it is
  // kept for the last band.
  const int rc = deflate(&band.z, last ? Z_FINISH : Z_SYNC_FLUSH);
  // One call must take the whole band. The last band has to report Z_STREAM_END, the others Z_OK.
  // If the code itself looks like success, for example Z_OK on the last band, Z_BUF_ERROR is
  // stored so that zlib_error cannot read as Z_OK after a failure.
  if ((last && rc != Z_STREAM_END) || (!last && rc != Z_OK) || band.z.avail_in != 0) {
    band.zlib_error = rc == Z_OK || rc == Z_STREAM_END ? Z_BUF_ERROR : rc;
  }
  // Measured against the full buffer given as avail_out, which can exceed the bound when an
  // earlier band made it larger.
  band.deflated_size = band.deflated.size() - band.z.avail_out;
}

// One chunk whose data is the given pieces back to back.
bool png_chunk(const Sink& sink, const char* type, std::initializer_list<std::span<const uint8_t>> pieces) {
  size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  // The length is big-endian and counts the data alone, without type or CRC: the 13 bytes of IHDR
  // give 00 00 00 0D.
  uint8_t head[8] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)};
  std::memcpy(head + 4, type, 4);
  // The CRC covers the type and the data but not the length, so it starts with the four type
  // letters and is carried through the pieces.
  uLong crc = crc32(0, head + 4, 4);
  if (!sink(head, 8)) return false;
  for (const auto& p : pieces) {
    // The skip is needed for the checksum too: an empty span has a null pointer, and crc32 called
    // with null returns its start value, which would discard the sum so far.
    if (p.empty()) continue;
    crc = crc32(crc, p.data(), static_cast<uInt>(p.size()));
    if (!sink(p.data(), p.size())) return false;
  }
  const uint8_t tail[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                           static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  return sink(tail, 4);
}

template <typename T, int C>
std::expected<void, std::string> png_to_sink(const imaging::Image<T, C>& img, Sink sink) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::unexpected(std::string("PNG cannot hold 32-bit float samples"));
  } else {
    if (img.empty()) return std::unexpected(std::string("cannot encode an empty image as PNG"));
    // PNG sizes are limited to 31 bits.
    if (img.width > 0x7FFFFFFFu || img.height > 0x7FFFFFFFu) {
      return std::unexpected(fmt::format("image of {}x{} pixels is larger than PNG allows", img.width, img.height));
    }
    // PNG's colour types by channel count: 1 is grey (0), 2 grey with alpha (4), 3 RGB (2) and 4
    // RGBA (6).
    constexpr uint8_t kColorType = C == 1 ? 0 : C == 2 ? 4 : C == 3 ? 2 : 6;
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Width and height in big-endian order, then bits per sample (8 or 16) and colour type. The
    // three zeros are the standard compression and filter methods and no interlacing.
    const uint8_t ihdr[13] = {static_cast<uint8_t>(img.width >> 24), static_cast<uint8_t>(img.width >> 16),
                              static_cast<uint8_t>(img.width >> 8), static_cast<uint8_t>(img.width),
                              static_cast<uint8_t>(img.height >> 24), static_cast<uint8_t>(img.height >> 16),
                              static_cast<uint8_t>(img.height >> 8), static_cast<uint8_t>(img.height),
                              static_cast<uint8_t>(sizeof(T) * 8), kColorType, 0, 0, 0};
    static const uint8_t kZlibHeader[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest level
    const auto write_error = [] { return std::unexpected(std::string("write error")); };
    if (!sink(kSignature, 8) || !png_chunk(sink, "IHDR", {ihdr})) return write_error();

    const size_t row_bytes = static_cast<size_t>(img.width) * C * sizeof(T) + 1;
    // At 1000 RGB pixels a row takes 3001 bytes, so 524288 / 3001 gives 174 rows to a band, and a
    // height of 400 makes three bands of 174, 174 and 52 rows. A row longer than the band size
    // would give 0 and is raised to 1.
    const uint32_t band_rows = static_cast<uint32_t>(std::clamp<size_t>(kPngBandBytes / row_bytes, 1, img.height));
    const uint32_t bands = (img.height + band_rows - 1) / band_rows;
    // A wave of bands is made in parallel and written in order before the next starts.
    const uint32_t wave = std::min(bands, static_cast<uint32_t>(std::max(1, omp_get_max_threads())));
    // One slot for each band of a wave, so memory use follows the thread count and not the image
    // height.
    std::vector<PngBand> slots(wave);
    uLong adler = 1;
    for (uint32_t b0 = 0; b0 < bands; b0 += wave) {
      const uint32_t b1 = std::min(bands, b0 + wave);
#pragma omp parallel for schedule(static, 1) if (b1 - b0 > 1)
      // Each band of the wave has its own slot, b - b0, so no two threads write to the same one.
      for (int64_t b = b0; b < static_cast<int64_t>(b1); ++b) {
        const auto y0 = static_cast<uint32_t>(b) * band_rows;
        const uint32_t y1 = std::min(img.height, y0 + band_rows);
        png_band(img, y0, y1, static_cast<uint32_t>(b) + 1 == bands, slots[static_cast<size_t>(b - b0)]);
      }
      // The parallel loop ends with a barrier, so the slots are complete here. The sink is called
      // from this thread alone and in band order, which the file layout requires.
      for (uint32_t b = b0; b < b1; ++b) {
        const PngBand& band = slots[b - b0];
        if (band.zlib_error != Z_OK) return std::unexpected(fmt::format("zlib error {}", band.zlib_error));
        // Gives the checksum of all bands so far followed by this one without reading the data
        // again. It needs the second part's uncompressed length, and the order matters.
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.raw_bytes));
        const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                    static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
        // The zlib header goes before band 0 and the checksum after the last band. An image of a
        // single band gets both in the same IDAT chunk; decoders join the data of consecutive IDAT
        // chunks.
        const std::span<const uint8_t> head = b == 0 ? std::span<const uint8_t>(kZlibHeader) : std::span<const uint8_t>();
        const std::span<const uint8_t> tail = b + 1 == bands ? std::span<const uint8_t>(trailer) : std::span<const uint8_t>();
        if (!png_chunk(sink, "IDAT", {head, std::span<const uint8_t>(band.deflated.data(), band.deflated_size), tail})) {
          return write_error();
        }
      }
    }
    if (!png_chunk(sink, "IEND", {})) return write_error();
    return {};
  }
}

std::expected<void, std::string> png_photo_to_sink(const Photo& photo, Sink sink) {
  // Moving the sink inside the visitor works because std::visit calls it once.
  return std::visit([&](const auto& img) { return png_to_sink(img, std::move(sink)); }, photo);
}

// ---------------------------------------------------------------------------------------------- WebP

std::string webp_error_text(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "WebP encoder ran out of memory";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "WebP encoder ran out of memory for the bitstream";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "WebP encoder was given no data";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid WebP encoder configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "image dimensions are not valid for WebP";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "WebP partition 0 overflow";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "WebP partition overflow";
    // What libwebp reports after webp_write has returned 0.
    case VP8_ENC_ERROR_BAD_WRITE: return "write error";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the WebP file would be too big";
    case VP8_ENC_ERROR_USER_ABORT: return "WebP encoding aborted";
    default: return "WebP encoding failed";
  }
}

// Reaches webp_write through the picture's custom_ptr. The sink is borrowed, so it must live until
// WebPEncode returns.
struct WebpWriter {
  Sink* sink;
  uint64_t written = 0;
};

// Returning 0 makes libwebp stop with a write error; the count covers accepted bytes only.
int webp_write(const uint8_t* data, size_t size, const WebPPicture* picture) {
  auto* w = static_cast<WebpWriter*>(picture->custom_ptr);
  if (size > 0 && !(*w->sink)(data, size)) return 0;
  w->written += size;
  return 1;
}

// Converts the image into the picture's YUV (and alpha) planes. libwebp converts row pairs independently, so stripes
// of even height are converted on all cores by its own importer and copied into place: the planes are exactly
// those of one import of the whole image.
template <int C>
bool webp_import(const imaging::Image<uint8_t, C>& image, WebPPicture& picture) {
  // Must be even, because two image rows share one chroma row and a stripe has to start on a
  // chroma boundary. A height of 150 gives stripes of 64, 64 and 22 rows, and only the last can
  // have an odd number.
  constexpr uint32_t kStripe = 64;
  const int w = static_cast<int>(image.width);
  const int stride = w * C;
  bool translucent = false;
  if constexpr (C == 4) {
    const uint8_t* d = image.data.data();
    const int64_t n = static_cast<int64_t>(image.pixel_count());
#pragma omp parallel for schedule(static) reduction(|| : translucent)
    for (int64_t i = 0; i < n; ++i) translucent = translucent || d[i * 4 + 3] != 255;
  }
  // Must be set before the allocation, which uses it to decide whether the picture gets an alpha
  // plane.
  picture.colorspace = translucent ? WEBP_YUV420A : WEBP_YUV420;
  if (!WebPPictureAlloc(&picture)) return false;
  const int64_t stripes = (image.height + kStripe - 1) / kStripe;
  bool failed = false;
  // Shared by the threads and therefore written inside the critical section. If several stripes
  // fail, the last one to write decides the message.
  WebPEncodingError error = VP8_ENC_OK;
#pragma omp parallel for schedule(dynamic) reduction(|| : failed)
  for (int64_t s = 0; s < stripes; ++s) {
    const auto y0 = static_cast<uint32_t>(s) * kStripe;
    const uint32_t rows = std::min(kStripe, image.height - y0);
    WebPPicture part;
    WebPPictureInit(&part);
    part.width = w;
    part.height = static_cast<int>(rows);
    // The stride of w * C passed below relies on rows lying directly after one another without
    // padding.
    const uint8_t* src = image.row(y0);
    const int ok = C == 4 ? WebPPictureImportRGBA(&part, src, stride) : WebPPictureImportRGB(&part, src, stride);
    if (!ok) {
#pragma omp critical(webp_import_error)
      error = part.error_code;
      // The critical section covers just the assignment above; `failed` is the thread's own
      // reduction copy and needs no lock.
      failed = true;
      WebPPictureFree(&part);
      // An OpenMP loop cannot be left early, so the remaining stripes still run and the result is
      // dropped at the end.
      continue;
    }
    for (uint32_t y = 0; y < rows; ++y) {
      // The copy goes row by row because the stripe and the full picture may have different
      // strides.
      std::memcpy(picture.y + static_cast<size_t>(y0 + y) * picture.y_stride, part.y + static_cast<size_t>(y) * part.y_stride,
                  static_cast<size_t>(w));
      if (translucent) {
        uint8_t* a = picture.a + static_cast<size_t>(y0 + y) * picture.a_stride;
        // A stripe without translucent pixels has no alpha plane of its own: it is opaque.
        if (part.a) {
          std::memcpy(a, part.a + static_cast<size_t>(y) * part.a_stride, static_cast<size_t>(w));
        } else {
          std::memset(a, 255, static_cast<size_t>(w));
        }
      }
    }
    // Chroma has half the width and height, rounded up: 101 pixels need 51 chroma samples.
    const size_t uv_width = static_cast<size_t>((w + 1) / 2);
    for (uint32_t y = 0; y < (rows + 1) / 2; ++y) {
      // The stripe starting at row 128 writes its chroma from row 64 on; since y0 is even the
      // division is exact.
      const size_t to = static_cast<size_t>(y0 / 2 + y) * picture.uv_stride, from = static_cast<size_t>(y) * part.uv_stride;
      std::memcpy(picture.u + to, part.u + from, uv_width);
      std::memcpy(picture.v + to, part.v + from, uv_width);
    }
    WebPPictureFree(&part);
  }
  // Each stripe fails in its own picture, so the code is copied to the one webp_to_sink reads its
  // message from.
  if (failed) picture.error_code = error;
  return !failed;
}

template <int C>
std::expected<void, std::string> webp_to_sink(const imaging::Image<uint8_t, C>& image, float quality, Sink sink) {
  if (image.empty()) return std::unexpected(std::string("cannot encode an empty image as WebP"));
  if (image.width > kWebpMaxSide || image.height > kWebpMaxSide) {
    return std::unexpected(fmt::format("image of {}x{} pixels is larger than WebP allows ({} per side)", image.width,
                                       image.height, kWebpMaxSide));
  }
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::unexpected(std::string("WebP encoder version mismatch"));
  // NaN gives the lowest quality rather than an invalid configuration.
  config.quality = quality == quality ? std::clamp(quality, 0.0f, 100.0f) : 0.0f;
  // Method 2 of 0..6: three times as fast as the default 4 on large photos, for files about 4 % smaller and
  // 0.2 dB less PSNR at the same quality.
  config.method = 2;
  config.thread_level = 1;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::unexpected(std::string("WebP encoder version mismatch"));
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  // Tells libwebp to encode from the YUV planes that webp_import fills, not from ARGB pixels.
  picture.use_argb = 0;
  // The picture will point at this local and, through it, at the `sink` parameter; both outlast
  // the encode.
  WebpWriter writer{&sink};
  picture.writer = webp_write;
  picture.custom_ptr = &writer;
  if (!webp_import(image, picture)) {
    WebPPictureFree(&picture);
    return std::unexpected(webp_error_text(picture.error_code));
  }
  const int ok = WebPEncode(&config, &picture);
  const WebPEncodingError code = picture.error_code;
  WebPPictureFree(&picture);
  if (!ok) return std::unexpected(webp_error_text(code));
  if (writer.written == 0) return std::unexpected(std::string("the WebP encoder produced no data"));
  return {};
}

// Runs `encode` with a sink that appends to a local vector. On an error the bytes received so far
// are dropped with it.
template <typename F>
std::expected<Bytes, std::string> collect(F&& encode) {
  Bytes out;
  auto r = encode(vector_sink(out));
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// ------------------------------------------------------------------------------------------ previews

std::expected<std::string, std::string> preview_jpeg_b64(const imaging::RgbImage& rgb) {
  auto bytes = encode_jpeg(rgb, kPreviewJpegQuality);
  if (!bytes) return std::unexpected(fmt::format("Failed to encode preview JPEG: {}", bytes.error()));
  return text::base64_encode(*bytes);
}

// The fitted size, or none when the image already fits.
std::optional<std::pair<uint32_t, uint32_t>> shrink_to_fit(uint32_t w, uint32_t h) {
  const auto fitted = fit_size(w, h);
  if (fitted == std::pair{w, h}) return std::nullopt;
  return fitted;
}

// Each thread tests its own share of the alpha bytes and the results are joined with a logical
// and; an image without pixels counts as opaque.
bool fully_opaque(const imaging::RgbaImage& image) {
  const uint8_t* d = image.data.data();
  const size_t n = image.pixel_count();
  bool opaque = true;
#pragma omp parallel for schedule(static) reduction(&& : opaque)
  for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) opaque = opaque && d[i * 4 + 3] == 255;
  return opaque;
}

PreviewResult composite_result(std::string preview, std::string_view original, std::string product, uint32_t w,
                               uint32_t h) {
  // The same fit_size that the preview encoder applies to these dimensions, so the reported size
  // matches the encoded preview.
  const auto [pw, ph] = fit_size(w, h);
  PreviewResult r;
  r.preview_base64 = std::move(preview);
  r.original_base64 = std::string(original);
  r.preview_width = pw;
  r.preview_height = ph;
  r.product_base64 = std::move(product);
  // The size of the full image. The PNG in product_base64 comes from encode_layer_png, which
  // shrinks anything over the preview limit.
  r.product_width = w;
  r.product_height = h;
  return r;
}

// Flattens when any pixel is translucent, then encodes the preview, then the full-size RGBA as the product layer.
// `opaque_preview` encodes the unchanged image for a fully opaque composite.
template <typename F>
std::expected<PreviewResult, std::string> composite_of(const imaging::RgbaImage& rgba, std::string_view original,
                                                       bool checkerboard, F&& opaque_preview) {
  // Only the chosen branch runs, so an opaque image is not flattened. A translucent one is
  // flattened at full size and shrunk afterwards, checkerboard included.
  auto preview = fully_opaque(rgba) ? opaque_preview() : encode_preview_jpeg(flatten(rgba, checkerboard));
  if (!preview) return std::unexpected(std::move(preview.error()));
  auto product = encode_layer_png(rgba);
  if (!product) return std::unexpected(std::move(product.error()));
  return composite_result(std::move(*preview), original, std::move(*product), rgba.width, rgba.height);
}

// --------------------------------------------------------------------------------------------- files

// A file written under a temporary name beside its final path and renamed into place once complete.
struct StagedFile {
  std::filesystem::path final_path;
  // While set, abandon() unlinks this path; commit() clears it after the rename so that the
  // finished file stays.
  std::filesystem::path temp_path;
  // Owned by this object and null whenever there is no stream left to close.
  std::FILE* file = nullptr;

  StagedFile() = default;
  // Two copies would close the same stream, and the function from sink() keeps a pointer to this
  // object.
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Any early return between create() and a successful commit() thereby removes the temporary
  // file.
  ~StagedFile() { abandon(); }

  // Creates the temporary file; the error is the system's text.
  std::expected<void, std::string> create(const std::filesystem::path& path) {
    static std::atomic<uint64_t> counter{0};
    final_path = path;
    const std::string name = path.filename().native();
    // Placed in the target's own directory because rename() does not work across file systems. The
    // process id and the counter keep parallel saves apart: a.png in process 12 starts with
    // .a.png.12-0.tmp.
    temp_path = path.parent_path() /
                fmt::format(".{}.{}-{}.tmp", name, static_cast<long>(::getpid()), counter.fetch_add(1));
    // O_EXCL makes the open fail if the name already exists instead of writing into that file. The
    // umask reduces the 0666.
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    file = ::fdopen(fd, "wb");
    if (!file) {
      // Kept before the cleanup, since close and unlink can overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(temp_path.c_str());
      return std::unexpected(os_error_text(e));
    }
    // setvbuf has to come before the first write on the stream.
    std::setvbuf(file, nullptr, _IOFBF, 8192);
    return {};
  }

  int write_errno = 0;  // errno of the first failed write

  // Usable from create() until commit() or abandon(), while `file` is open, and this object must
  // outlive it.
  Sink sink() {
    return [this](const uint8_t* p, size_t n) {
      if (std::fwrite(p, 1, n, file) == n) return true;
      // EIO stands in when errno is 0, because save_with reads a zero write_errno as no failed
      // write.
      if (write_errno == 0) write_errno = errno != 0 ? errno : EIO;
      return false;
    };
  }

  // Flushes to the disk and renames over the final path; the error is the system's text.
  std::expected<void, std::string> commit() {
    // The data has to reach the disk before the rename. In the other order a crash could leave the
    // final name pointing at an incomplete file.
    if (std::fflush(file) != 0 || ::fdatasync(::fileno(file)) != 0) return fail(errno);
    const int closed = std::fclose(file);
    // fclose gives up the stream even when it reports an error, so the pointer is cleared before
    // fail() could lead to a second close.
    file = nullptr;
    if (closed != 0) return fail(errno);
    // Replaces an existing file in one step, so a reader finds either the old content or the new.
    if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return fail(errno);
    temp_path.clear();
    return {};
  }

  // Takes the error number by value because the calls in abandon() may change errno.
  std::unexpected<std::string> fail(int e) {
    abandon();
    return std::unexpected(os_error_text(e));
  }

  // Clears both members, so a second call, such as the one from the destructor after fail(), finds
  // nothing to do.
  void abandon() {
    if (file) std::fclose(file);
    file = nullptr;
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
    temp_path.clear();
  }
};

std::expected<void, std::string> ensure_parent(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  // A bare file name has no parent part, and there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(fmt::format("Failed to create output directory '{}': {}", json::utf8_lossy(parent.native()),
                                       os_error_text(ec)));
  }
  return {};
}

std::expected<std::string, std::string> save_jpeg(const imaging::RgbImage& rgb, const std::string& path, int quality) {
  const auto failed = [&](const std::string& cause) {
    return std::unexpected(fmt::format("Failed to create output file '{}': {}", json::utf8_lossy(path), cause));
  };
  StagedFile out;
  if (auto c = out.create(path); !c) return failed(c.error());
  // The encoder's own message, as it reports write failures too.
  if (auto e = jpeg_to_sink(rgb, quality, out.sink()); !e) return std::unexpected(std::move(e.error()));
  if (auto c = out.commit(); !c) return failed(c.error());
  return path;
}

// Shared by PNG and WebP: `write` receives the file's sink and runs the encoder. Whatever step
// fails, the message names the format and the path.
template <typename F>
std::expected<std::string, std::string> save_with(const std::string& path, std::string_view what, F&& write) {
  const auto failed = [&](const std::string& cause) {
    return std::unexpected(fmt::format("Failed to save {} '{}': {}", what, json::utf8_lossy(path), cause));
  };
  StagedFile out;
  if (auto c = out.create(path); !c) return failed(c.error());
  // The sink's errno is preferred because the encoder merely knows that a write failed: a full
  // disk then shows the system's text instead of "write error".
  if (auto e = write(out.sink()); !e) return failed(out.write_errno != 0 ? os_error_text(out.write_errno) : e.error());
  if (auto c = out.commit(); !c) return failed(c.error());
  return path;
}

// The image in the layouts the three writers need, converted only when the format asks for it.
template <typename Img>
std::expected<std::string, std::string> save_any(const Img& image, const std::string& path,
                                                 const ProcessingConfig& config) {
  if (auto e = ensure_parent(path); !e) return std::unexpected(std::move(e.error()));
  switch (config.export_format) {
    case ExportFormat::Jpeg:
      if constexpr (std::is_same_v<Img, imaging::RgbImage>) {
        return save_jpeg(image, path, config.jpeg_quality);
      } else if constexpr (std::is_same_v<Img, imaging::Photo>) {
        return save_jpeg(imaging::to_rgb8(image), path, config.jpeg_quality);
      } else {
        return save_jpeg(imaging::into_rgb8(imaging::Photo(image)), path, config.jpeg_quality);
      }
    case ExportFormat::Png:
      // The samples keep their depth here, so a 16-bit photo becomes a 16-bit PNG. A float photo
      // is refused by png_to_sink, and the temporary file goes away with the StagedFile.
      return save_with(path, "PNG", [&](Sink sink) {
        if constexpr (std::is_same_v<Img, imaging::Photo>) {
          return png_photo_to_sink(image, std::move(sink));
        } else {
          return png_to_sink(image, std::move(sink));
        }
      });
    case ExportFormat::Webp:
      return save_with(path, "WebP", [&](Sink sink) {
        // WebP has no setting of its own in this path and uses the JPEG quality.
        const float quality = static_cast<float>(config.jpeg_quality);
        if constexpr (std::is_same_v<Img, imaging::Photo>) {
          // An opaque photo goes in as RGB: libwebp writes the same file as for its RGBA form.
          if (!imaging::has_alpha(image)) return webp_to_sink(imaging::to_rgb8(image), quality, std::move(sink));
          return webp_to_sink(imaging::to_rgba8(image), quality, std::move(sink));
        } else {
          return webp_to_sink(image, quality, std::move(sink));
        }
      });
  }
  // Reached if export_format holds a value outside the three cases.
  return std::unexpected(std::string("unknown export format"));
}

}  // namespace

std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h) {
  if (w <= kPreviewMaxSide && h <= kPreviewMaxSide) return {w, h};
  // One factor for both sides keeps the proportions. With a limit of 1000, for example, 4000x2000
  // gives k = 0.25 and 1000x500.
  const float k = static_cast<float>(kPreviewMaxSide) / static_cast<float>(std::max(w, h));
  return {imaging::saturate_u32(static_cast<float>(w) * k), imaging::saturate_u32(static_cast<float>(h) * k)};
}

std::expected<Bytes, std::string> encode_jpeg(const imaging::RgbImage& image, int quality) {
  return collect([&](Sink s) { return jpeg_to_sink(image, quality, std::move(s)); });
}

std::expected<Bytes, std::string> encode_png(const Photo& image) {
  return collect([&](Sink s) { return png_photo_to_sink(image, std::move(s)); });
}
std::expected<Bytes, std::string> encode_png(const imaging::RgbaImage& image) {
  return collect([&](Sink s) { return png_to_sink(image, std::move(s)); });
}
std::expected<Bytes, std::string> encode_png(const imaging::RgbImage& image) {
  return collect([&](Sink s) { return png_to_sink(image, std::move(s)); });
}

std::expected<Bytes, std::string> encode_webp(const imaging::RgbaImage& image, float quality) {
  return collect([&](Sink s) { return webp_to_sink(image, quality, std::move(s)); });
}
std::expected<Bytes, std::string> encode_webp(const imaging::RgbImage& image, float quality) {
  return collect([&](Sink s) { return webp_to_sink(image, quality, std::move(s)); });
}

std::expected<std::string, std::string> encode_preview_jpeg(const Photo& image) {
  if (auto fitted = shrink_to_fit(imaging::width_of(image), imaging::height_of(image))) {
    // Resizing comes before the conversion to RGB, so the conversion has just the small image to
    // handle.
    return preview_jpeg_b64(
        imaging::into_rgb8(imaging::resize(image, fitted->first, fitted->second, imaging::Filter::Lanczos3)));
  }
  // A photo that is already 8-bit RGB is encoded from its own pixels without a converted copy.
  if (const auto* rgb = std::get_if<imaging::RgbImage>(&image)) return preview_jpeg_b64(*rgb);
  return preview_jpeg_b64(imaging::to_rgb8(image));
}

std::expected<std::string, std::string> encode_preview_jpeg(const imaging::RgbImage& image) {
  if (auto fitted = shrink_to_fit(image.width, image.height)) {
    return preview_jpeg_b64(imaging::resize(image, fitted->first, fitted->second, imaging::Filter::Lanczos3));
  }
  return preview_jpeg_b64(image);
}

std::expected<std::string, std::string> encode_preview_jpeg(const imaging::RgbaImage& image) {
  if (auto fitted = shrink_to_fit(image.width, image.height)) {
    return preview_jpeg_b64(imaging::into_rgb8(
        imaging::Photo(imaging::resize(image, fitted->first, fitted->second, imaging::Filter::Lanczos3))));
  }
  return preview_jpeg_b64(imaging::into_rgb8(imaging::Photo(image)));
}

std::expected<std::string, std::string> encode_original_preview(const Photo& photo) { return encode_preview_jpeg(photo); }

std::expected<std::string, std::string> encode_layer_png(const imaging::RgbaImage& image) {
  // Filled only when the image has to shrink; otherwise the caller's image is encoded directly,
  // without a copy.
  std::optional<imaging::RgbaImage> resized;
  if (auto fitted = shrink_to_fit(image.width, image.height)) {
    resized = imaging::resize(image, fitted->first, fitted->second, imaging::Filter::Lanczos3);
  }
  auto bytes = encode_png(resized ? *resized : image);
  if (!bytes) return std::unexpected(fmt::format("Failed to encode preview PNG: {}", bytes.error()));
  return text::base64_encode(*bytes);
}

imaging::RgbImage flatten(const imaging::RgbaImage& image, bool checkerboard) {
  imaging::RgbImage out(image.width, image.height);
  // Checkerboard squares are a fortieth of the longer side but at least 8 pixels: 2000 gives 50,
  // while 200 would give 5 and is raised to 8.
  const uint32_t cell = std::max<uint32_t>(8, std::max(image.width, image.height) / 40);
#pragma omp parallel for schedule(static)
  for (int64_t yy = 0; yy < static_cast<int64_t>(image.height); ++yy) {
    const auto y = static_cast<uint32_t>(yy);
    const uint8_t* in = image.row(y);
    uint8_t* o = out.row(y);
    for (uint32_t x = 0; x < image.width; ++x) {
      // Squares whose column and row numbers add up to an even value are white and the others
      // light grey; without the checkerboard the background is all white.
      const float b = !checkerboard || (x / cell + y / cell) % 2 == 0 ? 255.0f : 204.0f;
      const float a = static_cast<float>(in[x * 4 + 3]) / 255.0f;
      for (int c = 0; c < 3; ++c) {
        // Blends colour and background by alpha: a value of 100 with alpha 51 (0.2) over white
        // gives 20 + 204 = 224.
        const float v = static_cast<float>(in[x * 4 + c]) * a + b * (1.0f - a);
        o[x * 3 + c] = imaging::saturate_u8(v);
      }
    }
  }
  return out;
}

std::expected<PreviewResult, std::string> encode_composite_preview(const Photo& image, std::string_view original_base64,
                                                                   bool checkerboard) {
  const imaging::RgbaImage rgba = imaging::to_rgba8(image);
  // The RGBA copy serves the opacity test, flattening and the product layer, while an opaque
  // photo's preview is made from the original `image`.
  return composite_of(rgba, original_base64, checkerboard, [&] { return encode_preview_jpeg(image); });
}

std::expected<PreviewResult, std::string> encode_composite_preview(const imaging::RgbaImage& image,
                                                                   std::string_view original_base64, bool checkerboard) {
  return composite_of(image, original_base64, checkerboard, [&] { return encode_preview_jpeg(image); });
}

// On success this and the overloads below return the path they were given.
std::expected<std::string, std::string> save_output_image(const Photo& image, const std::string& path,
                                                          const ProcessingConfig& config) {
  return save_any(image, path, config);
}
std::expected<std::string, std::string> save_output_image(const imaging::RgbaImage& image, const std::string& path,
                                                          const ProcessingConfig& config) {
  return save_any(image, path, config);
}
std::expected<std::string, std::string> save_output_image(const imaging::RgbImage& image, const std::string& path,
                                                          const ProcessingConfig& config) {
  return save_any(image, path, config);
}

}  // namespace brisquel::pipeline::encoding
