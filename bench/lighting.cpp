// Times the lighting correction on a large synthetic photo.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "models/lighting.hpp"

using namespace brisquel;

int main(int argc, char** argv) {
  const uint32_t w = argc > 1 ? std::atoi(argv[1]) : 6000;
  const uint32_t h = argc > 2 ? std::atoi(argv[2]) : 4000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  imaging::RgbImage photo(w, h);
  // A fixed start value makes the photo identical for a given size, so runs can be compared.
  uint32_t s = 1;
  for (auto& v : photo.data) {
    s = s * 1664525u + 1013904223u;
    // Takes the top byte modulo 150, which keeps samples between 40 and 189: a byte of 200 gives
    // 40 + 50 = 90.
    v = static_cast<uint8_t>(40 + (s >> 24) % 150);
  }
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    const auto stats = models::lighting::photo_stats(photo);
    auto t1 = Clock::now();
    const auto wb = models::lighting::white_balance(photo, nullptr);
    auto t2 = Clock::now();
    const auto out = models::lighting::apply_lighting(photo, nullptr, 0.8f, std::nullopt);
    auto t3 = Clock::now();
    const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    // Printing the mean and a sum of two output samples uses all three results, so the compiler
    // cannot drop the timed work as unused.
    std::printf("%ux%u stats %.1f ms, white balance %.1f ms, apply_lighting %.1f ms (mean %.2f, %u)\n", w, h, ms(t, t1),
                ms(t1, t2), ms(t2, t3), stats.mean, unsigned(out.data[0] + wb.data[0]));
  }
}
