#include "pipeline/canvas.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/image_loader.hpp"
#include "pipeline/encoding.hpp"
#include "support/log_capture.hpp"
#include "support/paths.hpp"
#include "support/photos.hpp"

using brisquel::BackgroundSetting;
using brisquel::BgType;
using brisquel::GradientConfig;
using brisquel::GradientStyle;
using brisquel::ImageTransform;
using brisquel::ProcessingConfig;
using brisquel::imaging::RgbaImage;
using brisquel::pipeline::canvas::filled_canvas;
using brisquel::pipeline::canvas::render_background;

namespace {

using Px = std::array<uint8_t, 4>;

ProcessingConfig config_with(const BackgroundSetting& bg) {
  ProcessingConfig c{};
  c.background = bg;
  return c;
}

BackgroundSetting of_type(BgType t) {
  BackgroundSetting bg{};
  bg.bg_type = t;
  return bg;
}

Px at(const RgbaImage& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// True when every pixel of the image is `px`.
::testing::AssertionResult uniform(const RgbaImage& img, Px px) {
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      if (at(img, x, y) != px)
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is (" << int(at(img, x, y)[0]) << ", " << int(at(img, x, y)[1])
               << ", " << int(at(img, x, y)[2]) << ", " << int(at(img, x, y)[3]) << ")";
  return ::testing::AssertionSuccess();
}

void write_png(const std::filesystem::path& path, const RgbaImage& img) {
  auto png = brisquel::pipeline::encoding::encode_png(img);
  ASSERT_TRUE(png.has_value()) << png.error();
  brisquel::test::write_file(path, *png);
}

GradientConfig gradient(GradientStyle style, std::array<uint8_t, 3> c1, std::array<uint8_t, 3> c2, float angle) {
  GradientConfig g{};
  g.style = style;
  g.color1 = c1;
  g.color2 = c2;
  g.angle = angle;
  return g;
}

constexpr Px kWhite{255, 255, 255, 255};

// Channels within `tol` of each other (resampling and turning may truncate one level).
::testing::AssertionResult near(Px a, Px b, int tol = 1) {
  for (int c = 0; c < 4; ++c)
    if (std::abs(int(a[c]) - int(b[c])) > tol)
      return ::testing::AssertionFailure()
             << "(" << int(a[0]) << ", " << int(a[1]) << ", " << int(a[2]) << ", " << int(a[3]) << ") is not near ("
             << int(b[0]) << ", " << int(b[1]) << ", " << int(b[2]) << ", " << int(b[3]) << ")";
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Background, UniformKindsAndFallbacksToWhite) {
  struct Row {
    const char* name;
    BackgroundSetting bg;
    Px expected;
  };
  auto custom = of_type(BgType::Custom);
  custom.custom_color = std::array<uint8_t, 3>{10, 20, 30};
  auto preset_case = of_type(BgType::Preset);
  preset_case.preset_id = "Concrete";
  auto preset_unknown = of_type(BgType::Preset);
  preset_unknown.preset_id = "marble";
  auto image_missing = of_type(BgType::Image);
  image_missing.image_path = "/nonexistent/brisquel/background.png";
  const Row rows[] = {
      {"none", of_type(BgType::None), kWhite},
      {"white", of_type(BgType::White), kWhite},
      {"transparent", of_type(BgType::Transparent), Px{0, 0, 0, 0}},
      {"black", of_type(BgType::Black), Px{0, 0, 0, 255}},
      {"custom", custom, Px{10, 20, 30, 255}},
      {"custom without colour", of_type(BgType::Custom), kWhite},
      {"gradient without gradient", of_type(BgType::Gradient), kWhite},
      {"image without path", of_type(BgType::Image), kWhite},
      {"image with a missing file", image_missing, kWhite},
      {"preset without id", of_type(BgType::Preset), kWhite},
      {"preset id in other case", preset_case, kWhite},
      {"unknown preset id", preset_unknown, kWhite},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const RgbaImage img = render_background(5, 3, config_with(r.bg), true);
    ASSERT_EQ(img.width, 5u);
    ASSERT_EQ(img.height, 3u);
    EXPECT_TRUE(uniform(img, r.expected));
  }
}

TEST(Background, ZeroSizedCanvasHasNoPixels) {
  auto grad = of_type(BgType::Gradient);
  grad.gradient = gradient(GradientStyle::Radial, {1, 2, 3}, {4, 5, 6}, 0);
  auto preset = of_type(BgType::Preset);
  preset.preset_id = "wood-dark";
  auto image = of_type(BgType::Image);
  image.image_path = "/nonexistent.png";
  for (const auto& bg : {of_type(BgType::White), of_type(BgType::Transparent), grad, preset, image}) {
    for (auto [w, h] : {std::pair{0u, 7u}, std::pair{7u, 0u}, std::pair{0u, 0u}}) {
      const RgbaImage img = render_background(w, h, config_with(bg), true);
      EXPECT_EQ(img.width, w);
      EXPECT_EQ(img.height, h);
      EXPECT_TRUE(img.data.empty());
    }
  }
}

TEST(Background, FilledCanvasTakesRedFromTheLowByte) {
  EXPECT_TRUE(uniform(filled_canvas(3, 2, 0x302010), Px{0x10, 0x20, 0x30, 255}));
}

TEST(Background, LinearGradientRows) {
  struct Row {
    float angle;
    uint32_t height;
    std::vector<uint8_t> rows;
  };
  const Row rows[] = {
      {0.0f, 4, {240, 230, 220, 210}},  // t = y / height: top exactly color1, bottom one step short of color2
      {180.0f, 3, {200, 213, 226}},     // runs from color2 at the top
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.angle);
    auto bg = of_type(BgType::Gradient);
    bg.gradient = gradient(GradientStyle::Linear, {240, 240, 240}, {200, 200, 200}, r.angle);
    const RgbaImage img = render_background(3, r.height, config_with(bg), true);
    for (uint32_t y = 0; y < r.height; ++y)
      for (uint32_t x = 0; x < 3; ++x)
        EXPECT_EQ(at(img, x, y), (Px{r.rows[y], r.rows[y], r.rows[y], 255})) << x << "," << y;
  }
}

TEST(Background, LinearGradientAt90RunsLeftToRight) {
  auto bg = of_type(BgType::Gradient);
  bg.gradient = gradient(GradientStyle::Linear, {240, 0, 0}, {200, 0, 100}, 90.0f);
  const RgbaImage img = render_background(4, 3, config_with(bg), true);
  const int expected_r[] = {240, 230, 220, 210}, expected_b[] = {0, 25, 50, 75};
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      // t = x / width up to single-precision rounding, so a channel may land one below.
      EXPECT_NEAR(at(img, x, y)[0], expected_r[x], 1) << x << "," << y;
      EXPECT_NEAR(at(img, x, y)[2], expected_b[x], 1) << x << "," << y;
      EXPECT_EQ(at(img, x, y)[3], 255);
    }
}

TEST(Background, RadialGradientCentreAndCorners) {
  auto bg = of_type(BgType::Gradient);
  bg.gradient = gradient(GradientStyle::Radial, {10, 100, 250}, {250, 40, 0}, 33.0f);
  const RgbaImage img = render_background(6, 4, config_with(bg), true);
  EXPECT_EQ(at(img, 3, 2), (Px{10, 100, 250, 255}));  // the centre (width / 2, height / 2)
  EXPECT_EQ(at(img, 0, 0), (Px{250, 40, 0, 255}));    // a corner lies exactly one radius away
  // Symmetric about the centre, darkening outwards in the first channel.
  EXPECT_EQ(at(img, 1, 2), at(img, 5, 2));
  EXPECT_EQ(at(img, 3, 1), at(img, 3, 3));
  EXPECT_LT(at(img, 4, 2)[0], at(img, 5, 2)[0]);
  EXPECT_LT(at(img, 5, 2)[0], at(img, 0, 0)[0]);
}

TEST(Background, EqualGradientColoursAreUniform) {
  for (auto style : {GradientStyle::Linear, GradientStyle::Radial}) {
    for (float angle : {0.0f, 37.0f, 180.0f, 271.5f}) {
      auto bg = of_type(BgType::Gradient);
      bg.gradient = gradient(style, {77, 88, 99}, {77, 88, 99}, angle);
      EXPECT_TRUE(uniform(render_background(7, 5, config_with(bg), true), Px{77, 88, 99, 255})) << angle;
    }
  }
}

namespace {

constexpr std::array<const char*, 6> kTextureIds = {"marble-white", "marble-dark", "wood-light",
                                                    "wood-dark",    "concrete",    "fabric-linen"};

RgbaImage texture_canvas(const char* id, uint32_t w, uint32_t h) {
  auto bg = of_type(BgType::Preset);
  bg.preset_id = id;
  return render_background(w, h, config_with(bg), true);
}

// Mean absolute difference per channel between columns (or rows) a and b of an RGB image.
double line_difference(const brisquel::imaging::RgbImage& img, bool columns, uint32_t a, uint32_t b) {
  const uint32_t n = columns ? img.height : img.width;
  double sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = columns ? img.pixel(a, i) : img.pixel(i, a);
    const uint8_t* q = columns ? img.pixel(b, i) : img.pixel(i, b);
    for (int c = 0; c < 3; ++c) sum += std::abs(int(p[c]) - int(q[c]));
  }
  return sum / (3.0 * n);
}

}  // namespace

