#include "base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.hpp"
#include "support/paths.hpp"

namespace af = brisquel::atomic_file;
namespace fs = std::filesystem;
using brisquel::test::file_contents;
using brisquel::test::TempDir;

namespace {

void write_plain(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(AtomicFile, ReplacesTheFileAndLeavesNothingBeside) {
  TempDir dir;
  const fs::path p = dir.path / "report.json";
  write_plain(p, "old and longer");
  ASSERT_TRUE(af::write_file(p, "new").has_value());
  EXPECT_EQ(file_contents(p), "new");
  EXPECT_EQ(entries(dir.path), 1u);
  // Larger than the write buffer, written in odd pieces.
  af::StagedFile f;
  ASSERT_TRUE(f.open(p).has_value());
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string piece(static_cast<size_t>(i % 97) + 1, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(f.write(piece.data(), piece.size()));
    expected += piece;
  }
  EXPECT_EQ(file_contents(p), "new");  // nothing shows under the final name before the commit
  ASSERT_TRUE(f.commit().has_value());
  EXPECT_EQ(file_contents(p), expected);
  EXPECT_EQ(entries(dir.path), 1u);
}

TEST(AtomicFile, ALinkIsReplacedNeverFollowed) {
  TempDir dir;
  const fs::path victim = dir.path / "victim";
  write_plain(victim, "keep");
  // A link at the final path is replaced by the file.
  fs::create_symlink(victim, dir.path / "out.json");
  ASSERT_TRUE(af::write_file(dir.path / "out.json", "data").has_value());
  EXPECT_FALSE(fs::is_symlink(dir.path / "out.json"));
  EXPECT_EQ(file_contents(dir.path / "out.json"), "data");
  EXPECT_EQ(file_contents(victim), "keep");
  // A link planted under a fixed temporary name is refused.
  fs::create_symlink(victim, dir.path / "settings.json.tmp");
  auto r = af::write_file(dir.path / "settings.json", "data", af::Options{.temp_name = "settings.json.tmp"});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(file_contents(victim), "keep");
  EXPECT_FALSE(fs::exists(dir.path / "settings.json"));
}

TEST(AtomicFile, FailuresKeepTheOldFileAndCleanUpAsAsked) {
  TempDir dir;
  const fs::path p = dir.path / "settings.json";
  // A fixed temporary name reuses a leftover and empties it.
  write_plain(dir.path / "settings.json.tmp", "leftover of a failed save, long");
  ASSERT_TRUE(af::write_file(p, "{}", af::Options{.temp_name = "settings.json.tmp"}).has_value());
  EXPECT_EQ(file_contents(p), "{}");
  EXPECT_FALSE(fs::exists(dir.path / "settings.json.tmp"));

  // An abandoned write keeps its temporary file only when asked to.
  for (bool keep : {false, true}) {
    af::StagedFile f;
    ASSERT_TRUE(f.open(p, af::Options{.temp_name = "part.tmp", .keep_on_failure = keep}).has_value());
    ASSERT_TRUE(f.write_all("half").has_value());
    f.abandon();
    EXPECT_EQ(fs::exists(dir.path / "part.tmp"), keep) << keep;
    EXPECT_EQ(file_contents(p), "{}");
  }

  // A rename that keeps failing (a non-empty folder in the way) removes the temporary file even when kept.
  const fs::path blocked = dir.path / "blocked";
  fs::create_directories(blocked / "inside");
  auto r = af::write_file(blocked, "x",
                          af::Options{.temp_name = "blocked.tmp",
                                      .rename_attempts = 2,
                                      .retry_pause = std::chrono::milliseconds(1),
                                      .keep_on_failure = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(dir.path / "blocked.tmp"));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));

  // A missing folder is the system's error, and nothing is created.
  EXPECT_FALSE(af::write_file(dir.path / "no" / "such" / "file", "x").has_value());
  EXPECT_FALSE(fs::exists(dir.path / "no"));
}
