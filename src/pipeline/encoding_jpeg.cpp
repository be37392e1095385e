// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <array>
#include <csetjmp>
#include <memory>

#include <fmt/format.h>

#include "pipeline/encoding.hpp"
#include "pipeline/encoding_sink.hpp"

namespace brisquel::pipeline::encoding {
namespace {

using detail::Sink;

// The whole state of one encode, which the libjpeg callbacks find again through `client_data`.
// libjpeg keeps pointers into it, so it must not move until the compressor is destroyed.
struct JpegJob {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_destination_mgr dest{};
  std::jmp_buf jump{};
  const imaging::RgbImage* image = nullptr;
  int quality = 85;
  Sink sink;
  std::array<uint8_t, 1 << 16> buffer{};
  uint64_t written = 0;
  std::string error;
};

// libjpeg requires error_exit not to return, so this jumps back into jpeg_encode_into, which then
// returns false. The text is stored in the job first, because the jump abandons the stack frames
// in between.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* job = reinterpret_cast<JpegJob*>(cinfo->client_data);
  if (job->error.empty()) {
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    job->error = message;
  }
  std::longjmp(job->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

void jpeg_dest_init(j_compress_ptr cinfo) {
  auto* job = reinterpret_cast<JpegJob*>(cinfo->client_data);
  cinfo->dest->next_output_byte = job->buffer.data();
  cinfo->dest->free_in_buffer = job->buffer.size();
}

// libjpeg calls this when the buffer is full and expects all of it to be written, whatever
// free_in_buffer says. The pointers are then reset, and TRUE lets compression go on.
boolean jpeg_dest_empty(j_compress_ptr cinfo) {
  auto* job = reinterpret_cast<JpegJob*>(cinfo->client_data);
  if (!job->sink(job->buffer.data(), job->buffer.size())) ERREXIT(cinfo, JERR_FILE_WRITE);
  job->written += job->buffer.size();
  jpeg_dest_init(cinfo);
  return TRUE;
}

void jpeg_dest_term(j_compress_ptr cinfo) {
  auto* job = reinterpret_cast<JpegJob*>(cinfo->client_data);
  const size_t n = job->buffer.size() - cinfo->dest->free_in_buffer;
  if (n > 0 && !job->sink(job->buffer.data(), n)) ERREXIT(cinfo, JERR_FILE_WRITE);
  job->written += n;
}

bool jpeg_encode_into(JpegJob* job) {
  auto& c = job->cinfo;
  // setjmp returns 0 at first and 1 after jpeg_fail jumps here. No local with a destructor may
  // live across the libjpeg calls below, since the jump would skip it.
  if (setjmp(job->jump)) return false;
  const imaging::RgbImage& img = *job->image;
  c.dest = &job->dest;
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, job->quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    std::array<JSAMPROW, 16> rows{};
    // Up to 16 rows at a time, the height of one 4:2:0 block row: an image of 40 rows goes in as
    // 16, 16 and 8.
    const unsigned n = std::min<unsigned>(16, c.image_height - c.next_scanline);
    for (unsigned i = 0; i < n; ++i) rows[i] = const_cast<JSAMPROW>(img.row(c.next_scanline + i));
    jpeg_write_scanlines(&c, rows.data(), n);
  }
  jpeg_finish_compress(&c);
  return true;
}

}  // namespace

std::expected<void, std::string> detail::jpeg_to_sink(const imaging::RgbImage& image, int quality, Sink sink) {
  if (image.empty()) return std::unexpected(std::string("cannot encode an empty image as JPEG"));
  if (image.width > 65500 || image.height > 65500) {
    return std::unexpected(fmt::format("image of {}x{} pixels is larger than JPEG allows", image.width, image.height));
  }
  auto job = std::make_unique<JpegJob>();
  job->image = &image;
  job->quality = std::clamp(quality, 1, 100);
  job->sink = std::move(sink);
  // jpeg_std_error fills in the default handlers, so the overrides must follow it. client_data is
  // set before jpeg_create_compress, which keeps it and `err` while clearing the rest.
  job->cinfo.err = jpeg_std_error(&job->err);
  job->err.error_exit = jpeg_fail;
  job->err.emit_message = jpeg_quiet;
  job->cinfo.client_data = job.get();
  job->dest.init_destination = jpeg_dest_init;
  job->dest.empty_output_buffer = jpeg_dest_empty;
  job->dest.term_destination = jpeg_dest_term;
  jpeg_create_compress(&job->cinfo);
  const bool ok = jpeg_encode_into(job.get());
  // Runs after success and a caught failure alike, since the job's destructor does not free
  // libjpeg's working memory.
  jpeg_destroy_compress(&job->cinfo);
  if (!ok) return std::unexpected(job->error);
  if (job->written == 0) return std::unexpected(std::string("the JPEG encoder produced no data"));
  return {};
}

std::expected<Bytes, std::string> encode_jpeg(const imaging::RgbImage& image, int quality) {
  return detail::collect([&](Sink s) { return detail::jpeg_to_sink(image, quality, std::move(s)); });
}

}  // namespace brisquel::pipeline::encoding
