/*
 * Enlarges a photo with an ONNX model in tiles, so that one run's input stays bounded whatever the
 * photo's size. A photo over the tile limit is refused before the canvas is allocated or the model
 * runs. Each tile is read with its surrounding context, turned into float planes and run, and only
 * its core is pasted into one shared canvas. Tiles run one after another, and the first failure
 * ends the call and drops the canvas.
 */
#include "models/upscaler.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/logging.hpp"

namespace brisquel::models::upscaler {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

uint64_t tiles_needed(uint32_t w, uint32_t h) {
  // Rounds up, so 257 pixels need 2 tiles; widening to 64 bits first keeps the addition from
  // wrapping near the 32-bit limit.
  const uint64_t tiles_x = (static_cast<uint64_t>(w) + kTileSize - 1) / kTileSize;
  const uint64_t tiles_y = (static_cast<uint64_t>(h) + kTileSize - 1) / kTileSize;
  return tiles_x * tiles_y;
}

bool fits_limit(uint32_t w, uint32_t h) { return tiles_needed(w, h) <= kMaxTiles; }

std::string too_large_text(uint32_t w, uint32_t h) {
  return fmt::format(
      "Image too large for upscaling ({}x{}, {} tiles needed, max {} ≈ {}x{}). Try a smaller image or crop first.", w,
      h, tiles_needed(w, h), kMaxTiles, kTileSize * 8, kTileSize * 8);
}

std::expected<imaging::Photo, std::string> upscale_image(Upscaler& upscaler, const imaging::Photo& image,
                                                         uint32_t factor) {
  if (factor <= 1) return image;

  const uint32_t w = imaging::width_of(image);
  const uint32_t h = imaging::height_of(image);
  const uint64_t tiles_x = (static_cast<uint64_t>(w) + kTileSize - 1) / kTileSize;
  const uint64_t tiles_y = (static_cast<uint64_t>(h) + kTileSize - 1) / kTileSize;
  const uint64_t n = tiles_x * tiles_y;
  // 2048x2048 is 8 x 8 = 64 tiles and passes; one more column of pixels makes 9 x 8 = 72 and
  // fails.
  if (n > kMaxTiles) return std::unexpected(too_large_text(w, h));

  const auto t_total = Clock::now();
  logging::info(kTarget, "[upscaler] Starting {}x{} image ({}x tiles, {}x{} tiles = {} total)", w, h, factor, tiles_x,
                tiles_y, n);

  // 8-bit RGB as the model sees it; a photo already in that layout is read in place.
  imaging::RgbImage converted;
  const imaging::RgbImage* source = std::get_if<imaging::RgbImage>(&image);
  if (source == nullptr) {
    converted = imaging::to_rgb8(image);
    source = &converted;
  }
  const imaging::RgbImage& rgb = *source;
  auto names = session::first_io_names(upscaler.session);
  if (!names) return std::unexpected(names.error());

  // A photo that fits one tile steps by its longer side, so each loop runs once.
  const uint32_t tile = (w <= kTileSize && h <= kTileSize) ? std::max(w, h) : kTileSize;
  // At most 64 tiles, so at most 8192 x 8192 pixels here.
  imaging::RgbImage canvas(kScale * w, kScale * h);
  const size_t canvas_stride = static_cast<size_t>(canvas.width) * 3;
  std::vector<float> input;
  uint64_t done = 0;

  for (uint32_t y0 = 0; y0 < h; y0 += tile) {
    for (uint32_t x0 = 0; x0 < w; x0 += tile) {
      ++done;
      const uint32_t x1 = std::min(w, x0 + tile);
      const uint32_t y1 = std::min(h, y0 + tile);
      // Context is clipped at the photo's edges; the comparison comes first because the unsigned
      // subtraction would wrap. With w = 600 and x0 = 256 the core is 256..512 and the input
      // 246..522, so cw is 276.
      const uint32_t cx0 = x0 < kContext ? 0 : x0 - kContext;
      const uint32_t cy0 = y0 < kContext ? 0 : y0 - kContext;
      const uint32_t cx1 = std::min(w, x1 + kContext);
      const uint32_t cy1 = std::min(h, y1 + kContext);
      const uint32_t cw = cx1 - cx0;
      const uint32_t ch = cy1 - cy0;

      const auto t_tile = Clock::now();
      // The buffer is reused between tiles and must stay alive through run_single, which reads it
      // without a copy.
      input.assign(static_cast<size_t>(3) * cw * ch, 0.0f);
      session::fill_planes(rgb, cx0, cy0, cw, ch, session::unit_scale_lut(), input.data());
      const int64_t shape[] = {1, 3, ch, cw};
      auto output = session::run_single(upscaler.session, *names, input, shape);
      if (!output) return std::unexpected(output.error());

      const auto& dims = output->shape;
      // The plane pointers and offsets below rely on these sizes, so any other shape must stop
      // here; channels past the third are ignored.
      if (dims.size() != 4 || dims[0] < 1 || dims[1] < 3 || dims[2] != static_cast<int64_t>(kScale) * ch ||
          dims[3] != static_cast<int64_t>(kScale) * cw)
        return std::unexpected(fmt::format("Upscaler output for a {}x{} tile has shape {}; expected [1, 3, {}, {}]", cw,
                                           ch, session::format_shape(dims), kScale * ch, kScale * cw));

      // Paste the core; the context's pixels are discarded.
      const size_t out_w = static_cast<size_t>(dims[3]);
      const size_t out_plane = out_w * static_cast<size_t>(dims[2]);
      const float* r = output->data.data();
      const float* g = r + out_plane;
      const float* b = g + out_plane;
      const uint32_t rows = kScale * (y1 - y0);
      const uint32_t cols = kScale * (x1 - x0);
      // Where the core starts inside the output: 10 pixels of context above become 40 output rows,
      // and none at the photo's top edge.
      const size_t ty0 = static_cast<size_t>(kScale) * (y0 - cy0);
      const size_t tx0 = static_cast<size_t>(kScale) * (x0 - cx0);
#pragma omp parallel for schedule(static) if (static_cast <size_t>(rows) * cols >= 65536)
      // Each pass writes its own canvas row, so the threads need no lock. A 64x64 core gives
      // 256x256 = 65536 output pixels, just enough to run in parallel.
      for (int64_t rr = 0; rr < static_cast<int64_t>(rows); ++rr) {
        const size_t src = (ty0 + static_cast<size_t>(rr)) * out_w + tx0;
        uint8_t* dst = canvas.data.data() +
                       (static_cast<size_t>(kScale) * y0 + static_cast<size_t>(rr)) * canvas_stride +
                       static_cast<size_t>(kScale) * x0 * 3;
        for (uint32_t j = 0; j < cols; ++j) {
          dst[3 * j] = imaging::saturate_u8(r[src + j] * 255.0f);
          dst[3 * j + 1] = imaging::saturate_u8(g[src + j] * 255.0f);
          dst[3 * j + 2] = imaging::saturate_u8(b[src + j] * 255.0f);
        }
      }
      logging::trace(kTarget, "[upscaler] Tile {}/{} ({}x{}) done in {}ms", done, n, cw, ch,
                     session::whole_ms_since(t_tile));
    }
  }

  const double seconds = std::chrono::duration<double>(Clock::now() - t_total).count();
  logging::info(kTarget, "[upscaler] Finished {}x{} -> {}x{} in {:.1f}s ({} tiles)", w, h, kScale * w, kScale * h,
                seconds, done);
  // Factors 2 and 3 shrink the canvas: 300x200 at factor 2 goes through 1200x800 to 600x400.
  if (factor >= kScale) return canvas;
  return imaging::resize(canvas, factor * w, factor * h, imaging::Filter::Lanczos3);
}

}  // namespace brisquel::models::upscaler
