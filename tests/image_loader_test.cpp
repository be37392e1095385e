/*
 * Tests the photo loader against images made in memory, whose right pixels are therefore known.
 * Most tests encode a pattern of coloured blocks, wrap or damage the bytes, write them to a
 * temporary folder and load them back; expect_upright then compares the result with the pattern
 * through stored_position. Other tests fix the error texts, the log lines, the source rotation and
 * the folder listing. The last ones write JPEGs with libjpeg directly and compare the loader's
 * banded and reduced decodes with a plain libjpeg decode, byte for byte.
 */
#include "imaging/image_loader.hpp"

#include <gtest/gtest.h>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/logging.hpp"
#include "pipeline/encoding.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"
#include "support/photos.hpp"

using namespace brisquel;
using image_loader::load_image;
using test::Bytes;

namespace {

namespace fs = std::filesystem;
namespace enc = pipeline::encoding;

constexpr const char* kTarget = "brisquel_lib::image_loader";

// Where the displayed pixel (x, y) comes from in the stored w x h image, for each EXIF orientation.
std::pair<uint32_t, uint32_t> stored_position(uint16_t o, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // For a stored 48 x 32 image and orientation 6 the display is 32 x 48, and its top left pixel
  // (0, 0) comes from stored (0, 31), the bottom left. Coordinates must lie inside the displayed
  // size, or the unsigned subtractions wrap around. Values outside 2 to 8 mean no turn.
  switch (o) {
    case 2:
      return {w - 1 - x, y};
    case 3:
      return {w - 1 - x, h - 1 - y};
    case 4:
      return {x, h - 1 - y};
    case 5:
      return {y, x};
    case 6:
      return {y, h - 1 - x};
    case 7:
      return {w - 1 - y, h - 1 - x};
    case 8:
      return {w - 1 - y, x};
    default:
      return {x, y};
  }
}

// Checks that `shown` is the stored block image turned upright for orientation o: every pixel well inside a
// block has that block's colour, within `tolerance` per channel.
void expect_upright(const imaging::RgbImage& shown, uint16_t o, uint32_t cols, uint32_t rows, uint32_t block,
                    int tolerance) {
  const uint32_t w = cols * block, h = rows * block;
  // Orientations 5 to 8 involve a quarter turn, so width and height change places.
  const bool swapped = o >= 5 && o <= 8;
  ASSERT_EQ(shown.width, swapped ? h : w);
  ASSERT_EQ(shown.height, swapped ? w : h);
  // The largest difference is collected and checked once, so a wrong turn gives one failure
  // instead of one for each pixel.
  int worst = 0;
  for (uint32_t y = 0; y < shown.height; ++y) {
    for (uint32_t x = 0; x < shown.width; ++x) {
      const auto [sx, sy] = stored_position(o, x, y, w, h);
      const uint32_t bx = sx % block, by = sy % block;
      // Lossy formats blur colours across block edges, so a quarter of the block is left out on
      // each side: with blocks of 16, only offsets 4 to 11 are compared.
      if (bx < block / 4 || bx >= block - block / 4 || by < block / 4 || by >= block - block / 4) continue;
      // Blocks are numbered row by row. With 3 columns and blocks of 16, stored pixel (20, 18)
      // lies in block 1 * 3 + 1 = 4.
      const auto want = test::block_colour((sy / block) * cols + sx / block);
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int{shown.pixel(x, y)[c]} - int{want[c]}));
    }
  }
  EXPECT_LE(worst, tolerance) << "orientation " << o;
}

// A photo of another layout marks the test as failed and yields an empty image, so the caller goes
// on without the exception std::get would throw.
imaging::RgbImage as_rgb(const imaging::Photo& p) {
  if (const auto* rgb = std::get_if<imaging::RgbImage>(&p)) return *rgb;
  ADD_FAILURE() << "expected an RGB photo, got variant " << p.index();
  return {};
}

}  // namespace

