/*
 * Checks how images become files and preview texts: size fitting, quality limits, flattening of
 * transparency, and the JPEG, PNG and WebP encoders. A typical test builds an image in memory with
 * a known pattern, encodes it or saves it into a temporary folder, decodes it again with the image
 * loader and compares type, size and pixels. Lossless results must match exactly, while lossy ones
 * get a small tolerance. The failure tests also look at the folder, because a failed save must
 * leave neither a partial nor a temporary file. One test changes the working folder and another
 * the process limits, and both restore them before asserting.
 */
#include "pipeline/encoding.hpp"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>

#include "imaging/image_loader.hpp"
#include "support/paths.hpp"
#include "support/photos.hpp"

using namespace brisquel;
namespace enc = pipeline::encoding;
namespace fs = std::filesystem;
using test::Bytes;

namespace {

imaging::Photo decode_b64(const std::string& text) {
  auto photo = image_loader::decode_image(test::base64_decode(text));
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that has
  // a result. After a failure the caller goes on with a default photo.
  EXPECT_TRUE(photo) << photo.error();
  return photo ? std::move(*photo) : imaging::Photo{};
}

std::pair<uint32_t, uint32_t> size_of(const imaging::Photo& p) { return {imaging::width_of(p), imaging::height_of(p)}; }

ProcessingConfig config_for(ExportFormat format, uint8_t quality) {
  ProcessingConfig c;
  c.export_format = format;
  // The field is named after JPEG, but the export takes the WebP quality from it as well, as the
  // clamping test shows.
  c.jpeg_quality = quality;
  return c;
}

// Files in a folder whose name marks them as unfinished writes.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  // Searches subfolders too, since a save can create folders and would put its temporary file
  // inside them.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  }
  return out;
}

}  // namespace

TEST(Encoding, FitSize) {
  struct Row {
    uint32_t w, h, fw, fh;
  };
  // Sizes are cut, not rounded: 1201 x 600 gives 600 * 1200 / 1201 = 599.5, so 599. Smaller images
  // are not enlarged. In a very narrow one a side can become 0: 1 * 1200 / 5000 = 0.24.
  const Row rows[] = {{4000, 3000, 1200, 900}, {1201, 600, 1200, 599},  {1200, 1200, 1200, 1200}, {640, 480, 640, 480},
                      {8000, 2000, 1200, 300}, {2000, 8000, 300, 1200}, {1, 5000, 0, 1200},       {0, 0, 0, 0}};
  for (const auto& r : rows) {
    EXPECT_EQ(enc::fit_size(r.w, r.h), std::make_pair(r.fw, r.fh)) << r.w << "x" << r.h;
  }
}

TEST(Encoding, QualityIsClampedIntoTheEncodersRange) {
  const auto img = test::block_image(4, 4, 8);
  // JPEG quality runs from 1 to 100, so 0 and negative values become 1. WebP runs from 0 to 100,
  // so there 0 is kept as it is.
  EXPECT_EQ(enc::encode_jpeg(img, 0).value(), enc::encode_jpeg(img, 1).value());
  EXPECT_EQ(enc::encode_jpeg(img, -40).value(), enc::encode_jpeg(img, 1).value());
  EXPECT_EQ(enc::encode_jpeg(img, 255).value(), enc::encode_jpeg(img, 100).value());
  // Guards the comparisons above: if the encoder ignored the quality altogether, they would pass
  // as well.
  EXPECT_NE(enc::encode_jpeg(img, 1).value(), enc::encode_jpeg(img, 100).value());
  EXPECT_EQ(enc::encode_webp(img, 255.0f).value(), enc::encode_webp(img, 100.0f).value());
  EXPECT_EQ(enc::encode_webp(img, -3.0f).value(), enc::encode_webp(img, 0.0f).value());
  // NaN compares false with both limits, so an ordinary clamp lets it through. It has to be caught
  // separately and counts as 0.
  EXPECT_EQ(enc::encode_webp(img, NAN).value(), enc::encode_webp(img, 0.0f).value());

  // The export path takes the config's byte quality through the same clamp.
  test::TempDir dir;
  const std::string q0 = (dir.path / "q0.jpg").string(), q1 = (dir.path / "q1.jpg").string();
  // The quality in the config is an unsigned byte and cannot be negative, so 0 tests the lower
  // limit here and 200 the upper one.
  ASSERT_TRUE(enc::save_output_image(img, q0, config_for(ExportFormat::Jpeg, 0)));
  ASSERT_TRUE(enc::save_output_image(img, q1, config_for(ExportFormat::Jpeg, 1)));
  EXPECT_EQ(test::read_file(q0), test::read_file(q1));
  const std::string w200 = (dir.path / "w200.webp").string(), w100 = (dir.path / "w100.webp").string();
  ASSERT_TRUE(enc::save_output_image(img, w200, config_for(ExportFormat::Webp, 200)));
  ASSERT_TRUE(enc::save_output_image(img, w100, config_for(ExportFormat::Webp, 100)));
  EXPECT_EQ(test::read_file(w200), test::read_file(w100));
}

