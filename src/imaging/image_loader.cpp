#include "imaging/image_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <libheif/heif.h>
#include <omp.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "imaging/color.hpp"
#include "imaging/exif.hpp"

namespace brisquel::image_loader {
namespace {

using imaging::Photo;

struct Decoded {
  Photo photo;
  Format format;
};

std::string format_name(Format f) {
  switch (f) {
    case Format::Jpeg:
      return "Jpeg";
    case Format::Png:
      return "Png";
    case Format::WebP:
      return "WebP";
    case Format::Heif:
      return "Heif";
    case Format::Gif:
      return "Gif";
    case Format::Bmp:
      return "Bmp";
    case Format::Tiff:
      return "Tiff";
    case Format::Unknown:
      break;
  }
  return "Unknown";
}

// The photo's dimensions against the pipeline's pixel budget, before anything of its size is allocated.
std::optional<std::string> check_pixels(uint64_t w, uint64_t h, const DecodeLimits& limits) {
  if (w == 0 || h == 0) return fmt::format("image has zero size ({}x{})", w, h);
  if (w > 0xFFFFFFFFu || h > 0xFFFFFFFFu || w * h > limits.max_pixels) {
    return fmt::format("image of {}x{} pixels is larger than the {} megapixels a photo may have (memory budget {} GiB)",
                       w, h, limits.max_pixels / 1000000, kPhotoMemoryBudget >> 30);
  }
  return std::nullopt;
}

std::optional<std::string> check_limits(uint64_t w, uint64_t h, uint64_t bytes_per_pixel, const DecodeLimits& limits) {
  if (auto e = check_pixels(w, h, limits)) return e;
  if (w * h > limits.max_pixel_bytes / bytes_per_pixel) {
    return fmt::format("image of {}x{} pixels exceeds the decoding memory limit of {} MiB", w, h,
                       limits.max_pixel_bytes >> 20);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------- JPEG

struct JpegJob {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  std::jmp_buf jump{};
  std::span<const uint8_t> bytes;
  const DecodeLimits* limits = nullptr;
  std::optional<Photo> photo;
  std::vector<uint8_t> cmyk_row;
  std::vector<uint8_t> icc;  // the embedded colour profile (first pass only)
  std::string error;
  // Band decoding: rows [band_first, band_end) go into `target`, which the first pass allocated.
  Photo* target = nullptr;
  uint32_t band_first = 0;
  uint32_t band_end = 0;
  // Set by the first pass when the rows are to be decoded in bands on several threads.
  bool in_bands = false;
};

// Baseline photos of at least this many pixels are decoded in bands on all cores: each band's decoder entropy-decodes
// the rows above it without reconstructing them, then reconstructs its own rows.
constexpr uint64_t kJpegBandPixels = uint64_t{1} << 20;

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* job = reinterpret_cast<JpegJob*>(cinfo->client_data);
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  job->error = message;
  std::longjmp(job->jump, 1);
}

// A truncated file is an error: libjpeg would otherwise pad the missing rows with grey.
void jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
}

template <typename Img>
void jpeg_read_rows(JpegJob* job, Img& img, uint32_t end) {
  auto& c = job->cinfo;
  while (c.output_scanline < end) {
    std::array<JSAMPROW, 16> rows{};
    const unsigned n = std::min<unsigned>(16, end - c.output_scanline);
    for (unsigned i = 0; i < n; ++i) rows[i] = img.row(c.output_scanline + i);
    jpeg_read_scanlines(&c, rows.data(), n);
  }
}

// CMYK photos (as written by print tools, usually with inverted values) become RGB: through their colour profile
// when they carry one, else by the plain ink formula.
void jpeg_read_cmyk(JpegJob* job, imaging::RgbImage& img) {
  auto& c = job->cinfo;
  const bool inverted = c.saw_Adobe_marker;
  const std::optional<color::CmykConverter> converter =
      job->icc.empty() ? std::nullopt : color::cmyk_converter(job->icc, inverted);
  job->cmyk_row.resize(static_cast<size_t>(c.output_width) * 4);
  while (c.output_scanline < c.output_height) {
    uint8_t* out = img.row(c.output_scanline);
    JSAMPROW row = job->cmyk_row.data();
    jpeg_read_scanlines(&c, &row, 1);
    if (converter) {
      color::convert_cmyk(*converter, row, out, c.output_width);
      continue;
    }
    for (uint32_t x = 0; x < c.output_width; ++x) {
      const uint8_t* p = row + x * 4;
      const unsigned k = inverted ? p[3] : 255u - p[3];
      for (int ch = 0; ch < 3; ++ch) {
        const unsigned v = inverted ? p[ch] : 255u - p[ch];
        out[x * 3 + ch] = static_cast<uint8_t>(v * k / 255);
      }
    }
  }
}

// Holds the setjmp; everything it changes lives in the job.
bool jpeg_decode_into(JpegJob* job) {
  auto& c = job->cinfo;
  if (setjmp(job->jump)) return false;
  jpeg_mem_src(&c, job->bytes.data(), static_cast<unsigned long>(job->bytes.size()));
  if (!job->target) jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&c, TRUE);
  if (!job->target) {
    JOCTET* icc = nullptr;
    unsigned int icc_size = 0;
    if (jpeg_read_icc_profile(&c, &icc, &icc_size) && icc) job->icc.assign(icc, icc + icc_size);
    std::free(icc);
  }
  switch (c.jpeg_color_space) {
    case JCS_GRAYSCALE:
      c.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      c.out_color_space = JCS_CMYK;
      break;
    default:
      c.out_color_space = JCS_RGB;
      break;
  }
  jpeg_calc_output_dimensions(&c);
  const unsigned channels = c.out_color_space == JCS_GRAYSCALE ? 1 : 3;
  if (auto e = check_limits(c.output_width, c.output_height, channels, *job->limits)) {
    job->error = *e;
    return false;
  }
  if (job->target) {
    // One band of a photo whose first pass chose band decoding.
    jpeg_start_decompress(&c);
    if (job->band_first > 0) jpeg_skip_scanlines(&c, job->band_first);
    std::visit(
        [&](auto& img) {
          if constexpr (std::is_same_v<std::decay_t<decltype(img)>, imaging::GrayImage> ||
                        std::is_same_v<std::decay_t<decltype(img)>, imaging::RgbImage>) {
            jpeg_read_rows(job, img, job->band_end);
          }
        },
        *job->target);
    // Only the last band reads on to the end of the image, as a whole decode would.
    if (job->band_end == c.output_height) {
      jpeg_finish_decompress(&c);
    } else {
      jpeg_abort_decompress(&c);
    }
    return true;
  }
  if (c.out_color_space == JCS_GRAYSCALE) {
    job->photo.emplace(imaging::GrayImage(c.output_width, c.output_height));
  } else {
    job->photo.emplace(imaging::RgbImage(c.output_width, c.output_height));
  }
  if (!c.progressive_mode && c.out_color_space != JCS_CMYK && omp_get_max_threads() > 1 &&
      uint64_t{c.output_width} * c.output_height >= kJpegBandPixels) {
    job->in_bands = true;
    return true;
  }
  jpeg_start_decompress(&c);
  if (c.out_color_space == JCS_GRAYSCALE) {
    jpeg_read_rows(job, std::get<imaging::GrayImage>(*job->photo), c.output_height);
  } else if (c.out_color_space == JCS_CMYK) {
    jpeg_read_cmyk(job, std::get<imaging::RgbImage>(*job->photo));
  } else {
    jpeg_read_rows(job, std::get<imaging::RgbImage>(*job->photo), c.output_height);
  }
  jpeg_finish_decompress(&c);
  return true;
}

// Runs one decoder over the bytes: the whole photo, or with `target` set one band of it.
std::unique_ptr<JpegJob> run_jpeg_job(std::span<const uint8_t> bytes, const DecodeLimits& limits, Photo* target,
                                      uint32_t first, uint32_t end, bool& ok) {
  auto job = std::make_unique<JpegJob>();
  job->bytes = bytes;
  job->limits = &limits;
  job->target = target;
  job->band_first = first;
  job->band_end = end;
  job->cinfo.err = jpeg_std_error(&job->err);
  job->err.error_exit = jpeg_fail;
  job->err.emit_message = jpeg_message;
  job->cinfo.client_data = job.get();
  jpeg_create_decompress(&job->cinfo);
  ok = jpeg_decode_into(job.get());
  jpeg_destroy_decompress(&job->cinfo);
  return job;
}

std::expected<Photo, std::string> decode_jpeg(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  bool ok = false;
  auto job = run_jpeg_job(bytes, limits, nullptr, 0, 0, ok);
  if (!ok) return std::unexpected(job->error);
  if (!job->in_bands) {
    if (!job->icc.empty() && std::holds_alternative<imaging::RgbImage>(*job->photo) &&
        job->cinfo.jpeg_color_space != JCS_CMYK && job->cinfo.jpeg_color_space != JCS_YCCK) {
      color::photo_to_srgb(*job->photo, job->icc);
    }
    return std::move(*job->photo);
  }

  Photo& photo = *job->photo;
  const uint32_t height = imaging::height_of(photo);
  const auto threads = static_cast<uint32_t>(omp_get_max_threads());
  // Bands of whole 16-row groups, one per thread.
  const uint32_t band = std::max<uint32_t>(16, (height / threads + 15) / 16 * 16);
  const uint32_t bands = (height + band - 1) / band;
  std::vector<std::string> errors(bands);
#pragma omp parallel for schedule(static, 1)
  for (int64_t b = 0; b < static_cast<int64_t>(bands); ++b) {
    const uint32_t first = static_cast<uint32_t>(b) * band;
    bool band_ok = false;
    auto part = run_jpeg_job(bytes, limits, &photo, first, std::min(height, first + band), band_ok);
    if (!band_ok) errors[static_cast<size_t>(b)] = std::move(part->error);
  }
  for (auto& e : errors) {
    if (!e.empty()) return std::unexpected(std::move(e));
  }
  if (!job->icc.empty()) color::photo_to_srgb(photo, job->icc);
  return std::move(photo);
}

// ----------------------------------------------------------------------------------------------- PNG

constexpr png_alloc_size_t kMaxPngChunkBytes = png_alloc_size_t{8} << 20;

struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  const DecodeLimits* limits = nullptr;
  std::optional<Photo> photo;
  std::vector<png_bytep> rows;
  std::vector<uint8_t> icc;
  std::string error;
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  job->error = message;
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read_mem(png_structp png, png_bytep out, size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (n > job->bytes.size() - job->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, job->bytes.data() + job->pos, n);
  job->pos += n;
}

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
  if (setjmp(png_jmpbuf(png))) return false;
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
  if (png_get_iCCP(png, info, &icc_name, &compression, &icc, &icc_size) == PNG_INFO_iCCP && icc) {
    job->icc.assign(icc, icc + icc_size);
  }
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  const bool wide = png_get_bit_depth(png, info) == 16;
  if (wide) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const unsigned channels = png_get_channels(png, info);
  if (auto e = check_limits(w, h, channels * (wide ? 2u : 1u), *job->limits)) {
    job->error = *e;
    return false;
  }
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
  png_destroy_read_struct(&job->png, &job->info, nullptr);
  if (!ok) return std::unexpected(job->error);
  if (!job->icc.empty()) color::photo_to_srgb(*job->photo, job->icc);
  return std::move(*job->photo);
}

