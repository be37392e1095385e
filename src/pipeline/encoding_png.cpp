#include <omp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "pipeline/encoding.hpp"
#include "pipeline/encoding_sink.hpp"

namespace brisquel::pipeline::encoding {
namespace {

using detail::Sink;

// Rows are filtered (each row takes the filter whose output has the smallest sum of absolute values) and deflated
// at zlib's fastest level in bands of rows on all cores. Every band but the last ends with a sync flush on a byte
// boundary, so the bands join into one zlib stream; the Adler-32 sums combine.

constexpr size_t kPngBandBytes = size_t{512} << 10;  // filtered bytes per band, roughly

inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

inline uint32_t residual_cost(uint8_t v) { return v < 128 ? v : 256u - v; }

// Writes the filter type and the filtered bytes of `row` (n bytes, `bpp` bytes a pixel; `prev` is the row above
// or null) to `out`, choosing the filter whose output has the smallest sum of absolute values (ties go to the
// lower type). The costs of all five come from one pass; only the chosen output is written.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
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
      const int x = row[i], a = row[i - bpp], b = prev[i], c = prev[i - bpp];
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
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
  out[0] = type;
  uint8_t* o = out + 1;
  switch (type) {
    case 0:
      std::memcpy(o, row, n);
      break;
    case 1:
      for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(row[i] - (i >= bpp ? row[i - bpp] : 0));
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(row[i] - prev[i]);
      break;
    case 3:
      for (size_t i = 0; i < n; ++i)
        o[i] = static_cast<uint8_t>(row[i] - (((i >= bpp ? row[i - bpp] : 0) + prev[i]) >> 1));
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
  Bytes filtered;
  Bytes deflated;
  size_t deflated_size = 0;
  std::vector<uint8_t> swapped_row, swapped_prev;  // 16-bit rows in PNG's big-endian order
  uLong adler = 1;
  size_t raw_bytes = 0;
  int zlib_error = Z_OK;
  z_stream z{};
  bool z_ready = false;

  PngBand() = default;
  PngBand(const PngBand&) = delete;
  PngBand& operator=(const PngBand&) = delete;
  ~PngBand() {
    if (z_ready) deflateEnd(&z);
  }
};

template <typename T, int C>
const uint8_t* png_raw_row(const imaging::Image<T, C>& img, uint32_t y, std::vector<uint8_t>& buffer) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(img.row(y));
  if constexpr (sizeof(T) == 1) {
    return bytes;
  } else {
    const size_t n = static_cast<size_t>(img.width) * C * sizeof(T);
    buffer.resize(n);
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
  const size_t n = static_cast<size_t>(img.width) * C * sizeof(T);
  const size_t bpp = C * sizeof(T);
  band.raw_bytes = static_cast<size_t>(y1 - y0) * (n + 1);
  if (band.filtered.size() < band.raw_bytes) band.filtered.resize(band.raw_bytes);
  for (uint32_t y = y0; y < y1; ++y) {
    const uint8_t* prev = y > 0 ? png_raw_row(img, y - 1, band.swapped_prev) : nullptr;
    const uint8_t* row = png_raw_row(img, y, band.swapped_row);
    filter_row(row, prev, n, bpp, band.filtered.data() + static_cast<size_t>(y - y0) * (n + 1));
  }
  band.adler = adler32(1, band.filtered.data(), static_cast<uInt>(band.raw_bytes));

  band.zlib_error = band.z_ready ? deflateReset(&band.z)
                                 : deflateInit2(&band.z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (band.zlib_error != Z_OK) return;
  band.z_ready = true;
  const size_t bound = deflateBound(&band.z, band.raw_bytes) + 64;
  if (band.deflated.size() < bound) band.deflated.resize(bound);
  band.z.next_in = band.filtered.data();
  band.z.avail_in = static_cast<uInt>(band.raw_bytes);
  band.z.next_out = band.deflated.data();
  band.z.avail_out = static_cast<uInt>(band.deflated.size());
  const int rc = deflate(&band.z, last ? Z_FINISH : Z_SYNC_FLUSH);
  if ((last && rc != Z_STREAM_END) || (!last && rc != Z_OK) || band.z.avail_in != 0) {
    band.zlib_error = rc == Z_OK || rc == Z_STREAM_END ? Z_BUF_ERROR : rc;
  }
  band.deflated_size = band.deflated.size() - band.z.avail_out;
}

// One chunk whose data is the given pieces back to back.
bool png_chunk(const Sink& sink, const char* type, std::initializer_list<std::span<const uint8_t>> pieces) {
  size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  uint8_t head[8] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)};
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0, head + 4, 4);
  if (!sink(head, 8)) return false;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    crc = crc32(crc, p.data(), static_cast<uInt>(p.size()));
    if (!sink(p.data(), p.size())) return false;
  }
  const uint8_t tail[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                           static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  return sink(tail, 4);
}

