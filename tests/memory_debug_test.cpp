/*
 * Checks the process memory reading and the memory report of the preview caches. The report test
 * fills two cache entries with images of known byte sizes, logs a snapshot under a LogCapture and
 * compares the captured text with megabytes worked out by hand. It logs the same caches twice,
 * first at info, where nothing may appear, then at debug.
 */
#include "base/memory_debug.hpp"
#include "pipeline/cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

using namespace brisquel;
using brisquel::test::LogCapture;
using testing::MatchesRegex;

namespace {
constexpr const char* kT = "brisquel_lib::memory_debug";

pipeline::cache::PreviewCacheEntry entry(imaging::Photo original) {
  pipeline::cache::PreviewCacheEntry e;
  e.original = std::move(original);
  return e;
}
}  // namespace

TEST(MemoryDebug, ResidentMemoryIsRead) {
  // This process holds at least its own code and heap.
  EXPECT_GT(memory_debug::resident_bytes(), 1024u * 1024u);
}

TEST(MemoryDebug, SnapshotListsEveryCachedPhotoAndTheTotal) {
  pipeline::cache::PreviewCaches caches;
  // 1024 x 1024 RGB is exactly 3 MB; layer sizes are rounded down one by one.
  auto& a = caches["c:/photos/a.jpg"] = entry(imaging::RgbImage(1024, 1024));
  a.mask = imaging::GrayImage(2048, 1024);                               // 2 MB
  // 1024 * 1023 * 4 is 4190208 bytes, 4096 short of 4 MB, so rounding to the nearest would give 4
  // and fail the check below.
  a.rgba = imaging::RgbaImage(1024, 1023);                               // just under 4 MB: 3
  a.orig_b64 = std::string(1048576 + 10, 'A');                           // 1 MB
  a.upscaled_prod = imaging::Photo(imaging::Rgb16Image(1024, 512));      // 3 MB
  auto& b = caches["/tmp/B.png"] = entry(imaging::RgbaImage(512, 512));  // 1 MB
  b.canvas_shadow = imaging::RgbaImage(1024, 1024);                      // 4 MB

  {
    // The inner block ends this capture before the next one starts.
    LogCapture cap("info");
    pipeline::cache::log_memory_snapshot("after_clear_all", caches);
    EXPECT_TRUE(cap.all.empty());
  }
  LogCapture cap("debug");
  pipeline::cache::log_memory_snapshot("after_clear_all", caches);
  auto lines = cap.messages(kT);
  // One header, one line for each of the two photos, one total.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], MatchesRegex(R"(\[mem\] checkpoint=after_clear_all: RSS=[1-9][0-9]* MB, caches=2)"));
  // Contains leaves the order of the two photo lines open; only the header and the total have
  // fixed places.
  EXPECT_THAT(lines, testing::Contains("[mem]   c:/photos/a.jpg: original=3 orig_b64=1 mask=2 pre_mask=0 lit=0 rgba=3 "
                                       "shadow=0 depth=0 canvas_shadow=0 bg_img=0 bg_orig=0 upscaled_prod=3 "
                                       "upscaled_mask=0 (12 MB)"));
  EXPECT_THAT(lines, testing::Contains("[mem]   /tmp/B.png: original=1 orig_b64=0 mask=0 pre_mask=0 lit=0 rgba=0 "
                                       "shadow=0 depth=0 canvas_shadow=4 bg_img=0 bg_orig=0 upscaled_prod=0 "
                                       "upscaled_mask=0 (5 MB)"));
  // The total adds the rounded sizes: 12 + 5.
  EXPECT_EQ(lines[3], "[mem] cache_total=17 MB");
  EXPECT_EQ(cap.level_of(lines[3]), "DEBUG");
}
