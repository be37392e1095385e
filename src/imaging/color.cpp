/*
 * Builds LittleCMS transforms from an ICC profile or from chromaticities plus a transfer, and runs
 * them over pixels. The two photo entry points first turn away input that needs no conversion or
 * cannot have one, then meet in convert_with, which picks the pixel format from the variant's type
 * and rewrites the rows in place. CMYK goes separately: a converter is built once and then applied
 * to caller buffers. Profiles and transforms are held by owning pointers, so early returns release
 * them.
 */
#include "imaging/color.hpp"

#include <lcms2.h>

#include <array>
#include <cmath>
#include <mutex>
#include <type_traits>

#include "base/logging.hpp"

namespace brisquel::color {
namespace {

constexpr const char* kTarget = "brisquel_lib::color";

void quiet_errors(cmsContext, cmsUInt32Number, const char*) {}

void init_once() {
  // The handler is process-wide state in LittleCMS, so it is installed once even when several
  // threads load photos together. After that, failures show up as null results.
  static std::once_flag once;
  std::call_once(once, [] { cmsSetLogErrorHandler(quiet_errors); });
}

struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct TransformDeleter {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

Profile open_profile(std::span<const uint8_t> icc) {
  init_once();
  // The size cap keeps the narrowing to cmsUInt32Number lossless; an empty or oversized blob
  // yields the same null as a failed open.
  if (icc.empty() || icc.size() > (uint64_t{1} << 31)) return nullptr;
  return Profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
}

Profile srgb_profile() {
  init_once();
  return Profile(cmsCreate_sRGBProfile());
}

double srgb_decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// True for a matrix-shaper RGB profile whose colorants and curves are those of sRGB; converting it would only
// cost time and add rounding.
bool describes_srgb(cmsHPROFILE p) {
  static const std::array<cmsTagSignature, 3> kColorants = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                                            cmsSigBlueColorantTag};
  static const std::array<cmsTagSignature, 3> kCurves = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  const Profile srgb = srgb_profile();
  for (size_t i = 0; i < 3; ++i) {
    // Tag pointers belong to their profile and must not be freed here; a null means the tag is
    // absent or unreadable.
    const auto* ours = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, kColorants[i]));
    const auto* want = static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb.get(), kColorants[i]));
    if (!ours || !want) return false;
    if (std::abs(ours->X - want->X) > 0.003 || std::abs(ours->Y - want->Y) > 0.003 ||
        std::abs(ours->Z - want->Z) > 0.003)
      return false;
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(p, kCurves[i]));
    if (!curve) return false;
    // Sixteen samples from 1/16 to 1 stand for the whole curve. A plain 2.2 gamma is told apart
    // from sRGB: at x = 0.75 it gives 0.531 against 0.523, beyond the 0.004 tolerance.
    for (int k = 1; k <= 16; ++k) {
      const double x = k / 16.0;
      if (std::abs(cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(x)) - srgb_decode(x)) > 0.004)
        return false;
    }
  }
  return true;
}

template <typename Img>
constexpr cmsUInt32Number lcms_format() {
  using T = typename Img::Sample;
  constexpr int c = Img::kChannels;
  if constexpr (std::is_same_v<T, uint8_t> && c == 3) return TYPE_RGB_8;
  if constexpr (std::is_same_v<T, uint8_t> && c == 4) return TYPE_RGBA_8;
  if constexpr (std::is_same_v<T, uint16_t> && c == 3) return TYPE_RGB_16;
  if constexpr (std::is_same_v<T, uint16_t> && c == 4) return TYPE_RGBA_16;
  // Zero marks the grey and float layouts, for which convert_with compiles to a plain false
  // return.
  return 0;
}

// Runs the transform over the image's rows in place, in parallel (the transform keeps no per-call cache).
template <typename Img>
void transform_rows(cmsHTRANSFORM t, Img& img) {
  const int64_t rows = img.height;
  const bool parallel = static_cast<int64_t>(img.pixel_count()) * Img::kChannels >= imaging::kParallelWork;
#pragma omp parallel for schedule(static) if (parallel)
  for (int64_t y = 0; y < rows; ++y) {
    auto* row = img.row(static_cast<uint32_t>(y));
    cmsDoTransform(t, row, row, img.width);
  }
}

