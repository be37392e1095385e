#include "models/background.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/depth.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"

using namespace brisquel;
using namespace brisquel::models;
using brisquel::test::LogCapture;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

namespace {

// The log target whose messages the tests below pick out of a capture.
constexpr const char* kT = "brisquel_lib::models::background";

// file and id are independent, so a test can pair a model with another model's post-processing. A
// model that does not load throws, which GoogleTest reports as a failure of the running test.
background::BackgroundRemover remover(const char* file, const char* id) {
  auto r = background::create_background_remover(test::test_models_dir() / file, id,
                                                 session::SessionOptions{session::kGpuMemLimit, 2, false});
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

// White photo with a black rectangle [x0, x1) x [y0, y1).
imaging::RgbImage product_on_white(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  // White is the fill, and the loops paint a half-open rectangle: x0 = 30 and x1 = 90 blacken
  // columns 30 to 89.
  imaging::RgbImage img(w, h, 255);
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x) {
      uint8_t* p = img.pixel(x, y);
      p[0] = p[1] = p[2] = 0;
    }
  return img;
}

// The product/background split (> 128) is exactly the rectangle; two pixels from its edge the mask is nearly
// solid (Lanczos rings a little), and six pixels away it is exactly 255 inside and 0 outside.
void expect_rectangle_mask(const imaging::GrayImage& mask, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  auto distance_outside = [&](uint32_t x, uint32_t y) {
    // Signed 64-bit values keep the differences from wrapping when a pixel lies left of or above
    // the rectangle. With x0 = 30 and x1 = 90, column 29 gives 30 - 29 = 1 and column 90 gives 90
    // - 89 = 1. The larger of dx and dy counts.
    int64_t dx = std::max<int64_t>({int64_t{x0} - x, int64_t{x} - (int64_t{x1} - 1), 0});
    int64_t dy = std::max<int64_t>({int64_t{y0} - y, int64_t{y} - (int64_t{y1} - 1), 0});
    return std::max(dx, dy);
  };
  auto distance_inside = [&](uint32_t x, uint32_t y) {
    // The distance to the nearest edge pixel, which itself has 0, whereas the first pixel outside
    // has 1.
    return std::min<int64_t>({int64_t{x} - x0, int64_t{x1} - 1 - x, int64_t{y} - y0, int64_t{y1} - 1 - y});
  };
  for (uint32_t y = 0; y < mask.height; ++y)
    for (uint32_t x = 0; x < mask.width; ++x) {
      const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
      const uint8_t v = *mask.pixel(x, y);
      // A failed ASSERT leaves only this helper, at the first wrong pixel, so the caller carries
      // on with its next case. Pixels too close to the edge for the limits below are held to this
      // check alone.
      ASSERT_EQ(imaging::is_product(v), inside) << x << "," << y << " = " << int(v);
      if (inside) {
        const int64_t d = distance_inside(x, y);
        if (d >= 6) {
          ASSERT_EQ(v, 255) << x << "," << y;
        }
        if (d >= 2) {
          ASSERT_GE(v, 245) << x << "," << y;
        }
      } else {
        const int64_t d = distance_outside(x, y);
        if (d >= 6) {
          ASSERT_EQ(v, 0) << x << "," << y;
        }
        if (d >= 2) {
          ASSERT_LE(v, 10) << x << "," << y;
        }
      }
    }
}

}  // namespace

TEST(BackgroundRemoval, DarkProductOnWhiteGivesItsMask) {
  struct Row {
    const char* file;
    const char* id;
  };
  // The sigmoid stand-in gives logits, the min-max one plain darkness: both post-processings must find the product.
  const Row rows[] = {{"birefnet-lite.onnx", "birefnet-lite"}, {"ben2.onnx", "ben2-fp32"}};
  // Width and height differ, and so do the margins, so a mask with swapped axes would fail.
  const imaging::RgbImage photo = product_on_white(120, 80, 30, 20, 90, 60);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    auto rem = remover(r.file, r.id);
    auto mask = background::remove_background(rem, imaging::Photo(photo));
    ASSERT_TRUE(mask.has_value()) << mask.error();
    ASSERT_EQ(mask->width, 120u);
    ASSERT_EQ(mask->height, 80u);
    expect_rectangle_mask(*mask, 30, 20, 90, 60);
  }
}