TEST(ImageLoader, EveryExifOrientationLandsUpright) {
  test::TempDir dir;
  const uint32_t cols = 3, rows = 2, block = 16;
  const auto stored = test::block_image(cols, rows, block);
  const Bytes jpeg = enc::encode_jpeg(stored, 95).value();
  const Bytes png = enc::encode_png(stored).value();
  for (uint16_t o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    // Vary the value's encoding across the cases: SHORT and LONG, both byte orders.
    const Bytes tiff = test::exif_tiff(o % 2 == 0, o % 3 == 0 ? 4 : 3, 1, o);
    const fs::path jpg_path = dir.path / ("o" + std::to_string(o) + ".jpg");
    test::write_file(jpg_path, test::jpeg_with_exif(jpeg, tiff));
    auto from_jpeg = load_image(jpg_path);
    ASSERT_TRUE(from_jpeg) << from_jpeg.error();
    expect_upright(as_rgb(*from_jpeg), o, cols, rows, block, 24);

    // PNG is lossless, so every pixel must match exactly.
    const fs::path png_path = dir.path / ("o" + std::to_string(o) + ".png");
    test::write_file(png_path, test::png_with_exif(png, tiff));
    auto from_png = load_image(png_path);
    ASSERT_TRUE(from_png) << from_png.error();
    const auto shown = as_rgb(*from_png);
    const bool swapped = o >= 5;
    // Checked before the loops, because a wrong width would lead stored_position outside the
    // stored image.
    ASSERT_EQ(shown.width, swapped ? stored.height : stored.width);
    for (uint32_t y = 0; y < shown.height; ++y) {
      for (uint32_t x = 0; x < shown.width; ++x) {
        const auto [sx, sy] = stored_position(o, x, y, stored.width, stored.height);
        ASSERT_EQ(0, std::memcmp(shown.pixel(x, y), stored.pixel(sx, sy), 3)) << x << "," << y;
      }
    }
  }
}

// Writes the orientation as type 1, BYTE, which the JPEG and PNG cases above leave out. Both
// values swap the sides, so an ignored tag already fails on the size.
TEST(ImageLoader, WebpExifOrientationAndByteValue) {
  test::TempDir dir;
  const auto stored = test::block_image(3, 2, 16);
  const Bytes webp = enc::encode_webp(stored, 95).value();
  for (uint16_t o : {6, 7}) {
    const fs::path path = dir.path / ("o" + std::to_string(o) + ".webp");
    test::write_file(path, test::webp_with_exif(webp, test::exif_tiff(false, 1, 1, o), stored.width, stored.height));
    auto loaded = load_image(path);
    ASSERT_TRUE(loaded) << loaded.error();
    expect_upright(as_rgb(*loaded), o, 3, 2, 16, 24);
  }
}

TEST(ImageLoader, PhotosWithoutOrientationStayAsDecoded) {
  test::TempDir dir;
  test::LogCapture logs;
  const auto stored = test::block_image(3, 2, 16);
  const Bytes jpeg = enc::encode_jpeg(stored, 95).value();
  // Orientations 0 and 9 lie outside the valid range of 1 to 8. In broken.jpg the header points to
  // its first directory at offset 65535, far past the end of the 8 bytes. Such photos must load as
  // they are stored, without an error.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"plain.jpg", jpeg},
      {"plain.png", enc::encode_png(stored).value()},
      {"zero.jpg", test::jpeg_with_exif(jpeg, test::exif_tiff(true, 3, 1, 0))},
      {"nine.jpg", test::jpeg_with_exif(jpeg, test::exif_tiff(false, 3, 1, 9))},
      {"notag.jpg", test::jpeg_with_exif(jpeg, test::exif_tiff(true, 0, 0, 0))},
      {"broken.jpg", test::jpeg_with_exif(jpeg, Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir.path / c.name, c.bytes);
    auto loaded = load_image(dir.path / c.name);
    ASSERT_TRUE(loaded) << loaded.error();
    expect_upright(as_rgb(*loaded), 1, 3, 2, 16, 24);
  }
  // Nothing but, possibly, the one-time registration line.
  for (const auto& m : logs.messages(kTarget)) EXPECT_EQ(m, "[image_loader] HEIC/HEIF/AVIF decoding hooks registered");
}

TEST(ImageLoader, ContentDecidesOverExtension) {
  test::TempDir dir;
  const auto stored = test::block_image(2, 2, 16);
  // Two names claim a format the bytes do not have and the third claims none, so the loader can
  // succeed only by looking at the content.
  test::write_file(dir.path / "really_jpeg.png", enc::encode_jpeg(stored, 95).value());
  test::write_file(dir.path / "really_png.webp", enc::encode_png(stored).value());
  test::write_file(dir.path / "no_extension", enc::encode_webp(stored, 95).value());
  for (const char* name : {"really_jpeg.png", "really_png.webp", "no_extension"}) {
    auto loaded = load_image(dir.path / name);
    ASSERT_TRUE(loaded) << name << ": " << loaded.error();
    expect_upright(as_rgb(*loaded), 1, 2, 2, 16, 24);
  }
}

