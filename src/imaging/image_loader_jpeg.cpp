// JPEG decoding with libjpeg: CMYK and embedded colour profiles, baseline photos decoded in bands in parallel.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <omp.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "imaging/color.hpp"

#include "imaging/image_decoders.hpp"
#include "imaging/image_loader.hpp"

namespace brisquel::image_loader::detail {
namespace {

using imaging::Photo;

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
  // The first pass: the longer side the photo may be reduced to (0: full size). Its choice of scale, 1/scale_denom,
  // holds for the bands.
  uint32_t long_side = 0;
  unsigned scale_denom = 1;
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

// The largest of 1/8, 1/4 and 1/2 that keeps the longer side at least `long_side` pixels, else 1.
unsigned reduced_scale(uint32_t width, uint32_t height, uint32_t long_side) {
  if (long_side == 0) return 1;
  const uint32_t longer = std::max(width, height);
  for (const unsigned d : {8u, 4u, 2u}) {
    if ((longer + d - 1) / d >= long_side) return d;
  }
  return 1;
}

// Holds the setjmp; everything it changes lives in the job.
bool jpeg_decode_into(JpegJob* job) {
  auto& c = job->cinfo;
  if (setjmp(job->jump)) return false;
  jpeg_mem_src(&c, job->bytes.data(), static_cast<unsigned long>(job->bytes.size()));
  if (!job->target) jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&c, TRUE);
  if (!job->target) job->scale_denom = reduced_scale(c.image_width, c.image_height, job->long_side);
  c.scale_num = 1;
  c.scale_denom = job->scale_denom;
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
// The first pass takes the longer side it may reduce to; a band takes the first pass's scale.
std::unique_ptr<JpegJob> run_jpeg_job(std::span<const uint8_t> bytes, const DecodeLimits& limits, uint32_t long_side,
                                      unsigned denom, Photo* target, uint32_t first, uint32_t end, bool& ok) {
  auto job = std::make_unique<JpegJob>();
  job->bytes = bytes;
  job->long_side = long_side;
  job->scale_denom = denom;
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

}  // namespace

std::expected<Photo, std::string> decode_jpeg(std::span<const uint8_t> bytes, const DecodeLimits& limits,
                                              uint32_t long_side) {
  bool ok = false;
  auto job = run_jpeg_job(bytes, limits, long_side, 1, nullptr, 0, 0, ok);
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
    auto part =
        run_jpeg_job(bytes, limits, 0, job->scale_denom, &photo, first, std::min(height, first + band), band_ok);
    if (!band_ok) errors[static_cast<size_t>(b)] = std::move(part->error);
  }
  for (auto& e : errors) {
    if (!e.empty()) return std::unexpected(std::move(e));
  }
  if (!job->icc.empty()) color::photo_to_srgb(photo, job->icc);
  return std::move(photo);
}

}  // namespace brisquel::image_loader::detail
