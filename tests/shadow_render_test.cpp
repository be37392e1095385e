#include "imaging/shadow/shadow_render.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using brisquel::ProcessingConfig;
using brisquel::ShadowType;
using brisquel::imaging::GrayImage;
using brisquel::imaging::RgbaImage;
using brisquel::shadow::render_shadow;

namespace {

constexpr std::array<ShadowType, 6> kTypes = {ShadowType::Off,        ShadowType::Simple,
                                              ShadowType::Realistic,  ShadowType::HyperRealistic,
                                              ShadowType::DropShadow, ShadowType::FloorShadow};

std::string name(ShadowType t) { return std::to_string(static_cast<int>(t)); }

struct Rect {
  uint32_t x0, y0, x1, y1;  // x1, y1 exclusive
};

GrayImage rect_mask(uint32_t w, uint32_t h, Rect r, uint8_t value = 255) {
  GrayImage m(w, h);
  for (uint32_t y = r.y0; y < r.y1; ++y)
    for (uint32_t x = r.x0; x < r.x1; ++x) m.pixel(x, y)[0] = value;
  return m;
}

// Depth falling from 255 at the top row: the top of an upright product ranks highest.
GrayImage ramp_depth(uint32_t w, uint32_t h) {
  GrayImage d(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) d.pixel(x, y)[0] = static_cast<uint8_t>(255 - (255 * y) / h);
  return d;
}

ProcessingConfig cfg(ShadowType type, float azimuth = 315, float elevation = 40, float distance = 18, float blur = 5,
                     float opacity = 0.8f) {
  ProcessingConfig c{};
  c.shadow.enabled = true;
  c.shadow.shadow_type = type;
  c.shadow.opacity = opacity;
  c.shadow.light_azimuth = azimuth;
  c.shadow.light_elevation = elevation;
  c.shadow.shadow_distance = distance;
  c.shadow.blur_radius = blur;
  return c;
}

uint8_t alpha(const RgbaImage& img, uint32_t x, uint32_t y) { return img.pixel(x, y)[3]; }

struct Centroid {
  double x = 0, y = 0, mass = 0;
};

// Alpha-weighted centre of `img`, less `base` when given.
Centroid centroid(const RgbaImage& img, const RgbaImage* base = nullptr) {
  Centroid c;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      const double a = alpha(img, x, y) - (base ? alpha(*base, x, y) : 0);
      c.x += a * x;
      c.y += a * y;
      c.mass += a;
    }
  if (c.mass > 0) c.x /= c.mass, c.y /= c.mass;
  return c;
}

bool all_zero(const RgbaImage& img) {
  for (uint8_t b : img.data)
    if (b != 0) return false;
  return true;
}

}  // namespace

TEST(ShadowRender, EveryTypeGivesABlackLayerOfTheMaskSize) {
  const GrayImage mask = rect_mask(48, 40, {16, 8, 32, 30});
  const GrayImage depth = ramp_depth(48, 40);
  for (ShadowType type : kTypes) {
    const RgbaImage out = render_shadow(mask, &depth, cfg(type), std::nullopt);
    ASSERT_EQ(out.width, 48u) << name(type);
    ASSERT_EQ(out.height, 40u) << name(type);
    bool any = false;
    for (size_t i = 0; i < out.pixel_count(); ++i) {
      const uint8_t* p = out.data.data() + i * 4;
      if (p[3] == 0) {
        EXPECT_EQ(p[0] | p[1] | p[2], 0) << name(type);
      } else {
        any = true;
        EXPECT_EQ(p[0] | p[1] | p[2], 0) << name(type);
      }
    }
    EXPECT_TRUE(any) << name(type);
  }
}

TEST(ShadowRender, NoProductOrNoOpacityGivesNothing) {
  const GrayImage depth = ramp_depth(40, 40);
  const GrayImage at_threshold = rect_mask(40, 40, {0, 0, 40, 40}, 128);  // 128 is not product
  const GrayImage product = rect_mask(40, 40, {10, 10, 30, 30});
  for (ShadowType type : kTypes) {
    for (const GrayImage* d : {&depth, static_cast<const GrayImage*>(nullptr)}) {
      EXPECT_TRUE(all_zero(render_shadow(at_threshold, d, cfg(type), std::nullopt))) << name(type);
      EXPECT_TRUE(all_zero(render_shadow(product, d, cfg(type, 315, 40, 18, 5, 0.0f), 500u))) << name(type);
    }
  }
}

