/*
 * Checks how a cut-out product is placed, blended over a background and a shadow, and judged for a
 * white border, largely by comparing output pixels with values worked out in the test. Two routes
 * lead to a picture: compose with a layout handed to it, and prepare_cut followed by compose_frame
 * or compose_output, which take their layout from the prepared geometry. The last composition
 * tests hold the routes against each other, against preview sizes and against separately merged
 * layers. The tests share helpers but no state.
 */
#include "pipeline/compositing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "imaging/shadow/shadow.hpp"
#include "imaging/shadow/shadow_render.hpp"
#include "pipeline/canvas.hpp"

using brisquel::AmazonCheck;
using brisquel::BgType;
using brisquel::ImageTransform;
using brisquel::ProcessingConfig;
using brisquel::ShadowType;
using brisquel::imaging::GrayImage;
using brisquel::imaging::RgbaImage;
using brisquel::imaging::RgbImage;
namespace compositing = brisquel::pipeline::compositing;

namespace {

using Px = std::array<uint8_t, 4>;

// Copies the four channels into an array so that one comparison covers the whole pixel, alpha
// included.
Px at(const RgbaImage& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

RgbImage solid_rgb(uint32_t w, uint32_t h, std::array<uint8_t, 3> c) {
  RgbImage img(w, h);
  for (size_t i = 0; i < img.pixel_count(); ++i) std::copy(c.begin(), c.end(), img.data.begin() + i * 3);
  return img;
}

RgbaImage solid_rgba(uint32_t w, uint32_t h, Px c) {
  RgbaImage img(w, h);
  for (size_t i = 0; i < img.pixel_count(); ++i) std::copy(c.begin(), c.end(), img.data.begin() + i * 4);
  return img;
}

// The enabled flag follows from the type, so Off switches both. Without a transform the product
// stays centred and unscaled. The light, distance and blur are fixed here, and tests that depend
// on the distance set it afterwards.
ProcessingConfig config(BgType bg, ShadowType shadow, std::optional<ImageTransform> t = std::nullopt) {
  ProcessingConfig c{};
  c.background.bg_type = bg;
  c.shadow.enabled = shadow != ShadowType::Off;
  c.shadow.shadow_type = shadow;
  c.shadow.opacity = 0.6f;
  c.shadow.light_azimuth = 315.0f;
  c.shadow.light_elevation = 40.0f;
  c.shadow.shadow_distance = 18.0f;
  c.shadow.blur_radius = 5.0f;
  c.product_transform = t;
  return c;
}

// Rotation is in degrees; the offsets are fractions of the frame's width and height, not pixels.
ImageTransform transform(float scale, float rotation, float ox, float oy) {
  ImageTransform t{};
  t.scale = scale;
  t.rotation = rotation;
  t.offset_x = ox;
  t.offset_y = oy;
  return t;
}

// A product whose every pixel has its own colour: R = 10 x, G = 10 y.
RgbImage coordinate_product(uint32_t w, uint32_t h) {
  // The colours are exact up to coordinate 25 (250); beyond that the byte wraps, 26 giving 4. Blue
  // is 1 so that even the pixel at (0, 0) differs from an untouched, zero-filled one.
  RgbImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.pixel(x, y);
      p[0] = static_cast<uint8_t>(10 * x);
      p[1] = static_cast<uint8_t>(10 * y);
      p[2] = 1;
    }
  return img;
}

// A product of its own size centred on a w x h frame.
RgbaImage compose_canvas(const RgbImage& product, const GrayImage& mask, const GrayImage* depth, uint32_t w, uint32_t h,
                         const ProcessingConfig& c) {
  // The layout gets the product's own size, so no fitting to the frame takes part and the expected
  // corners follow from the transform alone.
  return compositing::compose(brisquel::imaging::Photo(product), mask, depth,
                              compositing::centred_layout(w, h, product.width, product.height), c);
}

constexpr std::array<ShadowType, 6> kShadowTypes = {ShadowType::Off,        ShadowType::Simple,
                                                    ShadowType::Realistic,  ShadowType::HyperRealistic,
                                                    ShadowType::DropShadow, ShadowType::FloorShadow};

constexpr Px kWhite{255, 255, 255, 255};

}  // namespace

TEST(CompositeOverBackground, BlendsThroughTheMask) {
  struct Row {
    uint8_t m;
    bool keep;
    Px expected;
  };
  const Row rows[] = {
      {128, false, Px{100, 0, 99, 255}},  // 200 x 128/255 and 200 x (1 - 128/255), truncated
      {128, true, Px{100, 0, 99, 128}},  {0, false, Px{0, 0, 200, 255}},
      {0, true, Px{0, 0, 200, 0}},       {255, true, Px{200, 0, 0, 255}},
  };
  for (const auto& r : rows) {
    GrayImage mask(1, 1, r.m);
    // The background's alpha of 7 must not show up in any result: alpha is 255, or the mask's
    // value when it is kept. With a kept mask of 0 the colour is still the background's.
    const RgbaImage out = compositing::composite_over_background(solid_rgb(1, 1, {200, 0, 0}), mask,
                                                                 solid_rgba(1, 1, {0, 0, 200, 7}), r.keep);
    EXPECT_EQ(at(out, 0, 0), r.expected) << int(r.m) << " " << r.keep;
  }
}

