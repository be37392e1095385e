// Photos with embedded colour profiles come out in sRGB: a known patch of each profile lands on its sRGB value.
// The profiles are made here with LittleCMS; the expected values come from the primaries by plain matrix algebra.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gtest/gtest.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "imaging/color.hpp"
#include "imaging/image_loader.hpp"
#include "pipeline/encoding.hpp"
#include "support/photos.hpp"

using namespace brisquel;
using brisquel::test::Bytes;

namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

// Chromaticity coordinates (x, y) of red, green, blue and white. The three spaces below share one
// white point, so expected_srgb needs no white adaptation between them; a space with another white
// would need that step added.
struct Space {
  double rx, ry, gx, gy, bx, by, wx, wy;
};
constexpr Space kSrgb{0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290};
constexpr Space kAdobe{0.64, 0.33, 0.21, 0.71, 0.15, 0.06, 0.3127, 0.3290};
constexpr Space kP3{0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290};
constexpr double kAdobeGamma = 563.0 / 256.0;

Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Adjugate divided by the determinant. The matrix must not be singular, which holds for primaries
// that do not lie on one line.
Mat3 inverse(const Mat3& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Rows a, b and columns c, d are what is left after striking out row j and column i. Taking
      // them cyclically builds the cofactor's sign in: for i=0, j=1 they are rows 2, 0 and columns
      // 1, 2, which already gives the negated minor.
      const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
      r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
    }
  return r;
}