TEST(Background, EachTextureIsItsOwnSeamlessTile) {
  struct Look {
    std::array<double, 3> mean;
    double spread;
  };
  std::vector<Look> looks;
  std::vector<std::vector<uint8_t>> jpegs;
  for (const char* id : kTextureIds) {
    SCOPED_TRACE(id);
    const auto jpeg = brisquel::pipeline::canvas::texture_jpeg(id);
    ASSERT_TRUE(jpeg.has_value());
    jpegs.emplace_back(jpeg->begin(), jpeg->end());
    auto decoded = brisquel::image_loader::decode_image(*jpeg);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    const auto tile = brisquel::imaging::to_rgb8(*decoded);
    ASSERT_EQ(tile.width, 512u);
    ASSERT_EQ(tile.height, 512u);

    Look look{};
    for (size_t i = 0; i < tile.data.size(); ++i) look.mean[i % 3] += tile.data[i];
    for (double& m : look.mean) m /= static_cast<double>(tile.pixel_count());
    double var = 0;
    for (size_t i = 0; i < tile.data.size(); ++i) var += std::pow(tile.data[i] - look.mean[i % 3], 2.0);
    look.spread = std::sqrt(var / static_cast<double>(tile.data.size()));
    EXPECT_GT(look.spread, 4.0) << "a texture, not a flat colour";
    looks.push_back(look);

    // Seamless: the last column meets the first (and the last row the first row) no worse than neighbours inside.
    for (bool columns : {true, false}) {
      double inside = 0;
      for (uint32_t i = 0; i + 1 < 512; ++i) inside += line_difference(tile, columns, i, i + 1);
      inside /= 511.0;
      EXPECT_LE(line_difference(tile, columns, 511, 0), 1.5 * inside + 1.0) << (columns ? "columns" : "rows");
    }
  }
  // Each looks like its name: light and dark marble, warm wood, grey concrete, light warm linen.
  const auto lum = [](const Look& l) { return (l.mean[0] + l.mean[1] + l.mean[2]) / 3.0; };
  EXPECT_GT(lum(looks[0]), 190.0);
  EXPECT_LT(lum(looks[1]), 90.0);
  EXPECT_GT(looks[2].mean[0], looks[2].mean[2] + 40.0);
  EXPECT_GT(lum(looks[2]), lum(looks[3]) + 60.0);
  EXPECT_GT(looks[3].mean[0], looks[3].mean[2] + 25.0);
  EXPECT_LT(std::abs(looks[4].mean[0] - looks[4].mean[2]), 10.0);
  EXPECT_GT(lum(looks[5]), 150.0);
  EXPECT_GT(looks[5].mean[0], looks[5].mean[2] + 8.0);
  for (size_t i = 0; i < looks.size(); ++i)
    for (size_t j = i + 1; j < looks.size(); ++j) {
      EXPECT_NE(jpegs[i], jpegs[j]) << kTextureIds[i] << " " << kTextureIds[j];
      double d = 0;
      for (int c = 0; c < 3; ++c) d += std::abs(looks[i].mean[c] - looks[j].mean[c]);
      EXPECT_GT(d + std::abs(looks[i].spread - looks[j].spread), 12.0) << kTextureIds[i] << " " << kTextureIds[j];
    }
  EXPECT_FALSE(brisquel::pipeline::canvas::texture_jpeg("marble").has_value());
}

