/*
 * Checks the contact shadow and its helper steps on small hand-made images, with expected bytes
 * worked out by hand or rebuilt from lower-level calls. A grey silhouette goes through
 * contact_shadow_band to a band of strengths, and simple_shadow turns that band into coloured
 * RGBA, which is why its tests compare against the band. Depth and distance maps, the mixing of
 * three shadow components and the final layer merge are tested on their own. A silhouette byte
 * counts as product from 129 upward; 128 does not.
 */
#include "imaging/shadow/shadow.hpp"

#include <gtest/gtest.h>

#include "support/images.hpp"

#include <stdexcept>
#include <vector>

#include "imaging/blur.hpp"

using namespace brisquel::shadow;
using namespace brisquel::imaging;
using brisquel::test::rect_mask;

namespace {

std::vector<uint8_t> column(const GrayImage& img, uint32_t x, uint32_t y0, uint32_t y1) {
  std::vector<uint8_t> v;
  for (uint32_t y = y0; y <= y1; ++y) v.push_back(img.pixel(x, y)[0]);
  return v;
}

// Two pointers select the vector's range constructor, so this copies the four RGBA bytes of the
// pixel.
std::vector<uint8_t> px(const RgbaImage& img, uint32_t x, uint32_t y) { return {img.pixel(x, y), img.pixel(x, y) + 4}; }

ShadowParams params(float opacity, std::array<uint8_t, 3> color = {0, 0, 0}) {
  ShadowParams p;
  p.opacity = opacity;
  p.blur_radius = 5.0f;
  p.color = color;
  return p;
}

}  // namespace

TEST(ContactShadowBand, FadesBelowTheLowestProductPixel) {
  // 1024 pixels: an 8-row band. Sizes below 1 leave the band unblurred.
  GrayImage sil(1024, 1024);
  for (uint32_t y = 900; y <= 1000; ++y) sil.pixel(5, y)[0] = 255;
  sil.pixel(5, 950)[0] = 0;  // a hole above the lowest pixel changes nothing
  // The lowest product row here is 1020, so the image ends after 4 of the 8 band rows and the rest
  // is cut off.
  sil.pixel(9, 1020)[0] = 200;
  sil.pixel(12, 1010)[0] = 128;  // not product
  const GrayImage band = contact_shadow_band(sil, 0.5f);
  // Row 1000 holds 255 and the row i below it holds 255 * (1 - i/8)^2 with the fraction dropped: i
  // = 1 gives 195.2, so 195, and i = 7 gives 3.98, so 3.
  EXPECT_EQ(column(band, 5, 998, 1009), (std::vector<uint8_t>{0, 0, 255, 195, 143, 99, 63, 35, 15, 3, 0, 0}));
  EXPECT_EQ(column(band, 9, 1018, 1023), (std::vector<uint8_t>{0, 0, 255, 195, 143, 99}));
  EXPECT_EQ(column(band, 12, 1000, 1023), std::vector<uint8_t>(24, 0));

  // Small silhouettes still get three rows: 255, 113, 28.
  const GrayImage small = contact_shadow_band(rect_mask(50, 20, 10, 2, 12, 9, 129), 0.0f);
  EXPECT_EQ(column(small, 11, 8, 13), (std::vector<uint8_t>{0, 255, 113, 28, 0, 0}));
  EXPECT_EQ(column(small, 13, 0, 19), std::vector<uint8_t>(20, 0));
}

TEST(ContactShadowBand, BlursWithTheGivenSize) {
  const GrayImage sil = rect_mask(40, 30, 10, 5, 25, 15);
  const GrayImage raw = contact_shadow_band(sil, 0.0f);
  EXPECT_EQ(contact_shadow_band(sil, 2.5f).data, brisquel::blur::triple_box_blur(raw, 2.0f).data);
  // Guards the check above: if blurring with 2.0 changed nothing, an unblurred band would pass it
  // too.
  EXPECT_NE(raw.data, brisquel::blur::triple_box_blur(raw, 2.0f).data);
}

TEST(SimpleShadow, DisabledOrWithoutProductIsTransparent) {
  ShadowParams off = params(1.0f);
  off.enabled = false;
  const RgbaImage a = simple_shadow(rect_mask(32, 32, 4, 4, 20, 20), off);
  EXPECT_EQ(a.width, 32u);
  EXPECT_EQ(a.data, std::vector<uint8_t>(32 * 32 * 4, 0));
  // With 128 everywhere there is no product, and the colour 9, 9, 9 must not leak into the
  // transparent pixels.
  const RgbaImage b = simple_shadow(GrayImage(32, 16, 128), params(1.0f, {9, 9, 9}));
  EXPECT_EQ(b.data, std::vector<uint8_t>(32 * 16 * 4, 0));
}