TEST(ImageLoader, DecodersKeepTheirPixelLayout) {
  test::TempDir dir;
  imaging::Rgb16Image wide(3, 2);
  // The values use the full 16 bits: the first is 3, and from the tenth step on the products wrap,
  // as 70013 becomes 4477. A decode that went through 8 bits or swapped the bytes would not give
  // them back.
  for (size_t i = 0; i < wide.data.size(); ++i) wide.data[i] = static_cast<uint16_t>(i * 7001 + 3);
  imaging::GrayAlphaImage ga(2, 2);
  // Pairs of grey and alpha. The pair (200, 0) checks that the grey under a fully transparent
  // pixel is kept and not cleared.
  ga.data = {0, 255, 100, 128, 200, 0, 255, 1};
  imaging::RgbaImage rgba(2, 1);
  rgba.data = {10, 20, 30, 40, 50, 60, 70, 255};
  test::write_file(dir.path / "wide.png", enc::encode_png(imaging::Photo(wide)).value());
  test::write_file(dir.path / "ga.png", enc::encode_png(imaging::Photo(ga)).value());
  test::write_file(dir.path / "rgba.png", enc::encode_png(rgba).value());
  imaging::GrayImage gray(16, 16, 77);
  test::write_file(dir.path / "gray.png", enc::encode_png(imaging::Photo(gray)).value());

  auto w = load_image(dir.path / "wide.png");
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(std::holds_alternative<imaging::Rgb16Image>(*w));
  EXPECT_EQ(std::get<imaging::Rgb16Image>(*w).data, wide.data);
  auto g = load_image(dir.path / "ga.png");
  ASSERT_TRUE(g && std::holds_alternative<imaging::GrayAlphaImage>(*g));
  EXPECT_EQ(std::get<imaging::GrayAlphaImage>(*g).data, ga.data);
  auto r = load_image(dir.path / "rgba.png");
  ASSERT_TRUE(r && std::holds_alternative<imaging::RgbaImage>(*r));
  EXPECT_EQ(std::get<imaging::RgbaImage>(*r).data, rgba.data);
  auto gr = load_image(dir.path / "gray.png");
  ASSERT_TRUE(gr && std::holds_alternative<imaging::GrayImage>(*gr));
  EXPECT_EQ(std::get<imaging::GrayImage>(*gr).data, gray.data);

  // A translucent WebP keeps its alpha; an opaque one decodes as RGB.
  imaging::RgbaImage half(16, 16);
  // The first 128 of 256 pixels, rows 0 to 7, are opaque and the rest transparent. Pixel (3, 2)
  // has index 35 and must read 255; pixel (3, 12) has index 195 and must read 0.
  for (size_t i = 0; i < half.pixel_count(); ++i) {
    half.data[i * 4] = 200;
    half.data[i * 4 + 3] = i < 128 ? 255 : 0;
  }
  test::write_file(dir.path / "alpha.webp", enc::encode_webp(half, 90).value());
  auto a = load_image(dir.path / "alpha.webp");
  ASSERT_TRUE(a && std::holds_alternative<imaging::RgbaImage>(*a));
  EXPECT_EQ(std::get<imaging::RgbaImage>(*a).pixel(3, 2)[3], 255);
  EXPECT_EQ(std::get<imaging::RgbaImage>(*a).pixel(3, 12)[3], 0);
}

TEST(ImageLoader, HeifFamilyDecodesThroughLibheif) {
  test::TempDir dir;
  const uint32_t cols = 4, rows = 3, block = 16;
  const auto img = test::block_image(cols, rows, block);
  // Counts the loads that were really checked, so that a machine without either encoder reports a
  // skip and not a pass.
  int decoded = 0;
  for (bool avif : {false, true}) {
    SCOPED_TRACE(avif ? "avif" : "heic");
    const auto bytes = test::encode_heif(img, avif);
    if (!bytes) {
      std::printf("[  NOTE    ] libheif has no %s encoder here; that case is skipped\n", avif ? "AV1" : "HEVC");
      continue;
    }
    // Named with the extension of the family and, separately, under a misleading one.
    for (const char* name : {avif ? "photo.avif" : "photo.HEIC", avif ? "photo_avif.jpg" : "photo_heic.png"}) {
      test::write_file(dir.path / name, *bytes);
      auto loaded = load_image(dir.path / name);
      ASSERT_TRUE(loaded) << name << ": " << loaded.error();
      expect_upright(as_rgb(*loaded), 1, cols, rows, block, 40);
      ++decoded;
    }
  }
  if (decoded == 0) GTEST_SKIP() << "libheif on this machine has neither an HEVC nor an AV1 encoder";
}

