// Photo decoding and orientation on arbitrary file bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "imaging/exif.hpp"
#include "imaging/image_loader.hpp"

using namespace brisquel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the format that the file's extension would suggest; the rest is the file.
  static constexpr image_loader::Format kHints[] = {image_loader::Format::Unknown, image_loader::Format::Jpeg,
                                                    image_loader::Format::Png, image_loader::Format::WebP,
                                                    image_loader::Format::Heif};
  const auto hint = kHints[data[0] % 5];
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  // A smaller cap than the program's keeps each run fast; the checks are the same.
  const image_loader::DecodeLimits limits{uint64_t{4} << 20};
  auto photo = image_loader::decode_image(bytes, hint, limits);
  if (!photo) return 0;
  std::visit(
      [](const auto& img) {
        using Img = std::decay_t<decltype(img)>;
        if (img.empty() || img.data.size() != img.pixel_count() * Img::kChannels) __builtin_trap();
      },
      *photo);
  const uint16_t orientation = exif::read_orientation(exif::memory_source(bytes)).value_or(1);
  const uint32_t w = imaging::width_of(*photo), h = imaging::height_of(*photo);
  auto turned = image_loader::apply_orientation(std::move(*photo), orientation);
  const bool swapped = orientation >= 5 && orientation <= 8;
  if (imaging::width_of(turned) != (swapped ? h : w) || imaging::height_of(turned) != (swapped ? w : h)) {
    __builtin_trap();
  }
  return 0;
}