TEST(SimpleShadow, BlurFollowsTheReferenceSize) {
  const GrayImage sil = rect_mask(64, 64, 20, 10, 40, 30);
  struct Row {
    std::optional<uint32_t> reference;
    float blur_size;  // max(max(ref / 1024 * 5, 1) * 0.3, 2)
  };
  // With no reference, and at 1024 (5 * 0.3 = 1.5), the lower limit of 2 applies. At 4000 the
  // formula gives 5.86, listed as 5 because the band ignores the fraction; 8192 gives 40 * 0.3 =
  // 12.
  for (const Row& r : {Row{std::nullopt, 2.0f}, Row{1024, 2.0f}, Row{4000, 5.0f}, Row{8192, 12.0f}}) {
    const RgbaImage shadow = simple_shadow(sil, params(0.5f, {10, 20, 30}), r.reference);
    const GrayImage band = contact_shadow_band(sil, r.blur_size);
    for (size_t i = 0; i < band.data.size(); ++i) {
      const uint8_t alpha = saturate_u8(static_cast<float>(band.data[i]) / 255.0f * 0.5f * 255.0f);
      // The band value decides whether the colour is written, not the alpha, so a faint pixel
      // keeps its colour even if its alpha comes out as 0.
      const std::vector<uint8_t> expected =
          band.data[i] > 0 ? std::vector<uint8_t>{10, 20, 30, alpha} : std::vector<uint8_t>{0, 0, 0, 0};
      ASSERT_EQ(std::vector<uint8_t>(shadow.data.begin() + i * 4, shadow.data.begin() + i * 4 + 4), expected)
          << "pixel " << i << " reference " << r.reference.value_or(0);
    }
  }
  // Shadow only at and below the product's base, and nothing far above it.
  const RgbaImage shadow = simple_shadow(sil, params(1.0f));
  EXPECT_GT(px(shadow, 30, 31)[3], 0);
  EXPECT_EQ(px(shadow, 30, 15)[3], 0);
}

TEST(SilhouetteDepth, RescalesProductDepths) {
  GrayImage depth(3, 2);
  depth.data = {10, 60, 110, 250, 35, 0};
  GrayImage sil(4, 3);  // larger than the depth map is fine
  for (auto [x, y] : {std::pair{0u, 0u}, {1u, 0u}, {2u, 0u}, {1u, 1u}}) sil.pixel(x, y)[0] = 129;
  sil.pixel(0, 1)[0] = 128;  // outside: its depth 250 is ignored
  const GrayF32Image h = silhouette_depth(depth, sil);
  EXPECT_EQ(h.width, 3u);
  // Product depths are 10, 60, 110 and 35, so the range is 10 to 110: 60 becomes 50 / 100 = 0.5
  // and 35 becomes 0.25. Pixels outside the product get 0.
  EXPECT_EQ(h.data, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.0f, 0.25f, 0.0f}));

  GrayImage flat(3, 2, 77);
  // Equal depths leave a range of zero, which must yield 0 and not a division by it.
  EXPECT_EQ(silhouette_depth(flat, sil).data, std::vector<float>(6, 0.0f));
  EXPECT_EQ(silhouette_depth(flat, GrayImage(3, 2)).data, std::vector<float>(6, 0.0f));
  EXPECT_THROW(silhouette_depth(flat, GrayImage(2, 2)), std::invalid_argument);
}

TEST(SilhouetteDistance, ChamferSteps) {
  const GrayF32Image d = silhouette_distance(rect_mask(7, 7, 3, 3, 3, 3, 129));
  auto at = [&](uint32_t x, uint32_t y) { return d.pixel(x, y)[0]; };
  EXPECT_EQ(at(3, 3), 0.0f);
  for (auto [x, y] : {std::pair{2u, 3u}, {4u, 3u}, {3u, 2u}, {3u, 4u}}) EXPECT_EQ(at(x, y), 1.0f);
  for (auto [x, y] : {std::pair{2u, 2u}, {4u, 2u}, {2u, 4u}, {4u, 4u}}) EXPECT_EQ(at(x, y), 1.414f);
  EXPECT_EQ(at(5, 3), 2.0f);
  // Two columns and one row away: one straight step of 1 plus one diagonal step of 1.414.
  // EXPECT_EQ compares floats exactly, so the sums are spelled out in float.
  EXPECT_EQ(at(5, 4), 1.0f + 1.414f);
  EXPECT_EQ(at(1, 2), 1.0f + 1.414f);
  EXPECT_EQ(at(0, 0), 1.414f + 1.414f + 1.414f);

  // Product in a corner: the backward pass carries it to the opposite corner, and the other way round.
  const GrayF32Image top_left = silhouette_distance(rect_mask(4, 3, 0, 0, 0, 0));
  EXPECT_EQ(top_left.pixel(3, 2)[0], 1.414f + 1.414f + 1.0f);
  const GrayF32Image bottom_right = silhouette_distance(rect_mask(4, 3, 3, 2, 3, 2));
  EXPECT_EQ(bottom_right.pixel(0, 0)[0], 1.414f + 1.414f + 1.0f);
  EXPECT_EQ(bottom_right.pixel(0, 2)[0], 3.0f);

  // Without product no distance is ever lowered from the starting value 9999.
  EXPECT_EQ(silhouette_distance(GrayImage(5, 4, 128)).data, std::vector<float>(20, 9999.0f));
  // An image one pixel wide has no side or diagonal neighbours, so only the vertical steps count.
  EXPECT_EQ(silhouette_distance(rect_mask(1, 5, 0, 4, 0, 4)).data, (std::vector<float>{4, 3, 2, 1, 0}));
}