TEST(CompositeOverBackground, KeptAlphaIsTheMaskAndLargerLayersAreIndexedByTheirOwnWidth) {
  GrayImage mask(256, 2);
  // The ramp puts each possible mask value in one column, so the alpha check below covers all 256
  // of them.
  for (uint32_t x = 0; x < 256; ++x) mask.pixel(x, 0)[0] = mask.pixel(x, 1)[0] = static_cast<uint8_t>(x);
  RgbaImage background(300, 3);
  // Green names the row: 1, 51, 101. Stepping by the photo's width of 256 instead of the
  // background's 300 would read row 1 from inside row 0 and give 1 instead of 51.
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 300; ++x) background.pixel(x, y)[1] = static_cast<uint8_t>(y * 50 + 1);
  const RgbaImage out = compositing::composite_over_background(solid_rgb(256, 2, {0, 0, 0}), mask, background, true);
  ASSERT_EQ(out.width, 256u);
  for (uint32_t x = 0; x < 256; ++x) EXPECT_EQ(out.pixel(x, 1)[3], x);
  EXPECT_EQ(at(out, 0, 1), (Px{0, 51, 0, 0}));  // row 1 of the background, not its continuation of row 0
  // Smaller ones are a programming error, not a read past their end.
  const RgbImage photo = solid_rgb(4, 4, {1, 2, 3});
  EXPECT_THROW(compositing::composite_over_background(photo, GrayImage(4, 3), solid_rgba(4, 4, kWhite), false),
               std::invalid_argument);
  // Here the background is one column short; in the check before it the mask was one row short.
  // Either side alone must be enough to throw.
  EXPECT_THROW(compositing::composite_over_background(photo, GrayImage(4, 4), solid_rgba(3, 4, kWhite), false),
               std::invalid_argument);
  EXPECT_THROW(compositing::build_product_rgba(photo, GrayImage(3, 4)), std::invalid_argument);
}

TEST(ProductLayer, TakesColourFromThePhotoAndAlphaFromTheMask) {
  GrayImage mask(2, 1);
  // The 0 shows that the photo's colour is kept even where the layer is fully transparent; the 173
  // shows that a partial value passes through unchanged.
  mask.data = {0, 173};
  const RgbaImage layer = compositing::build_product_rgba(coordinate_product(2, 1), mask);
  EXPECT_EQ(at(layer, 0, 0), (Px{0, 0, 1, 0}));
  EXPECT_EQ(at(layer, 1, 0), (Px{10, 0, 1, 173}));
  // The same through the photo-layout entry, from an RGBA photo whose own alpha is dropped.
  const brisquel::imaging::Photo photo = solid_rgba(2, 1, {9, 8, 7, 6});
  EXPECT_EQ(at(compositing::build_product_rgba(photo, mask), 1, 0), (Px{9, 8, 7, 173}));
}

TEST(PlaceGray, CopiesAndClips) {
  GrayImage g(3, 2);
  g.data = {1, 2, 3, 4, 5, 6};
  struct Row {
    int64_t x0, y0;
    std::vector<uint8_t> expected;  // 4 x 3 canvas
  };
  // At (2, 2) just 1 and 2 fit, in the last two columns of the last row. At (-2, -1) the one pixel
  // left is the image's last, 6, which lands at the origin. The extreme corners require clipping
  // that does not overflow when a size is added to them.
  const Row rows[] = {
      {0, 0, {1, 2, 3, 0, 4, 5, 6, 0, 0, 0, 0, 0}},   {2, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}},
      {-2, -1, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {4, 0, std::vector<uint8_t>(12, 0)},
      {-3, 0, std::vector<uint8_t>(12, 0)},           {INT64_MIN, INT64_MAX, std::vector<uint8_t>(12, 0)},
  };
  for (const auto& r : rows) {
    const GrayImage out = compositing::place_gray_on_canvas(g, 4, 3, r.x0, r.y0);
    ASSERT_EQ(out.width, 4u);
    ASSERT_EQ(out.height, 3u);
    EXPECT_EQ(out.data, r.expected) << r.x0 << "," << r.y0;
  }
}

TEST(ComposeCanvas, UnmovedProductIsCentredRoundingTowardZero) {
  // 5 x 2 on 10 x 10: corner at (5 - 2.5, 5 - 1) = (2.5, 4), truncated to (2, 4).
  const RgbImage product = coordinate_product(5, 2);
  const RgbaImage out =
      compose_canvas(product, GrayImage(5, 2, 255), nullptr, 10, 10, config(BgType::White, ShadowType::Off));
  ASSERT_EQ(out.width, 10u);
  ASSERT_EQ(out.height, 10u);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 10; ++x) {
      // The product covers columns 2 to 6 and rows 4 and 5. Taking the corner off again gives the
      // product's own coordinates, which are its colours.
      const bool inside = x >= 2 && x < 7 && y >= 4 && y < 6;
      const Px expected = inside ? Px{uint8_t(10 * (x - 2)), uint8_t(10 * (y - 4)), 1, 255} : kWhite;
      EXPECT_EQ(at(out, x, y), expected) << x << "," << y;
    }
}

