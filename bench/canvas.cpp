// Times every shadow type and the canvas composition on a 2000 x 2000 canvas with a synthetic product and depth map.
#include "pipeline/canvas.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "imaging/imaging.hpp"
#include "imaging/shadow/shadow_render.hpp"
#include "pipeline/compositing.hpp"

using namespace brisquel;

namespace {

// Measures the canvas layer on one made-up product. The mask, depth map and photo are built once,
// and the mask and depth are also pasted centred onto the canvas, because the shadow renderer is
// handed canvas-size layers while the composition is handed product-size ones plus a layout. All
// inputs are prepared outside the timed lambdas, so a figure covers the call, building a small
// config where that happens inside, and freeing the result. Each case reports its fastest run.
constexpr uint32_t kCanvas = 2000;
constexpr uint32_t kProductW = 1200, kProductH = 1600;

// A bottle-like silhouette: an ellipse body under a narrower neck, with a soft one-pixel edge.
imaging::GrayImage product_mask() {
  imaging::GrayImage m(kProductW, kProductH);
  const float cx = kProductW * 0.5f;
  for (uint32_t y = 0; y < kProductH; ++y)
    for (uint32_t x = 0; x < kProductW; ++x) {
      // The ellipse is centred at (600, 992) with half-axes 600 and 608, so the body spans rows
      // 384 to 1600 and just reaches the bottom of the image. Subtracting floats keeps the offsets
      // signed although x and y are unsigned.
      const float dx = (x - cx) / (kProductW * 0.5f), dy = (y - kProductH * 0.62f) / (kProductH * 0.38f);
      const bool body = dx * dx + dy * dy <= 1.0f;
      const bool neck = std::fabs(x - cx) < kProductW * 0.12f && y > kProductH * 0.05f;
      m.pixel(x, y)[0] = (body || neck) ? 255 : 0;
    }
  return m;
}

// A dome: nearest at the centre of the body.
imaging::GrayImage product_depth() {
  imaging::GrayImage d(kProductW, kProductH);
  for (uint32_t y = 0; y < kProductH; ++y)
    for (uint32_t x = 0; x < kProductW; ++x) {
      const float dx = (x - kProductW * 0.5f) / kProductW, dy = (y - kProductH * 0.4f) / kProductH;
      // Falls from 255 at column 600, row 640 to 0 at a normalised distance of 2/3. The bottom
      // left corner comes to about -44, so the value must be clamped before it is narrowed to a
      // byte.
      d.pixel(x, y)[0] = imaging::saturate_u8(255.0f * (1.0f - 1.5f * std::sqrt(dx * dx + dy * dy)));
    }
  return d;
}

imaging::RgbImage product_photo() {
  imaging::RgbImage p(kProductW, kProductH);
  for (uint32_t y = 0; y < kProductH; ++y)
    for (uint32_t x = 0; x < kProductW; ++x) {
      uint8_t* px = p.pixel(x, y);
      px[0] = static_cast<uint8_t>(x * 255 / kProductW);
      px[1] = static_cast<uint8_t>(y * 255 / kProductH);
      px[2] = 90;
    }
  return p;
}

// Keeps the minimum, so a slow first run or an interruption does not count as long as one run goes
// undisturbed. With runs at 0 the 1e30 start value would come back.
template <typename F>
double best_ms(F&& f, int runs = 3) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// The enabled flag is derived from the type, so the two cannot disagree: Off clears both.
ProcessingConfig config(ShadowType type, BgType bg = BgType::White) {
  ProcessingConfig c{};
  c.background.bg_type = bg;
  c.shadow.enabled = type != ShadowType::Off;
  c.shadow.shadow_type = type;
  c.shadow.opacity = 0.5f;
  return c;
}

}  // namespace

int main() {
  const auto mask = product_mask();
  const auto depth = product_depth();
  const auto photo = product_photo();
  // Gives offsets 400 and 200. The subtraction is done in uint32_t before the widening, so the
  // product must not be larger than the canvas.
  const int64_t x0 = (kCanvas - kProductW) / 2, y0 = (kCanvas - kProductH) / 2;
  const auto canvas_mask = pipeline::compositing::place_gray_on_canvas(mask, kCanvas, kCanvas, x0, y0);
  const auto canvas_depth = pipeline::compositing::place_gray_on_canvas(depth, kCanvas, kCanvas, x0, y0);

  std::printf("canvas %ux%u, product %ux%u\n", kCanvas, kCanvas, kProductW, kProductH);
  const std::pair<const char*, ShadowType> types[] = {
      {"simple", ShadowType::Simple},
      {"dropShadow", ShadowType::DropShadow},
      {"floorShadow", ShadowType::FloorShadow},
      {"realistic", ShadowType::Realistic},
      {"hyperRealistic", ShadowType::HyperRealistic},
  };
  for (const auto& [name, type] : types) {
    const double ms = best_ms([&] {
      auto s = shadow::render_shadow(canvas_mask, &canvas_depth, config(type), std::max(kProductW, kProductH));
      (void)s;
    });
    std::printf("render_shadow %-15s %9.1f ms\n", name, ms);
  }
  // The off case is the baseline: subtracting it from the other two shows what the shadow adds to
  // a composition.
  for (const auto& [name, type] : {std::pair{"off", ShadowType::Off}, std::pair{"dropShadow", ShadowType::DropShadow},
                                   std::pair{"realistic", ShadowType::Realistic}}) {
    auto cfg = config(type);
    // The printed label below repeats 0.9 and 7.5 as plain text, so change both together.
    cfg.product_transform = ImageTransform{0.9f, 7.5f, 0.05f, -0.02f};
    const imaging::Photo product(photo);
    const double ms = best_ms([&] {
      auto c = pipeline::compositing::compose(
          product, mask, &depth, pipeline::compositing::centred_layout(kCanvas, kCanvas, photo.width, photo.height),
          cfg);
      (void)c;
    });
    std::printf("compose (scale 0.9, rotation 7.5) shadow %-10s %9.1f ms\n", name, ms);
  }
  {
    auto cfg = config(ShadowType::Off, BgType::Gradient);
    cfg.background.gradient = GradientConfig{GradientStyle::Radial, {250, 250, 250}, {200, 200, 210}, 0.0f};
    const double ms = best_ms([&] { auto b = pipeline::canvas::render_background(kCanvas, kCanvas, cfg, true); });
    std::printf("render_background radial gradient %9.1f ms\n", ms);
  }
  {
    const auto white = pipeline::canvas::render_background(kCanvas, kCanvas, config(ShadowType::Off), true);
    const double ms = best_ms([&] { auto c = pipeline::compositing::check_amazon_white_border(white, "amazon-main"); });
    std::printf("check_amazon_white_border %9.1f ms\n", ms);
  }
  return 0;
}