TEST(BackgroundRemoval, EachChannelIsNormalisedWithItsOwnMeanAndDeviation) {
  // Stand-ins that return one normalised plane as logits, fed a uniform colour: the mask byte is
  // 255 / (1 + exp(-((v / 255 - mean) / std))) of that channel alone. Another channel's mean or deviation
  // changes it by at least one level for these values.
  const uint8_t colour[3] = {213, 28, 17};
  const uint8_t expected[3] = {209, 44, 46};
  imaging::RgbImage photo(24, 16);
  // A flat colour survives resizing unchanged, so each mask byte must equal the one expected
  // value.
  for (size_t i = 0; i < photo.pixel_count(); ++i) std::copy_n(colour, 3, photo.data.begin() + i * 3);
  for (int channel = 0; channel < 3; ++channel) {
    SCOPED_TRACE(channel);
    // The id stays the same to keep the sigmoid; the model file decides which channel is seen.
    auto rem = remover(fmt::format("odd-bg-channel-{}.onnx", channel).c_str(), "birefnet-lite");
    auto mask = background::remove_background(rem, imaging::Photo(photo));
    ASSERT_TRUE(mask.has_value()) << mask.error();
    EXPECT_THAT(mask->data, testing::Each(expected[channel]));
  }
}

TEST(BackgroundRemoval, AnyPixelLayoutGivesAMaskOfThePhotosSize) {
  auto rem = remover("birefnet-lite.onnx", "birefnet-lite");
  const imaging::RgbImage rgb = product_on_white(64, 48, 16, 12, 48, 36);

  imaging::RgbaImage rgba(64, 48);  // alpha 0 everywhere: alpha plays no part
  imaging::Rgb16Image rgb16(64, 48);
  imaging::GrayImage gray(64, 48);
  for (uint32_t i = 0; i < 64 * 48; ++i) {
    for (int c = 0; c < 3; ++c) {
      rgba.data[4 * i + c] = rgb.data[3 * i + c];
      // 257 stretches 8 bits over the full 16-bit range: 255 * 257 = 65535.
      rgb16.data[3 * i + c] = static_cast<uint16_t>(rgb.data[3 * i + c] * 257);
    }
    // The photo is black and white with equal channels, so red alone serves as the gray value.
    gray.data[i] = rgb.data[3 * i];
  }
  for (const imaging::Photo& photo : {imaging::Photo(rgba), imaging::Photo(rgb16), imaging::Photo(gray)}) {
    auto mask = background::remove_background(rem, photo);
    ASSERT_TRUE(mask.has_value()) << mask.error();
    expect_rectangle_mask(*mask, 16, 12, 48, 36);
  }

  // Odd sizes: the model always sees 1024 x 1024, the mask comes back at the photo's size.
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{301u, 7u}}) {
    // A single pixel and a long strip are far from the model's square, so width and height must
    // each be restored on their own.
    auto mask = background::remove_background(rem, imaging::Photo(imaging::RgbImage(w, h, 0)));
    ASSERT_TRUE(mask.has_value()) << mask.error();
    EXPECT_EQ(mask->width, w);
    EXPECT_EQ(mask->height, h);
    EXPECT_EQ(mask->data.front(), 255);  // black is product for the stand-in
  }
}