TEST(ComposeCanvas, OffsetsMoveTheCentreAndClipAtTheEdges) {
  struct Row {
    const char* name;
    uint32_t w, h;  // canvas
    float ox, oy;
    int64_t x0, y0;  // expected corner of the 4 x 2 product
  };
  // The corner is half the canvas plus offset times side, less half the product. For the wide
  // canvas that is 10 + 0.25 x 20 - 2 = 13 and 5 + 0.2 x 10 - 1 = 6; for the one wholly outside, 5
  // - 10 - 2 = -7.
  const Row rows[] = {
      {"centre on the right edge", 10, 10, 0.5f, 0.0f, 8, 4},
      {"centre on the bottom edge", 10, 10, 0.0f, 0.5f, 3, 9},
      {"half off the left edge", 10, 10, -0.5f, 0.0f, -2, 4},
      {"top-left corner", 10, 10, -0.5f, -0.5f, -2, -1},
      {"wholly outside", 10, 10, -1.0f, 0.0f, -7, 4},
      // Each offset is a fraction of its own side: x of the width, y of the height.
      {"wide canvas", 20, 10, 0.25f, 0.2f, 13, 6},
      {"tall canvas", 10, 20, -0.2f, 0.25f, 1, 14},
  };
  const RgbImage product = coordinate_product(4, 2);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const RgbaImage out = compose_canvas(product, GrayImage(4, 2, 255), nullptr, r.w, r.h,
                                         config(BgType::White, ShadowType::Off, transform(1, 0, r.ox, r.oy)));
    ASSERT_EQ(out.width, r.w);
    ASSERT_EQ(out.height, r.h);
    // Signed counters, because the corner can be negative.
    for (int64_t y = 0; y < r.h; ++y)
      for (int64_t x = 0; x < r.w; ++x) {
        // Product coordinates of this canvas pixel: with the corner at -2, canvas column 0 shows
        // product column 2, so the clipped part is lost on the left and the rest is not shifted.
        const int64_t i = x - r.x0, j = y - r.y0;
        const bool inside = i >= 0 && i < 4 && j >= 0 && j < 2;
        const Px expected = inside ? Px{uint8_t(10 * i), uint8_t(10 * j), 1, 255} : kWhite;
        EXPECT_EQ(at(out, x, y), expected) << x << "," << y;
      }
  }
}

TEST(ComposeCanvas, ProductOutsideTheCanvasCastsNoShadowOfAnyType) {
  // The depth falls from 255 to 35 down the rows, so the types that use depth get a real slope to
  // work with.
  GrayImage depth(12, 12);
  for (uint32_t y = 0; y < 12; ++y)
    for (uint32_t x = 0; x < 12; ++x) depth.pixel(x, y)[0] = static_cast<uint8_t>(255 - 20 * y);
  for (ShadowType type : kShadowTypes) {
    // A whole width to either side puts the left edge at 12 - 24 - 6 = -18 or 12 + 24 - 6 = 30,
    // both clear of the 24 columns. A shadow thrown back onto the canvas would break the
    // comparison with plain white.
    for (float ox : {-1.0f, 1.0f}) {
      const RgbaImage out = compose_canvas(solid_rgb(12, 12, {0, 0, 0}), GrayImage(12, 12, 255), &depth, 24, 24,
                                           config(BgType::White, type, transform(1, 0, ox, 0)));
      EXPECT_EQ(out.data, solid_rgba(24, 24, kWhite).data) << static_cast<int>(type) << " " << ox;
    }
  }
}

TEST(ComposeCanvas, ScaleAndItsTolerance) {
  // Within 0.001 of 1 nothing is resampled: the 25 columns keep their exact colours.
  const RgbImage product = coordinate_product(25, 2);
  // The factor 1.0005 would change the colours slightly if the product were resampled; exact
  // equality shows that it was not.
  const RgbaImage same = compose_canvas(product, GrayImage(25, 2, 255), nullptr, 40, 4,
                                        config(BgType::White, ShadowType::Off, transform(1.0005f, 0, 0, 0)));
  for (uint32_t x = 0; x < 40; ++x) {
    const bool inside = x >= 7 && x < 32;  // 20 - 12.5 = 7.5, truncated
    EXPECT_EQ(at(same, x, 2), (inside ? Px{uint8_t(10 * (x - 7)), 10, 1, 255} : kWhite)) << x;  // product row 1
  }
  // Scale 0 shrinks the product to one pixel.
  const RgbaImage dot = compose_canvas(solid_rgb(4, 4, {255, 0, 0}), GrayImage(4, 4, 255), nullptr, 10, 10,
                                       config(BgType::White, ShadowType::Off, transform(0, 0, 0, 0)));
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 10; ++x) {
      // The single pixel's corner is 5 - 0.5 = 4.5, truncated to 4 on both axes. Its colour may be
      // off by one because it went through resampling.
      if (x == 4 && y == 4) {
        EXPECT_GE(at(dot, x, y)[0], 254);
        EXPECT_LE(at(dot, x, y)[1], 1);
      } else {
        EXPECT_EQ(at(dot, x, y), kWhite) << x << "," << y;
      }
    }
  // Scale 2 doubles it: 3 x 3 becomes 6 x 6 at (10 - 3, 10 - 3).
  const RgbaImage big = compose_canvas(solid_rgb(3, 3, {0, 0, 255}), GrayImage(3, 3, 255), nullptr, 20, 20,
                                       config(BgType::White, ShadowType::Off, transform(2, 0, 0, 0)));
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 20; ++x) {
      // Six columns and rows, 7 to 12. Red is 255 in the white and 0 in the product, and the limit
      // of 128 leaves room for soft edges from the enlargement.
      const bool inside = x >= 7 && x < 13 && y >= 7 && y < 13;
      EXPECT_EQ(at(big, x, y)[0] > 128, !inside) << x << "," << y;
    }
}