TEST(ShadowRender, DepthTypesWithoutDepthAreTheSimpleShadow) {
  const GrayImage mask = rect_mask(40, 40, {10, 5, 30, 30});
  for (std::optional<uint32_t> ref : {std::optional<uint32_t>{}, std::optional<uint32_t>{3000}}) {
    const RgbaImage simple = render_shadow(mask, nullptr, cfg(ShadowType::Simple), ref);
    EXPECT_FALSE(all_zero(simple));
    EXPECT_EQ(render_shadow(mask, nullptr, cfg(ShadowType::Realistic), ref).data, simple.data);
    EXPECT_EQ(render_shadow(mask, nullptr, cfg(ShadowType::HyperRealistic), ref).data, simple.data);
    EXPECT_EQ(render_shadow(mask, nullptr, cfg(ShadowType::Off), ref).data, simple.data);
  }
}

TEST(ShadowRender, SimpleShadowHugsTheBaseAndScalesWithOpacity) {
  const GrayImage mask = rect_mask(64, 64, {20, 10, 44, 30});  // lowest product row 29
  const RgbaImage strong = render_shadow(mask, nullptr, cfg(ShadowType::Simple, 315, 40, 18, 5, 0.8f), std::nullopt);
  const RgbaImage faint = render_shadow(mask, nullptr, cfg(ShadowType::Simple, 315, 40, 18, 5, 0.4f), std::nullopt);
  uint32_t peak_row = 0;
  for (uint32_t y = 0; y < 64; ++y)
    if (alpha(strong, 32, y) > alpha(strong, 32, peak_row)) peak_row = y;
  EXPECT_GE(peak_row, 28u);
  EXPECT_LE(peak_row, 31u);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 64; ++x) EXPECT_EQ(alpha(strong, x, y), 0) << x << "," << y;
  for (size_t i = 0; i < strong.pixel_count(); ++i)
    EXPECT_NEAR(strong.data[i * 4 + 3] / 2.0, faint.data[i * 4 + 3], 1.0) << i;
}

TEST(ShadowRender, DropShadowMovesDownAndLeftIgnoringTheLight) {
  // A 4 x 4 product centred at (45.5, 11.5) on 96 x 96.
  const GrayImage mask = rect_mask(96, 96, {44, 10, 48, 14});
  struct Row {
    float distance, blur;
    uint32_t reference;
    int offset;
  };
  const Row rows[] = {
      {18, 5, 1024, 13},  // 18 x 0.7071 = 12.73; blur radius 3.75
      {9, 5, 2048, 13},   // distances count in pixels of a 1024-pixel product
      {36, 1, 1024, 25},  // 25.46; the blur factor is held at 0.15
      {0, 5, 1024, 0},    // a halo around the silhouette
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.distance);
    const RgbaImage out =
        render_shadow(mask, nullptr, cfg(ShadowType::DropShadow, 315, 40, r.distance, r.blur), r.reference);
    const Centroid c = centroid(out);
    ASSERT_GT(c.mass, 0);
    EXPECT_NEAR(c.x, 45.5 - r.offset, 0.01);
    EXPECT_NEAR(c.y, 11.5 + r.offset, 0.01);
    for (uint32_t y = 10; y < 14; ++y)
      for (uint32_t x = 44; x < 48; ++x) EXPECT_EQ(alpha(out, x, y), 0);  // never over the product itself
    for (float azimuth : {0.0f, 135.0f}) {
      EXPECT_EQ(
          render_shadow(mask, nullptr, cfg(ShadowType::DropShadow, azimuth, 40, r.distance, r.blur), r.reference).data,
          out.data);
    }
  }
}

TEST(ShadowRender, FloorShadowReachesUpFromTheBaseAndLeansWithTheAzimuth) {
  const GrayImage mask = rect_mask(64, 64, {28, 40, 36, 60});  // centre column 31.5, base row 59
  const RgbaImage straight = render_shadow(mask, nullptr, cfg(ShadowType::FloorShadow, 0), std::nullopt);
  const RgbaImage right = render_shadow(mask, nullptr, cfg(ShadowType::FloorShadow, 90), std::nullopt);
  const RgbaImage left = render_shadow(mask, nullptr, cfg(ShadowType::FloorShadow, 270), std::nullopt);
  EXPECT_NEAR(centroid(straight).x, 31.5, 0.5);
  EXPECT_GT(centroid(right).x, 33.5);
  EXPECT_LT(centroid(left).x, 29.5);
  EXPECT_GT(alpha(straight, 31, 38), 0);  // the cast part lies beyond the product's top
  EXPECT_GT(alpha(straight, 31, 60), 0);  // the contact part just below the base
  EXPECT_EQ(alpha(straight, 31, 15), 0);
}