// ---------------------------------------------------------------------------------------------- WebP

std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "WebP decoder ran out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid WebP decoder parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "invalid WebP bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED:
      return "WebP decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "WebP decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "truncated WebP data";
    default:
      return "WebP decoding failed";
  }
}

template <typename Img>
std::expected<Photo, std::string> webp_decode_as(WebPDecoderConfig& config, std::span<const uint8_t> bytes,
                                                 WEBP_CSP_MODE mode) {
  Img img(static_cast<uint32_t>(config.input.width), static_cast<uint32_t>(config.input.height));
  config.output.colorspace = mode;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = img.data.data();
  config.output.u.RGBA.stride = static_cast<int>(img.width * Img::kChannels);
  config.output.u.RGBA.size = img.data.size();
  const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::unexpected(webp_status_text(status));
  return Photo(std::move(img));
}

// The ICCP chunk of an extended WebP (empty when there is none). Chunks are walked within the RIFF size.
std::span<const uint8_t> webp_icc_profile(std::span<const uint8_t> bytes) {
  auto u32 = [&](size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
  };
  if (bytes.size() < 12) return {};
  const size_t end = std::min<uint64_t>(bytes.size(), uint64_t{u32(4)} + 8);
  for (size_t at = 12; at + 8 <= end;) {
    const uint64_t size = u32(at + 4);
    if (size > end - at - 8) return {};
    if (std::memcmp(bytes.data() + at, "ICCP", 4) == 0) return bytes.subspan(at + 8, size);
    // The profile comes before the image data.
    if (std::memcmp(bytes.data() + at, "VP8 ", 4) == 0 || std::memcmp(bytes.data() + at, "VP8L", 4) == 0 ||
        std::memcmp(bytes.data() + at, "ANMF", 4) == 0)
      return {};
    at += 8 + size + (size & 1);
  }
  return {};
}

