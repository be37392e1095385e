/*
 * Checks how preset ids turn into crop targets, how a mask turns into a crop box, and how photos
 * are cut and scaled from that box. The preset tests compare whole rows or lists of ids, so order
 * and repeats count. The picture tests take a mask with a known product rectangle, given by
 * inclusive corners, and compare the result byte for byte with a region worked out by hand. Where
 * scaling is involved, the expected picture is built with the same crop and resize functions, so
 * those tests pin the choice of region and filter, not the resampling itself.
 */
#include "imaging/crop.hpp"

#include <gtest/gtest.h>

#include "support/images.hpp"

#include <string>
#include <vector>

using namespace brisquel::crop;
using namespace brisquel::imaging;
using brisquel::test::rect_mask;

namespace {

// A picture whose every pixel tells where it came from.
RgbImage position_picture(uint32_t w, uint32_t h) {
  // Red and green alone identify column and row while both sides are at most 128; beyond that the
  // doubled values wrap.
  RgbImage p(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = p.pixel(x, y);
      px[0] = static_cast<uint8_t>(x * 2);
      px[1] = static_cast<uint8_t>(y * 2);
      px[2] = static_cast<uint8_t>((x + y) % 256);
    }
  return p;
}

std::vector<std::string> ids_of(const std::vector<CropPreset>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

}  // namespace

TEST(CropPresets, TableRowsInOrder) {
  const auto table = crop_presets();
  // Order matters here as well as content, because the rows below are picked by position.
  EXPECT_EQ(ids_of(table),
            (std::vector<std::string>{"amazon-main", "amazon-secondary", "etsy", "ebay", "shopify", "poshmark",
                                      "mercari", "depop", "instagram-post", "instagram-reel", "fb-marketplace"}));
  EXPECT_EQ(table[0], (CropPreset{"amazon-main", "Amazon Main", 2000, 2000, true, true, 85, "", ""}));
  EXPECT_EQ(table[3],
            (CropPreset{"ebay", "eBay", 1600, 1600, false, false, 0, "White background recommended for eBay", ""}));
  // Values left out at the end take their defaults, so equality checks those too.
  EXPECT_EQ(table[4], (CropPreset{"shopify", "Shopify", 2048, 2048, false}));
  EXPECT_EQ(table[5], (CropPreset{"poshmark", "Poshmark", 1500, 1500, false}));
  EXPECT_EQ(table[8], (CropPreset{"instagram-post", "Instagram Post", 1080, 1350, false}));
  EXPECT_EQ(table[9], (CropPreset{"instagram-reel", "Instagram Reel", 1080, 1920, false}));
  EXPECT_EQ(table[10], (CropPreset{"fb-marketplace", "Facebook Marketplace", 1200, 1200, false}));
  int white = 0;
  for (const auto& row : table) white += row.white_background;
  EXPECT_EQ(white, 1);
}

TEST(CropPresets, ResolveForExportAndBatch) {
  const auto table = crop_presets();
  const CropPreset image_size = image_size_preset(640, 480);
  const CropPreset custom = custom_preset(300, 500);
  EXPECT_EQ(image_size, (CropPreset{"image-size", "Image Size", 640, 480, false}));
  EXPECT_EQ(custom, (CropPreset{"custom", "Custom", 300, 500, false}));

  struct Row {
    std::vector<std::string> ids;
    bool with_custom;
    std::vector<std::string> expected;
  };
  // Results follow the order of the request and keep repeats, while unknown ids are dropped
  // without an error. Matching is case-sensitive, and "custom" counts as unknown unless a custom
  // preset is passed.
  const Row rows[] = {
      {{"etsy", "image-size", "nope", "etsy"}, false, {"etsy", "image-size", "etsy"}},
      {{"custom"}, false, {}},
      {{"custom", "depop"}, true, {"custom", "depop"}},
      {{"Etsy"}, true, {}},
      {{}, true, {}},
  };
  for (const Row& r : rows) {
    const auto out =
        resolve_export_presets(r.ids, r.with_custom ? std::optional(custom) : std::nullopt, image_size, table);
    EXPECT_EQ(ids_of(out), r.expected);
  }
  // Ids alone would not show that the caller's own presets come back, so one dimension of each is
  // read.
  const auto sized =
      resolve_export_presets(std::vector<std::string>{"image-size", "custom"}, custom, image_size, table);
  EXPECT_EQ(sized[0].width, 640u);
  EXPECT_EQ(sized[1].height, 500u);

  // Batch resolution receives only the table, so the two ids that depend on a caller's preset find
  // nothing.
  EXPECT_TRUE(resolve_batch_presets(std::vector<std::string>{"image-size", "custom"}, table).empty());
  EXPECT_EQ(ids_of(resolve_batch_presets(std::vector<std::string>{"depop", "x", "ebay", "depop"}, table)),
            (std::vector<std::string>{"depop", "ebay", "depop"}));
}

TEST(CropBounds, BoxCases) {
  struct Row {
    const char* name;
    GrayImage mask;
    std::optional<CropBox> expected;
  };
  // A pixel counts as product above 128. The margin is at least one pixel and is clipped at the
  // picture's edge: columns 30 to 69 span 40, 5 % is 2, giving 28 to 71, a width of 44.
  const Row rows[] = {
      {"single 129 pixel gets a one-pixel margin", rect_mask(100, 100, 10, 20, 10, 20, 129), CropBox{9, 19, 3, 3}},
      {"128 is not product", rect_mask(100, 100, 10, 20, 50, 60, 128), std::nullopt},
      {"empty mask", GrayImage(30, 30), std::nullopt},
      {"full mask", GrayImage(100, 80, 255), CropBox{0, 0, 100, 80}},
      {"edge to edge columns are clipped", rect_mask(100, 100, 0, 40, 99, 59), CropBox{0, 39, 100, 22}},
      {"margin is 5 % of the box", rect_mask(100, 100, 30, 10, 69, 10), CropBox{28, 9, 44, 3}},
      {"pixel in the corner", rect_mask(50, 40, 49, 39, 49, 39), CropBox{48, 38, 2, 2}},
  };
  for (const Row& r : rows) EXPECT_EQ(crop_to_mask_bounds(r.mask), r.expected) << r.name;
}

TEST(CropToProduct, CutsPhotoAndMaskInTheirLayouts) {
  Rgba16Image photo(60, 40);
  // The 60 x 40 x 4 = 9600 samples fit in 16 bits, so each value is unique and reveals its source
  // position.
  for (size_t i = 0; i < photo.data.size(); ++i) photo.data[i] = static_cast<uint16_t>(i);
  const GrayImage mask = rect_mask(60, 40, 20, 10, 39, 19);  // 20 x 10 product, margins 1 and 1
  const auto [cut, cut_mask] = crop_to_product(Photo(photo), mask);
  // The cut must keep the 16-bit layout; stopping here keeps std::get from throwing.
  ASSERT_TRUE(std::holds_alternative<Rgba16Image>(cut));
  const auto& c = std::get<Rgba16Image>(cut);
  EXPECT_EQ(c.width, 22u);
  EXPECT_EQ(c.height, 12u);
  EXPECT_EQ(c.pixel(0, 0)[0], photo.pixel(19, 9)[0]);
  // The last pixel of the cut, (21, 11), comes from (19 + 21, 9 + 11) = (40, 20).
  EXPECT_EQ(c.pixel(21, 11)[3], photo.pixel(40, 20)[3]);
  EXPECT_EQ(cut_mask.width, 22u);
  // The mask is cut by the same box, so its corner is margin and the product starts at (1, 1).
  EXPECT_EQ(cut_mask.pixel(0, 0)[0], 0);
  EXPECT_EQ(cut_mask.pixel(1, 1)[0], 255);

  const GrayImage empty(60, 40);
  // With no product there is no box, and both pictures come back whole.
  const auto [same_photo, same_mask] = crop_to_product(Photo(photo), empty);
  EXPECT_EQ(std::get<Rgba16Image>(same_photo).data, photo.data);
  EXPECT_EQ(same_mask.data, empty.data);
}

TEST(CropForPreset, CutsAroundTheProductAtTheTargetAspect) {
  // Product 20 x 20 at (10, 40): bw = bh = 19, centre (19, 49), grown 22 x 22, widened to 22 x 44 for a 1:2
  // target, placed at (8, 27).
  const RgbImage picture = position_picture(100, 100);
  // Here bw is the difference of the corners, 29 - 10 = 19, not the pixel count of 20. The centre
  // is 10 + 19 / 2 = 19, rounded down, and the left edge is 19 - 22 / 2 = 8.
  const GrayImage mask = rect_mask(100, 100, 10, 40, 29, 59);
  const Photo out = crop_for_preset(Photo(picture), mask, 50, 100);
  // Cutting comes before scaling; the other order would let the filter mix in pixels from outside
  // the box.
  const RgbImage expected = resize(crop(picture, 8, 27, 22, 44), 50, 100, Filter::Lanczos3);
  EXPECT_EQ(std::get<RgbImage>(out).data, expected.data);

  // Near the left edge the box is pushed inside: product x 0..9 (bw 9, centre 4, width 10) starts at 0.
  const GrayImage edge = rect_mask(100, 100, 0, 40, 9, 49);
  // Half the width would put the left edge at 4 - 5 = -1, which is moved to 0 without narrowing
  // the box.
  const RgbImage at_edge = std::get<RgbImage>(crop_for_preset(Photo(picture), edge, 10, 10));
  EXPECT_EQ(at_edge.data, crop(picture, 0, 39, 10, 10).data);  // equal size: no resampling
}

TEST(CropForPreset, WholeMaskStretchesAndEmptyMaskCovers) {
  const RgbImage picture = position_picture(40, 30);
  // A full mask uses the whole picture and gives up its proportions, 4:3 squeezed into 1:1.
  const Photo stretched = crop_for_preset(Photo(picture), GrayImage(40, 30, 255), 20, 20);
  EXPECT_EQ(std::get<RgbImage>(stretched).data, resize(picture, 20, 20, Filter::Lanczos3).data);

  // 40 x 30 to 20 x 20 scales to 27 x 20 and keeps the centre.
  const Photo covered = crop_for_preset(Photo(picture), GrayImage(40, 30), 20, 20);
  // The larger scale, 20 / 30, fills both sides; the spare 7 columns leave an offset of 3, rounded
  // down.
  const RgbImage expected = crop(resize(picture, 27, 20, Filter::Lanczos3), 3, 0, 20, 20);
  EXPECT_EQ(std::get<RgbImage>(covered).data, expected.data);
}

TEST(CropForPreset, SingleProductPixelGivesABlankPicture) {
  // The source is filled with 200, so zeros in the result cannot have been copied from it.
  const RgbaImage picture(30, 30, 200);
  const Photo out = crop_for_preset(Photo(picture), rect_mask(30, 30, 12, 12, 12, 12), 16, 9);
  const auto& img = std::get<RgbaImage>(out);
  EXPECT_EQ(img.width, 16u);
  EXPECT_EQ(img.height, 9u);
  // One pixel has equal corners, so bw and bh are 0; the result still has the requested size, with
  // every byte zero, alpha included.
  EXPECT_EQ(img.data, std::vector<uint8_t>(16 * 9 * 4, 0));
}