TEST(ImageLoader, HeifFamilyIgnoresExifOrientation) {
  // libheif's own transformations orient these photos; the EXIF value must not turn them a second time.
  test::TempDir dir;
  const auto img = test::block_image(4, 3, 16);
  // An Exif item in HEIF begins with a four-byte offset to the TIFF header; zero means that it
  // follows at once.
  Bytes item = {0, 0, 0, 0};
  // Orientation 6 would turn the 64 x 48 image into 48 x 64, so a second turn already fails the
  // size check in expect_upright.
  const Bytes tiff = test::exif_tiff(true, 3, 1, 6);
  item.insert(item.end(), tiff.begin(), tiff.end());
  // AVIF always (the AV1 encoder comes with the build's libheif); HEIC too where an HEVC encoder exists.
  for (bool avif : {true, false}) {
    SCOPED_TRACE(avif ? "avif" : "heic");
    const auto bytes = test::encode_heif(img, avif, item);
    if (!avif && !bytes) continue;
    ASSERT_TRUE(bytes.has_value()) << "libheif has no AV1 encoder";
    const fs::path file = dir.path / (avif ? "turned.avif" : "turned.heic");
    test::write_file(file, *bytes);
    auto loaded = load_image(file);
    ASSERT_TRUE(loaded) << loaded.error();
    expect_upright(as_rgb(*loaded), 1, 4, 3, 16, 40);
  }
}

