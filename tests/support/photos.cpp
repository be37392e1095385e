/*
 * Builds test photos in memory: block-patterned pixels, hand-assembled EXIF data, and JPEG, PNG,
 * WebP or HEIF files that carry it. The output of exif_tiff() is passed as the `tiff` argument of
 * the three splice functions, which copy an already encoded file and insert the block where its
 * format expects metadata. Those functions check little or nothing of their input, so they need
 * well-formed files. HEIF differs in that libheif encodes the pixels and attaches the EXIF itself.
 */
#include "support/photos.hpp"
#include "base/text.hpp"

#include <libheif/heif.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace brisquel::test {
namespace {

// Appends in the byte order asked for: 0x0112 becomes 12 01 when `le` is set and 01 12 otherwise.
void put16(Bytes& b, bool le, uint16_t v) {
  if (le) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
  } else {
    b.push_back(v >> 8);
    b.push_back(v & 0xFF);
  }
}

void put32(Bytes& b, bool le, uint32_t v) {
  if (le) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
  } else {
    for (int i = 3; i >= 0; --i) b.push_back((v >> (8 * i)) & 0xFF);
  }
}

uint32_t crc32(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    c ^= byte;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::array<uint8_t, 3> block_colour(uint32_t i) {
  static constexpr std::array<std::array<uint8_t, 3>, 8> kPalette = {{{220, 30, 30},
                                                                      {30, 200, 40},
                                                                      {40, 50, 210},
                                                                      {230, 220, 40},
                                                                      {200, 40, 200},
                                                                      {40, 200, 210},
                                                                      {250, 250, 250},
                                                                      {10, 10, 10}}};
  // Indices wrap after eight entries, so block 9 has the colour of block 1.
  return kPalette[i % kPalette.size()];
}

imaging::RgbImage block_image(uint32_t cols, uint32_t rows, uint32_t block) {
  imaging::RgbImage img(cols * block, rows * block);
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      // Integer division finds the block: with 3 columns of 16-pixel blocks, pixel (20, 35) lies
      // in column 1 of row 2, which is index 7.
      const auto c = block_colour((y / block) * cols + x / block);
      std::memcpy(img.pixel(x, y), c.data(), 3);
    }
  }
  return img;
}

Bytes exif_tiff(bool le, uint16_t type, uint32_t count, uint32_t value) {
  Bytes b;
  b.push_back(le ? 'I' : 'M');
  b.push_back(le ? 'I' : 'M');
  put16(b, le, 42);
  // The first directory starts at offset 8, directly after this header.
  put32(b, le, 8);
  const bool has_tag = type != 0;
  put16(b, le, has_tag ? 2 : 1);
  // An unrelated tag first (ImageWidth), then the orientation.
  put16(b, le, 0x0100);
  put16(b, le, 3);
  put32(b, le, 1);
  // A SHORT sits in the first two bytes of the four-byte value field in either byte order, so it
  // is written as 16 bits and then padded.
  put16(b, le, 640);
  put16(b, le, 0);
  if (has_tag) {
    // Every type other than 1 and 3 is laid out with four-byte elements.
    const uint32_t unit = type == 1 ? 1 : type == 3 ? 2 : 4;
    put16(b, le, 0x0112);
    put16(b, le, type);
    put32(b, le, count);
    // TIFF stores values of up to four bytes in the entry itself and longer ones elsewhere: two
    // SHORTs fit, three do not. The 64-bit product keeps a huge count from wrapping round to a
    // small size. In this branch only one element is written, whatever the count, and the rest of
    // the field is zero.
    if (uint64_t{count} * unit <= 4) {
      Bytes field;
      if (unit == 1) {
        field.push_back(static_cast<uint8_t>(value));
      } else if (unit == 2) {
        put16(field, le, static_cast<uint16_t>(value));
      } else {
        put32(field, le, value);
      }
      field.resize(4, 0);
      b.insert(b.end(), field.begin(), field.end());
      put32(b, le, 0);  // next IFD
    } else {
      // The 8 skips the offset field and the next-directory link still to be written. Here 30
      // bytes exist, so the data starts at 38.
      const uint32_t data_offset = static_cast<uint32_t>(b.size()) + 8;
      put32(b, le, data_offset);
      put32(b, le, 0);  // next IFD
      // Only the first element carries `value`; the others are 1, so a reader that picks a
      // different element gets a different result unless `value` is 1 too.
      for (uint32_t i = 0; i < count; ++i) {
        if (unit == 1) {
          b.push_back(static_cast<uint8_t>(i == 0 ? value : 1));
        } else if (unit == 2) {
          put16(b, le, static_cast<uint16_t>(i == 0 ? value : 1));
        } else {
          put32(b, le, i == 0 ? value : 1);
        }
      }
    }
  } else {
    put32(b, le, 0);
  }
  return b;
}