TEST(ShadowRender, FloorShadowWithoutRoomAboveIsEmpty) {
  // Base on row 2: the shadow's length is 0 and no projection can be formed.
  EXPECT_TRUE(
      all_zero(render_shadow(rect_mask(32, 32, {10, 1, 20, 3}), nullptr, cfg(ShadowType::FloorShadow), std::nullopt)));
}

TEST(ShadowRender, ElevationIsHeldBetween10And80Degrees) {
  const GrayImage mask = rect_mask(64, 64, {24, 16, 40, 56});
  const GrayImage depth = ramp_depth(64, 64);
  for (ShadowType type : {ShadowType::FloorShadow, ShadowType::Realistic, ShadowType::HyperRealistic}) {
    auto render = [&](float elevation) {
      return render_shadow(mask, &depth, cfg(type, 315, elevation), std::nullopt).data;
    };
    EXPECT_EQ(render(5), render(10)) << name(type);
    EXPECT_EQ(render(-30), render(10)) << name(type);
    EXPECT_EQ(render(85), render(80)) << name(type);
    EXPECT_NE(render(10), render(80)) << name(type);
  }
}

TEST(ShadowRender, FlatDepthLeavesContactAndAmbientAlone) {
  // Equal depth everywhere gives every product pixel height 0: neither type casts, and what is left is the same
  // contact and ambient darkening for both.
  const GrayImage mask = rect_mask(64, 64, {20, 12, 44, 50});
  const GrayImage flat(64, 64, 77);
  const RgbaImage realistic = render_shadow(mask, &flat, cfg(ShadowType::Realistic), std::nullopt);
  EXPECT_FALSE(all_zero(realistic));
  EXPECT_EQ(render_shadow(mask, &flat, cfg(ShadowType::HyperRealistic), std::nullopt).data, realistic.data);
}

class DepthShadow : public ::testing::TestWithParam<ShadowType> {
 protected:
  // A 16 x 32 upright product, centre (47.5, 45.5), on 96 x 96.
  const GrayImage mask = rect_mask(96, 96, {40, 30, 56, 62});
  const GrayImage depth = ramp_depth(96, 96);
  const GrayImage flat = GrayImage(96, 96, 100);

  // What the depth adds over the flat-depth shadow (never negative: the strongest component wins).
  RgbaImage cast(float azimuth, float elevation = 40) {
    const auto c = cfg(GetParam(), azimuth, elevation);
    RgbaImage with = render_shadow(mask, &depth, c, std::nullopt);
    const RgbaImage without = render_shadow(mask, &flat, c, std::nullopt);
    for (size_t i = 0; i < with.pixel_count(); ++i) {
      EXPECT_GE(with.data[i * 4 + 3], without.data[i * 4 + 3]);
      with.data[i * 4 + 3] -= without.data[i * 4 + 3];
    }
    return with;
  }
};

TEST_P(DepthShadow, FallsAwayFromTheLight) {
  // Light from the upper right throws the shadow down and to the left, light from the lower left the other way.
  const Centroid down_left = centroid(cast(315));
  const Centroid up_right = centroid(cast(135));
  ASSERT_GT(down_left.mass, 0);
  ASSERT_GT(up_right.mass, 0);
  EXPECT_LT(down_left.x, up_right.x - 2);
  EXPECT_GT(down_left.y, up_right.y + 2);
}

TEST_P(DepthShadow, LowLightCastsMore) { EXPECT_GT(centroid(cast(315, 10)).mass, 1.5 * centroid(cast(315, 80)).mass); }

INSTANTIATE_TEST_SUITE_P(Types, DepthShadow, ::testing::Values(ShadowType::Realistic, ShadowType::HyperRealistic));