std::expected<Photo, std::string> decode_webp(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::unexpected(std::string("WebP decoder version mismatch"));
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) return std::unexpected(webp_status_text(status));
  if (config.input.has_animation) return std::unexpected(std::string("animated WebP is not supported"));
  const bool alpha = config.input.has_alpha != 0;
  if (auto e = check_limits(static_cast<uint32_t>(config.input.width), static_cast<uint32_t>(config.input.height),
                            alpha ? 4 : 3, limits)) {
    return std::unexpected(*e);
  }
  config.options.use_threads = 1;
  auto photo = alpha ? webp_decode_as<imaging::RgbaImage>(config, bytes, MODE_RGBA)
                     : webp_decode_as<imaging::RgbImage>(config, bytes, MODE_RGB);
  if (photo) {
    if (const auto icc = webp_icc_profile(bytes); !icc.empty()) color::photo_to_srgb(*photo, icc);
  }
  return photo;
}

// ---------------------------------------------------------------------------------------------- HEIF

template <typename T, void (*Free)(T*)>
struct HeifDeleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using HeifPtr = std::unique_ptr<T, HeifDeleter<T, Free>>;

void free_heif_context(heif_context* c) { heif_context_free(c); }
void free_heif_handle(heif_image_handle* h) { heif_image_handle_release(h); }
void free_heif_image(heif_image* i) { heif_image_release(i); }

