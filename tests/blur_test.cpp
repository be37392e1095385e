#include "imaging/blur.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using brisquel::blur::box_blur;
using brisquel::blur::triple_box_blur;
using brisquel::imaging::GrayImage;

namespace {

GrayImage gray(uint32_t w, uint32_t h, std::vector<uint8_t> data) {
  GrayImage img(w, h);
  img.data = std::move(data);
  return img;
}

// The window average written straight from its definition, one pixel at a time.
GrayImage direct_box_blur(const GrayImage& in, int r) {
  const int w = static_cast<int>(in.width), h = static_cast<int>(in.height);
  auto at = [](const GrayImage& img, int x, int y) { return img.data[static_cast<size_t>(y) * img.width + x]; };
  GrayImage across(in.width, in.height), out(in.width, in.height);
  const float n = static_cast<float>(2 * r + 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float sum = 0;
      for (int k = -r; k <= r; ++k) sum += at(in, std::clamp(x + k, 0, w - 1), y);
      across.data[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::min(sum / n, 255.0f));
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float sum = 0;
      for (int k = -r; k <= r; ++k) sum += at(across, x, std::clamp(y + k, 0, h - 1));
      out.data[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::min(sum / n, 255.0f));
    }
  return out;
}

}  // namespace

TEST(BoxBlur, SmallCasesByHand) {
  struct Row {
    const char* name;
    GrayImage in;
    int radius;
    std::vector<uint8_t> expected;
  };
  std::vector<uint8_t> dot(25, 0);
  dot[12] = 255;
  std::vector<uint8_t> dot_blurred(25, 0);
  for (int y = 1; y <= 3; ++y)
    for (int x = 1; x <= 3; ++x) dot_blurred[y * 5 + x] = 28;  // 255 / 3 = 85, then 85 / 3 = 28.33
  const Row rows[] = {
      {"single row, white dot", gray(5, 1, {0, 0, 255, 0, 0}), 1, {0, 85, 85, 85, 0}},
      {"border pixel repeats", gray(3, 1, {0, 0, 255}), 1, {0, 85, 170}},
      {"white dot in 5 x 5", gray(5, 5, dot), 1, dot_blurred},
      {"radius beyond the image", gray(3, 1, {0, 0, 255}), 5, {92, 115, 139}},
      {"column of one", gray(1, 3, {0, 0, 255}), 1, {0, 85, 170}},
      {"one pixel", gray(1, 1, {77}), 9, {77}},
  };
  for (const Row& r : rows) EXPECT_EQ(box_blur(r.in, r.radius).data, r.expected) << r.name;
}

TEST(BoxBlur, RunningSumsMatchTheDirectWindow) {
  // Wider than one column chunk, with radii below and above the image height.
  std::mt19937 rng(7);
  GrayImage img(300, 40);
  for (auto& v : img.data) v = static_cast<uint8_t>(rng() % 256);
  for (int r : {1, 4, 45}) EXPECT_EQ(box_blur(img, r).data, direct_box_blur(img, r).data) << "radius " << r;
}

TEST(TripleBoxBlur, RadiusFromSize) {
  std::mt19937 rng(11);
  GrayImage img(17, 13);
  for (auto& v : img.data) v = static_cast<uint8_t>(rng() % 256);
  const GrayImage three = box_blur(box_blur(box_blur(img, 1), 1), 1);
  EXPECT_EQ(triple_box_blur(img, 1.9f).data, three.data);
  EXPECT_NE(three.data, img.data);
  for (float copy_size : {0.7f, 0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(triple_box_blur(img, copy_size).data, img.data) << copy_size;
  }
  const GrayImage r3 = box_blur(box_blur(box_blur(img, 3), 3), 3);
  EXPECT_EQ(triple_box_blur(img, 3.99f).data, r3.data);
}

TEST(TripleBoxBlur, UniformStaysAndEmptyStaysEmpty) {
  for (float size : {1.0f, 4.0f, 60.0f, 5e9f}) {
    const GrayImage out = triple_box_blur(GrayImage(23, 9, 201), size);
    for (uint8_t v : out.data) ASSERT_EQ(v, 201) << size;
  }
  const GrayImage empty = triple_box_blur(GrayImage(0, 5), 3.0f);
  EXPECT_EQ(empty.width, 0u);
  EXPECT_EQ(empty.height, 5u);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_TRUE(triple_box_blur(GrayImage(0, 0), 2.0f).empty());
}
