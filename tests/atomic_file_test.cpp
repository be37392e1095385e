#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/paths.hpp"

namespace af = brisquel::atomic_file;
namespace fs = std::filesystem;
using brisquel::test::file_contents;
using brisquel::test::TempDir;

// The program's syncs and renames pass through here (the test program's own definitions come before the C
// library's), recorded in order and then done as usual.
namespace {
std::mutex g_calls_mutex;
std::vector<std::string> g_calls;

void record(std::string call) {
  std::lock_guard lock(g_calls_mutex);
  g_calls.push_back(std::move(call));
}

std::string path_of(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}
}  // namespace

extern "C" int fsync(int fd) {
  record("fsync " + path_of(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  record(std::string("rename ") + from + " " + to);
  return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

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

// The data reaches the disk before the new name points at it: after a power cut the final name holds the old
// file or the whole new one, never an empty one.
TEST(AtomicFile, SyncsTheDataBeforeTheRename) {
  TempDir dir;
  const fs::path p = dir.path / "settings.json";
  {
    std::lock_guard lock(g_calls_mutex);
    g_calls.clear();
  }
  ASSERT_TRUE(af::write_file(p, "{}").has_value());
  std::vector<std::string> calls;
  {
    std::lock_guard lock(g_calls_mutex);
    calls = g_calls;
  }
  ASSERT_EQ(calls.size(), 2u) << testing::PrintToString(calls);
  const std::string temp = calls[0].substr(std::string("fsync ").size());
  EXPECT_TRUE(calls[0].starts_with("fsync " + dir.path.string() + "/.settings.json.")) << calls[0];
  EXPECT_EQ(calls[1], "rename " + temp + " " + p.string());
}