TEST(BackgroundRemoval, LogLinesAtTraceAndAtInfo) {
  auto rem = remover("birefnet-lite.onnx", "birefnet-lite");
  const imaging::Photo photo(product_on_white(30, 20, 5, 5, 25, 15));
  {
    // Each capture has a block of its own, so the first is destroyed before the second begins.
    LogCapture cap("trace");
    ASSERT_TRUE(background::remove_background(rem, photo).has_value());
    auto lines = cap.messages(kT);
    // The count is asserted first because the indexes below need all nine lines. Lines with
    // timings are matched by pattern, as the numbers change from run to run.
    ASSERT_EQ(lines.size(), 9u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[bg-removal] Starting inference (model='birefnet-lite', input=30x20)");
    EXPECT_THAT(lines[1], MatchesRegex(R"(\[bg-removal\] Preprocess: [0-9]+ms \(resize to 1024x1024, normalize\))"));
    EXPECT_EQ(lines[2], "[bg-removal] Input tensor: 'input_image', Output tensor: 'output_image'");
    EXPECT_THAT(lines[3], MatchesRegex(R"(\[bg-removal\] Tensor creation: [0-9]+ms)"));
    // The shape fixes the len of the next line: 1 * 1 * 1024 * 1024 = 1048576.
    EXPECT_THAT(lines[4],
                MatchesRegex(R"(\[bg-removal\] ONNX inference: [0-9]+ms \(output shape: \[1, 1, 1024, 1024\]\))"));
    // Logits of the stand-in are 40 * (0.5 - brightness): between -20 and 20, four decimals.
    EXPECT_THAT(lines[5], MatchesRegex(R"(\[bg-removal\] Output stats: min=-?[0-9]+\.[0-9]{4}, max=[0-9]+\.[0-9]{4}, )"
                                       R"(mean=-?[0-9]+\.[0-9]{4}, len=1048576)"));
    EXPECT_EQ(lines[6], "[bg-removal] Using BiRefNet postprocessing (sigmoid)");
    EXPECT_THAT(lines[7], MatchesRegex(R"(\[bg-removal\] Postprocess \+ resize to 30x20: [0-9]+ms)"));
    EXPECT_THAT(lines[8], MatchesRegex(R"(\[bg-removal\] Total remove_background: [0-9]+ms)"));
    EXPECT_EQ(cap.level_of(lines[8]), "INFO");
  }
  {
    LogCapture cap("info");
    ASSERT_TRUE(background::remove_background(rem, photo).has_value());
    auto lines = cap.messages(kT);
    // At info only the first and the last of the nine lines remain; the steps between them are
    // logged at lower levels.
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[bg-removal] Starting inference (model='birefnet-lite', input=30x20)");
    EXPECT_THAT(lines[1], HasSubstr("Total remove_background"));
  }
}

TEST(BackgroundRemoval, PostProcessingByModelId) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float plane[] = {0.0f, 2.0f, 4.0f, nan, 50.0f, -50.0f};
  struct Row {
    const char* id;
    std::vector<uint8_t> mask;
  };
  // Sigmoid: 0 -> 127.5 truncated, large values saturate, NaN -> 0. Min-max over {-50..50}: -50 -> 0, 50 -> 255.
  const std::vector<uint8_t> sigmoid = {127, 224, 250, 0, 255, 0};
  // For 2 the scale gives (2 + 50) / 100 * 255 = 132.6, cut to 132. These values come out only
  // when NaN is kept out of the minimum and maximum.
  const std::vector<uint8_t> minmax = {127, 132, 137, 0, 255, 0};
  // The ids show the rule's limits: ben2 with or without a suffix takes min-max, while BEN2 in
  // capitals and the shorter ben take the sigmoid.
  const Row rows[] = {{"birefnet-lite", sigmoid}, {"birefnet-lite-fp32", sigmoid},
                      {"BEN2", sigmoid},          {"ben", sigmoid},
                      {"ben2", minmax},           {"ben2-fp32", minmax}};
  for (const auto& r : rows) {
    auto mask = background::postprocess_mask(r.id, plane, 3, 2);
    EXPECT_EQ(mask.data, r.mask) << r.id;
  }
  // The range is 0 here, so scaling would divide by zero; the whole mask must be 0 instead.
  const float flat[] = {3.0f, 3.0f, nan, 3.0f};
  EXPECT_THAT(background::postprocess_mask("ben2", flat, 2, 2).data, ElementsAre(0, 0, 0, 0));
}

