/*
 * Turns photo files or bytes in memory into decoded photos and lists the photos of a folder.
 * load_image reads the whole file under a size cap, decode_with_format chooses the codec from the
 * content and falls back to a hint, and the EXIF orientation is then applied to the pixels.
 * decode_image shares the decoding step but applies no EXIF orientation. Both entry points first
 * register libheif through one shared once-flag. Failures travel as text in std::expected, and
 * load_image adds the path to them.
 */
#include "imaging/image_loader.hpp"

#include <fcntl.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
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
#include "imaging/exif.hpp"
#include "imaging/image_decoders.hpp"

namespace brisquel::image_loader {
namespace {

using imaging::Photo;

// Carries the format that was really decoded, which may differ from the extension; load_image
// needs it to decide whether EXIF orientation still applies.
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

}  // namespace

namespace detail {

// The photo's dimensions against the pipeline's pixel budget, before anything of its size is allocated.
std::optional<std::string> check_pixels(uint64_t w, uint64_t h, const DecodeLimits& limits) {
  if (w == 0 || h == 0) return fmt::format("image has zero size ({}x{})", w, h);
  // Both sides are held to 32 bits before they are multiplied, so the product fits in 64 bits. The
  // default budget is 4 GiB / 36 = 119304647 pixels, so 12000x10000 is refused.
  if (w > 0xFFFFFFFFu || h > 0xFFFFFFFFu || w * h > limits.max_pixels) {
    return fmt::format("image of {}x{} pixels is larger than the {} megapixels a photo may have (memory budget {} GiB)",
                       w, h, limits.max_pixels / 1000000, kPhotoMemoryBudget >> 30);
  }
  return std::nullopt;
}

std::optional<std::string> check_limits(uint64_t w, uint64_t h, uint64_t bytes_per_pixel, const DecodeLimits& limits) {
  if (auto e = check_pixels(w, h, limits)) return e;
  // Dividing the limit avoids overflow in the product; bytes_per_pixel must not be 0. With the
  // default 512 MiB, 8 bytes per pixel allow 67108864 pixels, so 10000x8000 passes the pixel
  // budget but fails here. At 4 bytes per pixel the pixel budget is the tighter of the two.
  if (w * h > limits.max_pixel_bytes / bytes_per_pixel) {
    return fmt::format("image of {}x{} pixels exceeds the decoding memory limit of {} MiB", w, h,
                       limits.max_pixel_bytes >> 20);
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

using detail::decode_heif;
using detail::decode_jpeg;
using detail::decode_png;
using detail::decode_webp;
using detail::is_heif_brand;

// --------------------------------------------------------------------------------------------- files

std::string os_error(int code) { return os_error_text(code); }

// Reads a regular file of at most kMaxPhotoFileBytes. The open never blocks (a FIFO named like a photo is refused,
// not waited on) and a file that grows while it is read is cut at the cap.
std::expected<std::vector<uint8_t>, std::string> read_whole_file(const std::filesystem::path& path) {
  // open() stops at the first NUL, so a path containing one would name a different file.
  if (auto ok = paths::check_no_nul(path.native()); !ok) return std::unexpected(std::move(ok.error()));
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  // Examines the open descriptor rather than the path, so the checks below hold for the very file
  // that is read, even if the path is replaced.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(os_error(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // Opening a directory read-only succeeds, so the usual "is a directory" error has to be
    // produced here.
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
    // A full buffer means the end has not been seen yet. For a 1000-byte file the buffer has 1001
    // bytes, so the second read asks for one byte and gets 0. If the file has grown, the buffer
    // doubles up to one byte over the cap, and filling that proves the file too large. This also
    // keeps read() from being asked for 0 bytes, whose result would look like the end.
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
  // Drops the spare byte, and also the unused tail when the file shrank after fstat.
  bytes.resize(used);
  return bytes;
}

// Gives "jpg" for "photo.JPG", and an empty string for a name without a dot, a hidden file such as
// ".jpg", or an extension that is not valid UTF-8.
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
  logging::info(kTarget, "[image_loader] HEIC/HEIF/AVIF decoding hooks registered");
}

// Shared by decode_image and load_image: the first call registers, and concurrent callers wait
// until it is done.
std::once_flag heif_registration;

std::expected<Decoded, std::string> decode_with_format(std::span<const uint8_t> bytes, Format hint,
                                                       const DecodeLimits& limits, uint32_t long_side = 0) {
  if (bytes.empty()) return std::unexpected(std::string("the file is empty"));
  // The leading 256 bytes cover the fixed signatures and leave room for a list of compatible
  // brands in an ftyp box.
  Format format = format_from_content(bytes.first(std::min<size_t>(bytes.size(), 256)));
  // Content wins over the hint: a PNG named photo.jpg is decoded as PNG.
  if (format == Format::Unknown) format = hint;
  // This error stays in place when neither the content nor the hint gives a format.
  std::expected<Photo, std::string> photo = std::unexpected(std::string("The image format could not be determined"));
  switch (format) {
    case Format::Jpeg:
      // Only the JPEG decoder can shrink while decoding; the other formats ignore long_side and
      // come out at full size.
      photo = decode_jpeg(bytes, limits, long_side);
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

// Matches signatures with a length check on each, so input of any size, even empty, is accepted.
Format format_from_content(std::span<const uint8_t> h) {
  auto has = [&](size_t at, std::string_view sig) {
    return h.size() >= at + sig.size() && std::memcmp(h.data() + at, sig.data(), sig.size()) == 0;
  };
  if (has(0, "\xFF\xD8\xFF")) return Format::Jpeg;
  if (has(0, "\x89PNG\r\n\x1A\n")) return Format::Png;
  if (has(0, "RIFF") && has(8, "WEBP")) return Format::WebP;
  // The major brand occupies bytes 8 to 11, so at least 12 bytes are needed before it can be read.
  if (has(4, "ftyp") && h.size() >= 12) {
    const uint32_t box = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
    if (is_heif_brand(std::string_view(reinterpret_cast<const char*>(h.data()) + 8, 4))) return Format::Heif;
    // Compatible brands follow the minor version, up to the end of the box.
    const size_t end = std::min<size_t>(h.size(), box);
    // Steps through four-byte brands: a box of 24 bytes has them at 16 and 20. The end is also
    // limited to the bytes at hand, because the box size comes from the file.
    for (size_t at = 16; at + 4 <= end; at += 4) {
      if (is_heif_brand(std::string_view(reinterpret_cast<const char*>(h.data()) + at, 4))) return Format::Heif;
    }
    // Other ftyp files, such as videos, share this layout; they stay Unknown, which leaves the
    // decision to the caller's hint.
    return Format::Unknown;
  }
  if (has(0, "GIF87a") || has(0, "GIF89a")) return Format::Gif;
  if (has(0, "BM")) return Format::Bmp;
  // The explicit length matters: built from the bare literal, the view would end at the first NUL
  // and "MM\0*" would match any content starting with "MM".
  if (has(0, std::string_view("II*\0", 4)) || has(0, std::string_view("MM\0*", 4))) return Format::Tiff;
  return Format::Unknown;
}

// Compares exactly, so the caller must pass lower case without the dot. It knows more extensions
// than is_supported_extension, so that an unsupported GIF, BMP or TIFF can be named in the error.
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

std::expected<Photo, std::string> load_image(const std::filesystem::path& path, uint32_t long_side) {
  std::call_once(heif_registration, register_heif_hooks);
  // A path is arbitrary bytes; messages and the log get a readable UTF-8 form, while the file
  // itself is opened by the original path.
  const std::string shown = json::utf8_lossy(path.native());
  const std::string ext = lower_extension(path);
  const DecodeLimits limits;

  uint16_t orientation = 1;
  // The lambda owns the file's bytes, so they are freed before apply_orientation may need a second
  // copy of the pixels. It also sets orientation as a side effect, which stays 1 for HEIF photos.
  std::expected<Decoded, std::string> decoded = [&]() -> std::expected<Decoded, std::string> {
    auto bytes = read_whole_file(path);
    auto result = bytes ? decode_with_format(*bytes, format_from_extension(ext), limits, long_side)
                        : std::expected<Decoded, std::string>(std::unexpected(bytes.error()));
    if (!result && !is_heif_extension(ext))
      return std::unexpected(fmt::format("Failed to open {}: {}", shown, result.error()));
    if (!result) {
      logging::warn(kTarget, "[image_loader] HEIF decode failed for {}, retrying with content-based detection: {}",
                    shown, result.error());
      if (!bytes) return std::unexpected(fmt::format("Failed to read {}: {}", shown, bytes.error()));
      // Without the extension as a hint, content that matches no signature now ends in "could not
      // be determined" rather than an error from the HEIF decoder.
      result = decode_with_format(*bytes, Format::Unknown, limits, long_side);
      if (!result) return std::unexpected(fmt::format("Failed to decode {}: {}", shown, result.error()));
    }
    // Tests the decoded format, not the extension: a JPEG named photo.heic still needs its EXIF
    // orientation applied.
    if (result->format != Format::Heif) {
      // A photo with no readable EXIF block counts as upright.
      orientation = exif::read_orientation(exif::memory_source(*bytes)).value_or(1);
    }
    return result;
  }();
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // HEIF-family photos were already turned by libheif; their EXIF orientation would turn them twice.
  return apply_orientation(std::move(decoded->photo), orientation);
}

// Values 2, 4, 5 and 7 include a mirroring. Values 5 to 8 swap the sides, so a 4000x3000 photo
// with orientation 6 becomes 3000x4000.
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
    // Angles are not reduced to one turn: 360 also ends here, with a warning and the photo
    // unchanged.
    default:
      logging::warn(kTarget, "[image_loader] unexpected source_rotation value: {}°, ignoring", degrees);
      return photo;
  }
}

// Takes the extension without its dot, in any case. It is narrower than format_from_extension:
// "jpe", "gif", "bmp" and "tif" are not listed.
bool is_supported_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 8> kSupported = {"jpg",  "jpeg", "jfif", "png",
                                                                 "webp", "heic", "heif", "avif"};
  const std::string lower = text::ascii_lower(ext);
  return std::find(kSupported.begin(), kSupported.end(), lower) != kSupported.end();
}

// Does not descend into subfolders. A folder that cannot be opened is an error, while one without
// photos gives an empty list.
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
    // The name is tested before the file system is asked, so entries that are not photos by name
    // cost no further lookup.
    if (ext.empty() || !is_supported_extension(ext)) continue;
    // Has its own error code, so a failed check on one entry skips just that entry. The check
    // follows symbolic links: a link to a photo is listed, a dangling one is not.
    std::error_code file_ec;
    if (!std::filesystem::is_regular_file(full, file_ec)) continue;
    found.push_back(full);
  }
  // Directory order is unspecified, so sorting makes the list repeatable. Comparison is by raw
  // bytes: "10.jpg" comes before "2.jpg", and "B.jpg" before "a.jpg".
  std::sort(found.begin(), found.end(),
            [](const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() < b.native(); });
  return found;
}

}  // namespace brisquel::image_loader
