/*
 * Runs the tiled 4x upscaler against small ONNX models whose output can be computed independently,
 * so a wrongly placed or blended tile shows up as a byte difference. The tests build an image,
 * pass it to upscale_image, and compare the result with nearest4 or the error text with an
 * expected message. Log lines captured along the way reveal how many tiles ran and how large each
 * was, which the returned image can't show. A capture has to exist before the call it observes.
 */
#include "models/upscaler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "support/log_capture.hpp"
#include "support/paths.hpp"

using namespace brisquel;
using namespace brisquel::models;
using brisquel::test::LogCapture;
using testing::HasSubstr;
using testing::MatchesRegex;

namespace {

// Log target handed to the capture to pick out the upscaler's own messages; line counts below
// depend on it.
constexpr const char* kT = "brisquel_lib::models::upscaler";

// Throws when the session can't be created, so a missing or broken model ends the test with that
// error text. The session is moved into the returned Upscaler.
upscaler::Upscaler load(const char* file) {
  auto created =
      session::create_session(test::test_models_dir() / file, session::SessionOptions{session::kGpuMemLimit, 2, false});
  if (!created) throw std::runtime_error(created.error());
  return upscaler::Upscaler{std::move(created->session)};
}

// The standard fixes the output sequence of mt19937, so a seed gives the same pixels on every
// platform. Neighbouring pixels differ almost everywhere, which makes a tile shifted by one pixel
// visible.
imaging::RgbImage noise(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  imaging::RgbImage img(w, h);
  for (auto& v : img.data) v = static_cast<uint8_t>(rng() & 0xFF);
  return img;
}

// What the nearest-neighbour stand-in gives for the whole image at once.
imaging::RgbImage nearest4(const imaging::RgbImage& img) {
  imaging::RgbImage out(img.width * 4, img.height * 4);
  // Integer division maps each 4 x 4 output block to one source pixel: output (7, 2) copies the
  // three bytes of source (1, 0).
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x) std::copy_n(img.pixel(x / 4, y / 4), 3, out.pixel(x, y));
  return out;
}

}  // namespace

TEST(Upscaler, TilesReassembleExactly) {
  auto up = load("realesrgan-x4.onnx");
  struct Row {
    uint32_t w, h;
    uint64_t tiles;
  };
  // One tile, one tile smaller than 256, two tiles in a row (the second a single column wide),
  // and a 2 x 2 grid with context on every inner edge.
  const Row rows[] = {{256, 256, 1}, {100, 40, 1}, {257, 100, 2}, {300, 270, 4}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h);
    const imaging::RgbImage img = noise(r.w, r.h, r.w * 7 + r.h);
    // Created anew for each row, so that the count below covers a single image.
    LogCapture cap("trace");
    auto out = upscaler::upscale_image(up, imaging::Photo(img), 4);
    ASSERT_TRUE(out.has_value()) << out.error();
    const auto* rgb = std::get_if<imaging::RgbImage>(&*out);
    ASSERT_NE(rgb, nullptr);
    const imaging::RgbImage expected = nearest4(img);
    ASSERT_EQ(rgb->width, expected.width);
    ASSERT_EQ(rgb->height, expected.height);
    // Compared as a bool to keep the pixel buffers out of the failure message.
    ASSERT_TRUE(rgb->data == expected.data);
    auto lines = cap.messages(kT);
    // One line per tile plus the start and finish lines: the 300x270 row has 4 tiles, hence 6
    // lines.
    ASSERT_EQ(lines.size(), r.tiles + 2);
    // The elapsed time varies between runs, so the pattern fixes just its format; sizes and tile
    // count must match exactly.
    EXPECT_THAT(lines.back(),
                MatchesRegex(fmt::format(R"(\[upscaler\] Finished {}x{} -> {}x{} in [0-9]+\.[0-9]s \({} tiles\))", r.w,
                                         r.h, 4 * r.w, 4 * r.h, r.tiles)));
  }
}

TEST(Upscaler, LogLinesNameTheTiles) {
  auto up = load("realesrgan-x4.onnx");
  LogCapture cap("trace");
  ASSERT_TRUE(upscaler::upscale_image(up, imaging::Photo(noise(257, 100, 1)), 4).has_value());
  auto lines = cap.messages(kT);
  // Must stay an ASSERT, because the checks below index up to lines[3].
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[upscaler] Starting 257x100 image (4x tiles, 2x1 tiles = 2 total)");
  // The first tile sees the single column of its neighbour, the second 10 columns of context and its own one.
  EXPECT_THAT(lines[1], MatchesRegex(R"(\[upscaler\] Tile 1/2 \(257x100\) done in [0-9]+ms)"));
  EXPECT_THAT(lines[2], MatchesRegex(R"(\[upscaler\] Tile 2/2 \(11x100\) done in [0-9]+ms)"));
  EXPECT_EQ(cap.level_of(lines[0]), "INFO");
  EXPECT_EQ(cap.level_of(lines[3]), "INFO");
}