template <typename T, int C>
std::expected<void, std::string> png_image_to_sink(const imaging::Image<T, C>& img, Sink sink) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::unexpected(std::string("PNG cannot hold 32-bit float samples"));
  } else {
    if (img.empty()) return std::unexpected(std::string("cannot encode an empty image as PNG"));
    if (img.width > 0x7FFFFFFFu || img.height > 0x7FFFFFFFu) {
      return std::unexpected(fmt::format("image of {}x{} pixels is larger than PNG allows", img.width, img.height));
    }
    constexpr uint8_t kColorType = C == 1 ? 0 : C == 2 ? 4 : C == 3 ? 2 : 6;
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const uint8_t ihdr[13] = {static_cast<uint8_t>(img.width >> 24),
                              static_cast<uint8_t>(img.width >> 16),
                              static_cast<uint8_t>(img.width >> 8),
                              static_cast<uint8_t>(img.width),
                              static_cast<uint8_t>(img.height >> 24),
                              static_cast<uint8_t>(img.height >> 16),
                              static_cast<uint8_t>(img.height >> 8),
                              static_cast<uint8_t>(img.height),
                              static_cast<uint8_t>(sizeof(T) * 8),
                              kColorType,
                              0,
                              0,
                              0};
    static const uint8_t kZlibHeader[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest level
    const auto write_error = [] { return std::unexpected(std::string("write error")); };
    if (!sink(kSignature, 8) || !png_chunk(sink, "IHDR", {ihdr})) return write_error();

    const size_t row_bytes = static_cast<size_t>(img.width) * C * sizeof(T) + 1;
    const uint32_t band_rows = static_cast<uint32_t>(std::clamp<size_t>(kPngBandBytes / row_bytes, 1, img.height));
    const uint32_t bands = (img.height + band_rows - 1) / band_rows;
    // A wave of bands is made in parallel and written in order before the next starts.
    const uint32_t wave = std::min(bands, static_cast<uint32_t>(std::max(1, omp_get_max_threads())));
    std::vector<PngBand> slots(wave);
    uLong adler = 1;
    for (uint32_t b0 = 0; b0 < bands; b0 += wave) {
      const uint32_t b1 = std::min(bands, b0 + wave);
#pragma omp parallel for schedule(static, 1) if (b1 - b0 > 1)
      for (int64_t b = b0; b < static_cast<int64_t>(b1); ++b) {
        const auto y0 = static_cast<uint32_t>(b) * band_rows;
        const uint32_t y1 = std::min(img.height, y0 + band_rows);
        png_band(img, y0, y1, static_cast<uint32_t>(b) + 1 == bands, slots[static_cast<size_t>(b - b0)]);
      }
      for (uint32_t b = b0; b < b1; ++b) {
        const PngBand& band = slots[b - b0];
        if (band.zlib_error != Z_OK) return std::unexpected(fmt::format("zlib error {}", band.zlib_error));
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.raw_bytes));
        const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                    static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
        const std::span<const uint8_t> head =
            b == 0 ? std::span<const uint8_t>(kZlibHeader) : std::span<const uint8_t>();
        const std::span<const uint8_t> tail =
            b + 1 == bands ? std::span<const uint8_t>(trailer) : std::span<const uint8_t>();
        if (!png_chunk(sink, "IDAT",
                       {head, std::span<const uint8_t>(band.deflated.data(), band.deflated_size), tail})) {
          return write_error();
        }
      }
    }
    if (!png_chunk(sink, "IEND", {})) return write_error();
    return {};
  }
}

}  // namespace

std::expected<void, std::string> detail::png_to_sink(const imaging::Photo& photo, Sink sink) {
  return std::visit([&](const auto& img) { return png_image_to_sink(img, std::move(sink)); }, photo);
}
std::expected<void, std::string> detail::png_to_sink(const imaging::RgbaImage& image, Sink sink) {
  return png_image_to_sink(image, std::move(sink));
}
std::expected<void, std::string> detail::png_to_sink(const imaging::RgbImage& image, Sink sink) {
  return png_image_to_sink(image, std::move(sink));
}

std::expected<Bytes, std::string> encode_png(const imaging::Photo& image) {
  return detail::collect([&](Sink s) { return detail::png_to_sink(image, std::move(s)); });
}
std::expected<Bytes, std::string> encode_png(const imaging::RgbaImage& image) {
  return detail::collect([&](Sink s) { return detail::png_to_sink(image, std::move(s)); });
}
std::expected<Bytes, std::string> encode_png(const imaging::RgbImage& image) {
  return detail::collect([&](Sink s) { return detail::png_to_sink(image, std::move(s)); });
}

}  // namespace brisquel::pipeline::encoding