template <typename Img>
Photo heif_copy_plane(const uint8_t* plane, int stride, uint32_t w, uint32_t h) {
  Img img(w, h);
  const size_t row_bytes = static_cast<size_t>(w) * Img::kChannels;
  for (uint32_t y = 0; y < h; ++y) std::memcpy(img.row(y), plane + static_cast<size_t>(y) * stride, row_bytes);
  return Photo(std::move(img));
}

color::Transfer heif_transfer(heif_transfer_characteristics t) {
  switch (t) {
    case heif_transfer_characteristic_IEC_61966_2_1:
    case heif_transfer_characteristic_unspecified:
    // Camera encodings of the BT.709 family are shown with the sRGB curve like untagged photos.
    case heif_transfer_characteristic_ITU_R_BT_709_5:
    case heif_transfer_characteristic_ITU_R_BT_601_6:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_10bit:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_12bit:
      return color::Transfer::Srgb;
    case heif_transfer_characteristic_linear:
      return color::Transfer::Linear;
    default:
      return color::Transfer::Unsupported;
  }
}

// The colour description of the primary image: an ICC profile, or primaries and transfer of an nclx box (in the
// file's boxes, else in the coded stream, which libheif hands over with the decoded image).
void heif_to_srgb(const heif_image_handle* handle, const heif_image* image, Photo& photo) {
  heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  if (type == heif_color_profile_type_not_present) type = heif_image_get_color_profile_type(image);
  switch (type) {
    case heif_color_profile_type_prof:
    case heif_color_profile_type_rICC: {
      const size_t size = heif_image_handle_get_raw_color_profile_size(handle);
      if (size == 0 || size > (size_t{64} << 20)) return;
      std::vector<uint8_t> icc(size);
      if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code != heif_error_Ok) return;
      color::photo_to_srgb(photo, icc);
      return;
    }
    case heif_color_profile_type_nclx: {
      // libheif may hand over a profile also with an error (unknown primaries): it is freed either way.
      heif_color_profile_nclx* raw = nullptr;
      heif_error err = heif_image_handle_get_nclx_color_profile(handle, &raw);
      if (err.code != heif_error_Ok) {
        heif_nclx_color_profile_free(raw);
        raw = nullptr;
        err = heif_image_get_nclx_color_profile(image, &raw);
      }
      const std::unique_ptr<heif_color_profile_nclx, void (*)(heif_color_profile_nclx*)> nclx(
          raw, heif_nclx_color_profile_free);
      if (err.code != heif_error_Ok || !nclx) return;
      if (nclx->color_primaries != heif_color_primaries_unspecified) {
        const color::Primaries p{nclx->color_primary_red_x,   nclx->color_primary_red_y,  nclx->color_primary_green_x,
                                 nclx->color_primary_green_y, nclx->color_primary_blue_x, nclx->color_primary_blue_y,
                                 nclx->color_primary_white_x, nclx->color_primary_white_y};
        color::photo_to_srgb(photo, p, heif_transfer(nclx->transfer_characteristics));
      }
      return;
    }
    default:
      return;
  }
}