TEST(Upscaler, FactorsBelowAndAboveFour) {
  auto up = load("realesrgan-x4.onnx");
  const imaging::RgbImage img = noise(30, 20, 5);

  imaging::RgbaImage rgba(30, 20, 77);
  // Factors 0 and 1 hand the input back in its own RGBA layout, and the absence of log lines shows
  // that no tiling started.
  for (uint32_t f : {0u, 1u}) {
    LogCapture cap("trace");
    auto same = upscaler::upscale_image(up, imaging::Photo(rgba), f);
    ASSERT_TRUE(same.has_value());
    const auto* kept = std::get_if<imaging::RgbaImage>(&*same);
    ASSERT_NE(kept, nullptr) << "factor " << f << " keeps the layout";
    EXPECT_EQ(kept->data, rgba.data);
    EXPECT_TRUE(cap.messages(kT).empty());
  }

  auto two = upscaler::upscale_image(up, imaging::Photo(img), 2);
  ASSERT_TRUE(two.has_value()) << two.error();
  const auto& half = std::get<imaging::RgbImage>(*two);
  // Factor 2 still runs the model at 4x and then shrinks: 30x20 becomes 120x80, then 60x40 with
  // Lanczos3. The bytes match only if the same filter is applied to the whole reassembled image.
  const imaging::RgbImage expected_two = imaging::resize(nearest4(img), 60, 40, imaging::Filter::Lanczos3);
  EXPECT_EQ(half.width, 60u);
  EXPECT_EQ(half.height, 40u);
  EXPECT_TRUE(half.data == expected_two.data);

  auto three = upscaler::upscale_image(up, imaging::Photo(img), 3);
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(std::get<imaging::RgbImage>(*three).width, 90u);

  // Factors above 4 are capped: asking for 8 yields the same 120x80 pixels as asking for 4.
  auto eight = upscaler::upscale_image(up, imaging::Photo(img), 8);
  ASSERT_TRUE(eight.has_value()) << eight.error();
  EXPECT_TRUE(std::get<imaging::RgbImage>(*eight).data == nearest4(img).data);

  // Any layout goes in; alpha is dropped.
  auto from_rgba = upscaler::upscale_image(up, imaging::Photo(rgba), 4);
  ASSERT_TRUE(from_rgba.has_value()) << from_rgba.error();
  EXPECT_EQ(std::get<imaging::RgbImage>(*from_rgba).data, std::vector<uint8_t>(120 * 80 * 3, 77));
}

TEST(Upscaler, TileLimitIsCheckedBeforeAnyWork) {
  auto up = load("realesrgan-x4.onnx");
  LogCapture cap("trace");
  // 9 x 8 tiles, and a strip of 65 x 1.
  auto big = upscaler::upscale_image(up, imaging::Photo(imaging::RgbImage(2049, 2048)), 4);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(),
            "Image too large for upscaling (2049x2048, 72 tiles needed, max 64 ≈ 2048x2048). Try a smaller image or "
            "crop first.");
  // The limit counts tiles of the input, whatever the factor or layout: 16385 / 256 rounds up to
  // 65, one over 64, although the image is a single pixel high.
  auto strip = upscaler::upscale_image(up, imaging::Photo(imaging::GrayImage(16385, 1)), 2);
  ASSERT_FALSE(strip.has_value());
  EXPECT_THAT(strip.error(), HasSubstr("(16385x1, 65 tiles needed"));
  EXPECT_TRUE(cap.messages(kT).empty());
}

TEST(Upscaler, FailingTileReportsOnnxRuntimeMessageUnchanged) {
  // This stand-in accepts only a 266 x 100 tile: the first tile of a 300 x 100 image runs, the second (54 wide)
  // fails inside ONNX Runtime.
  auto up = load("odd-upscaler-fixed-tile.onnx");
  auto names = session::first_io_names(up.session);
  ASSERT_TRUE(names.has_value());
  std::vector<float> input(3 * 100 * 54, 0.0f);
  const int64_t shape[] = {1, 3, 100, 54};
  // Runs the failing shape directly to obtain the runtime's own message, so the test needn't
  // hard-code text that belongs to ONNX Runtime. The width of 54 is the remaining 44 columns plus
  // 10 of context.
  auto direct = session::run_single(up.session, *names, input, shape);
  ASSERT_FALSE(direct.has_value());

  LogCapture cap("trace");
  auto out = upscaler::upscale_image(up, imaging::Photo(noise(300, 100, 3)), 4);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), direct.error());
  auto lines = cap.messages(kT);
  ASSERT_EQ(lines.size(), 2u);  // start and the first tile; no finish line, no error line
  EXPECT_THAT(lines[1], HasSubstr("Tile 1/2 (266x100)"));
}

// The model returns its input size, so a 20x10 image gives 10 x 20 where 40 x 80 is required.
// Shapes are listed as batch, channels, height, width, and the error must name both.
TEST(Upscaler, OutputOfTheWrongSizeIsAnError) {
  auto up = load("odd-upscaler-1x.onnx");
  auto out = upscaler::upscale_image(up, imaging::Photo(noise(20, 10, 4)), 4);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error(), HasSubstr("[1, 3, 10, 20]"));
  EXPECT_THAT(out.error(), HasSubstr("[1, 3, 40, 80]"));
}

// A zero width is a success, not an error, and the other side is still scaled: 7 * 4 = 28.
TEST(Upscaler, EmptyImageEndsInAnEmptyResult) {
  auto up = load("realesrgan-x4.onnx");
  auto out = upscaler::upscale_image(up, imaging::Photo(imaging::RgbImage(0, 7)), 4);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(imaging::width_of(*out), 0u);
  EXPECT_EQ(imaging::height_of(*out), 28u);
}