TEST(ComposeCanvas, RotationTurnsClockwiseAboveItsThreshold) {
  // Top half red, bottom half blue: a clockwise quarter turn puts red on the right; the cut corners show white.
  RgbImage product = solid_rgb(4, 4, {0, 0, 255});
  // Red and blue are swapped in the upper two rows, so each half has one full channel and the side
  // it turns to can be read from that channel.
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) product.pixel(x, y)[0] = 255, product.pixel(x, y)[2] = 0;
  const GrayImage mask(4, 4, 255);
  auto compose = [&](float rotation) {
    return compose_canvas(product, mask, nullptr, 4, 4,
                          config(BgType::White, ShadowType::Off, transform(1, rotation, 0, 0)));
  };
  // The old top, red, must be in the last column and blue in column 1, while column 0 shows the
  // background. A turn the other way would put blue on the right.
  const RgbaImage turned = compose(90.0f);
  for (uint32_t y = 0; y < 4; ++y) {
    EXPECT_GE(at(turned, 3, y)[0], 254) << y;
    EXPECT_LE(at(turned, 3, y)[2], 1) << y;
    EXPECT_LE(at(turned, 1, y)[0], 1) << y;
    EXPECT_EQ(at(turned, 0, y), kWhite) << y;
  }
  const RgbaImage unturned = compose(0.0f);
  // The threshold lies between these two angles: 0.01 degrees must give the very same bytes, 0.02
  // must not.
  EXPECT_EQ(compose(0.01f).data, unturned.data);
  EXPECT_NE(compose(0.02f).data, unturned.data);
}

TEST(ComposeCanvas, TransparentBackgroundKeepsThePlacedProductAloneWithoutShadow) {
  GrayImage mask(4, 4, 0);
  // Four rows of four: a solid core with the partial values 200 and 90 at its rim, which must come
  // out unchanged as alpha.
  mask.data = {0, 0, 0, 0, 0, 200, 255, 0, 0, 255, 255, 0, 0, 0, 90, 0};
  for (ShadowType type : kShadowTypes) {
    const RgbaImage out =
        compose_canvas(coordinate_product(4, 4), mask, nullptr, 8, 8, config(BgType::Transparent, type));
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) {
        const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
        // Where the mask is 0, and outside the product, all four bytes must be 0, colour included.
        // Elsewhere the colour is the photo's in full, not multiplied by the mask, and alpha is
        // the mask.
        const uint8_t m = inside ? mask.pixel(x - 2, y - 2)[0] : 0;
        const Px expected = m == 0 ? Px{0, 0, 0, 0} : Px{uint8_t(10 * (x - 2)), uint8_t(10 * (y - 2)), 1, m};
        EXPECT_EQ(at(out, x, y), expected) << static_cast<int>(type) << " " << x << "," << y;
      }
  }
}

TEST(ComposeCanvas, NoneComposesLikeWhite) {
  const auto product = coordinate_product(6, 6);
  const GrayImage mask(6, 6, 255);
  // A shadow is on, so the comparison covers how it is blended over the background as well as the
  // background itself.
  EXPECT_EQ(compose_canvas(product, mask, nullptr, 16, 16, config(BgType::None, ShadowType::Simple)).data,
            compose_canvas(product, mask, nullptr, 16, 16, config(BgType::White, ShadowType::Simple)).data);
}

TEST(ComposeCanvas, ShadowLiesBetweenBackgroundAndProduct) {
  const auto product = solid_rgb(20, 20, {0, 200, 0});
  const GrayImage mask(20, 20, 255);
  // The same settings go to compose and to the shadow rendered on its own below, which is what
  // makes the two comparable.
  const auto cfg = config(BgType::White, ShadowType::DropShadow);
  const RgbaImage out = compose_canvas(product, mask, nullptr, 60, 60, cfg);
  // The placed silhouette's own shadow layer, over white.
  const RgbaImage shadow =
      brisquel::shadow::render_shadow(compositing::place_gray_on_canvas(mask, 60, 60, 20, 20), nullptr, cfg, 20u);
  // Without this flag an empty shadow would pass: white would be expected everywhere around the
  // product.
  bool darkened = false;
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 0; x < 60; ++x) {
      const bool inside = x >= 20 && x < 40 && y >= 20 && y < 40;
      // The mask is full here, so the product hides the shadow under it and its colour must be
      // exact.
      if (inside) {
        EXPECT_EQ(at(out, x, y), (Px{0, 200, 0, 255})) << x << "," << y;
        continue;
      }
      const int a = shadow.pixel(x, y)[3];
      // Black at alpha a over white: for a = 51 this is 255 x (1 - 0.2), about 204. The tolerance
      // of 1 allows for different rounding in the two blends.
      const int expected = static_cast<int>(255.0f * (1.0f - a / 255.0f));
      EXPECT_NEAR(at(out, x, y)[0], expected, 1) << x << "," << y;
      darkened |= a > 0;
    }
  EXPECT_TRUE(darkened);
}

