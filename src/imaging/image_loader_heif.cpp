// HEIC, HEIF and AVIF decoding with libheif, converted to sRGB from the image's colour description.
#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "imaging/color.hpp"

#include "imaging/image_decoders.hpp"
#include "imaging/image_loader.hpp"

namespace brisquel::image_loader::detail {
namespace {

using imaging::Photo;

// The release function is a template argument, so the deleter holds no state. unique_ptr calls it
// only for a non-null pointer, so a holder that was never filled frees nothing.
template <typename T, void (*Free)(T*)>
struct HeifDeleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using HeifPtr = std::unique_ptr<T, HeifDeleter<T, Free>>;

// The template argument must have exactly the type void(T*). These wrappers supply it also where
// the libheif function takes a pointer to const, whose type would not match.
void free_heif_context(heif_context* c) { heif_context_free(c); }
void free_heif_handle(heif_image_handle* h) { heif_image_handle_release(h); }
void free_heif_image(heif_image* i) { heif_image_release(i); }

// Copies an interleaved 8-bit plane row by row, because its stride may be larger than a row of
// pixels: 5 RGB pixels take 15 bytes, while the plane may step 16. The plane must have
// Img::kChannels samples per pixel and at least w x h pixels.
template <typename Img>
Photo heif_copy_plane(const uint8_t* plane, int stride, uint32_t w, uint32_t h) {
  Img img(w, h);
  const size_t row_bytes = static_cast<size_t>(w) * Img::kChannels;
  for (uint32_t y = 0; y < h; ++y) std::memcpy(img.row(y), plane + static_cast<size_t>(y) * stride, row_bytes);
  return Photo(std::move(img));
}

// Maps the nclx transfer code to the curves that the colour conversion is told about. Codes
// without a case, such as PQ and HLG, come out as Unsupported, and the decision about them is left
// to photo_to_srgb.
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
  // The description in the file's boxes goes first; the one that came with the decoded image is
  // asked for only when the handle has none.
  heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  if (type == heif_color_profile_type_not_present) type = heif_image_get_color_profile_type(image);
  switch (type) {
    case heif_color_profile_type_prof:
    case heif_color_profile_type_rICC: {
      const size_t size = heif_image_handle_get_raw_color_profile_size(handle);
      // A missing profile or one above 64 MiB is no decoding error: the photo keeps its decoded
      // values. The test comes before the allocation, so a claimed size cannot ask for more than
      // that.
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
        // The second source is the decoded image. raw was freed and set to null first, so the
        // pointer taken over below can only be the one from this call.
        err = heif_image_get_nclx_color_profile(image, &raw);
      }
      // Takes ownership only after both attempts, because each of them writes through &raw. From
      // here on each return frees the profile.
      const std::unique_ptr<heif_color_profile_nclx, void (*)(heif_color_profile_nclx*)> nclx(
          raw, heif_nclx_color_profile_free);
      if (err.code != heif_error_Ok || !nclx) return;
      // Without known primaries there is nothing to convert from, so the photo stays as decoded,
      // whatever the transfer code says.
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

}  // namespace

// Reads the container, checks the declared size, decodes to interleaved RGB or RGBA, checks the
// size again and converts to sRGB. The three holders are destroyed in reverse order: image,
// handle, then the context they came from.
std::expected<Photo, std::string> decode_heif(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  HeifPtr<heif_context, free_heif_context> ctx(heif_context_alloc());
  if (!ctx) return std::unexpected(std::string("out of memory"));
  // libheif refuses larger images itself, also those of tiles and auxiliary images.
  heif_context_set_maximum_image_size_limit(
      ctx.get(), static_cast<int>(std::min<uint64_t>(std::sqrt(static_cast<double>(limits.max_pixels)), 1u << 30)));
  // The context keeps referring to the caller's bytes instead of copying them, so they must stay
  // valid until ctx is destroyed at the end of this function.
  heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
  if (err.code != heif_error_Ok) return std::unexpected(std::string(err.message));
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  if (err.code != heif_error_Ok) return std::unexpected(std::string(err.message));
  // The raw pointer is wrapped only after the error test, so the holder owns nothing but a handle
  // that libheif reported as good.
  HeifPtr<heif_image_handle, free_heif_handle> handle(raw_handle);
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const int hw = heif_image_handle_get_width(handle.get());
  const int hh = heif_image_handle_get_height(handle.get());
  // Tested as int before the casts below: a negative width would turn into a huge unsigned one.
  if (hw <= 0 || hh <= 0) return std::unexpected(fmt::format("image has zero size ({}x{})", hw, hh));
  // Checked on the declared size, before libheif allocates and decodes the pixels; alpha makes it
  // four bytes per pixel instead of three.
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
  // The size is read again from the decoded image, because the copy has to follow the plane that
  // really exists and not the size the handle declared.
  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (!plane || w <= 0 || h <= 0) return std::unexpected(std::string("decoded HEIF image has no pixels"));
  // The limits are applied a second time since the decoded size is what gets allocated for the
  // photo.
  if (auto e = check_limits(static_cast<uint32_t>(w), static_cast<uint32_t>(h), alpha ? 4 : 3, limits)) {
    return std::unexpected(*e);
  }
  Photo photo =
      alpha ? heif_copy_plane<imaging::RgbaImage>(plane, stride, static_cast<uint32_t>(w), static_cast<uint32_t>(h))
            : heif_copy_plane<imaging::RgbImage>(plane, stride, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  // Needs both objects alive, as the colour description may sit in either. The conversion works on
  // the copy in photo, not on libheif's plane.
  heif_to_srgb(handle.get(), image.get(), photo);
  return photo;
}

// Exact, case-sensitive comparison with the whole four-character brand: "avif" matches, "AVIF" or
// "avi" does not.
bool is_heif_brand(std::string_view brand) {
  static constexpr std::array<std::string_view, 12> kBrands = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                                               "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
  return std::find(kBrands.begin(), kBrands.end(), brand) != kBrands.end();
}

}  // namespace brisquel::image_loader::detail
