#include "pipeline/cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>

#include "pipeline/export.hpp"
#include "pipeline/preview.hpp"
#include "support/images.hpp"
#include "support/product_photos.hpp"

using namespace brisquel;
using namespace brisquel::pipeline::cache;
using imaging::GrayImage;

namespace {

// An entry built around a w x h RGB photo, with an all-zero mask.
PreviewCacheEntry entry_with_mask(uint32_t w, uint32_t h) {
  auto e = new_cache_entry(imaging::Photo(imaging::RgbImage(w, h, 100)));
  if (!e) throw std::runtime_error(e.error());
  e->mask = GrayImage(w, h);
  return std::move(*e);
}

size_t count_value(const GrayImage& m, uint8_t v) { return std::ranges::count(m.data, v); }

// ---- Entry construction ----

TEST(PreviewCacheEntry, AlphaBelow250AnywhereMakesTheWholeAlphaTheMask) {
  imaging::RgbaImage opaque(4, 3);
  for (size_t i = 3; i < opaque.data.size(); i += 4) opaque.data[i] = 250;
  auto a = new_cache_entry(imaging::Photo(opaque));
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->mask.has_value());

  imaging::RgbaImage cut = opaque;
  cut.pixel(2, 1)[3] = 249;
  cut.pixel(0, 0)[3] = 7;
  auto b = new_cache_entry(imaging::Photo(cut));
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->mask.has_value());
  EXPECT_EQ(b->mask->data, (std::vector<uint8_t>{7, 250, 250, 250, 250, 250, 249, 250, 250, 250, 250, 250}));
  EXPECT_EQ(b->mask_model_id, "");

  auto rgb = new_cache_entry(imaging::Photo(imaging::RgbImage(5, 5)));
  ASSERT_TRUE(rgb.has_value());
  EXPECT_FALSE(rgb->mask.has_value());
  EXPECT_FALSE(rgb->orig_b64.empty());
  EXPECT_EQ(rgb->last_distance, -1.0f);
  EXPECT_EQ(rgb->last_strength, 0.5f);
}

TEST(PreviewCacheEntry, EncodingFailureCreatesNoEntry) {
  auto e = new_cache_entry(imaging::Photo(imaging::Rgb32FImage(0, 0)));
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error(), testing::StartsWith("Failed to encode preview JPEG: "));
}

// ---- Quarter turns ----

