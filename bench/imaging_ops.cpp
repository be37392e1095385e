// Pixel operations on photo-sized images: quarter turns, free rotation, the projective warp, conversions, the
// cover resize and the box and shadow primitives. Best of five runs each, on all cores (OMP_NUM_THREADS limits).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>

#include "imaging/blur.hpp"
#include "imaging/imaging.hpp"
#include "imaging/shadow/shadow.hpp"

namespace {

using namespace brisquel;
using Clock = std::chrono::steady_clock;

// Keeps the fastest of five calls, as other load on the machine can only slow a run down. The
// lambdas passed in destroy their result before they return, so freeing the output image is part
// of the time.
double best_ms(const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return best;
}

template <typename Img>
Img noise(uint32_t w, uint32_t h) {
  // The fixed seed gives the same samples on each start, so timings of different builds compare.
  // All channels get noise, alpha included.
  Img img(w, h);
  std::minstd_rand rng(1);
  for (auto& v : img.data) v = static_cast<typename Img::Sample>(rng() % 256);
  return img;
}

imaging::GrayImage ellipse_mask(uint32_t w, uint32_t h) {
  imaging::GrayImage m(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Dividing by 2.0 moves the subtraction into double; in unsigned arithmetic x - w / 2 would
      // wrap left of the centre. At 2000 x 2000 the half-axes are 600 and 700 pixels.
      const double dx = (x - w / 2.0) / (w * 0.3), dy = (y - h / 2.0) / (h * 0.35);
      m.pixel(x, y)[0] = dx * dx + dy * dy < 1.0 ? 255 : 0;
    }
  return m;
}

void row(const char* what, double ms) { std::printf("  %-52s %9.1f ms\n", what, ms); }

}  // namespace

int main() {
  // The inputs are made once, outside the timed calls, and are const because the operations below
  // share them.
  const auto photo = noise<imaging::RgbImage>(6000, 4000);
  const auto canvas = noise<imaging::RgbaImage>(2000, 2000);
  const auto mask = ellipse_mask(2000, 2000);
  const auto big_mask = ellipse_mask(6000, 4000);

  std::printf("imaging operations, best of 5 runs\n");
  row("rotate90, 6000x4000 RGB", best_ms([&] { auto r = imaging::rotate90(photo); }));
  // The Photo is built inside the timed call, so its cost counts towards this row.
  row("to_rgba8, 6000x4000 RGB", best_ms([&] { auto r = imaging::to_rgba8(imaging::Photo(photo)); }));
  row("resize_to_cover Lanczos3, 6000x4000 RGB -> 2000x2000",
      best_ms([&] { auto r = imaging::resize_to_cover(photo, 2000, 2000, imaging::Filter::Lanczos3); }));
  const auto model_mask = ellipse_mask(1024, 1024);
  row("resize Lanczos3, 1024x1024 mask -> 6000x4000",
      best_ms([&] { auto r = imaging::resize(model_mask, 6000, 4000, imaging::Filter::Lanczos3); }));
  row("resize Lanczos3, 6000x4000 mask -> 1950x1300",
      best_ms([&] { auto r = imaging::resize(big_mask, 1950, 1300, imaging::Filter::Lanczos3); }));
  row("resize Triangle, 6000x4000 RGB -> 512x341",
      best_ms([&] { auto r = imaging::resize(photo, 512, 341, imaging::Filter::Triangle); }));
  row("resize_box_average, 6000x4000 RGB -> 128x85",
      best_ms([&] { auto r = imaging::resize_box_average(photo, 128, 85); }));
  // The angle is in radians: 10 degrees is 0.1745.
  row("rotate_about_center 10 deg, 2000x2000 RGBA",
      best_ms([&] { auto r = imaging::rotate_about_center(canvas, 0.1745f); }));
  // The lower two points stay put while the upper edge shrinks from 1000 to 400 pixels and moves
  // from y = 300 to y = 900. No three points of either set lie on one line, which a projective
  // mapping needs to be defined.
  const auto projection = imaging::projection_from_points({{{500, 300}, {1500, 300}, {500, 1700}, {1500, 1700}}},
                                                          {{{800, 900}, {1200, 900}, {500, 1700}, {1500, 1700}}});
  row("warp, 2000x2000 grey", best_ms([&] { auto r = imaging::warp(mask, *projection); }));
  row("triple_box_blur r=20, 6000x4000 grey", best_ms([&] { auto r = blur::triple_box_blur(big_mask, 20.0f); }));
  row("contact_shadow_band, 6000x4000 grey", best_ms([&] { auto r = shadow::contact_shadow_band(big_mask, 6.0f); }));
  row("silhouette_distance, 2000x2000", best_ms([&] { auto r = shadow::silhouette_distance(mask); }));
  shadow::ShadowParams p;
  p.opacity = 0.5f;
  // One mask stands in for all three components, which is enough for timing but gives no
  // meaningful shadow.
  row("combine_shadow_components, 2000x2000",
      best_ms([&] { auto r = shadow::combine_shadow_components(mask, mask, mask, p); }));
  row("merge_layers, 2000x2000", best_ms([&] { auto r = shadow::merge_layers(canvas, canvas, canvas); }));
  return 0;
}
