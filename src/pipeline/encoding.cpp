#include "pipeline/encoding.hpp"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace brisquel::pipeline::encoding {
namespace {

using imaging::Photo;

// Receives encoded bytes; false stops the encoder with a write error.
using Sink = std::function<bool(const uint8_t*, size_t)>;

Sink vector_sink(Bytes& out) {
  return [&out](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  };
}

// ---------------------------------------------------------------------------------------------- JPEG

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
    const unsigned n = std::min<unsigned>(16, c.image_height - c.next_scanline);
    for (unsigned i = 0; i < n; ++i) rows[i] = const_cast<JSAMPROW>(img.row(c.next_scanline + i));
    jpeg_write_scanlines(&c, rows.data(), n);
  }
  jpeg_finish_compress(&c);
  return true;
}

std::expected<void, std::string> jpeg_to_sink(const imaging::RgbImage& image, int quality, Sink sink) {
  if (image.empty()) return std::unexpected(std::string("cannot encode an empty image as JPEG"));
  if (image.width > 65500 || image.height > 65500) {
    return std::unexpected(fmt::format("image of {}x{} pixels is larger than JPEG allows", image.width, image.height));
  }
  auto job = std::make_unique<JpegJob>();
  job->image = &image;
  job->quality = std::clamp(quality, 1, 100);
  job->sink = std::move(sink);
  job->cinfo.err = jpeg_std_error(&job->err);
  job->err.error_exit = jpeg_fail;
  job->err.emit_message = jpeg_quiet;
  job->cinfo.client_data = job.get();
  job->dest.init_destination = jpeg_dest_init;
  job->dest.empty_output_buffer = jpeg_dest_empty;
  job->dest.term_destination = jpeg_dest_term;
  jpeg_create_compress(&job->cinfo);
  const bool ok = jpeg_encode_into(job.get());
  jpeg_destroy_compress(&job->cinfo);
  if (!ok) return std::unexpected(job->error);
  if (job->written == 0) return std::unexpected(std::string("the JPEG encoder produced no data"));
  return {};
}

// ----------------------------------------------------------------------------------------------- PNG

struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Sink sink;
  uint64_t written = 0;
  std::vector<png_bytep> rows;
  std::string error;
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  if (job->error.empty()) job->error = message;
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_write_sink(png_structp png, png_bytep data, size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (!job->sink(data, n)) png_error(png, "write error");
  job->written += n;
}

void png_flush_nothing(png_structp) {}

template <typename T, int C>
bool png_encode_into(PngJob* job, const imaging::Image<T, C>& img) {
  png_structp png = job->png;
  png_infop info = job->info;
  if (setjmp(png_jmpbuf(png))) return false;
  constexpr int kColorType = C == 1   ? PNG_COLOR_TYPE_GRAY
                             : C == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                             : C == 3 ? PNG_COLOR_TYPE_RGB
                                      : PNG_COLOR_TYPE_RGBA;
  png_set_write_fn(png, job, png_write_sink, png_flush_nothing);
  png_set_IHDR(png, info, img.width, img.height, sizeof(T) * 8, kColorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  if constexpr (sizeof(T) == 2) png_set_swap(png);  // samples are held in host (little-endian) order
  job->rows.resize(img.height);
  for (uint32_t y = 0; y < img.height; ++y) job->rows[y] = reinterpret_cast<png_bytep>(const_cast<T*>(img.row(y)));
  png_write_image(png, job->rows.data());
  png_write_end(png, nullptr);
  return true;
}

template <typename T, int C>
std::expected<void, std::string> png_to_sink(const imaging::Image<T, C>& image, Sink sink) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::unexpected(std::string("PNG cannot hold 32-bit float samples"));
  } else {
    if (image.empty()) return std::unexpected(std::string("cannot encode an empty image as PNG"));
    auto job = std::make_unique<PngJob>();
    job->sink = std::move(sink);
    job->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job.get(), png_fail, png_quiet);
    if (job->png) job->info = png_create_info_struct(job->png);
    if (!job->png || !job->info) {
      png_destroy_write_struct(&job->png, nullptr);
      return std::unexpected(std::string("out of memory"));
    }
    const bool ok = png_encode_into(job.get(), image);
    png_destroy_write_struct(&job->png, &job->info);
    if (!ok) return std::unexpected(job->error);
    if (job->written == 0) return std::unexpected(std::string("the PNG encoder produced no data"));
    return {};
  }
}

std::expected<void, std::string> png_photo_to_sink(const Photo& photo, Sink sink) {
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
    case VP8_ENC_ERROR_BAD_WRITE: return "write error";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the WebP file would be too big";
    case VP8_ENC_ERROR_USER_ABORT: return "WebP encoding aborted";
    default: return "WebP encoding failed";
  }
}

struct WebpWriter {
  Sink* sink;
  uint64_t written = 0;
};

int webp_write(const uint8_t* data, size_t size, const WebPPicture* picture) {
  auto* w = static_cast<WebpWriter*>(picture->custom_ptr);
  if (size > 0 && !(*w->sink)(data, size)) return 0;
  w->written += size;
  return 1;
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
  config.thread_level = 1;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::unexpected(std::string("WebP encoder version mismatch"));
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.use_argb = 0;
  WebpWriter writer{&sink};
  picture.writer = webp_write;
  picture.custom_ptr = &writer;
  const int stride = static_cast<int>(image.width * C);
  const int imported = C == 4 ? WebPPictureImportRGBA(&picture, image.data.data(), stride)
                              : WebPPictureImportRGB(&picture, image.data.data(), stride);
  if (!imported) {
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

template <typename F>
std::expected<Bytes, std::string> collect(F&& encode) {
  Bytes out;
  auto r = encode(vector_sink(out));
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h) {
  if (w <= kPreviewMaxSide && h <= kPreviewMaxSide) return {w, h};
  const float k = static_cast<float>(kPreviewMaxSide) / static_cast<float>(std::max(w, h));
  // k < 1, so both products lie in 0..1200 and the casts cannot overflow.
  return {static_cast<uint32_t>(static_cast<float>(w) * k), static_cast<uint32_t>(static_cast<float>(h) * k)};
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

}  // namespace brisquel::pipeline::encoding
