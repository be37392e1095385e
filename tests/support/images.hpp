#pragma once
// Small image fixtures for pixel tests.
#include "imaging/imaging.hpp"

namespace brisquel::test {

// A w x h mask that is `value` inside the inclusive rectangle (x0, y0)..(x1, y1) and 0 elsewhere.
inline imaging::GrayImage rect_mask(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                                    uint8_t value = 255) {
  imaging::GrayImage m(w, h);
  for (uint32_t y = y0; y <= y1; ++y)
    for (uint32_t x = x0; x <= x1; ++x) m.pixel(x, y)[0] = value;
  return m;
}

}  // namespace brisquel::test
