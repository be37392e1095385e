// PNG decoding with libpng: 8 and 16 bits, with or without alpha, and embedded colour profiles.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "imaging/color.hpp"

#include "imaging/image_decoders.hpp"
#include "imaging/image_loader.hpp"

namespace brisquel::image_loader::detail {
namespace {

using imaging::Photo;

// 8 x 1,048,576 = 8,388,608 bytes; png_decode_into hands it to libpng before the first chunk is
// read.
constexpr png_alloc_size_t kMaxPngChunkBytes = png_alloc_size_t{8} << 20;

// Everything the decoder changes after setjmp lives here, on the heap, and not in locals of the
// function that is jumped back to. libpng gets the same pointer twice: as error pointer for
// png_fail and as I/O pointer for png_read_mem.
struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  const DecodeLimits* limits = nullptr;
  std::optional<Photo> photo;
  // Row pointers into the pixels of photo, valid only while that image stays in place. Held here
  // so that a jump out of png_read_image does not leak the table.
  std::vector<png_bytep> rows;
  std::vector<uint8_t> icc;
  std::string error;
};

// libpng requires that its error handler does not return. The message is copied into the job
// before the jump, which ends at the setjmp in png_decode_into.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  job->error = message;
  png_longjmp(png, 1);
}

// Warnings are dropped, so a file with recoverable oddities still decodes without output.
void png_quiet(png_structp, png_const_charp) {}

void png_read_mem(png_structp png, png_bytep out, size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  // pos never passes the size, so the subtraction cannot wrap. With 100 bytes and pos 96, a
  // request for 8 exceeds the 4 left and ends the decode.
  if (n > job->bytes.size() - job->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, job->bytes.data() + job->pos, n);
  job->pos += n;
}

// Allocates the photo and lets libpng write straight into its rows. png_read_image also runs the
// repeated passes of an interlaced file, which is why it needs all row pointers at once.
template <typename Img>
void png_read_rows(PngJob* job, uint32_t w, uint32_t h) {
  job->photo.emplace(Img(w, h));
  auto& img = std::get<Img>(*job->photo);
  job->rows.resize(h);
  for (uint32_t y = 0; y < h; ++y) job->rows[y] = reinterpret_cast<png_bytep>(img.row(y));
  png_read_image(job->png, job->rows.data());
}

bool png_decode_into(PngJob* job) {
  png_structp png = job->png;
  png_infop info = job->info;
  // Errors raised by libpng below come back here a second time with a non-zero value; job->error
  // is set by then.
  if (setjmp(png_jmpbuf(png))) return false;
  // Lifts libpng's own limits per side, so that check_pixels alone decides which sizes are
  // refused.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  // Ancillary chunks (profiles, EXIF, text) are read whole before they are checked: their claimed length is capped.
  png_set_chunk_malloc_max(png, kMaxPngChunkBytes);
  png_set_read_fn(png, job, png_read_mem);
  png_read_info(png, info);
  const uint32_t w = png_get_image_width(png, info);
  const uint32_t h = png_get_image_height(png, info);
  // Before png_read_update_info, which allocates a row buffer of the claimed width.
  if (auto e = check_pixels(w, h, *job->limits)) {
    job->error = *e;
    return false;
  }
  png_charp icc_name = nullptr;
  int compression = 0;
  png_bytep icc = nullptr;
  png_uint_32 icc_size = 0;
  // The profile belongs to the info struct, which decode_png destroys before converting, hence the
  // copy.
  if (png_get_iCCP(png, info, &icc_name, &compression, &icc, &icc_size) == PNG_INFO_iCCP && icc) {
    job->icc.assign(icc, icc + icc_size);
  }
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  const bool wide = png_get_bit_depth(png, info) == 16;
  // PNG stores 16-bit samples with the high byte first; swapping gives the order of a
  // little-endian machine.
  if (wide) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Asked after the update, so it counts the expanded channels: a palette image with tRNS has 4
  // here, not 1.
  const unsigned channels = png_get_channels(png, info);
  if (auto e = check_limits(w, h, channels * (wide ? 2u : 1u), *job->limits)) {
    job->error = *e;
    return false;
  }
  // Tens digit for the channels, ones digit for 16-bit samples: 16-bit RGB gives 31.
  switch (channels * 10 + (wide ? 1 : 0)) {
    case 10:
      png_read_rows<imaging::GrayImage>(job, w, h);
      break;
    case 20:
      png_read_rows<imaging::GrayAlphaImage>(job, w, h);
      break;
    case 30:
      png_read_rows<imaging::RgbImage>(job, w, h);
      break;
    case 40:
      png_read_rows<imaging::RgbaImage>(job, w, h);
      break;
    case 11:
      png_read_rows<imaging::Gray16Image>(job, w, h);
      break;
    case 21:
      png_read_rows<imaging::GrayAlpha16Image>(job, w, h);
      break;
    case 31:
      png_read_rows<imaging::Rgb16Image>(job, w, h);
      break;
    case 41:
      png_read_rows<imaging::Rgba16Image>(job, w, h);
      break;
    default:
      job->error = fmt::format("unsupported PNG layout with {} channels", channels);
      return false;
  }
  return true;
}

}  // namespace

std::expected<Photo, std::string> decode_png(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  auto job = std::make_unique<PngJob>();
  job->bytes = bytes;
  job->limits = &limits;
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.get(), png_fail, png_quiet);
  if (job->png) job->info = png_create_info_struct(job->png);
  if (!job->png || !job->info) {
    png_destroy_read_struct(&job->png, nullptr, nullptr);
    return std::unexpected(std::string("out of memory"));
  }
  const bool ok = png_decode_into(job.get());
  // Reached after success and after a jump alike, so libpng's memory is freed on both paths.
  png_destroy_read_struct(&job->png, &job->info, nullptr);
  if (!ok) return std::unexpected(job->error);
  if (!job->icc.empty()) color::photo_to_srgb(*job->photo, job->icc);
  return std::move(*job->photo);
}

}  // namespace brisquel::image_loader::detail