TEST(Background, TextureLooksTheSameAtPreviewAndExportSizes) {
  for (const char* id : kTextureIds) {
    SCOPED_TRACE(id);
    // An export canvas and the preview of it, a third of its size: the same tiles, the preview a smaller copy.
    const RgbaImage file = texture_canvas(id, 1800, 1200);
    const RgbaImage shown = texture_canvas(id, 600, 400);
    const RgbaImage scaled = brisquel::imaging::resize(file, 600, 400, brisquel::imaging::Filter::Lanczos3);
    double diff = 0;
    for (size_t i = 0; i < shown.data.size(); ++i) diff += std::abs(int(shown.data[i]) - int(scaled.data[i]));
    EXPECT_LT(diff / static_cast<double>(shown.data.size()), 3.0);
    EXPECT_EQ(shown.pixel(10, 10)[3], 255);
    // Any size renders, down to one pixel.
    for (auto [w, h] : {std::pair{1u, 1u}, std::pair{7u, 3u}}) {
      const RgbaImage tiny = texture_canvas(id, w, h);
      ASSERT_EQ(tiny.width, w);
      ASSERT_EQ(tiny.height, h);
    }
  }
}

class ImageBackground : public ::testing::Test {
 protected:
  brisquel::test::TempDir dir;

  std::string save(const RgbaImage& img, const char* name = "bg.png") {
    const auto path = dir.path / name;
    write_png(path, img);
    return path.string();
  }
  static RgbaImage solid(uint32_t w, uint32_t h, Px px) {
    RgbaImage img(w, h);
    for (size_t i = 0; i < img.pixel_count(); ++i) std::copy(px.begin(), px.end(), img.data.begin() + i * 4);
    return img;
  }
  static ProcessingConfig image_config(const std::string& path, std::optional<ImageTransform> t) {
    auto bg = of_type(BgType::Image);
    bg.image_path = path;
    bg.image_transform = t;
    return config_with(bg);
  }
};