TEST(BackgroundRemoval, FailedRunReturnsOnnxRuntimeMessageUnchanged) {
  // The depth model wants a 518 x 518 input, so a remover built on it fails inside ONNX Runtime.
  auto rem = remover("depth-anything-v2-small.onnx", "birefnet-lite");
  std::vector<float> input(3 * 1024 * 1024, 0.0f);
  const int64_t shape[] = {1, 3, 1024, 1024};
  auto names = session::first_io_names(rem.session);
  ASSERT_TRUE(names.has_value());
  // The direct run supplies the expected message, so the test does not depend on the runtime's
  // exact wording. The input has the 1024 x 1024 shape that the remover feeds its model, which
  // makes both runs fail alike.
  auto direct = session::run_single(rem.session, *names, input, shape);
  ASSERT_FALSE(direct.has_value());

  LogCapture cap("info");
  auto mask = background::remove_background(rem, imaging::Photo(imaging::RgbImage(8, 8, 0)));
  ASSERT_FALSE(mask.has_value());
  EXPECT_EQ(mask.error(), direct.error());
  // Two equal messages could both be empty; this name shows that there is a real one.
  EXPECT_THAT(mask.error(), HasSubstr("pixel_values"));
  // The call writes only its start line: no error line of its own.
  EXPECT_EQ(cap.messages(kT).size(), 1u);

  // This output has three dimensions but as many values as [1, 1, 1024, 1024], so a check of the
  // count alone would let it through.
  auto odd = remover("odd-bg-3d-output.onnx", "birefnet-lite");
  auto odd_mask = background::remove_background(odd, imaging::Photo(imaging::RgbImage(8, 8, 0)));
  ASSERT_FALSE(odd_mask.has_value());
  EXPECT_THAT(odd_mask.error(), HasSubstr("[1, 1024, 1024]"));
}

TEST(DepthEstimation, MapIsNormalisedAndResampledToThePhoto) {
  auto created = session::create_session(test::test_models_dir() / "depth-anything-v2-small.onnx",
                                         session::SessionOptions{session::kGpuMemLimit, 2, false});
  ASSERT_TRUE(created.has_value()) << created.error();
  depth::DepthEstimator est{std::move(created->session)};

  // Left half black, right half white: the stand-in's depth is brightness, so 0 on the left, 255 on the right.
  imaging::RgbImage photo(40, 20, 0);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 20; x < 40; ++x) std::fill_n(photo.pixel(x, y), 3, uint8_t{255});
  auto map = depth::estimate_depth(est, imaging::Photo(photo));
  ASSERT_TRUE(map.has_value()) << map.error();
  ASSERT_EQ(map->width, 40u);
  ASSERT_EQ(map->height, 20u);
  for (uint32_t y = 0; y < 20; ++y) {
    EXPECT_EQ(*map->pixel(0, y), 0);
    // Columns 17 to 22 are not checked, because resampling to the model's size and back softens
    // the step at column 20.
    EXPECT_EQ(*map->pixel(16, y), 0);
    EXPECT_EQ(*map->pixel(23, y), 255);
    EXPECT_EQ(*map->pixel(39, y), 255);
  }

  // A flat photo gives a flat output, which maps to zero everywhere.
  auto flat = depth::estimate_depth(est, imaging::Photo(imaging::RgbaImage(9, 5, 200)));
  ASSERT_TRUE(flat.has_value()) << flat.error();
  EXPECT_EQ(flat->width, 9u);
  // The photo has 9 * 5 = 45 pixels. With equal depths there is no range to stretch, so 0 is
  // expected rather than a division by zero.
  EXPECT_EQ(flat->data, std::vector<uint8_t>(45, 0));
}

TEST(DepthEstimation, OutputOfTheWrongShapeIsAnError) {
  auto created = session::create_session(test::test_models_dir() / "odd-depth-small-output.onnx",
                                         session::SessionOptions{session::kGpuMemLimit, 1, false});
  ASSERT_TRUE(created.has_value()) << created.error();
  depth::DepthEstimator est{std::move(created->session)};
  // A flat photo is valid input, as the test above shows, so the error must come from the output's
  // shape, which the message has to name.
  auto map = depth::estimate_depth(est, imaging::Photo(imaging::RgbImage(4, 4, 9)));
  ASSERT_FALSE(map.has_value());
  EXPECT_THAT(map.error(), HasSubstr("[1, 100, 100]"));
}