TEST(CombineShadowComponents, StrongestComponentWins) {
  struct Row {
    uint8_t a, b, ambient;
    float opacity;
    std::vector<uint8_t> expected;
  };
  const Row rows[] = {
      {0, 0, 255, 0.5f, {5, 6, 7, 31}},       // ambient counts a quarter: 0.125 * 255 = 31.875
      {51, 204, 0, 1.0f, {5, 6, 7, 204}},     // the maximum, not the sum
      {204, 204, 204, 1.0f, {5, 6, 7, 204}},  // equal components do not add up
      {255, 0, 0, 0.6f, {5, 6, 7, 153}},
      {0, 0, 1, 0.5f, {0, 0, 0, 0}},  // 0.0005 is below the threshold: colour stays 0 too
      {0, 0, 0, 1.0f, {0, 0, 0, 0}},
      {255, 255, 255, 0.0f, {0, 0, 0, 0}},
  };
  // Two-pixel images read at x = 1 also check that the result advances correctly past the first
  // pixel.
  for (const Row& r : rows) {
    const RgbaImage out = combine_shadow_components(GrayImage(2, 1, r.a), GrayImage(2, 1, r.b),
                                                    GrayImage(2, 1, r.ambient), params(r.opacity, {5, 6, 7}));
    EXPECT_EQ(px(out, 1, 0), r.expected) << int(r.a) << " " << int(r.b) << " " << int(r.ambient);
  }
  EXPECT_THROW(combine_shadow_components(GrayImage(2, 2), GrayImage(2, 1), GrayImage(2, 2), params(1)),
               std::invalid_argument);
}

TEST(MergeLayers, ProductOverShadowOverBackground) {
  auto one = [](std::vector<uint8_t> v) {
    RgbaImage img(1, 1);
    img.data = std::move(v);
    return img;
  };
  struct Row {
    const char* name;
    std::vector<uint8_t> top, middle, bottom, expected;
  };
  const Row rows[] = {
      {"opaque top", {9, 8, 7, 255}, {0, 0, 0, 200}, {255, 255, 255, 255}, {9, 8, 7, 255}},
      {"transparent background colour still counts", {1, 2, 3, 0}, {4, 5, 6, 0}, {40, 50, 60, 0}, {40, 50, 60, 255}},
      {"half black shadow on white", {0, 0, 0, 0}, {0, 0, 0, 128}, {255, 255, 255, 255}, {126, 126, 126, 255}},
      {"half product on blue", {200, 0, 0, 128}, {0, 0, 0, 0}, {0, 0, 200, 255}, {100, 0, 99, 255}},
  };
  for (const Row& r : rows) {
    // The result is always opaque and fractions are dropped: for half product on blue, 200 *
    // 128/255 = 100.4 gives 100 and 200 * 127/255 = 99.6 gives 99.
    EXPECT_EQ(merge_layers(one(r.top), one(r.middle), one(r.bottom)).data, r.expected) << r.name;
  }
  // Larger lower layers are read with their own widths.
  RgbaImage bottom(3, 2, 0);
  // In a 3-wide image this is pixel 1 * 3 + 1 = 4. Using the top layer's width of 2 would read
  // pixel 3 and miss the 77.
  bottom.pixel(1, 1)[0] = 77;
  const RgbaImage merged = merge_layers(RgbaImage(2, 2), RgbaImage(2, 2), bottom);
  EXPECT_EQ(px(merged, 1, 1), (std::vector<uint8_t>{77, 0, 0, 255}));
  EXPECT_THROW(merge_layers(RgbaImage(2, 2), RgbaImage(1, 2), bottom), std::invalid_argument);
}

TEST(ShadowParams, FromSettings) {
  brisquel::ShadowSettings s;
  s.opacity = 0.35f;
  s.blur_radius = 7.0f;
  s.light_azimuth = 90.0f;
  s.light_elevation = 20.0f;
  s.shadow_distance = 3.0f;
  // The five inputs all differ, so a mix-up of two fields would show. Colour and the enabled flag
  // are not set above and must come out as black and on.
  const ShadowParams p = shadow_params_from(s);
  EXPECT_EQ(p.opacity, 0.35f);
  EXPECT_EQ(p.blur_radius, 7.0f);
  EXPECT_EQ(p.light_azimuth, 90.0f);
  EXPECT_EQ(p.light_elevation, 20.0f);
  EXPECT_EQ(p.distance, 3.0f);
  EXPECT_EQ(p.color, (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_TRUE(p.enabled);
}