TEST_F(ImageBackground, CoversTheCanvasCentred) {
  // 6 x 10 on a 6 x 6 canvas: the cover scale is 1, so the photo is not resampled and its rows 2..7 show.
  RgbaImage photo(6, 10);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 6; ++x) {
      uint8_t* p = photo.pixel(x, y);
      p[0] = static_cast<uint8_t>(10 * y);
      p[1] = static_cast<uint8_t>(10 * x);
      p[2] = 7;
      p[3] = 255;
    }
  const std::string path = save(photo);
  ImageTransform moved{};
  moved.scale = 0.5f;
  moved.offset_x = 3.0f;
  // Without a transform, and with one that is not to be applied, the result is the same cover fit.
  for (const auto& cfg : {image_config(path, std::nullopt), image_config(path, moved)}) {
    const RgbaImage img = render_background(6, 6, cfg, cfg.background.image_transform.has_value() ? false : true);
    for (uint32_t y = 0; y < 6; ++y)
      for (uint32_t x = 0; x < 6; ++x) EXPECT_EQ(at(img, x, y), at(photo, x, y + 2)) << x << "," << y;
  }
}

TEST_F(ImageBackground, TransformPlacesThePhotoAndLeavesTheRestTransparent) {
  RgbaImage photo = solid(4, 4, Px{200, 100, 50, 255});
  photo.pixel(1, 1)[3] = 0;  // the photo's own transparency stays (0, 0, 0, 0) on the canvas
  photo.pixel(1, 1)[0] = 99;
  const std::string path = save(photo);
  ImageTransform t{};
  t.scale = 1.0f;
  t.offset_x = 1.0f;
  t.offset_y = -1.0f;
  // Top-left corner at (8 / 2 + 1 - 2, 8 / 2 - 1 - 2) = (3, 1).
  const RgbaImage img = render_background(8, 8, image_config(path, t), true);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      const bool inside = x >= 3 && x < 7 && y >= 1 && y < 5 && !(x == 4 && y == 2);
      EXPECT_EQ(at(img, x, y), inside ? (Px{200, 100, 50, 255}) : (Px{0, 0, 0, 0})) << x << "," << y;
    }
}