// Each row names the expected start of the error text and a part of its cause. The oversized
// images are made by editing real headers, so that they get past the format checks and are refused
// for their size.
TEST(ImageLoader, FailuresCarryTheirTexts) {
  test::TempDir dir;
  const auto img = test::block_image(4, 4, 16);
  const Bytes jpeg = enc::encode_jpeg(img, 90).value();
  // Large enough that half of it ends inside the entropy-coded data.
  const Bytes big_jpeg = enc::encode_jpeg(test::block_image(16, 16, 16), 90).value();
  const Bytes png = enc::encode_png(img).value();
  const Bytes webp = enc::encode_webp(img, 90).value();
  auto half = [](const Bytes& b) { return Bytes(b.begin(), b.begin() + static_cast<long>(b.size() / 2)); };

  // A PNG whose header claims 100000 x 100000 pixels (valid CRC), and a JPEG whose frame claims 65000 x 65000.
  Bytes huge_png = png;
  for (int i = 0; i < 2; ++i) {
    const uint32_t v = 100000;
    // Width and height sit at bytes 16 and 20, after the 8-byte signature and the length and type
    // of the first chunk. They are stored with the high byte first: 100000 becomes 00 01 86 A0.
    for (int k = 0; k < 4; ++k) huge_png[16 + i * 4 + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  }
  {
    // The CRC-32 covers the chunk's type and its 13 data bytes, offsets 12 to 28, and is stored at
    // 29. Without the new value the decoder could reject the file for its checksum before it looks
    // at the size.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 12; i < 29; ++i) {
      c ^= huge_png[i];
      // The term in brackets is all ones when the lowest bit is set and zero otherwise, so the
      // polynomial is applied only when a one is shifted out.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    c ^= 0xFFFFFFFFu;
    for (int k = 0; k < 4; ++k) huge_png[29 + k] = static_cast<uint8_t>(c >> (24 - 8 * k));
  }
  Bytes huge_jpeg = jpeg;
  // Looks for the baseline frame marker FF C0. Behind it come two length bytes and one for the
  // precision, which puts the height at offset 5 and the width at offset 7; FD E8 is 65000. The
  // bound keeps these writes inside the buffer.
  for (size_t i = 2; i + 9 < huge_jpeg.size(); ++i) {
    if (huge_jpeg[i] == 0xFF && huge_jpeg[i + 1] == 0xC0) {
      huge_jpeg[i + 5] = 0xFD;  // height 65000
      huge_jpeg[i + 6] = 0xE8;
      huge_jpeg[i + 7] = 0xFD;  // width 65000
      huge_jpeg[i + 8] = 0xE8;
      break;
    }
  }
  // An extended WebP whose canvas claims 16000 x 16000 with alpha and carries no image data.
  Bytes huge_webp = {'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W',  'E', 'B', 'P',
                     'V', 'P', '8', 'X', 10, 0, 0, 0, 0x10, 0,   0,   0};
  // The canvas size is stored less one, in three bytes with the low one first, so 7F 3E 00 stands
  // for 16000. These six bytes bring the chunk to its declared 10 and the RIFF size to its
  // declared 22.
  for (int i = 0; i < 2; ++i) huge_webp.insert(huge_webp.end(), {0x7F, 0x3E, 0x00});  // 15999

  struct Row {
    const char* name;
    Bytes bytes;
    const char* prefix;
    const char* cause;  // a fragment of the cause, or "" for any
  };
  const Row rows[] = {
      {"empty.jpg", {}, "Failed to open", "empty"},
      {"empty.png", {}, "Failed to open", "empty"},
      {"text.jpg", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, "Failed to open", ""},
      {"unknown.xyz", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, "Failed to open", "could not be determined"},
      {"half.jpg", half(big_jpeg), "Failed to open", "Premature end of JPEG file"},
      {"half.png", half(png), "Failed to open", ""},
      {"half.webp", half(webp), "Failed to open", ""},
      {"corrupt.png",
       [&] {
         Bytes b = png;
         // Byte 40 is the last letter of the type of the chunk after the header, so neither that
         // type nor its checksum is right any more.
         b[40] ^= 0xFF;
         return b;
       }(),
       "Failed to open", ""},
      {"huge.png", huge_png, "Failed to open", "megapixels a photo may have"},
      {"huge.jpg", huge_jpeg, "Failed to open", "megapixels a photo may have"},
      {"huge.webp", huge_webp, "Failed to open", "megapixels a photo may have"},
      {"anim.gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "Failed to open", "Gif is not supported"},
      {"garbage.heic", Bytes{'n', 'o', 't', ' ', 'h', 'e', 'i', 'c'}, "Failed to decode", ""},
      {"half.heic",
       [&] {
         auto h = test::encode_heif(img, false);
         // Without an HEVC encoder a single byte stands in for the photo, which fails to decode
         // just the same, so the row holds on either machine.
         return h ? half(*h) : Bytes{'x'};
       }(),
       "Failed to decode", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path path = dir.path / r.name;
    test::write_file(path, r.bytes);
    auto loaded = load_image(path);
    ASSERT_FALSE(loaded);
    const std::string head = std::string(r.prefix) + " " + path.string() + ": ";
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. An
    // empty cause is found in every text, which is why the size check below asks for something
    // after the prefix.
    EXPECT_EQ(loaded.error().rfind(head, 0), 0u) << loaded.error();
    EXPECT_NE(loaded.error().find(r.cause), std::string::npos) << loaded.error();
    EXPECT_GT(loaded.error().size(), head.size()) << "the cause is missing";
  }
}

// The extension decides how a failure is reported. A missing .jpg fails at once, while a missing
// .heic first logs a warning, tries again by content and returns the error of that second attempt.
TEST(ImageLoader, MissingFilesAndTheHeifRetry) {
  test::TempDir dir;
  test::LogCapture logs;
  const fs::path jpg = dir.path / "x.jpg";
  const fs::path heic = dir.path / "x.heic";
  const auto no_jpg = load_image(jpg);
  ASSERT_FALSE(no_jpg);
  EXPECT_EQ(no_jpg.error(), "Failed to open " + jpg.string() + ": No such file or directory (os error 2)");
  for (const auto& m : logs.messages(kTarget)) EXPECT_EQ(m.find("retrying"), std::string::npos);
  const auto no_heic = load_image(heic);
  ASSERT_FALSE(no_heic);
  EXPECT_EQ(no_heic.error(), "Failed to read " + heic.string() + ": No such file or directory (os error 2)");
  const std::string warning = "[image_loader] HEIF decode failed for " + heic.string() +
                              ", retrying with content-based detection: No such file or directory (os error 2)";
  EXPECT_EQ(logs.count(kTarget, warning), 1u);
  EXPECT_EQ(logs.level_of(warning), "WARN");

  // A folder in place of a file.
  fs::create_directory(dir.path / "folder.heif");
  const auto folder = load_image(dir.path / "folder.heif");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Failed to read " + (dir.path / "folder.heif").string() + ": Is a directory (os error 21)");

  // A file name that is not UTF-8 is shown with a replacement character.
  const fs::path odd = dir.path / std::string("bad\xFF.jpg");
  const auto odd_name = load_image(odd);
  ASSERT_FALSE(odd_name);
  EXPECT_EQ(odd_name.error(),
            "Failed to open " + dir.path.string() + "/bad\xEF\xBF\xBD.jpg: No such file or directory (os error 2)");
}

// Six threads load the same file at once. Run on its own, this test makes them race for the
// registration; after other tests in the same process it has already happened and the count is 0.
TEST(ImageLoader, ConcurrentFirstLoadsRegisterOnce) {
  test::TempDir dir;
  test::write_file(dir.path / "a.png", enc::encode_png(test::block_image(2, 2, 4)).value());
  test::LogCapture logs;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (load_image(dir.path / "a.png")) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  // The registration ran at most once in this process (possibly before the capture began).
  EXPECT_LE(logs.count(kTarget, "[image_loader] HEIC/HEIF/AVIF decoding hooks registered"), 1u);
}

TEST(ImageLoader, SourceRotation) {
  test::LogCapture logs;
  const auto img = test::block_image(5, 3, 8);  // 40 x 24
  const imaging::Photo photo(img);

  auto same = image_loader::apply_source_rotation(photo, 0);
  EXPECT_EQ(std::get<imaging::RgbImage>(same).data, img.data);
  EXPECT_TRUE(logs.messages(kTarget).empty());

  // 360 is not taken as 0: a value other than 0, 90, 180 and 270 returns the photo unchanged and
  // logs a warning.
  for (uint32_t deg : {45u, 360u, 1u}) {
    auto out = image_loader::apply_source_rotation(photo, deg);
    EXPECT_EQ(std::get<imaging::RgbImage>(out).data, img.data);
  }
  // The capture covers the whole test, so comparing the full list also shows that nothing else was
  // logged, and in which order the warnings came.
  EXPECT_EQ(logs.messages(kTarget),
            (std::vector<std::string>{"[image_loader] unexpected source_rotation value: 45°, ignoring",
                                      "[image_loader] unexpected source_rotation value: 360°, ignoring",
                                      "[image_loader] unexpected source_rotation value: 1°, ignoring"}));
  EXPECT_EQ(logs.level_of("[image_loader] unexpected source_rotation value: 45°, ignoring"), "WARN");

  // Clockwise turns: 90 is orientation 6, 180 is 3, 270 is 8.
  const std::pair<uint32_t, uint16_t> turns[] = {{90, 6}, {180, 3}, {270, 8}};
  for (auto [deg, orientation] : turns) {
    auto out = std::get<imaging::RgbImage>(image_loader::apply_source_rotation(photo, deg));
    // A turn only moves pixels, so the tolerance is 0.
    expect_upright(out, orientation, 5, 3, 8, 0);
  }
  auto turned = std::get<imaging::RgbImage>(
      image_loader::apply_source_rotation(imaging::Photo(imaging::RgbImage(400, 300)), 270));
  EXPECT_EQ(turned.width, 300u);
  EXPECT_EQ(turned.height, 400u);
}

TEST(ImageLoader, FolderListing) {
  test::TempDir dir;
  const Bytes bytes = {1, 2, 3};
  // For std::filesystem the name ".jpg" has no extension, while "..jpg" has the extension ".jpg";
  // only the second is listed. GIF, TIFF and BMP files are left out along with the text file and
  // the names without a usable extension.
  for (const char* name : {"b.JPG", "A.png", "notes.txt", "c.gif", "Z.webp", "a.jpeg", "photo", "dot.", ".jpg",
                           "x.HEIC", "y.avif", "z.heif", "k.jfif", "t.tif", "bmp.bmp", "..jpg"}) {
    test::write_file(dir.path / name, bytes);
  }
  // A folder is left out even if it is named like a photo, and subfolders are not searched. A link
  // counts if its target is a file, so link.png is listed and dangling.png is not.
  fs::create_directory(dir.path / "sub.jpg");
  fs::create_directory(dir.path / "nested");
  test::write_file(dir.path / "nested" / "inner.jpg", bytes);
  fs::create_symlink(dir.path / "A.png", dir.path / "link.png");
  fs::create_symlink(dir.path / "nowhere.png", dir.path / "dangling.png");

  auto listed = image_loader::list_images_in_folder(dir.path);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& p : *listed) {
    EXPECT_EQ(p.parent_path(), dir.path);
    names.push_back(p.filename().string());
  }
  // The order is by byte value: the dot comes before the letters, and capitals before small
  // letters, so Z.webp precedes a.jpeg.
  const std::vector<std::string> expected = {"..jpg",  "A.png",    "Z.webp", "a.jpeg", "b.JPG",
                                             "k.jfif", "link.png", "x.HEIC", "y.avif", "z.heif"};
  EXPECT_EQ(names, expected);

  // Files, a folder named like a photo and other types in a fresh folder.
  test::TempDir small;
  for (const char* name : {"b.JPG", "A.png", "notes.txt", "c.gif"}) test::write_file(small.path / name, bytes);
  fs::create_directory(small.path / "sub.jpg");
  auto two = image_loader::list_images_in_folder(small.path);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<fs::path>{small.path / "A.png", small.path / "b.JPG"}));
}