TEST(ComposeCanvas, ShadowIsSizedByTheScaledProduct) {
  // A 40 x 40 product at scale 0.5 and a 20 x 20 one at scale 1 cast the same shadow around them.
  const GrayImage depth40(40, 40, 90), depth20(20, 20, 90);
  for (ShadowType type : {ShadowType::Simple, ShadowType::DropShadow, ShadowType::FloorShadow}) {
    // Halving 40 gives the same 20 pixel product as the plain one, with its corner at 32 - 10 = 22
    // in both pictures. Just the size before scaling differs.
    auto cfg = config(BgType::White, type, transform(0.5f, 0, 0, 0));
    cfg.shadow.shadow_distance = 300.0f;  // large enough that a wrong reference size moves the drop shadow
    const RgbaImage halved =
        compose_canvas(solid_rgb(40, 40, {0, 0, 0}), GrayImage(40, 40, 255), &depth40, 64, 64, cfg);
    // The settings are reused and the transform alone replaced, so the long shadow distance holds
    // for both pictures.
    cfg.product_transform = transform(1, 0, 0, 0);
    const RgbaImage plain = compose_canvas(solid_rgb(20, 20, {0, 0, 0}), GrayImage(20, 20, 255), &depth20, 64, 64, cfg);
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t x = 0; x < 64; ++x) {
        if (x >= 22 && x < 42 && y >= 22 && y < 42) continue;  // the product itself
        // Stops at the first difference instead of reporting thousands of pixels.
        ASSERT_EQ(at(halved, x, y), at(plain, x, y)) << static_cast<int>(type) << " " << x << "," << y;
      }
  }
}

TEST(PhotoSizedFrame, ProductStaysWhereItStoodAndBranchesByBackgroundAndShadow) {
  const RgbImage photo = coordinate_product(16, 16);
  GrayImage mask(16, 16, 0);
  // A solid block of columns 5 to 11 and rows 4 to 11, off centre horizontally, so a product that
  // was centred again instead of left in place would show.
  for (uint32_t y = 4; y < 12; ++y)
    for (uint32_t x = 5; x < 12; ++x) mask.pixel(x, y)[0] = 255;
  mask.pixel(4, 3)[0] = 60;  // faint, inside the padded box
  const brisquel::imaging::Photo lit(photo);
  // Prepares the cut anew for each configuration and composes it with a null frame, which means
  // the photo's own size. The config has no crop presets, so the list of frames must be empty.
  auto frame = [&](const ProcessingConfig& c) {
    const compositing::PreparedCut prepared = compositing::prepare_cut(lit, mask, nullptr, c);
    EXPECT_TRUE(compositing::output_frames(c, prepared.geometry).empty());
    return compositing::compose_frame(prepared, nullptr, c);
  };

  // Transparent: the photo where the mask is, with the mask as alpha, no shadow.
  const RgbaImage cut = frame(config(BgType::Transparent, ShadowType::Simple));
  ASSERT_EQ(cut.width, 16u);
  ASSERT_EQ(cut.height, 16u);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      const uint8_t m = mask.pixel(x, y)[0];
      // The same rule as for a centred product but with no corner taken off: the coordinates are
      // the photo's own.
      const Px expected = m == 0 ? Px{0, 0, 0, 0} : Px{uint8_t(10 * x), uint8_t(10 * y), 1, m};
      EXPECT_EQ(at(cut, x, y), expected) << x << "," << y;
    }

  // Shadow off: the photo blended over the background through the mask.
  const auto black = config(BgType::Black, ShadowType::Off);
  // The direct blend of the whole photo serves as the reference; cutting the product out and
  // placing it again must come to the same picture, give or take one step of rounding.
  const RgbaImage over = compositing::composite_over_background(
      photo, mask, brisquel::pipeline::canvas::render_background(16, 16, black, true), false);
  const RgbaImage framed = frame(black);
  for (size_t i = 0; i < over.data.size(); ++i) EXPECT_NEAR(framed.data[i], over.data[i], 1) << i;

  // The depth-based types without an estimator draw the simple shadow.
  const RgbaImage simple = frame(config(BgType::White, ShadowType::Simple));
  // No depth image is passed to prepare_cut, so these types have nothing to work from, and their
  // bytes must equal the simple shadow's.
  for (ShadowType type : {ShadowType::Realistic, ShadowType::HyperRealistic})
    EXPECT_EQ(frame(config(BgType::White, type)).data, simple.data);
  // The simple shadow darkens the white just below the product.
  EXPECT_LT(at(simple, 8, 12)[0], 255);
  // Three rows above the solid block the white is untouched, so the shadow does not spread evenly
  // around the product.
  EXPECT_EQ(at(simple, 8, 1), kWhite);
}

namespace {

// Bounding box of the pixels that differ from the background colour by more than 40 in some channel.
struct Box {
  // Starts inside out, so the first differing pixel sets all four sides, and a picture without one
  // keeps x1 below x0.
  double x0 = 1e9, y0 = 1e9, x1 = -1, y1 = -1;
};
Box product_box(const RgbaImage& img, Px bg) {
  Box b;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* p = img.pixel(x, y);
      bool differs = false;
      // On white, the photo's grey of 230 differs by 25 and is not counted, while the product's 20
      // differs by 235. A faint rim of the photo's background therefore does not widen the box.
      for (int c = 0; c < 3; ++c) differs |= std::abs(int(p[c]) - int(bg[c])) > 40;
      if (!differs) continue;
      b.x0 = std::min<double>(b.x0, x), b.y0 = std::min<double>(b.y0, y);
      // The far sides are one past the last pixel: a lone pixel in column 5 gives 5 to 6, a width
      // of 1.
      b.x1 = std::max<double>(b.x1, x + 1), b.y1 = std::max<double>(b.y1, y + 1);
    }
  return b;
}

}  // namespace