TEST_F(ImageBackground, ScaleShrinksAndOffsetsCountInSourcePixels) {
  const std::string path = save(solid(8, 8, Px{0, 255, 0, 255}));
  ImageTransform t{};
  t.scale = 0.5f;
  t.offset_x = -4.0f;  // -2 canvas pixels at scale 0.5
  const RgbaImage img = render_background(10, 10, image_config(path, t), true);
  // 4 x 4 with its corner at (5 - 2 - 2, 5 - 2) = (1, 3).
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 10; ++x) {
      const bool inside = x >= 1 && x < 5 && y >= 3 && y < 7;
      EXPECT_EQ(at(img, x, y)[3], inside ? 255 : 0) << x << "," << y;
      if (inside) {
        EXPECT_GE(at(img, x, y)[1], 254);
      }
    }
}

TEST_F(ImageBackground, RotationTurnsClockwiseInsideItsOwnFrame) {
  // Top half red, bottom half blue; a clockwise quarter turn brings the red half to the right.
  RgbaImage photo = solid(4, 4, Px{0, 0, 255, 255});
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      uint8_t* p = photo.pixel(x, y);
      p[0] = 255;
      p[2] = 0;
    }
  const std::string path = save(photo);
  ImageTransform t{};
  t.scale = 1.0f;
  t.rotation = 90.0f;
  const RgbaImage turned = render_background(4, 4, image_config(path, t), true);
  for (uint32_t y = 0; y < 4; ++y) {
    EXPECT_TRUE(near(at(turned, 3, y), Px{255, 0, 0, 255})) << y;
    EXPECT_TRUE(near(at(turned, 1, y), Px{0, 0, 255, 255})) << y;
    EXPECT_EQ(at(turned, 0, y), (Px{0, 0, 0, 0})) << y;  // turned in place: the corners are cut
  }
  t.rotation = 0.005f;  // too small to turn
  const RgbaImage unturned = render_background(4, 4, image_config(path, t), true);
  EXPECT_EQ(unturned.data, photo.data);
}

TEST_F(ImageBackground, UnreadableFileGivesWhiteAndAWarningNamingIt) {
  const auto bad = dir.path / "not-a-photo.png";
  std::ofstream(bad) << "this is no image";
  for (const std::string& path : {bad.string(), (dir.path / "missing.jpg").string()}) {
    brisquel::test::LogCapture log;
    EXPECT_TRUE(uniform(render_background(4, 3, image_config(path, std::nullopt), true), kWhite));
    const auto lines = log.messages("brisquel_lib::pipeline::canvas");
    ASSERT_EQ(lines.size(), 1u) << path;
    EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
    EXPECT_EQ(log.level_of(lines[0]), "WARN");
  }
}