std::expected<Photo, std::string> decode_heif(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  HeifPtr<heif_context, free_heif_context> ctx(heif_context_alloc());
  if (!ctx) return std::unexpected(std::string("out of memory"));
  // libheif refuses larger images itself, also those of tiles and auxiliary images.
  heif_context_set_maximum_image_size_limit(
      ctx.get(), static_cast<int>(std::min<uint64_t>(std::sqrt(static_cast<double>(limits.max_pixels)), 1u << 30)));
  heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
  if (err.code != heif_error_Ok) return std::unexpected(std::string(err.message));
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  if (err.code != heif_error_Ok) return std::unexpected(std::string(err.message));
  HeifPtr<heif_image_handle, free_heif_handle> handle(raw_handle);
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const int hw = heif_image_handle_get_width(handle.get());
  const int hh = heif_image_handle_get_height(handle.get());
  if (hw <= 0 || hh <= 0) return std::unexpected(fmt::format("image has zero size ({}x{})", hw, hh));
  if (auto e = check_limits(static_cast<uint32_t>(hw), static_cast<uint32_t>(hh), alpha ? 4 : 3, limits)) {
    return std::unexpected(*e);
  }
  heif_image* raw_image = nullptr;
  // libheif applies the file's own rotation and mirroring.
  err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
  if (err.code != heif_error_Ok) return std::unexpected(std::string(err.message));
  HeifPtr<heif_image, free_heif_image> image(raw_image);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (!plane || w <= 0 || h <= 0) return std::unexpected(std::string("decoded HEIF image has no pixels"));
  if (auto e = check_limits(static_cast<uint32_t>(w), static_cast<uint32_t>(h), alpha ? 4 : 3, limits)) {
    return std::unexpected(*e);
  }
  Photo photo =
      alpha ? heif_copy_plane<imaging::RgbaImage>(plane, stride, static_cast<uint32_t>(w), static_cast<uint32_t>(h))
            : heif_copy_plane<imaging::RgbImage>(plane, stride, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  heif_to_srgb(handle.get(), image.get(), photo);
  return photo;
}

bool is_heif_brand(std::string_view brand) {
  static constexpr std::array<std::string_view, 12> kBrands = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                                               "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
  return std::find(kBrands.begin(), kBrands.end(), brand) != kBrands.end();
}

// --------------------------------------------------------------------------------------------- files

std::string os_error(int code) { return os_error_text(code); }

// Reads a regular file of at most kMaxPhotoFileBytes. The open never blocks (a FIFO named like a photo is refused,
// not waited on) and a file that grows while it is read is cut at the cap.
std::expected<std::vector<uint8_t>, std::string> read_whole_file(const std::filesystem::path& path) {
  if (auto ok = paths::check_no_nul(path.native()); !ok) return std::unexpected(std::move(ok.error()));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(os_error(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(st.st_mode) ? os_error(EISDIR)
                                               : std::string("not a regular file (a device, pipe or socket)"));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxPhotoFileBytes) {
    ::close(fd);
    return std::unexpected(
        fmt::format("the file is larger than the {} MiB a photo file may have", kMaxPhotoFileBytes >> 20));
  }
  // One byte more than the expected size, so the end of the file is seen without growing the buffer.
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > kMaxPhotoFileBytes) {
        ::close(fd);
        return std::unexpected(
            fmt::format("the file is larger than the {} MiB a photo file may have", kMaxPhotoFileBytes >> 20));
      }
      bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxPhotoFileBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(os_error(e));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(used);
  return bytes;
}

