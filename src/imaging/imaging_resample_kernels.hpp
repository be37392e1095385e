#pragma once
// The resampler's row kernels: the horizontal pass over one widened source row and the vertical pass over one output
// row, in two-lane vector form and, where the processor has AVX, in four-lane form with the same sums bit for bit.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brisquel::imaging::detail {

struct Taps {
  uint32_t stride = 0;          // weights per output position (padded)
  std::vector<uint32_t> first;  // first source index per output position
  std::vector<uint32_t> count;  // source indices used per output position
  std::vector<double> weights;  // stride per output position, normalised to sum 1
};

using HorizontalRow = void (*)(const double*, uint32_t, uint32_t, const Taps&, float*);
template <typename T>
using VerticalRow = void (*)(const float* const*, const double*, uint32_t, size_t, T*);

// The fastest kernel this processor runs for C channels / sample type T.
template <int C>
HorizontalRow pick_horizontal_row();
// The two-lane horizontal kernel on any processor: the sums every faster one gives bit for bit.
template <int C>
HorizontalRow portable_horizontal_row();
template <typename T>
VerticalRow<T> pick_vertical_row();

}  // namespace brisquel::imaging::detail