TEST(PreviewCacheEntry, QuarterTurnsMoveThePhotoAndMasksAndDropComputedLayers) {
  imaging::RgbImage photo(3, 2);
  for (size_t i = 0; i < photo.data.size(); ++i) photo.data[i] = static_cast<uint8_t>(i);
  auto made = new_cache_entry(imaging::Photo(photo));
  ASSERT_TRUE(made.has_value());
  PreviewCacheEntry e = std::move(*made);
  e.mask = GrayImage(3, 2);
  for (uint8_t i = 0; i < 6; ++i) e.mask->data[i] = i;
  e.pre_mask = e.mask;  // the mask before the touch-ups, which a reset brings back
  e.lit = imaging::Photo(photo);
  e.canvas_shadow = imaging::RgbaImage(1200, 1200);
  e.canvas_shadow_size = {1200, 1200};
  e.bg_img = imaging::RgbaImage(3, 2);
  e.last_background = BackgroundSetting{};
  e.bg_orig = imaging::RgbaImage(2, 2);
  e.bg_orig_path = "bg.png";
  e.bg_native_size = std::pair<uint32_t, uint32_t>{2, 2};
  e.mask_model_id = "ben2";
  e.last_strength = 0.7f;
  const std::string first_b64 = e.orig_b64;

  ASSERT_TRUE(rotate_cached_source(e, true).has_value());
  EXPECT_EQ(imaging::width_of(e.original), 2u);
  EXPECT_EQ(e.mask->width, 2u);
  // Clockwise: the bottom-left pixel comes to the top-left.
  EXPECT_EQ(e.mask->data, (std::vector<uint8_t>{3, 0, 4, 1, 5, 2}));
  ASSERT_TRUE(e.pre_mask);
  EXPECT_EQ(e.pre_mask->data, e.mask->data);
  EXPECT_EQ(e.pre_mask->width, 2u);
  EXPECT_EQ(e.canvas_shadow_size, (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_FALSE(e.canvas_shadow || e.bg_img || e.last_background || e.bg_orig || e.bg_orig_path || e.bg_native_size);
  EXPECT_FALSE(e.lit);  // made again from the turned photo
  EXPECT_EQ(e.mask_model_id, "ben2");
  EXPECT_EQ(e.last_strength, 0.7f);
  EXPECT_NE(e.orig_b64, first_b64);

  // A second clockwise turn equals a half turn of the start.
  ASSERT_TRUE(rotate_cached_source(e, true).has_value());
  EXPECT_EQ(std::get<imaging::RgbImage>(e.original).data, imaging::rotate180(photo).data);
  EXPECT_EQ(e.mask->data, (std::vector<uint8_t>{5, 4, 3, 2, 1, 0}));

  // Anticlockwise twice brings it back.
  ASSERT_TRUE(rotate_cached_source(e, false).has_value());
  ASSERT_TRUE(rotate_cached_source(e, false).has_value());
  EXPECT_EQ(std::get<imaging::RgbImage>(e.original).data, photo.data);
  EXPECT_EQ(e.orig_b64, first_b64);
}

// ---- Brush ----

// The stroke painted the plain way: walk every Bresenham step and test every pixel of every disc.
GrayImage reference_stroke(uint32_t w, uint32_t h, const std::vector<StrokePoint>& points, uint8_t value, int64_t r) {
  GrayImage m(w, h);
  auto disc = [&](int64_t cx, int64_t cy) {
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) m.pixel(uint32_t(x), uint32_t(y))[0] = value;
  };
  disc(points[0].x, points[0].y);
  for (size_t i = 1; i < points.size(); ++i) {
    int64_t x = points[i - 1].x, y = points[i - 1].y;
    const int64_t x1 = points[i].x, y1 = points[i].y;
    const int64_t dx = std::abs(x1 - x), dy = std::abs(y1 - y), sx = x < x1 ? 1 : -1, sy = y < y1 ? 1 : -1;
    int64_t err = dx - dy;
    while (true) {
      disc(x, y);
      if (x == x1 && y == y1) break;
      const int64_t e2 = 2 * err;
      if (e2 > -dy) err -= dy, x += sx;
      if (e2 < dx) err += dx, y += sy;
    }
  }
  return m;
}

struct BrushCase {
  const char* name;
  std::vector<StrokePoint> points;
  uint32_t radius;
  size_t painted;
};

TEST(BrushStroke, DiscsLinesAndEdges) {
  const std::vector<BrushCase> cases = {
      {"one point, radius 2", {{5, 5}}, 2, 13},
      {"a row with radius 0", {{0, 0}, {10, 0}}, 0, 11},
      {"left of the mask", {{-100, 5}}, 10, 0},
      {"corner disc keeps its quarter", {{0, 0}}, 3, 11},
      {"line leaving the mask", {{18, 3}, {40, 3}}, 1, 7},
      {"radius 0 at the far corner", {{19, 19}}, 0, 1},
  };
  for (const BrushCase& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewCacheEntry e = entry_with_mask(20, 20);
    paint_brush_stroke(e, c.points, 255, c.radius);
    EXPECT_EQ(count_value(*e.mask, 255), c.painted);
    EXPECT_EQ(e.mask->data, reference_stroke(20, 20, c.points, 255, c.radius).data);
  }
}

TEST(BrushStroke, MatchesThePlainWalkForStrokesInAndAroundTheMask) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> coord(-12, 40);
  std::uniform_int_distribution<uint32_t> radius(0, 6);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<StrokePoint> points(1 + trial % 4);
    for (auto& p : points) p = {coord(rng), coord(rng)};
    const uint32_t r = radius(rng);
    PreviewCacheEntry e = entry_with_mask(29, 23);
    paint_brush_stroke(e, points, 200, r);
    ASSERT_EQ(e.mask->data, reference_stroke(29, 23, points, 200, r).data) << "trial " << trial;
  }
}

TEST(BrushStroke, MatchesThePlainWalkWithLargeRadiiFromFarOutside) {
  // Segments from well outside the mask, reaching in only by their radius, in every direction.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int64_t> coord(-90, 120);
  std::uniform_int_distribution<uint32_t> radius(0, 45);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<StrokePoint> points(2 + trial % 3);
    for (auto& p : points) p = {coord(rng), coord(rng)};
    const uint32_t r = radius(rng);
    PreviewCacheEntry e = entry_with_mask(29, 23);
    ASSERT_TRUE(paint_brush_stroke(e, points, 200, r).has_value());
    ASSERT_EQ(e.mask->data, reference_stroke(29, 23, points, 200, r).data) << "trial " << trial;
  }
}