std::string lower_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = name.substr(dot + 1);
  if (!json::is_valid_utf8(ext)) return {};
  return text::ascii_lower(ext);
}

bool is_heif_extension(std::string_view ext) { return ext == "heic" || ext == "heif" || ext == "avif"; }

void register_heif_hooks() {
  heif_init(nullptr);
  logging::info(kLogTarget, "[image_loader] HEIC/HEIF/AVIF decoding hooks registered");
}

std::once_flag heif_registration;

std::expected<Decoded, std::string> decode_with_format(std::span<const uint8_t> bytes, Format hint,
                                                       const DecodeLimits& limits) {
  if (bytes.empty()) return std::unexpected(std::string("the file is empty"));
  Format format = format_from_content(bytes.first(std::min<size_t>(bytes.size(), 256)));
  if (format == Format::Unknown) format = hint;
  std::expected<Photo, std::string> photo = std::unexpected(std::string("The image format could not be determined"));
  switch (format) {
    case Format::Jpeg:
      photo = decode_jpeg(bytes, limits);
      break;
    case Format::Png:
      photo = decode_png(bytes, limits);
      break;
    case Format::WebP:
      photo = decode_webp(bytes, limits);
      break;
    case Format::Heif:
      photo = decode_heif(bytes, limits);
      break;
    case Format::Gif:
    case Format::Bmp:
    case Format::Tiff:
      photo = std::unexpected(fmt::format("The image format {} is not supported", format_name(format)));
      break;
    case Format::Unknown:
      break;
  }
  if (!photo) return std::unexpected(std::move(photo.error()));
  return Decoded{std::move(*photo), format};
}

}  // namespace

Format format_from_content(std::span<const uint8_t> h) {
  auto has = [&](size_t at, std::string_view sig) {
    return h.size() >= at + sig.size() && std::memcmp(h.data() + at, sig.data(), sig.size()) == 0;
  };
  if (has(0, "\xFF\xD8\xFF")) return Format::Jpeg;
  if (has(0, "\x89PNG\r\n\x1A\n")) return Format::Png;
  if (has(0, "RIFF") && has(8, "WEBP")) return Format::WebP;
  if (has(4, "ftyp") && h.size() >= 12) {
    const uint32_t box = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
    if (is_heif_brand(std::string_view(reinterpret_cast<const char*>(h.data()) + 8, 4))) return Format::Heif;
    // Compatible brands follow the minor version, up to the end of the box.
    const size_t end = std::min<size_t>(h.size(), box);
    for (size_t at = 16; at + 4 <= end; at += 4) {
      if (is_heif_brand(std::string_view(reinterpret_cast<const char*>(h.data()) + at, 4))) return Format::Heif;
    }
    return Format::Unknown;
  }
  if (has(0, "GIF87a") || has(0, "GIF89a")) return Format::Gif;
  if (has(0, "BM")) return Format::Bmp;
  if (has(0, std::string_view("II*\0", 4)) || has(0, std::string_view("MM\0*", 4))) return Format::Tiff;
  return Format::Unknown;
}

Format format_from_extension(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif" || ext == "jpe") return Format::Jpeg;
  if (ext == "png") return Format::Png;
  if (ext == "webp") return Format::WebP;
  if (is_heif_extension(ext)) return Format::Heif;
  if (ext == "gif") return Format::Gif;
  if (ext == "bmp") return Format::Bmp;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  return Format::Unknown;
}

