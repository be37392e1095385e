#include "imaging/exif.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pipeline/encoding.hpp"
#include "support/photos.hpp"

using namespace brisquel;
using test::Bytes;

namespace {

std::optional<uint16_t> orientation_of(const Bytes& container) {
  return exif::read_orientation(exif::memory_source(container));
}

}  // namespace

TEST(Exif, OrientationValueByTypeAndByteOrder) {
  struct Row {
    bool little;
    uint16_t type;
    uint32_t count;
    uint32_t value;
    uint16_t expected;
  };
  const Row rows[] = {
      {true, 3, 1, 6, 6},                            // SHORT, little-endian
      {false, 3, 1, 3, 3},                           // SHORT, big-endian
      {true, 4, 1, 8, 8},                            // LONG
      {false, 4, 1, 7, 7},                           // LONG, big-endian
      {true, 1, 1, 5, 5},                            // BYTE
      {false, 1, 1, 2, 2},                           // BYTE, big-endian
      {true, 3, 3, 7, 7},                            // three SHORTs stored outside the entry: the first counts
      {false, 4, 2, 4, 4},                           // two LONGs stored outside the entry
      {true, 3, 1, 0, 1},                            // out of range
      {true, 3, 1, 9, 1},                            // out of range
      {true, 4, 1, 0x10006, 1}, {true, 3, 0, 6, 1},  // empty value
      {true, 2, 1, 6, 1},                            // ASCII is not an accepted type
      {true, 8, 1, 6, 1},                            // SSHORT neither
      {true, 0, 0, 0, 1},                            // no orientation tag
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "little=" << r.little << " type=" << r.type << " count=" << r.count
                                    << " value=" << r.value);
    const Bytes tiff = test::exif_tiff(r.little, r.type, r.count, r.value);
    EXPECT_EQ(exif::orientation_in_tiff(tiff), r.expected);
  }
}

TEST(Exif, UnparseableBlocksGiveNothing) {
  const Bytes good = test::exif_tiff(true, 3, 1, 6);
  Bytes bad_magic = good;
  bad_magic[2] = 43;
  Bytes bad_order = good;
  bad_order[0] = 'X';
  Bytes ifd_outside = good;
  ifd_outside[4] = 0xF0;
  const Bytes truncated_entries(good.begin(), good.begin() + 20);
  Bytes value_outside = test::exif_tiff(true, 3, 3, 7);
  value_outside[8 + 2 + 12 + 8] = 0xFF;  // the orientation's value offset points past the end
  const Bytes rows[] = {bad_magic, bad_order, ifd_outside, truncated_entries, value_outside, Bytes{}, Bytes{'I', 'I'}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(exif::orientation_in_tiff(rows[i]), std::nullopt);
  }
}

TEST(Exif, FindsTheBlockInEachContainer) {
  const auto img = test::block_image(2, 2, 8);
  const Bytes tiff = test::exif_tiff(false, 3, 1, 6);
  const Bytes jpeg = pipeline::encoding::encode_jpeg(img, 90).value();
  const Bytes png = pipeline::encoding::encode_png(img).value();
  const Bytes webp = pipeline::encoding::encode_webp(img, 80).value();

  EXPECT_EQ(orientation_of(test::jpeg_with_exif(jpeg, tiff)), 6);
  EXPECT_EQ(orientation_of(test::png_with_exif(png, tiff)), 6);
  EXPECT_EQ(orientation_of(test::webp_with_exif(webp, tiff, img.width, img.height)), 6);
  EXPECT_EQ(orientation_of(tiff), 6);  // a TIFF file is its own block

  // Without a block, or for data that is no known container.
  EXPECT_EQ(orientation_of(jpeg), std::nullopt);
  EXPECT_EQ(orientation_of(png), std::nullopt);
  EXPECT_EQ(orientation_of(webp), std::nullopt);
  EXPECT_EQ(orientation_of(Bytes{'G', 'I', 'F', '8', '9', 'a'}), std::nullopt);
  EXPECT_EQ(orientation_of(Bytes{}), std::nullopt);

  // A PNG whose eXIf chunk comes after the image data is still read.
  Bytes late = png;
  const Bytes chunk_source = test::png_with_exif(png, tiff);
  const size_t iend = late.size() - 12;
  const size_t chunk_len = chunk_source.size() - png.size();
  late.insert(late.begin() + static_cast<long>(iend), chunk_source.begin() + 33,
              chunk_source.begin() + 33 + static_cast<long>(chunk_len));
  EXPECT_EQ(orientation_of(late), 6);
}

TEST(Exif, TruncatedContainersStopCleanly) {
  const auto img = test::block_image(2, 2, 8);
  const Bytes tiff = test::exif_tiff(true, 3, 1, 8);
  const Bytes jpeg = test::jpeg_with_exif(pipeline::encoding::encode_jpeg(img, 90).value(), tiff);
  const Bytes png = test::png_with_exif(pipeline::encoding::encode_png(img).value(), tiff);
  // Cut before the end of the IFD's entry table, the block is lost; from there on it is read. Never a crash.
  for (const Bytes* full : {&jpeg, &png}) {
    const size_t at =
        static_cast<size_t>(std::search(full->begin(), full->end(), tiff.begin(), tiff.end()) - full->begin());
    ASSERT_LT(at, full->size());
    const size_t table_end = at + 8 + 2 + 2 * 12;
    for (size_t cut = 0; cut < table_end + 8; ++cut) {
      const Bytes part(full->begin(), full->begin() + static_cast<long>(cut));
      EXPECT_EQ(orientation_of(part), cut >= table_end ? std::optional<uint16_t>(8) : std::nullopt) << cut;
    }
  }
}

TEST(Exif, HeifItemIsRead) {
  const auto img = test::block_image(4, 4, 16);
  // The HEIF item carries a 4-byte offset to the TIFF header before the block.
  Bytes item = {0, 0, 0, 0};
  const Bytes tiff = test::exif_tiff(true, 3, 1, 6);
  item.insert(item.end(), tiff.begin(), tiff.end());
  const auto heic = test::encode_heif(img, false, item);
  if (!heic) GTEST_SKIP() << "libheif on this machine has no HEVC encoder";
  EXPECT_EQ(orientation_of(*heic), 6);
  const auto plain = test::encode_heif(img, false);
  EXPECT_EQ(orientation_of(*plain), std::nullopt);
}