// Tells apart the ways a listing can fail: a missing folder gives error 2 and a file in place of a
// folder gives error 20, both with the path in the text.
TEST(ImageLoader, FolderListingErrors) {
  test::TempDir dir;
  const fs::path missing = dir.path / "missing";
  const auto no_folder = image_loader::list_images_in_folder(missing);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(),
            "Failed to read folder " + missing.string() + ": No such file or directory (os error 2)");
  test::write_file(dir.path / "file.jpg", Bytes{1});
  const auto a_file = image_loader::list_images_in_folder(dir.path / "file.jpg");
  ASSERT_FALSE(a_file);
  EXPECT_EQ(a_file.error(),
            "Failed to read folder " + (dir.path / "file.jpg").string() + ": Not a directory (os error 20)");
  // An empty folder lists nothing and is no error.
  fs::create_directory(dir.path / "empty");
  auto none = image_loader::list_images_in_folder(dir.path / "empty");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

namespace {

// A JPEG of the image with the given luma sampling factors (2,2 is 4:2:0; 2,1 is 4:2:2; 1,1 is 4:4:4), written with
// libjpeg directly; grey when `channels` is 1.
Bytes jpeg_with_sampling(const uint8_t* pixels, uint32_t w, uint32_t h, int channels, int hs, int vs) {
  // Expects w * h * channels bytes without padding between rows. libjpeg's standard error handler
  // ends the process, so a wrong parameter stops the test program instead of returning an error.
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Starting from a null buffer makes jpeg_mem_dest allocate one with malloc and leave it to the
  // caller, hence the std::free after the bytes have been copied out.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = channels;
  c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the input colour space and set the sampling factors themselves, so the
  // colour space must be set before this call and the factors after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  c.comp_info[0].h_samp_factor = hs;
  c.comp_info[0].v_samp_factor = vs;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    // next_scanline advances with each row written, which moves the source pointer and ends the
    // loop. libjpeg wants a pointer to non-const data but only reads the row.
    JSAMPROW row = const_cast<uint8_t*>(pixels + static_cast<size_t>(c.next_scanline) * w * channels);
    jpeg_write_scanlines(&c, &row, 1);
  }
  // Finishing writes out the remaining data and sets the final pointer and size, so the copy must
  // come after it.
  jpeg_finish_compress(&c);
  Bytes bytes(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

// The whole image decoded in one pass by libjpeg with its defaults, at 1/denom of its size.
Bytes reference_decode(const Bytes& jpeg, int channels, unsigned denom = 1) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, jpeg.data(), jpeg.size());
  jpeg_read_header(&c, TRUE);
  // Reading the header resets the decode settings, so scale and colour space are set after it and
  // before the start. The output size is valid only once decompression has started, which is why
  // the buffer is allocated after that.
  c.scale_denom = denom;
  c.out_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&c);
  Bytes pixels(static_cast<size_t>(c.output_width) * c.output_height * channels);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = pixels.data() + static_cast<size_t>(c.output_scanline) * c.output_width * channels;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return pixels;
}

}  // namespace