TEST(Composition, OneLayoutServesExportBatchAndPreviewSizes) {
  // A 300 x 200 photo with a dark 120 x 60 product off centre; frames of three shapes, turned and not.
  RgbImage photo = solid_rgb(300, 200, {230, 230, 230});
  GrayImage mask(300, 200, 0);
  // Columns 40 to 159 and rows 110 to 169, the 120 x 60 that the size checks below count on.
  for (uint32_t y = 110; y < 170; ++y)
    for (uint32_t x = 40; x < 160; ++x) {
      mask.pixel(x, y)[0] = 255;
      std::fill_n(photo.pixel(x, y), 3, uint8_t{20});
    }
  const brisquel::imaging::Photo lit(photo);
  const brisquel::crop::CropPreset square{"sq", "Square", 400, 400, true};
  const brisquel::crop::CropPreset tall{"tall", "Tall", 240, 360, false};
  for (float rotation : {0.0f, 30.0f}) {
    // The null pointer stands for the photo-sized frame. It is cast because a bare nullptr in the
    // list would leave no common element type to deduce.
    for (const brisquel::crop::CropPreset* frame :
         {&square, &tall, static_cast<const brisquel::crop::CropPreset*>(nullptr)}) {
      SCOPED_TRACE(testing::Message() << "rotation " << rotation << " frame " << (frame ? frame->id : "photo"));
      auto c = config(BgType::White, ShadowType::Off, transform(1, rotation, 0.1f, -0.05f));
      c.product_fill_percent = 70.0f;
      // One prepared cut feeds both the layout and the full-size picture, so the measured box can
      // be held against the layout's fit.
      const compositing::PreparedCut prepared = compositing::prepare_cut(lit, mask, nullptr, c);
      const compositing::Layout layout = compositing::frame_layout(prepared.geometry, frame, c);
      const RgbaImage full = compositing::compose_frame(prepared, frame, c);
      ASSERT_EQ(full.width, layout.frame_width);
      ASSERT_EQ(full.height, layout.frame_height);
      const Box b = product_box(full, kWhite);
      // The tight box takes the fill of the limiting side (unturned), or stays the photo's size.
      const double side = frame ? std::min(frame->width / 120.0, frame->height / 60.0) * 0.7 * 120.0 : 120.0;
      // For the square frame the side is min(400/120, 400/60) x 0.7 x 120 = 280, for the tall one
      // min(2, 6) x 0.7 x 120 = 168, and for the photo's own frame 120.
      if (rotation == 0.0f) {
        EXPECT_NEAR(b.x1 - b.x0, side, 2.0);
      }
      // Turned, the whole product is there: its box is that of the turned rectangle, not clipped.
      if (rotation != 0.0f) {
        // A w x h rectangle turned by r spans w cos r + h sin r across and w sin r + h cos r down.
        // With a fit of 1 and 30 degrees that is about 133.9 by 112.0; a clipped product would
        // measure less.
        const double w = layout.fit * 120.0, h = layout.fit * 60.0, r = rotation * 3.14159265 / 180.0;
        EXPECT_NEAR(b.x1 - b.x0, w * std::cos(r) + h * std::sin(r), 3.0);
        EXPECT_NEAR(b.y1 - b.y0, w * std::sin(r) + h * std::cos(r), 3.0);
      }
      // The same layout at a preview's size puts the product in the same place, scaled.
      const double k = 0.25;
      // The layout is scaled from the full-size one instead of being worked out from the small
      // photo, so rounding in the small mask's box cannot move the product's place in the frame.
      const compositing::Layout small = compositing::scaled_layout(layout, k);
      // A quarter of 300 x 200 is 75 x 50. The cut must be made from photo and mask at this same
      // size.
      const compositing::PreparedCut view = compositing::prepare_cut(
          brisquel::imaging::resize(lit, 75, 50, brisquel::imaging::Filter::Lanczos3),
          brisquel::imaging::resize(mask, 75, 50, brisquel::imaging::Filter::Lanczos3), nullptr, c);
      const RgbaImage shown = compositing::compose(view.cut, view.cut_mask, nullptr, small, c);
      const Box s = product_box(shown, kWhite);
      // Two preview pixels are 8 full-size ones at a scale of 0.25, plus one percent of the longer
      // side: 4 + 8 = 12 for the 400 x 400 frame.
      const double tolerance = 0.01 * std::max(full.width, full.height) + 2.0 / k;
      // Dividing by k brings the preview's box back to full-size coordinates.
      EXPECT_NEAR(s.x0 / k, b.x0, tolerance);
      EXPECT_NEAR(s.x1 / k, b.x1, tolerance);
      EXPECT_NEAR(s.y0 / k, b.y0, tolerance);
      EXPECT_NEAR(s.y1 / k, b.y1, tolerance);
    }
  }
}