Bytes jpeg_with_exif(std::span<const uint8_t> jpeg, std::span<const uint8_t> tiff) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  // An XMP-like APP1 first, which the reader must pass over.
  const std::string xmp = "http://ns.adobe.com/xap/1.0/";
  out.insert(out.end(), {0xFF, 0xE1});
  // A segment length is big-endian and counts its own two bytes plus, here, the terminating zero:
  // 28 characters give 31.
  put16(out, false, static_cast<uint16_t>(xmp.size() + 1 + 2));
  out.insert(out.end(), xmp.begin(), xmp.end());
  out.push_back(0);
  out.insert(out.end(), {0xFF, 0xE1});
  // Six bytes of Exif header and two of length are added, so `tiff` may hold at most 65,527 bytes
  // to fit the 16-bit field.
  put16(out, false, static_cast<uint16_t>(tiff.size() + 6 + 2));
  out.insert(out.end(), {'E', 'x', 'i', 'f', 0, 0});
  out.insert(out.end(), tiff.begin(), tiff.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes png_with_exif(std::span<const uint8_t> png, std::span<const uint8_t> tiff) {
  // Signature, IHDR length and type, IHDR data and its CRC: 33 bytes, after which a new chunk may
  // begin.
  const size_t after_ihdr = 8 + 8 + 13 + 4;
  Bytes out(png.begin(), png.begin() + after_ihdr);
  Bytes chunk = {'e', 'X', 'I', 'f'};
  chunk.insert(chunk.end(), tiff.begin(), tiff.end());
  // The length covers the data alone while the CRC also covers the type, which is why `chunk`
  // starts with the type and the length is written separately.
  put32(out, false, static_cast<uint32_t>(tiff.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
  put32(out, false, crc32(chunk));
  out.insert(out.end(), png.begin() + after_ihdr, png.end());
  return out;
}

Bytes webp_with_exif(std::span<const uint8_t> webp, std::span<const uint8_t> tiff, uint32_t width, uint32_t height) {
  if (webp.size() < 20 || std::memcmp(webp.data(), "RIFF", 4) != 0) throw std::runtime_error("not a WebP file");
  Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  put32(body, true, 10);
  body.push_back(0x08);  // EXIF present
  body.insert(body.end(), {0, 0, 0});
  // The canvas size is stored minus one in 24 little-endian bits, so 640 becomes 7F 02 00. Both
  // dimensions must be at least 1.
  for (uint32_t v : {width - 1, height - 1}) {
    body.push_back(v & 0xFF);
    body.push_back((v >> 8) & 0xFF);
    body.push_back((v >> 16) & 0xFF);
  }
  const uint32_t riff_size = le32(webp.data() + 4);
  // The RIFF size counts from byte 8, so this copies the chunks after the WEBP tag and leaves out
  // anything behind the RIFF data. The size must not reach past the end of `webp`.
  body.insert(body.end(), webp.begin() + 12, webp.begin() + 8 + riff_size);
  body.insert(body.end(), {'E', 'X', 'I', 'F'});
  put32(body, true, static_cast<uint32_t>(tiff.size()));
  body.insert(body.end(), tiff.begin(), tiff.end());
  // RIFF chunks are padded to even length. The pad byte is not in the chunk's own size but does
  // count in the outer one.
  if (tiff.size() & 1) body.push_back(0);
  Bytes out = {'R', 'I', 'F', 'F'};
  put32(out, true, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<Bytes> encode_heif(const imaging::RgbImage& image, bool avif, std::span<const uint8_t> exif) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_error err =
      heif_context_get_encoder_for_format(ctx, avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder);
  // A missing encoder gives nullopt so callers can tell it from a failed encode or write, which
  // throws.
  if (err.code != heif_error_Ok) {
    heif_context_free(ctx);
    return std::nullopt;
  }
  heif_encoder_set_lossy_quality(encoder, 90);
  heif_image* img = nullptr;
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  // Rows are copied one by one because libheif may pad them, making `stride` larger than width *
  // 3.
  for (uint32_t y = 0; y < image.height; ++y) std::memcpy(plane + y * stride, image.row(y), image.width * 3);
  heif_image_handle* handle = nullptr;
  err = heif_context_encode_image(ctx, img, encoder, nullptr, &handle);
  if (err.code != heif_error_Ok) throw std::runtime_error(std::string("libheif encode failed: ") + err.message);
  // The metadata attaches to the encoded image's handle, so this must come after encoding and
  // before writing.
  if (!exif.empty()) heif_context_add_exif_metadata(ctx, handle, exif.data(), static_cast<int>(exif.size()));
  Bytes out;
  heif_writer writer{};
  writer.writer_api_version = 1;
  // Without captures the lambda converts to the C callback type; the output vector arrives through
  // `user`, and appending handles data delivered in several pieces.
  writer.write = [](heif_context*, const void* data, size_t size, void* user) {
    auto* o = static_cast<Bytes*>(user);
    o->insert(o->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
  };
  err = heif_context_write(ctx, &writer, &out);
  heif_image_handle_release(handle);
  heif_image_release(img);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
  if (err.code != heif_error_Ok) throw std::runtime_error(std::string("libheif write failed: ") + err.message);
  return out;
}

Bytes base64_decode(std::string_view text) {
  auto bytes = text::base64_decode(text);
  if (!bytes) throw std::runtime_error(bytes.error());
  return Bytes(bytes->begin(), bytes->end());
}

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // This also catches a failed open, since the stream then stays in its failed state.
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  // Unlike write_file(), a file that cannot be opened raises no error here and yields no bytes.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace brisquel::test