TEST(ImageLoader, LargeJpegsDecodedInBandsMatchOneWholeDecode) {
  // Over a megapixel, with a height that is no multiple of the 16-row groups; noise and edges make every row differ.
  const uint32_t w = 1000, h = 1090;
  // The fixed seed gives the same picture on each run, and the unsigned arithmetic may wrap. The
  // noise comes from the top bits because the low bits of such a generator repeat quickly.
  uint32_t seed = 5;
  Bytes rgb(static_cast<size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      uint8_t* p = rgb.data() + (static_cast<size_t>(y) * w + x) * 3;
      p[0] = static_cast<uint8_t>((x / 9 + y / 13) * 7 + (seed >> 28));
      p[1] = static_cast<uint8_t>(y % 64 < 32 ? 40 : 220);
      p[2] = static_cast<uint8_t>(seed >> 24);
    }
  }
  Bytes grey(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = rgb[i * 3];

  struct Row {
    const char* name;
    int channels, hs, vs;
  };
  // With vertical factor 2, libjpeg by default smooths the colour across neighbouring rows, also
  // at the edge of a 16-row group. A band decoded without its neighbours would therefore differ at
  // the seam. 1090 rows make 68 such groups and 2 rows more.
  const Row rows[] = {{"4:2:0", 3, 2, 2}, {"4:2:2", 3, 2, 1}, {"4:4:4", 3, 1, 1}, {"grey", 1, 1, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes jpeg = jpeg_with_sampling(r.channels == 1 ? grey.data() : rgb.data(), w, h, r.channels, r.hs, r.vs);
    auto photo = image_loader::decode_image(jpeg);
    ASSERT_TRUE(photo) << photo.error();
    const auto& data =
        r.channels == 1 ? std::get<imaging::GrayImage>(*photo).data : std::get<imaging::RgbImage>(*photo).data;
    // Compared as a plain bool, so that a mismatch doesn't print millions of bytes.
    EXPECT_TRUE(data == reference_decode(jpeg, r.channels));

    // Cut short, the last band finds the end and the whole decode fails as a single pass would.
    const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * 3 / 4));
    auto failed = image_loader::decode_image(cut);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Premature end of JPEG file");
  }
}