TEST(WhiteBorderCheck, PassFailAndMessages) {
  // One canvas and the answer expected for it. The dark pixels are painted over the fill, so a row
  // can fail through its fill, through single samples, or not at all.
  struct Row {
    const char* name;
    uint32_t w, h;
    Px fill;
    std::vector<std::pair<uint32_t, uint32_t>> dark;  // pixels painted (0, 0, 0)
    float percent;
    bool passed;
    const char* message;
  };
  const char* kPass = "Background passes Amazon white requirement";
  // 45 x 298 has 300 samples in its band: the row y = 0 holds 12, column 0 of the middle rows one per sampled row.
  auto dark_samples = [](int n) {
    // Gives n pixels that are all sampled. Row 0 holds the first 12, at x = 0, 4 to 44; the rest
    // go down column 0 from y = 32. For n = 15 that is 12 plus y = 32, 36 and 40.
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (uint32_t x = 0; x < 45 && static_cast<int>(v.size()) < n; x += 4) v.emplace_back(x, 0);
    for (uint32_t y = 32; static_cast<int>(v.size()) < n; y += 4) v.emplace_back(0, y);
    return v;
  };
  // With 300 samples, 15 dark ones leave 285, exactly 95 percent, which still passes; 16 leave
  // 284, or 94.666664, which fails. A pixel is white when each of its channels is at least 250.
  // The percentage in the message is the float's shortest text, so 90 has no fraction.
  const Row rows[] = {
      {"all white", 40, 40, kWhite, {}, 100.0f, true, kPass},
      {"250 counts as white", 40, 40, Px{250, 250, 250, 255}, {}, 100.0f, true, kPass},
      {"249 in one channel does not",
       40,
       40,
       Px{249, 255, 255, 255},
       {},
       0.0f,
       false,
       "Background may not pass Amazon's image requirements (0% white, needs 95%+)"},
      {"249 in green alone",
       40,
       40,
       Px{255, 249, 255, 255},
       {},
       0.0f,
       false,
       "Background may not pass Amazon's image requirements (0% white, needs 95%+)"},
      {"249 in blue alone",
       40,
       40,
       Px{255, 255, 249, 255},
       {},
       0.0f,
       false,
       "Background may not pass Amazon's image requirements (0% white, needs 95%+)"},
      {"transparent canvas counts its black bytes",
       40,
       40,
       Px{0, 0, 0, 0},
       {},
       0.0f,
       false,
       "Background may not pass Amazon's image requirements (0% white, needs 95%+)"},
      {"9 x 9 has no band", 9, 9, Px{0, 0, 0, 255}, {}, 100.0f, true, kPass},
      {"40 x 40: one of 36 samples dark", 40, 40, kWhite, {{36, 20}}, 35.0f / 36.0f * 100.0f, true, kPass},
      {"40 x 40: dark pixels off the band or off the grid are unseen",
       40,
       40,
       kWhite,
       {{4, 4}, {20, 20}, {1, 0}, {1, 17}, {38, 3}, {0, 2}},
       100.0f,
       true,
       kPass},
      {"exactly 95 percent passes", 45, 298, kWhite, dark_samples(15), 95.0f, true, kPass},
      {"just below 95 percent fails", 45, 298, kWhite, dark_samples(16), 94.666664f, false,
       "Background may not pass Amazon's image requirements (94.666664% white, needs 95%+)"},
      {"shortest float text", 45, 298, kWhite, dark_samples(20), 93.333336f, false,
       "Background may not pass Amazon's image requirements (93.333336% white, needs 95%+)"},
      {"whole percent without fraction", 45, 298, kWhite, dark_samples(30), 90.0f, false,
       "Background may not pass Amazon's image requirements (90% white, needs 95%+)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RgbaImage canvas = solid_rgba(r.w, r.h, r.fill);
    // Paints the three colour bytes and leaves alpha alone.
    for (auto [x, y] : r.dark) std::fill_n(canvas.pixel(x, y), 3, uint8_t{0});
    const AmazonCheck check = compositing::check_amazon_white_border(canvas, "amazon-main");
    EXPECT_EQ(check.preset_id, "amazon-main");
    EXPECT_FLOAT_EQ(check.white_percent, r.percent);
    EXPECT_EQ(check.passed, r.passed);
    // The row's text is a C string but the check's message is compared by content, so a change in
    // the wording fails here.
    EXPECT_EQ(check.message, r.message);
    // Alpha plays no part: the RGB canvas gives the same answer.
    RgbImage rgb(r.w, r.h);
    // Copies three of every four bytes, giving the same colours without alpha.
    for (size_t i = 0; i < rgb.pixel_count(); ++i)
      std::copy_n(canvas.data.begin() + i * 4, 3, rgb.data.begin() + i * 3);
    EXPECT_EQ(compositing::check_amazon_white_border(rgb, "x").white_percent, check.white_percent);
  }
}

TEST(WhiteBorderCheck, EmptyCanvasPasses) {
  // Covers both sides zero and each side zero alone. There are no samples to count, so a plain
  // division would be 0 by 0; the expected answer is 100 percent and a pass.
  for (auto [w, h] : {std::pair{0u, 0u}, std::pair{5u, 0u}, std::pair{0u, 5u}}) {
    const AmazonCheck check = compositing::check_amazon_white_border(RgbaImage(w, h), "amazon-main");
    EXPECT_EQ(check.white_percent, 100.0f);
    EXPECT_TRUE(check.passed);
  }
}

// One canvas of the file's channels holds what the three layers merged held: the product layer over its shadow
// over the background, colour bytes equal, and the RGB canvas the same colour bytes as the RGBA one.
TEST(Composition, OneCanvasEqualsTheMergedLayers) {
  const RgbImage photo = coordinate_product(19, 13);
  GrayImage mask(19, 13, 0);
  // The product covers columns 3 to 16 and rows 2 to 11. Its left column and bottom row have a
  // mask of 90, so the partial blend over shadow and background is compared too, not just full
  // cover.
  for (uint32_t y = 2; y < 12; ++y)
    for (uint32_t x = 3; x < 17; ++x) mask.pixel(x, y)[0] = static_cast<uint8_t>(x == 3 || y == 11 ? 90 : 255);
  brisquel::GradientConfig gradient{};
  gradient.color1 = {200, 10, 40};
  gradient.color2 = {5, 90, 250};
  gradient.angle = 30.0f;
  // Odd sizes on both sides put the centre on half pixels, which brings the truncation of the
  // corner into play.
  const compositing::Layout layout = compositing::centred_layout(41, 37, 19, 13);
  // Twelve combinations: three shadows, two backgrounds, turned and not. The gradient is there so
  // that a background read from the wrong place changes the colours, which plain white would hide.
  for (const ShadowType shadow : {ShadowType::Off, ShadowType::DropShadow, ShadowType::FloorShadow}) {
    for (const BgType bg : {BgType::White, BgType::Gradient}) {
      for (const float turn : {0.0f, 30.0f}) {
        ProcessingConfig c = config(bg, shadow, transform(1.0f, turn, 0.1f, -0.05f));
        c.shadow.shadow_distance = 40.0f;
        c.background.gradient = gradient;
        const std::string name = std::to_string(static_cast<int>(shadow)) + " " + std::to_string(static_cast<int>(bg)) +
                                 " " + std::to_string(turn);
        const RgbaImage one = compositing::compose(brisquel::imaging::Photo(photo), mask, nullptr, layout, c);
        ASSERT_EQ(one.width, 41u) << name;
        // Both backgrounds are opaque, so no transparency from the product's or the shadow's edges
        // may remain.
        for (size_t i = 0; i < one.pixel_count(); ++i) ASSERT_EQ(one.data[i * 4 + 3], 255) << name;

        // The same picture as a file's RGB canvas.
        const compositing::PreparedCut prepared =
            compositing::prepare_cut(brisquel::imaging::Photo(photo), mask, nullptr, c);
        // Both canvases come from the same prepared cut, so a difference can come from the
        // composing alone.
        const RgbaImage rgba = compositing::compose_frame(prepared, nullptr, c);
        const brisquel::imaging::Photo file = compositing::compose_output(prepared, nullptr, c);
        // The output can hold either pixel format; for an opaque background it must be the RGB
        // one, or the pointer is null and the test stops before reading through it.
        const RgbImage* rgb = std::get_if<RgbImage>(&file);
        ASSERT_NE(rgb, nullptr) << name;
        ASSERT_EQ(rgb->pixel_count(), rgba.pixel_count()) << name;
        for (size_t i = 0; i < rgba.pixel_count(); ++i)
          for (int k = 0; k < 3; ++k) ASSERT_EQ(rgb->data[i * 3 + k], rgba.data[i * 4 + k]) << name << " at " << i;

        // Turned pictures end here, since building their layers would need the resampling under
        // test.
        if (turn != 0.0f) continue;
        // Unturned, the layers are simple to build here: the product where its mask is not 0, the shadow of the
        // mask placed on the canvas, the background.
        const int64_t x0 = static_cast<int64_t>(20.5f + 0.1f * 41.0f - 9.5f);
        // Traced, the corner is 20.5 + 4.1 - 9.5 = 15.1 across and 18.5 - 1.85 - 6.5 = 10.15 down,
        // truncated to (15, 10). The product then ends at column 33 and row 22, inside the canvas,
        // so the writes below need no clipping.
        const int64_t y0 = static_cast<int64_t>(18.5f - 0.05f * 37.0f - 6.5f);
        RgbaImage product(41, 37);
        for (uint32_t y = 0; y < 13; ++y)
          for (uint32_t x = 0; x < 19; ++x) {
            // Skipped pixels stay fully zero, as the layer was made.
            if (mask.pixel(x, y)[0] == 0) continue;
            uint8_t* d = product.pixel(static_cast<uint32_t>(x + x0), static_cast<uint32_t>(y + y0));
            std::copy(photo.pixel(x, y), photo.pixel(x, y) + 3, d);
            d[3] = mask.pixel(x, y)[0];
          }
        // With the shadow off an empty layer takes its place, so the merge below is the same in
        // both cases. The 19 is the product's width and its longer side.
        const RgbaImage shadow_layer =
            shadow == ShadowType::Off ? RgbaImage(41, 37)
                                      : brisquel::shadow::render_shadow(
                                            compositing::place_gray_on_canvas(mask, 41, 37, x0, y0), nullptr, c, 19u);
        // The layers are given from top to bottom: product, shadow, background.
        const RgbaImage merged = brisquel::shadow::merge_layers(
            product, shadow_layer, brisquel::pipeline::canvas::render_background(41, 37, c, true));
        // Exact equality with no tolerance, so composing on one canvas has to round just as the
        // merge of three layers does.
        EXPECT_EQ(one.data, merged.data) << name;
      }
    }
  }
}