TEST(Encoding, EmptyImagesAreErrorsNotEmptyFiles) {
  const imaging::RgbImage empty;
  EXPECT_FALSE(enc::encode_jpeg(empty, 90));
  EXPECT_FALSE(enc::encode_png(empty));
  EXPECT_FALSE(enc::encode_webp(empty, 90));
  const auto preview = enc::encode_preview_jpeg(empty);
  ASSERT_FALSE(preview);
  // Only the beginning is compared, because the rest is the encoder's own reason.
  EXPECT_EQ(preview.error().rfind("Failed to encode preview JPEG: ", 0), 0u);
  const auto layer = enc::encode_layer_png(imaging::RgbaImage());
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error().rfind("Failed to encode preview PNG: ", 0), 0u);
  test::TempDir dir;
  for (auto f : {ExportFormat::Jpeg, ExportFormat::Png, ExportFormat::Webp}) {
    const std::string path = (dir.path / "empty.out").string();
    EXPECT_FALSE(enc::save_output_image(empty, path, config_for(f, 90)));
    // The path must not even exist: an empty file under the final name would look like a finished
    // export.
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_TRUE(leftovers(dir.path).empty());
}

TEST(Encoding, PreviewJpegAndLayerPngAreFitted) {
  // Shaped like 8000 x 2000: fitted to 1200 x 300.
  imaging::RgbaImage wide(1500, 375, 0);
  // The colour is the same everywhere, so scaling by 0.8 cannot change it and the centre pixel can
  // be compared exactly. Red differs from green and blue, which keeps the layer from being written
  // as grey.
  for (size_t i = 0; i < wide.pixel_count(); ++i) {
    wide.data[i * 4] = 90;
    wide.data[i * 4 + 3] = 200;
  }
  const auto jpeg = enc::encode_preview_jpeg(imaging::Photo(wide));
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(size_of(decode_b64(*jpeg)), std::make_pair(1200u, 300u));
  const auto png = enc::encode_layer_png(wide);
  ASSERT_TRUE(png) << png.error();
  const auto layer = decode_b64(*png);
  ASSERT_TRUE(std::holds_alternative<imaging::RgbaImage>(layer));
  const auto& rgba = std::get<imaging::RgbaImage>(layer);
  EXPECT_EQ(size_of(layer), std::make_pair(1200u, 300u));
  EXPECT_EQ(rgba.pixel(600, 150)[0], 90);
  EXPECT_EQ(rgba.pixel(600, 150)[3], 200);

  // A layer that already fits is encoded losslessly as it is.
  imaging::RgbaImage small(5, 3);
  // The values wrap at 256 and differ from channel to channel, so swapped channels or a lost alpha
  // would show.
  for (size_t i = 0; i < small.data.size(); ++i) small.data[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(std::get<imaging::RgbaImage>(decode_b64(enc::encode_layer_png(small).value())).data, small.data);

  // Grey layers (a shadow, a white fill) decode to the same pixels as coloured ones; a layer with one coloured
  // pixel, in any channel, keeps its colour.
  imaging::RgbaImage shadow(40, 30, 0);
  for (size_t i = 0; i < shadow.pixel_count(); ++i) shadow.data[i * 4 + 3] = static_cast<uint8_t>(i * 7);
  imaging::RgbaImage white = shadow;
  for (size_t i = 0; i < white.pixel_count(); ++i) std::fill_n(white.data.begin() + i * 4, 3, uint8_t{255 - i % 3});
  // Channels 0 to 2 each put a trace of colour into one channel. With 3 nothing is changed, and
  // the layer stays grey throughout.
  for (int channel = 0; channel < 4; ++channel) {
    for (const imaging::RgbaImage* base : {&shadow, &white}) {
      imaging::RgbaImage layer = *base;
      // The smallest possible change, made in the very last pixel of the 40 x 30 layer (index
      // 1199). A search for colour that stops early or looks at two channels only would miss it.
      if (channel < 3) layer.data[(29 * 40 + 39) * 4 + channel] ^= 1;
      const auto encoded = enc::encode_layer_png(layer);
      ASSERT_TRUE(encoded) << encoded.error();
      const imaging::Photo decoded = decode_b64(*encoded);
      // The grey and the coloured form decode to different types, so both are brought to RGBA
      // before the comparison.
      EXPECT_EQ(imaging::to_rgba8(decoded).data, layer.data) << "channel " << channel;
      // Grey throughout: written as grey and alpha, half the bytes for the page to inflate.
      EXPECT_EQ(std::holds_alternative<imaging::GrayAlphaImage>(decoded), channel == 3) << "channel " << channel;
    }
  }

  // The text is plain standard Base64 without a prefix.
  EXPECT_EQ(jpeg->rfind("/9j/", 0), 0u);
  EXPECT_EQ(png->rfind("iVBORw0KGgo", 0), 0u);
  EXPECT_EQ(enc::encode_original_preview(imaging::Photo(wide)).value(), *jpeg);
}

TEST(Encoding, PreviewOfHighBitDepthPhotos) {
  imaging::Rgb16Image deep(1500, 500);
  for (size_t i = 0; i < deep.pixel_count(); ++i) {
    // Full, middle and zero samples: 65535 becomes 255, 32768 becomes about 128 and 0 stays 0.
    // Keeping the low byte instead of the high one would turn the middle value into 0. The
    // tolerance of 4 is for the JPEG loss.
    deep.data[i * 3] = 65535;
    deep.data[i * 3 + 1] = 32768;
    deep.data[i * 3 + 2] = 0;
  }
  const auto photo = decode_b64(enc::encode_preview_jpeg(imaging::Photo(deep)).value());
  ASSERT_EQ(size_of(photo), std::make_pair(1200u, 400u));
  const auto* px = std::get<imaging::RgbImage>(photo).pixel(600, 200);
  EXPECT_NEAR(px[0], 255, 4);
  EXPECT_NEAR(px[1], 128, 4);
  EXPECT_NEAR(px[2], 0, 4);
}

TEST(Encoding, FlattenOverWhiteAndCheckerboard) {
  imaging::RgbaImage one(1, 1);
  // Over white, green is 100 * 128/255 + 255 * 127/255 = 50.2 + 127, so 177. Blue is exactly 127
  // on paper but 126 is expected, so another rounding or order of operations in the blend can
  // break this test.
  one.data = {200, 100, 0, 128};
  const auto white = enc::flatten(one, false);
  EXPECT_EQ(white.data, (std::vector<uint8_t>{227, 177, 126}));

  // Fully transparent, so the result is the bare background. The cells are 25 pixels wide here and
  // 8 in the 200 x 200 image, which fits a fortieth of the longer side (1000 / 40) with a lower
  // limit of 8 (200 / 40 is only 5).
  const imaging::RgbaImage clear(1000, 400);
  const auto board = enc::flatten(clear, true);
  EXPECT_EQ(board.pixel(0, 0)[0], 255);
  EXPECT_EQ(board.pixel(24, 0)[0], 255);
  EXPECT_EQ(board.pixel(25, 0)[0], 204);
  // Moving one cell in both directions gives the light colour again; moving in a single direction
  // gives the dark one, 204.
  EXPECT_EQ(board.pixel(25, 25)[1], 255);
  EXPECT_EQ(board.pixel(0, 25)[2], 204);
  const auto small = enc::flatten(imaging::RgbaImage(200, 200), true);
  EXPECT_EQ(small.pixel(7, 0)[0], 255);
  EXPECT_EQ(small.pixel(8, 0)[0], 204);
  EXPECT_EQ(small.pixel(8, 8)[0], 255);
  // Opaque pixels keep their colour on either background.
  imaging::RgbaImage solid(2, 1);
  solid.data = {10, 20, 30, 255, 40, 50, 60, 255};
  EXPECT_EQ(enc::flatten(solid, true).data, (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
}

TEST(Encoding, CompositePreview) {
  // An opaque RGB photo: the preview is the plain preview JPEG of it, no flattening.
  const auto photo = test::block_image(3, 2, 16);
  // "ORIG" is not an image. It comes back unchanged, which shows that the text of the original is
  // passed through and not decoded.
  const auto opaque = enc::encode_composite_preview(imaging::Photo(photo), "ORIG", true);
  ASSERT_TRUE(opaque) << opaque.error();
  EXPECT_EQ(opaque->preview_base64, enc::encode_preview_jpeg(photo).value());
  EXPECT_EQ(opaque->original_base64, "ORIG");
  EXPECT_EQ(opaque->preview_width, 48u);
  EXPECT_EQ(opaque->preview_height, 32u);
  EXPECT_EQ(opaque->product_width, 48u);
  EXPECT_EQ(opaque->product_height, 32u);
  ASSERT_TRUE(opaque->product_base64);
  const auto layer = imaging::to_rgba8(decode_b64(*opaque->product_base64));
  EXPECT_EQ(layer.pixel(5, 5)[0], photo.pixel(5, 5)[0]);
  // The photo has no alpha channel, so its product layer must read as fully opaque.
  EXPECT_EQ(layer.pixel(5, 5)[3], 255);
  // Takes a copy, resets the expected fields and compares the rest with a default result. A field
  // added to `PreviewResult` later and filled here fails this test until it is reset too.
  PreviewResult expected_absent = *opaque;
  expected_absent.preview_base64.clear();
  expected_absent.original_base64.clear();
  expected_absent.preview_width = expected_absent.preview_height = 0;
  expected_absent.product_base64.reset();
  expected_absent.product_width.reset();
  expected_absent.product_height.reset();
  EXPECT_EQ(expected_absent, PreviewResult{}) << "only the preview and product fields are set";

  // A translucent composite larger than the preview: flattened over the checkerboard, fitted; the product layer
  // keeps its alpha and reports the full size.
  imaging::RgbaImage clear(1300, 650);
  const auto translucent = enc::encode_composite_preview(clear, "", true);
  ASSERT_TRUE(translucent) << translucent.error();
  // 1300 x 650 is scaled by 1200 / 1300. The product size below stays at 1300 x 650, so the two
  // pairs of numbers must not be mixed up.
  EXPECT_EQ(translucent->preview_width, 1200u);
  EXPECT_EQ(translucent->preview_height, 600u);
  EXPECT_EQ(translucent->product_width, 1300u);
  EXPECT_EQ(translucent->product_height, 650u);
  const auto preview = std::get<imaging::RgbImage>(decode_b64(translucent->preview_base64));
  EXPECT_EQ(size_of(imaging::Photo(preview)), std::make_pair(1200u, 600u));
  // Cells are 32 pixels at full size, about 29.5 in the preview: a light and a dark cell centre.
  EXPECT_NEAR(preview.pixel(15, 15)[0], 255, 6);
  // 45 / 29.5 = 1.5, the middle of the second cell. Sampling at centres keeps the blurred cell
  // borders out of the comparison, and the tolerance covers scaling and JPEG loss.
  EXPECT_NEAR(preview.pixel(45, 15)[0], 204, 6);
  const auto product = decode_b64(*translucent->product_base64);
  EXPECT_EQ(imaging::to_rgba8(product).pixel(10, 10)[3], 0);

  // Over white, the same composite is white.
  const auto over_white = enc::encode_composite_preview(clear, "", false);
  EXPECT_NEAR(std::get<imaging::RgbImage>(decode_b64(over_white->preview_base64)).pixel(45, 15)[0], 255, 2);
}

TEST(Encoding, SaveOutputImageFormats) {
  test::TempDir dir;
  const auto rgb = test::block_image(3, 2, 16);
  imaging::RgbaImage rgba(40, 20);
  for (size_t i = 0; i < rgba.pixel_count(); ++i) {
    rgba.data[i * 4 + 1] = 180;
    // The left half is opaque, the right half has alpha 60. No pixel has alpha 0, because the
    // export clears the colour of such pixels and the exact PNG comparison below would then fail.
    rgba.data[i * 4 + 3] = i % 40 < 20 ? 255 : 60;
  }
  imaging::Rgb16Image deep(8, 4, 40000);

  struct Row {
    const char* file;
    ExportFormat format;
    imaging::Photo image;
    // Tells which image type the file must decode to: 2 is `RgbImage`, 3 is `RgbaImage` and 6 is
    // `Rgb16Image`. A change in the order of the variant's types must be followed here.
    size_t expected_variant;  // index into imaging::Photo
  };
  // The first path names three folders that do not exist yet, so the save has to create them.
  const Row rows[] = {
      {"a/b/c/rgb.jpg", ExportFormat::Jpeg, rgb, 2}, {"rgba.jpg", ExportFormat::Jpeg, rgba, 2},  // alpha dropped
      {"rgb.png", ExportFormat::Png, rgb, 2},                                                    // an RGB PNG
      {"rgba.png", ExportFormat::Png, rgba, 3},                                                  // an RGBA PNG
      {"deep.png", ExportFormat::Png, deep, 6},                                                  // 16 bits kept
      {"rgba.webp", ExportFormat::Webp, rgba, 3},    {"rgb.webp", ExportFormat::Webp, rgb, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    const std::string path = (dir.path / r.file).string();
    auto written = enc::save_output_image(r.image, path, config_for(r.format, 90));
    ASSERT_TRUE(written) << written.error();
    // The path is returned as it was given, not made absolute or otherwise normalised.
    EXPECT_EQ(*written, path);
    auto back = image_loader::load_image(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->index(), r.expected_variant);
    EXPECT_EQ(size_of(*back), size_of(r.image));
  }
  // Lossless PNG round trips exactly, in the typed overloads too.
  ASSERT_TRUE(enc::save_output_image(rgba, (dir.path / "typed.png").string(), config_for(ExportFormat::Png, 1)));
  // Written with quality 1, which has no influence on a PNG: the pixels are still exact.
  EXPECT_EQ(std::get<imaging::RgbaImage>(*image_loader::load_image(dir.path / "typed.png")).data, rgba.data);
  EXPECT_EQ(std::get<imaging::Rgb16Image>(*image_loader::load_image(dir.path / "deep.png")).data, deep.data);
  // The translucent half of the WebP keeps its alpha.
  const auto webp = std::get<imaging::RgbaImage>(*image_loader::load_image(dir.path / "rgba.webp"));
  EXPECT_EQ(webp.pixel(5, 5)[3], 255);
  EXPECT_NEAR(webp.pixel(30, 5)[3], 60, 3);
  EXPECT_TRUE(leftovers(dir.path).empty());

  // Writing again replaces the file.
  const std::string again = (dir.path / "rgb.png").string();
  ASSERT_TRUE(enc::save_output_image(imaging::RgbImage(3, 3, 7), again, config_for(ExportFormat::Png, 90)));
  // The old file was 48 x 32, so a size of 3 x 3 proves that it was really replaced.
  EXPECT_EQ(size_of(*image_loader::load_image(again)), std::make_pair(3u, 3u));
}

TEST(Encoding, SaveOutputImageFailures) {
  test::TempDir dir;
  // A plain file where the first row needs a folder, so that creating the folder fails. The
  // folders below occupy the names of output files, which makes those writes fail even when the
  // tests run as root.
  test::write_file(dir.path / "file", Bytes{'x'});
  fs::create_directory(dir.path / "taken.jpg");
  fs::create_directory(dir.path / "taken.png");
  fs::create_directory(dir.path / "taken.webp");
  const std::string keep = (dir.path / "keep.png").string();
  test::write_file(keep, Bytes{'o', 'l', 'd'});
  const auto rgb = test::block_image(2, 2, 4);

  struct Row {
    std::string path;
    ExportFormat format;
    imaging::Photo image;
    std::string expected;  // the whole text, or its beginning when it ends with "…"
  };
  const std::string d = dir.path.string();
  // The rows fail at different stages: creating the folder, putting the file in place, and limits
  // of the format itself. The numbers in the texts are Linux error codes. An image of 16384 pixels
  // is one over the WebP limit of 16383.
  const Row rows[] = {
      {d + "/file/sub/x.jpg", ExportFormat::Jpeg, rgb,
       "Failed to create output directory '" + d + "/file/sub': Not a directory (os error 20)"},
      {d + "/taken.jpg", ExportFormat::Jpeg, rgb,
       "Failed to create output file '" + d + "/taken.jpg': Is a directory (os error 21)"},
      {d + "/taken.png", ExportFormat::Png, rgb,
       "Failed to save PNG '" + d + "/taken.png': Is a directory (os error 21)"},
      {d + "/taken.webp", ExportFormat::Webp, rgb,
       "Failed to save WebP '" + d + "/taken.webp': Is a directory (os error 21)"},
      {keep, ExportFormat::Png, imaging::Rgb32FImage(2, 2),
       "Failed to save PNG '" + keep + "': PNG cannot hold 32-bit float samples"},
      {d + "/long.webp", ExportFormat::Webp, imaging::RgbaImage(16384, 1),
       "Failed to save WebP '" + d +
           "/long.webp': image of 16384x1 pixels is larger than WebP allows (16383 per side)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto result = enc::save_output_image(r.image, r.path, config_for(r.format, 90));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), r.expected);
  }
  // A failed write leaves what was there before, and no temporary file.
  EXPECT_EQ(test::read_file(keep), (Bytes{'o', 'l', 'd'}));
  EXPECT_TRUE(fs::is_directory(dir.path / "taken.jpg"));
  EXPECT_TRUE(leftovers(dir.path).empty());
}

TEST(Encoding, BareFileNameWritesIntoTheWorkingFolder) {
  test::TempDir dir;
  const auto previous = fs::current_path();
  fs::current_path(dir.path);
  auto written = enc::save_output_image(test::block_image(1, 1, 4), "bare.jpg", config_for(ExportFormat::Jpeg, 80));
  // The working folder belongs to the whole process, so it is restored before the first assertion.
  // A failure would otherwise leave later tests in a temporary folder that is about to go.
  fs::current_path(previous);
  ASSERT_TRUE(written) << written.error();
  // A bare name has no parent folder. The save must not take the empty parent for a folder it has
  // to create.
  EXPECT_EQ(*written, "bare.jpg");
  EXPECT_TRUE(fs::exists(dir.path / "bare.jpg"));
}

TEST(Encoding, PngOfSeveralBandsRoundTripsExactly) {
  // Tall enough that the rows are deflated in more than one band; gradients, edges and noise so that every
  // row filter gets chosen somewhere.
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  imaging::RgbaImage rgba(300, 1000);
  for (uint32_t y = 0; y < rgba.height; ++y) {
    for (uint32_t x = 0; x < rgba.width; ++x) {
      uint8_t* p = rgba.pixel(x, y);
      // The channels differ on purpose: a smooth gradient, steps each 7 rows, and stripes of 100
      // rows that alternate between noise and a slow ramp.
      p[0] = static_cast<uint8_t>(x * 3 + y);
      p[1] = static_cast<uint8_t>(y / 7 * 11);
      p[2] = y % 200 < 100 ? static_cast<uint8_t>(next() >> 24) : static_cast<uint8_t>((x + y) / 2);
      // The value wraps, so column 256 has alpha 0 while its colour is not cleared. `encode_png`
      // must keep that colour; clearing it belongs to `save_output_image`.
      p[3] = x < 150 ? 255 : static_cast<uint8_t>(x);
    }
  }
  imaging::GrayAlpha16Image deep(200, 1500);
  // Even positions are grey samples and get noise, odd ones are alpha and get a wrapping ramp.
  // Both bytes of a sample vary, so a swapped byte order would show.
  for (size_t i = 0; i < deep.data.size(); ++i) deep.data[i] = static_cast<uint16_t>(i % 2 ? i * 37 : next() >> 16);

  for (const imaging::Photo& photo : {imaging::Photo(rgba), imaging::Photo(deep)}) {
    const auto png = enc::encode_png(photo);
    ASSERT_TRUE(png) << png.error();
    const auto back = image_loader::decode_image(*png);
    ASSERT_TRUE(back) << back.error();
    // Must hold before the visit below, where `std::get` throws if the decoded type differs from
    // the original one.
    ASSERT_EQ(back->index(), photo.index());
    std::visit(
        [&](const auto& original) {
          const auto& decoded = std::get<std::decay_t<decltype(original)>>(*back);
          EXPECT_EQ(decoded.width, original.width);
          EXPECT_EQ(decoded.height, original.height);
          EXPECT_TRUE(decoded.data == original.data);
        },
        photo);
  }
}

TEST(Encoding, WriteFailuresLeaveNoPartialFile) {
  // A file-size limit makes every write past 2 KiB fail with EFBIG, as a full disk would fail them.
  test::TempDir dir;
  // Noise hardly compresses, so from 43200 bytes of pixels each of the three formats produces far
  // more than the 2048 bytes allowed below.
  imaging::RgbImage noise(120, 120);
  uint32_t seed = 3;
  for (auto& v : noise.data) v = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  const std::string d = dir.path.string();
  const std::pair<ExportFormat, std::string> rows[] = {
      {ExportFormat::Png, "Failed to save PNG '" + d + "/x.png': File too large (os error 27)"},
      {ExportFormat::Webp, "Failed to save WebP '" + d + "/x.webp': File too large (os error 27)"},
      {ExportFormat::Jpeg, "Failed to save JPEG '" + d + "/x.jpg': File too large (os error 27)"},
  };
  // By default this signal ends the process when the limit is exceeded. While it is ignored, the
  // write returns an error instead, which is the case under test.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered. A process without privileges could not raise the hard limit
  // again afterwards.
  small.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The results are kept and judged after the limit is lifted. An assertion inside the loop could
  // leave the test with the limit still in force for everything that follows.
  std::vector<std::expected<std::string, std::string>> results;
  for (const auto& [format, expected] : rows) {
    const std::string ext = format == ExportFormat::Png ? "png" : format == ExportFormat::Webp ? "webp" : "jpg";
    results.push_back(enc::save_output_image(noise, d + "/x." + ext, config_for(format, 100)));
  }
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  for (size_t i = 0; i < std::size(rows); ++i) {
    ASSERT_FALSE(results[i]) << rows[i].second;
    EXPECT_EQ(results[i].error(), rows[i].second);
  }
  EXPECT_TRUE(fs::is_empty(dir.path)) << "no file under a final name, no temporary file";
}

TEST(Encoding, WebpIsTheFileOfOneWholeImageImport) {
  // The converter works on stripes in parallel; the file must be the one libwebp makes from the whole image with
  // the same settings.
  auto reference = [](const uint8_t* data, int w, int h, int channels, float quality) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.quality = quality;
    // The method and the other settings must be the same as in the encoder under test, because the
    // files are compared byte by byte. A change there has to be made here too.
    config.method = 2;
    config.thread_level = 1;
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = w;
    pic.height = h;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    if (channels == 4) {
      WebPPictureImportRGBA(&pic, data, w * 4);
    } else {
      WebPPictureImportRGB(&pic, data, w * 3);
    }
    WebPEncode(&config, &pic);
    // The bytes are copied before the writer is cleared, since clearing it frees the memory they
    // are in.
    Bytes out(writer.mem, writer.mem + writer.size);
    WebPPictureFree(&pic);
    WebPMemoryWriterClear(&writer);
    return out;
  };
  uint32_t seed = 11;
  auto next = [&] { return static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24); };
  // Lossy WebP stores one colour sample for each 2 x 2 pixels. Odd sides therefore test the last
  // column and row, where the partner is missing, and a stripe border must not cut through such a
  // pair.
  imaging::RgbImage rgb(301, 257);  // odd sides, several stripes
  for (size_t i = 0; i < rgb.data.size(); ++i) rgb.data[i] = static_cast<uint8_t>(i % 3 == 0 ? next() : i / 977);
  imaging::RgbaImage rgba(150, 333);  // translucent only in some stripes
  for (uint32_t y = 0; y < rgba.height; ++y) {
    for (uint32_t x = 0; x < rgba.width; ++x) {
      uint8_t* p = rgba.pixel(x, y);
      p[0] = next();
      p[1] = static_cast<uint8_t>(x + y);
      p[2] = 90;
      // Rows 101 to 169 are translucent and the others opaque. Whether the file has alpha must be
      // decided for the whole image, not for each stripe by itself.
      p[3] = y > 100 && y < 170 ? static_cast<uint8_t>(x) : 255;
    }
  }
  // An RGBA image without any transparency must also give the same file as the whole import, which
  // finds out for itself that alpha is not needed.
  imaging::RgbaImage opaque(64, 130, 255);
  EXPECT_EQ(enc::encode_webp(rgb, 90).value(), reference(rgb.data.data(), 301, 257, 3, 90));
  EXPECT_EQ(enc::encode_webp(rgba, 75).value(), reference(rgba.data.data(), 150, 333, 4, 75));
  EXPECT_EQ(enc::encode_webp(opaque, 50).value(), reference(opaque.data.data(), 64, 130, 4, 50));
}

TEST(Encoding, TransparentExportsHoldNoColourUnderInvisiblePixels) {
  // Left half: the product, opaque with a soft edge; right half: the cut-away room, invisible but full of colour.
  constexpr uint32_t kW = 64, kH = 32;
  imaging::RgbaImage img(kW, kH);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t* p = img.pixel(x, y);
      // None of the three values wraps: red runs from 40 to 229, green from 45 to 200 and blue
      // from 90 to 184. Each stays far above the tolerance of 4, so hidden colour that survives
      // cannot pass for cleared.
      p[0] = static_cast<uint8_t>(40 + 3 * x);
      p[1] = static_cast<uint8_t>(200 - 5 * y);
      p[2] = static_cast<uint8_t>(90 + x + y);
      // Columns 0 to 29 are opaque, column 30 is half transparent, and from 31 on nothing is
      // visible.
      p[3] = x < 30 ? 255 : x == 30 ? 128 : 0;
    }
  }
  test::TempDir dir;
  struct Row {
    ExportFormat format;
    const char* name;
    uint8_t tolerance;  // lossy WebP keeps invisible colour near zero, not exactly
  };
  for (const Row& r : {Row{ExportFormat::Png, "t.png", 0}, Row{ExportFormat::Webp, "t.webp", 4}}) {
    SCOPED_TRACE(r.name);
    const std::string path = (dir.path / r.name).string();
    ASSERT_TRUE(enc::save_output_image(img, path, config_for(r.format, 90)));
    auto decoded = image_loader::decode_image(test::read_file(path));
    ASSERT_TRUE(decoded);
    // Brings the decoded image to RGBA whatever type the decoder chose, so one set of checks
    // serves both formats.
    const imaging::RgbaImage back = imaging::to_rgba8(*decoded);
    ASSERT_EQ(back.width, kW);
    // PNG is checked from column 31, the first invisible one. Lossy WebP works in blocks of 16
    // pixels and the edge lies in the block of columns 16 to 31, so starting at 40 leaves 8 more
    // columns of distance.
    for (uint32_t y = 0; y < kH; ++y) {
      // Away from the edge for lossy WebP, whose blocks blend neighbouring colour.
      for (uint32_t x = r.tolerance ? 40 : 31; x < kW; ++x) {
        const uint8_t* p = back.pixel(x, y);
        ASSERT_EQ(p[3], 0);
        ASSERT_LE(std::max({p[0], p[1], p[2]}), r.tolerance) << x << "," << y;
      }
    }
    // WebP is left out because its loss changes visible colours too, and a comparison byte by byte
    // would fail.
    if (r.format == ExportFormat::Png) {
      // What is visible is unchanged, the partly transparent column too.
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x <= 30; ++x) ASSERT_EQ(std::memcmp(back.pixel(x, y), img.pixel(x, y), 4), 0);
    }
  }
  // The image handed in is left alone.
  EXPECT_EQ(img.pixel(50, 5)[0], 40 + 150);
}