// Linear RGB to XYZ of a space given by its primaries and white point.
Mat3 to_xyz(const Space& s) {
  // XYZ of a chromaticity at luminance Y = 1. The sRGB white (0.3127, 0.3290) becomes about
  // (0.950, 1, 1.089).
  auto col = [](double x, double y) { return Vec3{x / y, 1.0, (1 - x - y) / y}; };
  const Vec3 r = col(s.rx, s.ry), g = col(s.gx, s.gy), b = col(s.bx, s.by), w = col(s.wx, s.wy);
  const Mat3 p{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
  // The chromaticities fix only the direction of the primaries, not their strength. Solving p * k
  // = w finds the strengths at which RGB (1, 1, 1) adds up to the white point.
  const Vec3 k = mul(inverse(p), w);
  Mat3 m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = p[i][j] * k[j];
  return m;
}

// The two sRGB curves are inverses of each other, with a straight piece near black; their limits
// match because 0.04045 / 12.92 is about 0.0031308.
double srgb_decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double srgb_encode(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

// The sRGB bytes of an 8-bit colour of `space` whose transfer is `decode`.
std::array<double, 3> expected_srgb(const Space& space, double (*decode)(double), std::array<uint8_t, 3> rgb) {
  const Vec3 lin{decode(rgb[0] / 255.0), decode(rgb[1] / 255.0), decode(rgb[2] / 255.0)};
  // Read from the inside out: linear RGB of the source space to XYZ, then XYZ to linear sRGB. The
  // Adobe patch 156, 90, 70 has a linear red of about 0.339 and comes out near 0.434.
  const Vec3 out = mul(inverse(to_xyz(kSrgb)), mul(to_xyz(space), lin));
  std::array<double, 3> bytes{};
  for (int i = 0; i < 3; ++i) {
    // A colour outside sRGB would be clipped in an 8-bit photo but not in this algebra, so the two
    // could not be compared. The margins keep new patches away from both ends.
    EXPECT_GT(out[i], 0.02) << "patch outside sRGB";
    EXPECT_LT(out[i], 0.98) << "patch outside sRGB";
    // Left unrounded, so the tolerance in expect_near has to cover the rounding of the stored byte
    // as well.
    bytes[i] = srgb_encode(out[i]) * 255.0;
  }
  return bytes;
}

double adobe_decode(double v) { return std::pow(v, kAdobeGamma); }

// Takes over the profile handle and closes it, so a caller must not use the handle afterwards.
Bytes save_profile(cmsHPROFILE p) {
  cmsUInt32Number size = 0;
  // With no buffer LittleCMS only reports the size needed; the second call writes into a buffer of
  // that size.
  EXPECT_TRUE(cmsSaveProfileToMem(p, nullptr, &size));
  Bytes icc(size);
  EXPECT_TRUE(cmsSaveProfileToMem(p, icc.data(), &size));
  cmsCloseProfile(p);
  return icc;
}

// Takes over the curve. The three channels share one pointer, so it is freed once, and only after
// the profile has been saved.
Bytes rgb_profile(const Space& s, cmsToneCurve* curve) {
  const cmsCIExyY white{s.wx, s.wy, 1.0};
  const cmsCIExyYTRIPLE prim{{s.rx, s.ry, 1.0}, {s.gx, s.gy, 1.0}, {s.bx, s.by, 1.0}};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  Bytes icc = save_profile(cmsCreateRGBProfile(&white, &prim, curves));
  cmsFreeToneCurve(curve);
  return icc;
}

Bytes adobe_rgb_profile() { return rgb_profile(kAdobe, cmsBuildGamma(nullptr, kAdobeGamma)); }

Bytes display_p3_profile() {
  // Parametric type 4 takes g, a, b, c, d and means (a*x + b)^g from d upwards and c*x below it.
  // These values are the same curve as srgb_decode, which the expected P3 values rely on.
  const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return rgb_profile(kP3, cmsBuildParametricToneCurve(nullptr, 4, params));
}

// A press profile whose inks print 80 % as bright as the plain ink formula says: white paper is sRGB 204.
constexpr double kPaper = 0.8;

// LittleCMS calls this for the nodes of the grid, with ink amounts from 0 (none) to 65535 (full).
// No ink gives 0.8 in the three channels, which is 204 of 255; a zero return would stop the
// sampling.
int cmyk_sampler(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  // The cargo is the sRGB to Lab transform made in cmyk_profile, which must stay alive until the
  // sampling is over.
  auto* to_lab = static_cast<cmsHTRANSFORM>(cargo);
  const double k = in[3] / 65535.0;
  const double rgb[3] = {kPaper * (1 - in[0] / 65535.0) * (1 - k), kPaper * (1 - in[1] / 65535.0) * (1 - k),
                         kPaper * (1 - in[2] / 65535.0) * (1 - k)};
  cmsCIELab lab;
  cmsDoTransform(to_lab, rgb, &lab, 1);
  // The version 2 Lab encoding has to agree with the lut16 table that the profile is saved with;
  // the version 4 encoding scales Lab differently.
  cmsFloat2LabEncodedV2(out, &lab);
  return 1;
}

Bytes cmyk_profile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM to_lab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 2.1);  // a lone grid is saved as a version 2 lut16
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
  // Nine nodes per ink, four inks in, three Lab values out: 6561 nodes. No ink and full ink fall
  // exactly on nodes, and 128 of 255 lies at 4.016 of 8, close to one, so interpolation adds
  // little error to the tested colours.
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  EXPECT_TRUE(cmsStageSampleCLut16bit(clut, cmyk_sampler, to_lab, 0));
  // The pipeline owns the stage from here on, so cmsPipelineFree releases both and the stage gets
  // no free of its own.
  cmsPipelineInsertStage(lut, cmsAT_BEGIN, clut);
  // AToB0 is the direction from ink to Lab, the one needed to read a photo. No table for the way
  // back is written.
  cmsWriteTag(p, cmsSigAToB0Tag, lut);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipelineFree(lut);
  cmsDeleteTransform(to_lab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return save_profile(p);
}

// --- carriers

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// RIFF sizes are little-endian, unlike the PNG fields that be32 writes.
void put_le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Puts the profile into a single APP2 segment right after the two-byte start marker. The 16-bit
// length limits the profile to 65519 bytes; a larger one would have to be split over several
// segments.
Bytes jpeg_with_icc(const Bytes& jpeg, const Bytes& icc) {
  Bytes seg = {0xFF, 0xE2};
  // The length counts itself (2), the tag with its NUL (12), the two sequence bytes and the
  // profile, but not the FF E2 marker.
  const size_t len = 2 + 12 + 2 + icc.size();
  seg.push_back(uint8_t(len >> 8));
  seg.push_back(uint8_t(len));
  const char tag[] = "ICC_PROFILE";
  seg.insert(seg.end(), tag, tag + 12);  // with its NUL
  // Segment number 1, then the segment count 1.
  seg.push_back(1);
  seg.push_back(1);
  seg.insert(seg.end(), icc.begin(), icc.end());
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), seg.begin(), seg.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes png_with_icc(const Bytes& png, const Bytes& icc) {
  uLongf packed_size = compressBound(icc.size());
  Bytes packed(packed_size);
  EXPECT_EQ(compress(packed.data(), &packed_size, icc.data(), icc.size()), Z_OK);
  // compress has replaced the upper bound in packed_size with the real length; the unused tail
  // must not get into the chunk.
  packed.resize(packed_size);
  // Chunk type, the profile name "icc" with its NUL, and compression method 0, followed by the
  // zlib stream.
  Bytes body = {'i', 'C', 'C', 'P', 'i', 'c', 'c', 0, 0};
  body.insert(body.end(), packed.begin(), packed.end());
  // A PNG length leaves out the four type bytes, while the CRC below covers them together with the
  // data.
  Bytes chunk = be32(static_cast<uint32_t>(body.size() - 4));
  chunk.insert(chunk.end(), body.begin(), body.end());
  const Bytes crc = be32(static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  chunk.insert(chunk.end(), crc.begin(), crc.end());
  // The signature takes 8 bytes and IHDR 25 (length 4, type 4, data 13, CRC 4). The profile has to
  // come before the image data.
  Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

// A simple WebP made extended: VP8X with the profile flag, the ICCP chunk, then the image chunk.
Bytes webp_with_icc(const Bytes& webp, const Bytes& icc, uint32_t w, uint32_t h) {
  Bytes chunks = {'V', 'P', '8', 'X'};
  // Ten bytes of payload: one of flags, three reserved, and two 24-bit sizes stored minus one, so
  // width 32 is written as 31, 0, 0.
  put_le32(chunks, 10);
  chunks.push_back(0x20);
  chunks.insert(chunks.end(), 3, 0);
  for (uint32_t v : {w - 1, h - 1})
    for (int i = 0; i < 3; ++i) chunks.push_back(uint8_t(v >> (8 * i)));
  chunks.insert(chunks.end(), {'I', 'C', 'C', 'P'});
  put_le32(chunks, static_cast<uint32_t>(icc.size()));
  chunks.insert(chunks.end(), icc.begin(), icc.end());
  // RIFF chunks start at even offsets. The padding byte is not part of the size written above.
  if (icc.size() % 2) chunks.push_back(0);
  // Skips the old 12-byte RIFF header; a new one is written below. Its size counts the four
  // letters WEBP and the chunks, but not the first eight bytes.
  chunks.insert(chunks.end(), webp.begin() + 12, webp.end());
  Bytes out = {'R', 'I', 'F', 'F'};
  put_le32(out, static_cast<uint32_t>(chunks.size() + 4));
  out.insert(out.end(), {'W', 'E', 'B', 'P'});
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

// A CMYK JPEG as print tools write it (Adobe marker, inverted samples), of one ink colour per half.
Bytes cmyk_jpeg(std::array<uint8_t, 4> left, std::array<uint8_t, 4> right, const Bytes& icc) {
  constexpr int kW = 32, kH = 16;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  // Keeps the four inks as they are instead of turning them into YCCK, and makes libjpeg write the
  // Adobe marker.
  jpeg_set_colorspace(&c, JCS_CMYK);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  // libjpeg accepts the profile only between the start of compression and the first scanline.
  if (!icc.empty()) jpeg_write_icc_profile(&c, icc.data(), static_cast<unsigned>(icc.size()));
  std::vector<uint8_t> row(kW * 4);
  for (int x = 0; x < kW; ++x)
    for (int i = 0; i < 4; ++i) row[x * 4 + i] = uint8_t(255 - (x < kW / 2 ? left : right)[i]);
  while (c.next_scanline < kH) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  // The buffer and its size are final only after jpeg_finish_compress. libjpeg allocated the
  // memory, so it is copied here and freed below.
  Bytes out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

imaging::RgbImage flat(std::array<uint8_t, 3> rgb, uint32_t w = 32, uint32_t h = 16) {
  imaging::RgbImage img(w, h);
  for (size_t i = 0; i < img.pixel_count(); ++i) std::memcpy(&img.data[i * 3], rgb.data(), 3);
  return img;
}

// A failed decode is reported and gives an empty image, which expect_near refuses before it
// touches a pixel.
imaging::RgbImage decode_rgb(const Bytes& bytes) {
  auto photo = image_loader::decode_image(bytes);
  EXPECT_TRUE(photo.has_value()) << (photo ? "" : photo.error());
  return photo ? imaging::to_rgb8(*photo) : imaging::RgbImage();
}

void expect_near(const imaging::RgbImage& img, uint32_t x, uint32_t y, std::array<double, 3> want, double tol) {
  ASSERT_FALSE(img.empty());
  const uint8_t* p = img.pixel(x, y);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], want[i], tol) << "channel " << i;
}

}  // namespace

TEST(ColorProfiles, AdobeRgbPatchLandsOnItsSrgbValueInEveryCarrier) {
  const std::array<uint8_t, 3> patch{156, 90, 70};
  const auto want = expected_srgb(kAdobe, adobe_decode, patch);
  const Bytes icc = adobe_rgb_profile();
  const auto img = flat(patch);
  struct Row {
    const char* carrier;
    Bytes bytes;
    double tol;
  };
  // PNG is lossless, so its tolerance covers only rounding and profile precision; the two lossy
  // carriers get more room even at quality 100.
  const Row rows[] = {
      {"PNG iCCP", png_with_icc(pipeline::encoding::encode_png(img).value(), icc), 1.5},
      {"JPEG APP2", jpeg_with_icc(pipeline::encoding::encode_jpeg(img, 100).value(), icc), 3.0},
      {"WebP ICCP", webp_with_icc(pipeline::encoding::encode_webp(img, 100).value(), icc, img.width, img.height), 4.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.carrier);
    expect_near(decode_rgb(r.bytes), 8, 8, want, r.tol);
  }
  // The reds are the ones that were dull: sRGB needs a stronger red than the stored 156.
  EXPECT_GT(want[0], 170.0);
}

// Colour given by primaries and a transfer (HEIF and AVIF nclx boxes): only sRGB itself is left as it is.
TEST(ColorProfiles, PrimariesAndTransfer) {
  const color::Primaries bt709{0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f};
  const struct {
    const char* what;
    color::Transfer transfer;
    bool converted;
    uint8_t grey;  // what stored grey 128 becomes
  } rows[] = {
      {"BT.709 with the sRGB curve", color::Transfer::Srgb, false, 128},
      {"BT.709 with a linear transfer", color::Transfer::Linear, true, 188},  // linear 0.5 is sRGB 188
      {"an unsupported transfer", color::Transfer::Unsupported, false, 128},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Built anew for each row because photo_to_srgb changes the photo in place.
    imaging::Photo photo = flat({128, 128, 128});
    EXPECT_EQ(color::photo_to_srgb(photo, bt709, r.transfer), r.converted);
    expect_near(imaging::to_rgb8(photo), 8, 8, {double(r.grey), double(r.grey), double(r.grey)}, 1.0);
  }
}

// One expected value checks three routes: a PNG with a profile, bare primaries, and a HEIF file.
// Red 180 should come out near 190, so a photo left unconverted misses even the widest tolerance
// of 4.
TEST(ColorProfiles, DisplayP3PatchLandsOnItsSrgbValue) {
  const std::array<uint8_t, 3> patch{180, 120, 90};
  const auto want = expected_srgb(kP3, srgb_decode, patch);
  const auto img = flat(patch);
  expect_near(decode_rgb(png_with_icc(pipeline::encoding::encode_png(img).value(), display_p3_profile())), 8, 8, want,
              1.5);

  // Colour given by primaries alone, as HEIF nclx boxes give it.
  imaging::Photo described = img;
  ASSERT_TRUE(color::photo_to_srgb(described,
                                   color::Primaries{0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.3127f, 0.3290f},
                                   color::Transfer::Srgb));
  expect_near(imaging::to_rgb8(described), 8, 8, want, 1.5);

  // A phone HEIF photo with its Display P3 profile.
  const Bytes icc = display_p3_profile();
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  // libheif may be built without an HEVC encoder. The skip covers only the HEIF part, since the
  // checks above have already run.
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    heif_context_free(ctx);
    GTEST_SKIP() << "no HEVC encoder in this libheif";
  }
  heif_encoder_set_lossy_quality(encoder, 100);
  heif_image* hi = nullptr;
  heif_image_create(img.width, img.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &hi);
  heif_image_add_plane(hi, heif_channel_interleaved, img.width, img.height, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(hi, heif_channel_interleaved, &stride);
  // Copied row by row because the plane's stride may be larger than width * 3.
  for (uint32_t y = 0; y < img.height; ++y) std::memcpy(plane + y * stride, img.row(y), img.width * 3);
  heif_image_set_raw_color_profile(hi, "prof", icc.data(), icc.size());
  heif_encoding_options* options = heif_encoding_options_alloc();
  heif_image_handle* handle = nullptr;
  ASSERT_EQ(heif_context_encode_image(ctx, hi, encoder, options, &handle).code, heif_error_Ok);
  heif_encoding_options_free(options);
  Bytes heic;
  heif_writer writer{};
  writer.writer_api_version = 1;
  // libheif wants a plain function pointer, so the lambda captures nothing and reaches the output
  // through the user pointer. Appending keeps it right if the data comes in several pieces.
  writer.write = [](heif_context*, const void* data, size_t size, void* user) {
    auto* out = static_cast<Bytes*>(user);
    out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
  };
  heif_context_write(ctx, &writer, &heic);
  heif_image_handle_release(handle);
  heif_image_release(hi);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
  // HEVC rounds through subsampled YCbCr.
  expect_near(decode_rgb(heic), 8, 8, want, 4.0);
  // Untagged, the same file would keep the stored values.
  EXPECT_GT(std::abs(want[0] - 180.0), 8.0);
}

TEST(ColorProfiles, CmykJpegGoesThroughItsProfile) {
  const Bytes icc = cmyk_profile();
  // Magenta plus yellow ink, and half black: 80 % of the plain formula's red and grey.
  const Bytes jpeg = cmyk_jpeg({0, 255, 255, 0}, {0, 0, 0, 128}, icc);
  const auto img = decode_rgb(jpeg);
  expect_near(img, 4, 8, {kPaper * 255, 0, 0}, 3.0);
  // 0.8 * (1 - 128 / 255) * 255 = 101.6, where the plain formula would give 127.
  const double grey = kPaper * (1 - 128 / 255.0) * 255;
  expect_near(img, 28, 8, {grey, grey, grey}, 3.0);

  // Without a profile the plain formula stays: full red.
  const auto plain = decode_rgb(cmyk_jpeg({0, 255, 255, 0}, {0, 0, 0, 128}, {}));
  expect_near(plain, 4, 8, {255, 0, 0}, 3.0);
}

// The PNG round trip is lossless, so the pixels are compared for equality: even a conversion from
// sRGB to sRGB that moved a value by one would fail.
TEST(ColorProfiles, SrgbAndBrokenProfilesLeaveThePixelsAsTheyAre) {
  const auto img = test::block_image(4, 2, 8);
  const Bytes png = pipeline::encoding::encode_png(img).value();
  Bytes srgb = save_profile(cmsCreate_sRGBProfile());
  Bytes broken = adobe_rgb_profile();
  broken.resize(broken.size() / 2);
  for (const Bytes* icc : {&srgb, &broken}) {
    const auto got = decode_rgb(png_with_icc(png, *icc));
    EXPECT_EQ(got.data, img.data);
  }
}