TEST(ShadowRender, HyperRealisticStaysWithinTheMarchLength) {
  // hb = 31, so a product pixel stands at most 7.75 pixels high and the march length is 9 at 40 degrees; the cast
  // blur (radius 1, three passes) spreads it 3 pixels further.
  const GrayImage mask = rect_mask(96, 96, {40, 30, 56, 62});
  const GrayImage depth = ramp_depth(96, 96), flat(96, 96, 100);
  const auto c = cfg(ShadowType::HyperRealistic);
  const RgbaImage with = render_shadow(mask, &depth, c, std::nullopt);
  const RgbaImage without = render_shadow(mask, &flat, c, std::nullopt);
  bool any = false;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      const int dx = std::max({40 - x, x - 55, 0}), dy = std::max({30 - y, y - 61, 0});
      const bool differs = alpha(with, x, y) != alpha(without, x, y);
      any |= differs;
      if (std::max(dx, dy) > 12) {
        EXPECT_FALSE(differs) << x << "," << y;
      }
    }
  EXPECT_TRUE(any);
}

TEST(ShadowRender, DepthTypesGiveExactValuesOnATinyHeightField) {
  // A 4 x 12 product (columns 8-11, rows 3-14) in a 20 x 20 layer whose depth rises by 20 a row towards its base,
  // lit from straight above (azimuth 0, so shadows fall down), elevation 10, blur 5, opacity 0.8.
  // hb = 11, tan 10 deg = 0.17633, blur scale b = max(5 * 20 / 1024, 1) = 1.
  // realistic: F = 0.25 * 11 / 0.17633 = 15.596; the base row (height 1, strength 1) walks 16 steps and leaves
  //   trunc((1 - 0.6 t) * 255) = 245, 235, 226, 216, 207 on rows 15-19 (t = 1/16 .. 5/16); the rows above it
  //   leave their fading lines on the product. Blurs: sharp radius 2, soft 8, contact 2, ambient 5; the blend
  //   weight is dist / 15.596.
  // hyperRealistic: hs = 2.75, m = min(2.75 / 0.17633, 5.5) = 5. Below the base every ray first meets the base row
  //   (height 2.75) at step i, adding (2.75 - 0.17633 i) / 2.75: 238, 222, 205, 189, 173 on rows 15-19. The ray map
  //   is blurred with radius 1.
  // Every value below was worked out in single precision, step by step, apart from this code.
  GrayImage mask(20, 20), depth(20, 20);
  for (uint32_t y = 3; y <= 14; ++y)
    for (uint32_t x = 8; x <= 11; ++x)
      mask.pixel(x, y)[0] = 255, depth.pixel(x, y)[0] = static_cast<uint8_t>(20 * (y - 2));
  struct Pin {
    uint32_t x, y;
    uint8_t alpha;
  };
  const struct {
    ShadowType type;
    std::vector<Pin> pins;
  } cases[] = {
      // Cast line below the base, its far end, the product itself, beside it, far off (ambient only), the top.
      {ShadowType::Realistic,
       {{9, 16, 87}, {9, 19, 72}, {9, 12, 80}, {6, 14, 40}, {13, 17, 40}, {0, 0, 2}, {3, 8, 5}, {9, 3, 7}}},
      // Ray map under the base and its blurred edge, the contact band, ambient above the product and in a corner.
      {ShadowType::HyperRealistic,
       {{9, 17, 126}, {8, 16, 91}, {6, 18, 21}, {9, 15, 90}, {9, 12, 16}, {9, 0, 6}, {0, 0, 1}, {19, 19, 1}}},
  };
  for (const auto& c : cases) {
    const RgbaImage out = render_shadow(mask, &depth, cfg(c.type, 0, 10, 18, 5, 0.8f), std::nullopt);
    for (const Pin& p : c.pins) {
      EXPECT_EQ(int{alpha(out, p.x, p.y)}, int{p.alpha}) << name(c.type) << " at " << p.x << "," << p.y;
    }
  }
}

TEST(ShadowRender, NonFiniteSettingsStillGiveALayer) {
  // Numbers beyond the float range arrive as infinities; no type may crash or leave the mask's size.
  const GrayImage mask = rect_mask(40, 40, {10, 10, 30, 30});
  const GrayImage depth = ramp_depth(40, 40);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (ShadowType type : kTypes) {
    for (float v : {inf, -inf, nan}) {
      for (int field = 0; field < 5; ++field) {
        auto c = cfg(type);
        float* fields[] = {&c.shadow.light_azimuth, &c.shadow.light_elevation, &c.shadow.shadow_distance,
                           &c.shadow.blur_radius, &c.shadow.opacity};
        *fields[field] = v;
        const RgbaImage out = render_shadow(mask, &depth, c, std::nullopt);
        EXPECT_EQ(out.width, 40u);
        EXPECT_EQ(out.height, 40u);
      }
    }
  }
}
