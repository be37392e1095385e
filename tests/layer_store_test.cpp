#include "pipeline/layer_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace brisquel;
namespace store = pipeline::layer_store;

namespace {

// A w x h layer whose bytes follow `seed`.
imaging::RgbaImage layer(uint32_t w, uint32_t h, uint8_t seed) {
  imaging::RgbaImage img(w, h);
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<uint8_t>(seed + i * 7);
  return img;
}

}  // namespace

TEST(LayerStore, TokensNameSizeAndBytes) {
  const std::string a = store::token_of(layer(8, 4, 1));
  EXPECT_EQ(a, store::token_of(layer(8, 4, 1)));
  EXPECT_TRUE(store::well_formed(a)) << a;
  EXPECT_TRUE(a.ends_with("-8x4")) << a;
  imaging::RgbaImage one_byte = layer(8, 4, 1);
  one_byte.data[77] ^= 1;
  EXPECT_NE(store::token_of(one_byte), a);
  // The same bytes in another shape are another layer.
  imaging::RgbaImage reshaped = layer(8, 4, 1);
  reshaped.width = 4;
  reshaped.height = 8;
  EXPECT_NE(store::token_of(reshaped), a);

  // A cut-out of megabytes: a byte changed in any part of it, or two parts swapped, is another layer.
  const imaging::RgbaImage big = layer(1200, 900, 3);
  const std::string whole = store::token_of(big);
  EXPECT_EQ(store::token_of(layer(1200, 900, 3)), whole);
  for (const size_t at : {size_t{0}, big.data.size() / 2, big.data.size() - 1}) {
    imaging::RgbaImage changed = big;
    changed.data[at] ^= 0x10;
    EXPECT_NE(store::token_of(changed), whole) << at;
  }
  imaging::RgbaImage marked = big;
  marked.data[5] ^= 0x10;
  imaging::RgbaImage swapped = marked;
  const size_t part = size_t{256} << 10;
  std::swap_ranges(swapped.data.begin(), swapped.data.begin() + part, swapped.data.begin() + part);
  EXPECT_NE(store::token_of(swapped), store::token_of(marked));
}

TEST(LayerStore, FindsWhatWasPutAndNothingElse) {
  store::LayerStore s;
  const imaging::RgbaImage img = layer(5, 3, 9);
  const std::string token = store::put(s, img);
  const store::Pixels found = store::find(s, token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->width, 5u);
  EXPECT_EQ(found->height, 3u);
  EXPECT_EQ(found->data, img.data);
  // Put again: one entry.
  EXPECT_EQ(store::put(s, img), token);
  EXPECT_EQ(store::held_bytes(s), img.data.size());
  for (const std::string other : {std::string("0000000000000000-5x3"), token + "0", std::string()})
    EXPECT_FALSE(store::find(s, other)) << other;
  EXPECT_FALSE(store::name_again(s, "0000000000000000-5x3"));
  EXPECT_TRUE(store::name_again(s, token));
}

TEST(LayerStore, WellFormedTokens) {
  struct Row {
    std::string token;
    bool ok;
  };
  const Row rows[] = {{"0123456789abcdef-4b0x384", true},
                      {"", false},
                      {std::string(64, 'a'), true},
                      {std::string(65, 'a'), false},
                      {"../index.html", false},
                      {"ABCDEF-1x1", false},
                      {"abc/def", false},
                      {"abc%2e", false},
                      {std::string("ab\0c", 4), false}};
  for (const auto& r : rows) EXPECT_EQ(store::well_formed(r.token), r.ok) << r.token;
}

// Beyond the cap the least recently put or named layers go, but never the newest kNewestKept: the cut-outs of the
// last previews stay while the page may still be fetching them.
TEST(LayerStore, DropsTheOldestBeyondTheCapButKeepsTheNewest) {
  const imaging::RgbaImage probe = layer(10, 10, 0);
  const size_t each = probe.data.size();
  store::LayerStore s(each * 2);
  std::vector<std::string> tokens;
  // More layers than the cap holds, none beyond the newest kept: all kept.
  for (uint8_t i = 0; i < store::kNewestKept; ++i) tokens.push_back(store::put(s, layer(10, 10, i)));
  for (const auto& t : tokens) EXPECT_TRUE(store::find(s, t)) << t;
  EXPECT_EQ(store::held_bytes(s), each * store::kNewestKept);

  // The first layer named again and two new ones put: the first layer stays, the second and third (now the least
  // recently used) go.
  EXPECT_TRUE(store::name_again(s, tokens[0]));
  const std::string fresh1 = store::put(s, layer(10, 10, 100));
  const std::string fresh2 = store::put(s, layer(10, 10, 101));
  EXPECT_TRUE(store::find(s, tokens[0]));
  EXPECT_FALSE(store::find(s, tokens[1]));
  EXPECT_FALSE(store::find(s, tokens[2]));
  for (size_t i = 3; i < tokens.size(); ++i) EXPECT_TRUE(store::find(s, tokens[i])) << i;
  EXPECT_TRUE(store::find(s, fresh1) && store::find(s, fresh2));
  EXPECT_EQ(store::held_bytes(s), each * store::kNewestKept);

  // Pixels handed out stay valid after their entry is dropped.
  const store::Pixels held = store::find(s, tokens[3]);
  for (uint8_t i = 0; i < store::kNewestKept; ++i) store::put(s, layer(10, 10, static_cast<uint8_t>(200 + i)));
  EXPECT_FALSE(store::find(s, tokens[3]));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->data, layer(10, 10, 3).data);
}

TEST(LayerStore, ReadersAndWritersOnManyThreads) {
  const size_t each = layer(16, 16, 0).data.size();
  store::LayerStore s(each * 12);
  const std::string first = store::put(s, layer(16, 16, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string token = store::put(s, layer(16, 16, static_cast<uint8_t>(t * 50 + i % 50)));
        const store::Pixels p = store::find(s, first);
        if (p) EXPECT_EQ(p->data, layer(16, 16, 0).data);
        store::name_again(s, token);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(store::held_bytes(s), each * std::max<size_t>(12, store::kNewestKept));
}