std::expected<Photo, std::string> decode_image(std::span<const uint8_t> bytes, Format hint,
                                               const DecodeLimits& limits) {
  std::call_once(heif_registration, register_heif_hooks);
  auto decoded = decode_with_format(bytes, hint, limits);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->photo);
}

std::expected<Photo, std::string> load_image(const std::filesystem::path& path) {
  std::call_once(heif_registration, register_heif_hooks);
  const std::string shown = json::utf8_lossy(path.native());
  const std::string ext = lower_extension(path);
  const DecodeLimits limits;

  uint16_t orientation = 1;
  std::expected<Decoded, std::string> decoded = [&]() -> std::expected<Decoded, std::string> {
    auto bytes = read_whole_file(path);
    auto result = bytes ? decode_with_format(*bytes, format_from_extension(ext), limits)
                        : std::expected<Decoded, std::string>(std::unexpected(bytes.error()));
    if (!result && !is_heif_extension(ext))
      return std::unexpected(fmt::format("Failed to open {}: {}", shown, result.error()));
    if (!result) {
      logging::warn(kLogTarget, "[image_loader] HEIF decode failed for {}, retrying with content-based detection: {}",
                    shown, result.error());
      if (!bytes) return std::unexpected(fmt::format("Failed to read {}: {}", shown, bytes.error()));
      result = decode_with_format(*bytes, Format::Unknown, limits);
      if (!result) return std::unexpected(fmt::format("Failed to decode {}: {}", shown, result.error()));
    }
    if (result->format != Format::Heif) {
      orientation = exif::read_orientation(exif::memory_source(*bytes)).value_or(1);
    }
    return result;
  }();
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // HEIF-family photos were already turned by libheif; their EXIF orientation would turn them twice.
  return apply_orientation(std::move(decoded->photo), orientation);
}

Photo apply_orientation(Photo photo, uint16_t orientation) {
  switch (orientation) {
    case 2:
      return imaging::flip_horizontal(photo);
    case 3:
      return imaging::rotate180(photo);
    case 4:
      return imaging::flip_vertical(photo);
    case 5:
      return imaging::transpose(photo);
    case 6:
      return imaging::rotate90(photo);
    case 7:
      return imaging::transverse(photo);
    case 8:
      return imaging::rotate270(photo);
    default:
      return photo;
  }
}

Photo apply_source_rotation(Photo photo, uint32_t degrees) {
  switch (degrees) {
    case 0:
      return photo;
    case 90:
      return imaging::rotate90(photo);
    case 180:
      return imaging::rotate180(photo);
    case 270:
      return imaging::rotate270(photo);
    default:
      logging::warn(kLogTarget, "[image_loader] unexpected source_rotation value: {}°, ignoring", degrees);
      return photo;
  }
}

bool is_supported_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 8> kSupported = {"jpg",  "jpeg", "jfif", "png",
                                                                 "webp", "heic", "heif", "avif"};
  const std::string lower = text::ascii_lower(ext);
  return std::find(kSupported.begin(), kSupported.end(), lower) != kSupported.end();
}

std::expected<std::vector<std::filesystem::path>, std::string> list_images_in_folder(
    const std::filesystem::path& folder) {
  if (auto ok = paths::check_no_nul(folder.native()); !ok)
    return std::unexpected(fmt::format("Failed to read folder {}: {}", json::utf8_lossy(folder.native()), ok.error()));
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to read folder {}: {}", json::utf8_lossy(folder.native()), os_error_text(ec)));
  }
  std::vector<std::filesystem::path> found;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path full = folder / it->path().filename();
    const std::string ext = lower_extension(full);
    if (ext.empty() || !is_supported_extension(ext)) continue;
    std::error_code file_ec;
    if (!std::filesystem::is_regular_file(full, file_ec)) continue;
    found.push_back(full);
  }
  std::sort(found.begin(), found.end(),
            [](const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() < b.native(); });
  return found;
}

}  // namespace brisquel::image_loader