TEST(BrushStroke, ExtremePositionsAndRadiiFinishQuickly) {
  // A line between the ends of the coordinate range crosses the mask's row 5 only where it passes.
  PreviewCacheEntry e = entry_with_mask(30, 10);
  const std::vector<StrokePoint> across = {{INT64_MIN, 5}, {INT64_MAX, 5}};
  paint_brush_stroke(e, across, 255, 0);
  EXPECT_EQ(count_value(*e.mask, 255), 30u);
  for (uint32_t x = 0; x < 30; ++x) EXPECT_EQ(e.mask->pixel(x, 5)[0], 255);

  // The largest radius covers everything; points far away with it still paint nothing.
  PreviewCacheEntry big = entry_with_mask(30, 10);
  const std::vector<StrokePoint> centre = {{15, 5}, {16, 5}};
  paint_brush_stroke(big, centre, 9, UINT32_MAX);
  EXPECT_EQ(count_value(*big.mask, 9), 300u);
  PreviewCacheEntry far = entry_with_mask(30, 10);
  const std::vector<StrokePoint> away = {{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MAX}};
  paint_brush_stroke(far, away, 9, UINT32_MAX);
  EXPECT_EQ(count_value(*far.mask, 9), 0u);
}

// Positions and radii the page cannot send still paint what the stroke covers: no position is pulled in (which
// would turn a line's slope) and no radius is cut (which would leave a far disc short of the photo).
TEST(BrushStroke, FarPositionsAndHugeRadiiPaintTheUnclampedStroke) {
  constexpr uint32_t kW = 30, kH = 20;
  // Every pixel within r of the points (px, py0..py1) of a vertical run, or of one point.
  auto near_vertical = [&](int64_t px, int64_t py0, int64_t py1, uint64_t r) {
    GrayImage m(kW, kH);
    for (int64_t y = 0; y < kH; ++y)
      for (int64_t x = 0; x < kW; ++x) {
        const __int128 dx = x - px, dy = y - std::clamp(y, py0, py1);
        if (dx * dx + dy * dy <= static_cast<__int128>(r) * r) m.pixel(uint32_t(x), uint32_t(y))[0] = 255;
      }
    return m;
  };
  struct FarCase {
    const char* name;
    std::vector<StrokePoint> points;
    uint32_t radius;
    GrayImage expected;
  };
  const int64_t far = int64_t{1} << 50;
  const std::vector<FarCase> cases = {
      // Slope 1/2 from 2^50 pixels away: inside the mask the same pixels as the same line drawn from nearby.
      {"shallow line from far outside",
       {{-far, -far / 2 + 3}, {far, far / 2 + 3}},
       2,
       reference_stroke(kW, kH, {{-20, -7}, {40, 23}}, 255, 2)},
      {"steep line from far outside",
       {{-far / 4 + 11, -far}, {far / 4 + 11, far}},
       1,
       reference_stroke(kW, kH, {{6, -20}, {16, 20}}, 255, 1)},
      {"far centre whose radius reaches over everything",
       {{-3'000'000'000, 5}},
       4'000'000'000,
       near_vertical(-3'000'000'000, 5, 5, 4'000'000'000)},
      {"far centre whose disc ends inside",
       {{-4'000'000'000 + 10, 5}},
       4'000'000'000,
       near_vertical(-4'000'000'000 + 10, 5, 5, 4'000'000'000)},
      {"far vertical segment with a radius reaching in",
       {{-3'000'000'000, -10}, {-3'000'000'000, 30}},
       3'000'000'012,
       near_vertical(-3'000'000'000, -10, 30, 3'000'000'012)},
  };
  for (const FarCase& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewCacheEntry e = entry_with_mask(kW, kH);
    ASSERT_TRUE(paint_brush_stroke(e, c.points, 255, c.radius).has_value());
    EXPECT_GT(count_value(*e.mask, 255), 0u);
    EXPECT_EQ(e.mask->data, c.expected.data);
  }
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// On a 24 MP mask a stroke either finishes within a second or is refused at once with its reason, the mask untouched.
TEST(BrushStroke, WorkIsBoundedOnALargePhoto) {
  auto entry = [] {
    PreviewCacheEntry e = new_cache_entry_without_preview(imaging::Photo(imaging::RgbImage(1, 1)));
    e.mask = GrayImage(6000, 4000);
    return e;
  };
  std::vector<StrokePoint> zigzag;  // corner to corner and back, across the whole photo
  for (int i = 0; i < 40; ++i) zigzag.push_back(i % 2 == 0 ? StrokePoint{-50, -50} : StrokePoint{6050, 4050});
  std::vector<StrokePoint> scribble;  // a long drag of short moves, as the page sends it
  for (int i = 0; i < 20000; ++i) scribble.push_back({3000 + (i % 400) * 7 - 1400, 500 + i / 7});
  std::vector<StrokePoint> far_rays;  // a few points far apart with a huge radius
  for (int i = 0; i < 20; ++i)
    far_rays.push_back({(i % 2 == 0 ? -1 : 1) * (int64_t{1} << 40), (i % 3 - 1) * (int64_t{1} << 39)});
  std::vector<StrokePoint> columns;  // top to bottom and back, close to the most work allowed
  for (int i = 0; i < 260; ++i) columns.push_back({3000 + i, i % 2 == 0 ? -100 : 4100});
  std::vector<StrokePoint> above;  // the most points, each move along the photo's width but far above it
  for (int i = 0; i < static_cast<int>(kMaxStrokePoints); ++i) above.push_back({i % 2 == 0 ? -10 : 6010, -5000});
  std::vector<StrokePoint> too_many(kMaxStrokePoints + 1, StrokePoint{10, 10});
  struct WorkCase {
    const char* name;
    const std::vector<StrokePoint>* points;
    uint32_t radius;
    const char* refusal;  // empty: painted
  };
  const WorkCase cases[] = {
      {"zigzag across the photo, radius 100", &zigzag, 100, ""},
      {"zigzag across the photo, radius 400", &zigzag, 400, ""},
      {"20000 short moves, radius 100", &scribble, 100, ""},
      {"vertical lines up to the work limit, radius 100", &columns, 100, ""},
      {"20000 moves along the width far above the photo", &above, 3, ""},
      {"20 far points, radius 2^31", &far_rays, 1u << 31, "too large to paint at once"},
      {"one point more than allowed", &too_many, 5, "at most 20000 points"},
  };
  for (const WorkCase& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewCacheEntry e = entry();
    // Painting runs on the calling thread alone: its processor time is the time it holds the editor's lock on an
    // idle machine, whatever else the machine runs meanwhile.
    const auto t0 = thread_cpu_time();
    const auto painted = paint_brush_stroke(e, *c.points, 255, c.radius);
    const auto took = thread_cpu_time() - t0;
    std::printf("%s: %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(1));
    if (std::string_view(c.refusal).empty()) {
      ASSERT_TRUE(painted.has_value()) << painted.error();
      if (c.points != &above) EXPECT_GT(count_value(*e.mask, 255), 0u);
    } else {
      ASSERT_FALSE(painted.has_value());
      EXPECT_THAT(painted.error(), ::testing::HasSubstr(c.refusal));
      EXPECT_EQ(count_value(*e.mask, 0), e.mask->pixel_count());
    }
  }
}

TEST(BrushStroke, NoMaskOrNoPointsChangesNothing) {
  PreviewCacheEntry e = entry_with_mask(8, 8);
  paint_brush_stroke(e, {}, 255, 3);
  EXPECT_EQ(count_value(*e.mask, 0), 64u);
  e.mask.reset();
  const std::vector<StrokePoint> one = {{1, 1}};
  paint_brush_stroke(e, one, 255, 3);
  EXPECT_FALSE(e.mask.has_value());
}

TEST(BrushStroke, TheViewsMaskIsTheWholeMaskResized) {
  // A 4000 x 3000 photo whose view is about a third of its size; a soft-edged product. After strokes of each radius
  // (erasing across the edge, then restoring), the view's mask is what resizing the whole mask gives.
  PreviewCacheEntry e = entry_with_mask(4000, 3000);
  for (uint32_t y = 700; y < 2300; ++y)
    for (uint32_t x = 900; x < 3100; ++x) e.mask->pixel(x, y)[0] = static_cast<uint8_t>(std::min(255u, (x - 900) / 2));
  ensure_view(e);
  ASSERT_LT(e.view.mask->width, 4000u);
  for (uint32_t radius : {2u, 5u, 20u, 80u}) {
    SCOPED_TRACE(testing::Message() << "radius " << radius);
    for (uint8_t value : {uint8_t{0}, uint8_t{255}}) {
      const std::vector<StrokePoint> points = {{850, 1000}, {1400, 1100}, {1900, 1700 + int64_t{radius}}};
      paint_brush_stroke(e, points, value, radius);
      const GrayImage want =
          imaging::resize(*e.mask, e.view.mask->width, e.view.mask->height, imaging::Filter::Lanczos3);
      size_t differing = 0;
      for (size_t i = 0; i < want.data.size(); ++i) differing += want.data[i] != e.view.mask->data[i];
      EXPECT_EQ(differing, 0u);
      EXPECT_TRUE(e.view.mask_follows_strokes);
    }
  }
}

// Each stroke moves the mask's geometry along, the same as a scan of the whole mask finds; only a stroke that takes a
// side of the product's bounds away leaves it to a scan.
TEST(BrushStroke, TheMasksGeometryFollowsEachStroke) {
  PreviewCacheEntry e = entry_with_mask(400, 300);
  for (uint32_t y = 80; y < 240; ++y) std::fill_n(e.mask->pixel(100, y), 200, 255);
  *e.mask->pixel(360, 40) = 200;  // a lone product pixel: the top right corner of the bounds
  mask_geometry(e);
  const struct {
    const char* name;
    std::vector<StrokePoint> points;
    uint8_t value;
    uint32_t radius;
    bool follows;
  } strokes[] = {
      {"erase inside", {{200, 160}, {230, 170}}, 0, 20, true},
      {"erase across the left side, rows left above and below", {{100, 150}}, 0, 12, true},
      {"restore outside", {{380, 280}}, 255, 5, true},
      {"erase near the lone pixel, not on it", {{350, 50}}, 0, 4, true},
      {"erase the lone pixel: the top goes down", {{360, 40}}, 0, 3, false},
      {"erase the bottom rows whole", {{50, 280}, {390, 280}}, 0, 50, false},
      {"erase the right side's columns", {{299, 60}, {299, 260}}, 0, 2, false},
      {"erase the left side's columns", {{100, 60}, {100, 260}}, 0, 2, false},
      {"nothing painted", {{-100, -100}}, 0, 2, true},
      {"erase everything", {{200, 150}}, 0, 1000, true},
      {"restore on an empty mask", {{20, 30}, {25, 32}}, 255, 3, true},
  };
  for (const auto& s : strokes) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(paint_brush_stroke(e, s.points, s.value, s.radius).has_value());
    EXPECT_EQ(e.view.geometry.has_value(), s.follows);
    invalidate_after_mask(e);
    const pipeline::compositing::CutGeometry scanned = pipeline::compositing::cut_geometry(*e.mask);
    const pipeline::compositing::CutGeometry& kept = mask_geometry(e);
    EXPECT_EQ(kept.box, scanned.box);
    EXPECT_EQ(kept.tight, scanned.tight);
    EXPECT_EQ(e.view.bounds, imaging::product_bounds(*e.mask));
  }
  // Any other change of the mask is scanned again.
  apply_selection_fill(e, 0, 0, 100.0f, 255);
  invalidate_after_mask(e);
  EXPECT_EQ(mask_geometry(e).box, (crop::CropBox{0, 0, 400, 300}));
}

// ---- Colour selection ----

TEST(SelectionFill, ToleranceAndConnectivity) {
  // Row 0: black, grey, white, black; row 1 black everywhere but a white wall at x = 2.
  imaging::RgbImage photo(4, 2);
  auto set = [&](uint32_t x, uint32_t y, uint8_t v) { std::fill_n(photo.pixel(x, y), 3, v); };
  set(0, 0, 0), set(1, 0, 128), set(2, 0, 255), set(3, 0, 0);
  set(0, 1, 0), set(1, 1, 0), set(2, 1, 255), set(3, 1, 0);
  auto made = new_cache_entry(imaging::Photo(photo));
  ASSERT_TRUE(made.has_value());
  PreviewCacheEntry e = std::move(*made);

  // Tolerance 100 from black: white is 441.673 away, just beyond 441.67, and blocks the way to the right.
  e.mask = GrayImage(4, 2);
  apply_selection_fill(e, 0, 0, 100.0f, 255);
  EXPECT_EQ(e.mask->data, (std::vector<uint8_t>{255, 255, 0, 0, 255, 255, 0, 0}));

  // Tolerance 0 fills the connected area of exactly the sample's colour.
  e.mask = GrayImage(4, 2, 255);
  apply_selection_fill(e, 0, 1, 0.0f, 0);
  EXPECT_EQ(e.mask->data, (std::vector<uint8_t>{0, 255, 255, 255, 0, 0, 255, 255}));

  // 128 grey is 221.7 from black: tolerance 50 (220.8) stops before it, 51 reaches it.
  e.mask = GrayImage(4, 2);
  apply_selection_fill(e, 0, 0, 50.0f, 1);
  EXPECT_EQ(e.mask->pixel(1, 0)[0], 0);
  apply_selection_fill(e, 0, 0, 51.0f, 1);
  EXPECT_EQ(e.mask->pixel(1, 0)[0], 1);

  // A sample outside the photo, or no mask: nothing.
  e.mask = GrayImage(4, 2);
  apply_selection_fill(e, 4, 0, 100.0f, 255);
  apply_selection_fill(e, 0, 2, 100.0f, 255);
  EXPECT_EQ(count_value(*e.mask, 0), 8u);
  e.mask.reset();
  apply_selection_fill(e, 0, 0, 100.0f, 255);
  EXPECT_FALSE(e.mask.has_value());
}

TEST(SelectionFill, RegionIsJudgedOnTheUntouchedPhoto) {
  imaging::RgbImage photo(3, 1, 50);
  auto made = new_cache_entry(imaging::Photo(photo));
  ASSERT_TRUE(made.has_value());
  PreviewCacheEntry e = std::move(*made);
  e.lit = imaging::Photo(imaging::RgbImage(3, 1, 250));  // the corrected photo does not matter
  e.mask = GrayImage(3, 1, 7);
  apply_selection_fill(e, 1, 0, 0.0f, 200);
  EXPECT_EQ(e.mask->data, (std::vector<uint8_t>{200, 200, 200}));
}

// ---- Invalidation and lighting ----

PreviewCacheEntry full_entry() {
  PreviewCacheEntry e = entry_with_mask(4, 4);
  e.pre_mask = GrayImage(4, 4);
  e.lit = imaging::Photo(imaging::RgbImage(4, 4));
  e.rgba = imaging::RgbaImage(4, 4);
  e.shadow = imaging::RgbaImage(4, 4);
  e.depth = GrayImage(4, 4);
  e.canvas_shadow = imaging::RgbaImage(4, 4);
  e.bg_img = imaging::RgbaImage(4, 4);
  e.last_background = BackgroundSetting{};
  e.bg_orig = imaging::RgbaImage(2, 2);
  e.upscaled_prod = imaging::Photo(imaging::RgbImage(16, 16));
  e.upscaled_mask = GrayImage(16, 16);
  e.last_lighting_enabled = true;
  e.last_shadow_type = ShadowType::Simple;
  return e;
}

// Which layers are present, in the order of the entry's table.
std::string layers(const PreviewCacheEntry& e) {
  std::string s;
  auto add = [&](bool present, const char* name) {
    if (present) s += std::string(s.empty() ? "" : " ") + name;
  };
  add(e.mask.has_value(), "mask");
  add(e.pre_mask.has_value(), "pre_mask");
  add(e.lit.has_value(), "lit");
  add(e.rgba.has_value(), "rgba");
  add(e.shadow.has_value(), "shadow");
  add(e.depth.has_value(), "depth");
  add(e.canvas_shadow.has_value(), "canvas_shadow");
  add(e.bg_img.has_value(), "bg_img");
  add(e.bg_orig.has_value(), "bg_orig");
  add(e.upscaled_prod.has_value(), "upscaled_prod");
  add(e.upscaled_mask.has_value(), "upscaled_mask");
  return s;
}

TEST(Invalidation, EachChangeDropsWhatDependsOnIt) {
  struct Case {
    const char* name;
    void (*apply)(PreviewCacheEntry&);
    const char* left;
    bool lighting_enabled_after;
  };
  const std::vector<Case> cases = {
      {"new mask", invalidate_after_new_mask, "mask bg_img bg_orig", false},
      {"touch-up", invalidate_after_mask, "mask pre_mask bg_img bg_orig", false},
      {"lighting", invalidate_after_lighting, "mask pre_mask lit shadow canvas_shadow bg_img bg_orig", true},
      {"export", drop_upscaled_product, "mask pre_mask lit rgba shadow depth canvas_shadow bg_img bg_orig", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewCacheEntry e = full_entry();
    c.apply(e);
    EXPECT_EQ(layers(e), c.left);
    EXPECT_EQ(e.last_lighting_enabled, c.lighting_enabled_after);
    EXPECT_EQ(e.last_shadow_type, ShadowType::Simple);
  }
}

TEST(EnsureLighting, RecomputesOnlyBeyondTheTolerances) {
  PreviewCacheEntry e = entry_with_mask(6, 4);
  e.mask.reset();
  std::get<imaging::RgbImage>(e.original).pixel(0, 0)[0] = 10;  // a photo the correction changes

  EXPECT_FALSE(ensure_lighting(e, true, 50.0f, false, std::nullopt));  // first computation
  ASSERT_TRUE(e.lit.has_value());
  EXPECT_TRUE(e.last_lighting_enabled);
  EXPECT_EQ(e.last_strength, 0.5f);
  EXPECT_FALSE(e.last_auto_exposure);

  // Mark the cached result: whatever is not recomputed keeps the mark.
  std::get<imaging::RgbImage>(*e.lit).pixel(5, 3)[2] = 1;
  auto marked = [&] { return std::get<imaging::RgbImage>(*e.lit).pixel(5, 3)[2] == 1; };
  EXPECT_FALSE(ensure_lighting(e, true, 50.0f, false, std::nullopt));
  EXPECT_FALSE(ensure_lighting(e, true, 50.5f, false, std::nullopt));
  EXPECT_TRUE(marked());
  EXPECT_EQ(e.last_strength, 0.5f);

  EXPECT_TRUE(ensure_lighting(e, true, 52.0f, false, std::nullopt));
  EXPECT_FALSE(marked());
  EXPECT_EQ(e.last_strength, 0.52f);

  EXPECT_TRUE(ensure_lighting(e, false, 52.0f, false, std::nullopt));
  EXPECT_EQ(std::get<imaging::RgbImage>(*e.lit).data, std::get<imaging::RgbImage>(e.original).data);
  EXPECT_TRUE(ensure_lighting(e, false, 52.0f, true, std::nullopt));
}

// ---- Full-size data of the least recently used photos ----

TEST(PackedMask, RoundTripsAndRefusesDamagedRuns) {
  std::mt19937 rng(7);
  GrayImage noisy(97, 41);
  for (auto& v : noisy.data) v = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 255);
  GrayImage soft = test::rect_mask(300, 200, 50, 40, 250, 160);
  for (uint32_t x = 0; x < 300; ++x) *soft.pixel(x, 100) = static_cast<uint8_t>(x);
  const std::vector<std::pair<const char*, GrayImage>> masks = {
      {"empty", GrayImage(0, 0)},
      {"one pixel", GrayImage(1, 1, 9)},
      {"long run", GrayImage(5000, 40)},  // one run of 200000: a three-byte length
      {"noise", noisy},
      {"soft edges", soft},
  };
  for (const auto& [name, mask] : masks) {
    SCOPED_TRACE(name);
    const PackedMask packed = pack_mask(mask);
    auto back = unpack_mask(packed);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->width, mask.width);
    EXPECT_EQ(back->height, mask.height);
    EXPECT_EQ(back->data, mask.data);
  }
  EXPECT_LT(pack_mask(soft).runs.size(), soft.data.size() / 20);

  const PackedMask good = pack_mask(soft);
  PackedMask truncated = good;
  truncated.runs.pop_back();
  PackedMask extra = good;
  extra.runs += std::string("\x01\x01", 2);
  PackedMask zero_run = good;
  zero_run.runs = std::string("\x05\x00", 2) + zero_run.runs;
  PackedMask endless = good;
  endless.runs = std::string(1, '\0') + std::string(12, '\xff');
  for (const PackedMask& bad : {truncated, extra, zero_run, endless}) {
    auto r = unpack_mask(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Damaged packed mask");
  }
}

// Five photos on disk, previewed through the caches as the window does.
struct Session {
  test::TempDir dir;
  models::background::BackgroundRemover remover = test::stand_in_remover();
  PreviewCaches caches;
  ProcessingConfig config = [] {
    ProcessingConfig c = test::cut_out_config();
    c.shadow.shadow_type = ShadowType::Simple;
    c.shadow.opacity = 0.5f;
    c.crop_presets = {"custom"};
    c.custom_preset = CustomPreset{600, 400};
    return c;
  }();
  std::vector<std::string> photos;

  Session() {
    // Products larger than the preview's layers, so the view is a reduced copy.
    for (uint32_t i = 0; i < 5; ++i) {
      const auto path = dir.path / ("photo" + std::to_string(i) + ".png");
      photos.push_back(test::write_png(path, test::product_photo(2600 + 40 * i, 1600, 300, 200, 2300, 1400)).string());
    }
  }
  PreviewResult preview(size_t i, bool force = true) {
    auto r = pipeline::preview::process_single_preview(&remover, nullptr, caches, photos[i], config, force, nullptr);
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }
  PreviewCacheEntry& entry(size_t i) { return caches.at(photos[i]); }
  std::vector<size_t> full_size() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < photos.size(); ++i) {
      auto it = caches.find(photos[i]);
      if (it != caches.end() && !it->second.dropped) out.push_back(i);
    }
    return out;
  }
};

std::vector<uint8_t> exported(PreviewCaches& caches, models::background::BackgroundRemover& remover,
                              const std::string& photo, const ProcessingConfig& config,
                              const std::filesystem::path& to) {
  auto r = pipeline::exporting::export_photo(&remover, nullptr, caches, photo, config, to.string(), std::nullopt,
                                             std::nullopt);
  if (!r || r->paths.size() != 1) throw std::runtime_error(r ? "no single file" : r.error());
  std::ifstream in(r->paths[0], std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FullSizeEviction, OnlyTheMostRecentlyUsedKeepTheirFullSizeData) {
  Session s;
  for (size_t i = 0; i < 4; ++i) s.preview(i);
  EXPECT_THAT(s.full_size(), testing::ElementsAre(1, 2, 3));
  const PreviewCacheEntry& dropped = s.entry(0);
  EXPECT_EQ(imaging::byte_size(dropped.original), 0u);
  EXPECT_FALSE(dropped.mask || dropped.lit || dropped.rgba || dropped.shadow || dropped.view.original ||
               dropped.view.mask || dropped.view.shown_product);
  EXPECT_FALSE(dropped.orig_b64.empty());  // the small copy stays
  EXPECT_EQ(photo_size(dropped), (std::pair<uint32_t, uint32_t>{2600, 1600}));

  // Using photo 0 again loads it and drops the least recently used one instead.
  s.preview(0, false);
  EXPECT_THAT(s.full_size(), testing::ElementsAre(0, 2, 3));
  ASSERT_TRUE(s.entry(0).mask.has_value());
  EXPECT_EQ(s.entry(0).mask_model_id, "birefnet-lite");
  auto used = use_entry(s.caches, s.photos[1]);
  ASSERT_TRUE(used.has_value() && *used != nullptr);
  EXPECT_THAT(s.full_size(), testing::ElementsAre(0, 1, 3));
  auto none = use_entry(s.caches, "elsewhere.png");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
}

TEST(FullSizeEviction, RebuiltPhotoGivesTheSamePreviewAndExport) {
  struct Case {
    const char* name;
    void (*edit)(PreviewCacheEntry&);
  };
  const std::vector<Case> cases = {
      {"as cut out", [](PreviewCacheEntry&) {}},
      {"brush strokes",
       [](PreviewCacheEntry& e) {
         e.pre_mask = *e.mask;
         const std::vector<StrokePoint> stroke = {{1300, 800}, {1500, 900}, {2200, 1300}};
         paint_brush_stroke(e, stroke, 0, 90);
         invalidate_after_mask(e);
       }},
      {"turned after the preview",
       [](PreviewCacheEntry& e) {
         ASSERT_TRUE(rotate_cached_source(e, true).has_value());
         ASSERT_TRUE(rotate_cached_source(e, true).has_value());
         ASSERT_TRUE(rotate_cached_source(e, false).has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.preview(0);
    c.edit(s.entry(0));
    const PreviewResult before = s.preview(0, false);
    PreviewCaches kept;
    PreviewCacheEntry copy = s.entry(0);
    copy.source.reset();  // never dropped
    kept.emplace(s.photos[0], std::move(copy));

    for (size_t i = 1; i < 4; ++i) s.preview(i);
    ASSERT_TRUE(s.entry(0).dropped.has_value());
    EXPECT_EQ(s.preview(0, false), before);
    EXPECT_EQ(s.entry(0).pre_mask.has_value(), kept.at(s.photos[0]).pre_mask.has_value());
    EXPECT_EQ(exported(s.caches, s.remover, s.photos[0], s.config, s.dir.path / "rebuilt"),
              exported(kept, s.remover, s.photos[0], s.config, s.dir.path / "kept"));
  }
}

TEST(FullSizeEviction, ChangedOrMissingFileIsNotMixedWithTheOldMask) {
  Session s;
  for (size_t i = 0; i < 4; ++i) s.preview(i);
  ASSERT_TRUE(s.entry(0).dropped.has_value());
  // Another photo under the same name: the stale entry goes, and the new photo is loaded without the old mask.
  test::write_png(s.photos[0], test::product_photo(1000, 700, 100, 100, 300, 300));
  std::filesystem::last_write_time(s.photos[0], std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  const PreviewResult fresh = s.preview(0, false);
  EXPECT_EQ(fresh.preview_width, 1000u);
  EXPECT_FALSE(s.entry(0).mask.has_value());

  ASSERT_TRUE(s.entry(1).dropped.has_value());
  std::filesystem::remove(s.photos[1]);
  auto gone = use_entry(s.caches, s.photos[1]);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, nullptr);
  EXPECT_FALSE(s.caches.contains(s.photos[1]));
}

}  // namespace