TEST(ImageLoader, SmallViewsDecodeJpegsAtAReducedScale) {
  test::TempDir dir;
  // 1200 x 800 stored, shown turned a quarter (EXIF 6): 800 x 1200.
  const uint32_t cols = 3, rows = 2, block = 400;
  const auto stored = test::block_image(cols, rows, block);
  const fs::path jpg = dir.path / "turned.jpg";
  test::write_file(jpg, test::jpeg_with_exif(enc::encode_jpeg(stored, 95).value(), test::exif_tiff(false, 3, 1, 6)));
  const fs::path png = dir.path / "plain.png";
  test::write_file(png, enc::encode_png(stored).value());

  struct Case {
    uint32_t long_side;
    uint32_t scale;  // the decode's 1/scale
  };
  // The strongest reduction is taken that leaves the long side of 1200 no shorter than asked: an
  // eighth is 150, so 150 gets 1/8, but 151 needs 1/4, which is 300. In the same way 600 gets 1/2
  // and 601 the full size. 0 asks for the whole photo.
  for (const Case c : {Case{0, 1}, {100, 8}, {150, 8}, {151, 4}, {256, 4}, {600, 2}, {601, 1}, {5000, 1}}) {
    SCOPED_TRACE(c.long_side);
    auto photo = load_image(jpg, c.long_side);
    ASSERT_TRUE(photo) << photo.error();
    // Turned upright and in its colours at the reduced size too.
    expect_upright(as_rgb(*photo), 6, cols, rows, block / c.scale, 24);
    // Other formats come whole.
    auto whole = load_image(png, c.long_side);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(imaging::width_of(*whole), stored.width);
  }

  // Large enough at half size to be decoded in bands: the bands take the reduced scale too.
  const uint32_t w = 2100, h = 2090;
  Bytes rgb(static_cast<size_t>(w) * h * 3);
  uint32_t seed = 7;
  for (auto& v : rgb) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(seed >> 24);
  }
  const Bytes jpeg = jpeg_with_sampling(rgb.data(), w, h, 3, 2, 2);
  const fs::path noisy = dir.path / "noisy.jpg";
  test::write_file(noisy, jpeg);
  auto half = load_image(noisy, 1000);
  ASSERT_TRUE(half) << half.error();
  const auto& pixels = std::get<imaging::RgbImage>(*half);
  EXPECT_EQ(pixels.width, 1050u);
  EXPECT_EQ(pixels.height, 1045u);
  EXPECT_TRUE(pixels.data == reference_decode(jpeg, 3, 2));
}