bool convert_with(imaging::Photo& photo, cmsHPROFILE source) {
  return std::visit(
      [&](auto& img) -> bool {
        using Img = std::decay_t<decltype(img)>;
        constexpr cmsUInt32Number format = lcms_format<Img>();
        if constexpr (format == 0) {
          return false;
        } else {
          const Profile srgb = srgb_profile();
          // The cache is off because one transform is shared by the row threads, and a remembered
          // last pixel would be state they race on.
          const cmsUInt32Number flags = cmsFLAGS_NOCACHE | (Img::kChannels == 4 ? cmsFLAGS_COPY_ALPHA : 0);
          const Transform t(cmsCreateTransform(source, format, srgb.get(), format, INTENT_PERCEPTUAL, flags));
          if (!t) return false;
          transform_rows(t.get(), img);
          return true;
        }
      },
      photo);
}

// The sRGB transfer as a parametric curve.
cmsToneCurve* srgb_curve() {
  // In LittleCMS's type 4 the order is g, a, b, c, d: (a*x + b)^g from d upwards and c*x below,
  // the same curve srgb_decode computes.
  const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, params);
}

bool near(float a, float b) { return std::abs(a - b) < 0.002f; }

}  // namespace

bool photo_to_srgb(imaging::Photo& photo, std::span<const uint8_t> icc) {
  const Profile source = open_profile(icc);
  if (!source) {
    logging::warn(kTarget, "[color] the embedded colour profile is unreadable; the photo is taken as sRGB");
    return false;
  }
  if (cmsGetColorSpace(source.get()) != cmsSigRgbData || describes_srgb(source.get())) return false;
  return convert_with(photo, source.get());
}

bool photo_to_srgb(imaging::Photo& photo, const Primaries& p, Transfer transfer) {
  if (transfer == Transfer::Unsupported) return false;
  const bool bt709 = near(p.red_x, 0.64f) && near(p.red_y, 0.33f) && near(p.green_x, 0.30f) && near(p.green_y, 0.60f) &&
                     near(p.blue_x, 0.15f) && near(p.blue_y, 0.06f) && near(p.white_x, 0.3127f) &&
                     near(p.white_y, 0.3290f);
  if (bt709 && transfer == Transfer::Srgb) return false;
  // Written as negated comparisons so that NaN is refused along with zero and negatives;
  // converting xyY to XYZ divides by y.
  if (!(p.white_y > 0.0f) || !(p.red_y > 0.0f) || !(p.green_y > 0.0f) || !(p.blue_y > 0.0f)) return false;
  init_once();
  const cmsCIExyY white{p.white_x, p.white_y, 1.0};
  const cmsCIExyYTRIPLE primaries{{p.red_x, p.red_y, 1.0}, {p.green_x, p.green_y, 1.0}, {p.blue_x, p.blue_y, 1.0}};
  cmsToneCurve* curve = transfer == Transfer::Srgb ? srgb_curve() : cmsBuildGamma(nullptr, 1.0);
  if (!curve) return false;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  const Profile source(cmsCreateRGBProfile(&white, &primaries, curves));
  // The profile keeps its own copies of the curve, so the single one shared by three channels is
  // freed once, whether or not creation succeeded.
  cmsFreeToneCurve(curve);
  if (!source) return false;
  return convert_with(photo, source.get());
}

std::optional<CmykConverter> cmyk_converter(std::span<const uint8_t> icc, bool inverted) {
  const Profile source = open_profile(icc);
  if (!source || cmsGetColorSpace(source.get()) != cmsSigCmykData) return std::nullopt;
  const Profile srgb = srgb_profile();
  void* t = cmsCreateTransform(source.get(), inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb.get(), TYPE_RGB_8,
                               INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
  if (!t) return std::nullopt;
  // The transform does not need the profiles after creation, so both may close on return; the last
  // converter copy deletes it.
  return CmykConverter{std::shared_ptr<void>(t, TransformDeleter{})};
}

void convert_cmyk(const CmykConverter& converter, const uint8_t* cmyk, uint8_t* rgb, uint32_t n) {
  cmsDoTransform(converter.transform.get(), cmyk, rgb, n);
}

}  // namespace brisquel::color
