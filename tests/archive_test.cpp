/*
 * Builds small archives, extracts them and compares the resulting tree, contents and error texts
 * with the expected ones. The good archives cover links, modes and folders without entries of
 * their own; the bad ones aim outside the destination or cannot be read. Archive and destination
 * lie side by side in one temporary work folder, so listing that folder also shows what escaped by
 * one level. The destination is created before each extraction.
 */
#include "gpu/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/archive_fixture.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

namespace fs = std::filesystem;
using brisquel::archive::extract_archive;
using brisquel::test::ArchiveEntry;
using brisquel::test::file_contents;
using brisquel::test::TempDir;

namespace {

// Every path below `root`, relative, links not followed.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // The default iterator lists a link to a folder but does not enter it, so lib/current appears
  // without the x.txt behind it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

// Holds a link to a folder that only a later entry brings into being, a file whose folders have no
// entries, and a name with . and .. steps that stays inside. The hard link stands before its
// target, which the caller must put right.
std::vector<ArchiveEntry> library_archive() {
  return {
      ArchiveEntry::dir("pkg-archive/"),
      ArchiveEntry::dir("pkg-archive/lib/"),
      ArchiveEntry::file("pkg-archive/lib/libthing.so.1.2.3", "ELF-ish bytes", 0755),
      ArchiveEntry::symlink("pkg-archive/lib/libthing.so.1", "libthing.so.1.2.3"),
      ArchiveEntry::symlink("pkg-archive/lib/current", "sub/deeper"),
      ArchiveEntry::file("pkg-archive/lib/sub/deeper/x.txt", "deep"),
      ArchiveEntry::hardlink("pkg-archive/LICENSE-copy", "pkg-archive/LICENSE"),
      ArchiveEntry::file("pkg-archive/./include/../LICENSE", "license text"),
  };
}

}  // namespace

TEST(ArchiveExtraction, KeepsTheTreeLinksAndModes) {
  TempDir work;
  const auto archive = work.path / "pkg.tar.xz";
  // The hard link refers to a file that comes later, so list the file first.
  auto entries = library_archive();
  // Index 6 is the hard link and 7 its target, so changes to the list must keep these positions.
  // The names match only once the steps are resolved: pkg-archive/./include/../LICENSE becomes
  // pkg-archive/LICENSE.
  std::swap(entries[6], entries[7]);
  brisquel::test::write_tar_xz(archive, entries);
  const auto dest = work.path / "out";
  fs::create_directory(dest);

  for (int round = 0; round < 2; ++round) {  // a second run over the same folder overwrites
    auto r = extract_archive(archive, dest);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // The exact set also shows what must be absent: the name that steps through include leaves no
  // such folder. sub and sub/deeper must exist although only x.txt's name mentions them.
  EXPECT_EQ(tree(dest),
            (std::set<std::string>{"pkg-archive", "pkg-archive/lib", "pkg-archive/lib/libthing.so.1.2.3",
                                   "pkg-archive/lib/libthing.so.1", "pkg-archive/lib/current", "pkg-archive/lib/sub",
                                   "pkg-archive/lib/sub/deeper", "pkg-archive/lib/sub/deeper/x.txt",
                                   "pkg-archive/LICENSE", "pkg-archive/LICENSE-copy"}));
  const auto lib = dest / "pkg-archive" / "lib";
  EXPECT_EQ(file_contents(lib / "libthing.so.1"), "ELF-ish bytes");
  EXPECT_TRUE(fs::is_symlink(lib / "libthing.so.1"));
  EXPECT_EQ(fs::read_symlink(lib / "libthing.so.1"), "libthing.so.1.2.3");
  EXPECT_EQ(file_contents(lib / "current" / "x.txt"), "deep");
  EXPECT_EQ(file_contents(dest / "pkg-archive" / "LICENSE-copy"), "license text");
  struct stat st {};
  // Only the owner's execute bit is checked, as the umask may clear other bits of 0755.
  ASSERT_EQ(stat((lib / "libthing.so.1.2.3").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // Nothing beside the destination.
  EXPECT_EQ(tree(work.path).count("LICENSE"), 0u);
}

TEST(ArchiveExtraction, ZipArchivesToo) {
  TempDir work;
  // top/bin has no entry of its own, so the folder must be made for the file.
  brisquel::test::write_zip(work.path / "pkg.zip",
                            {ArchiveEntry::dir("top/"), ArchiveEntry::file("top/bin/a.dll", "A")});
  fs::create_directory(work.path / "out");
  ASSERT_TRUE(extract_archive(work.path / "pkg.zip", work.path / "out").has_value());
  EXPECT_EQ(file_contents(work.path / "out" / "top" / "bin" / "a.dll"), "A");
}

TEST(ArchiveExtraction, HostileEntriesAreRefusedAndNothingLandsOutside) {
  struct Row {
    const char* what;
    ArchiveEntry entry;
    std::string error;
  };
  // An absolute name in the temporary folder: the place such an archive would aim at.
  const std::string absolute = (fs::temp_directory_path() / "brisquel-absolute-evil").string();
  // ok/../../evil enters ok, returns to the root and then climbs one above it. The link a/../.. in
  // lib ends at the destination itself, since lib/a/../.. cancels out, yet it must be refused too.
  const Row rows[] = {
      {"parent step", ArchiveEntry::file("../evil", "x"),
       "Extraction failed: refusing entry outside the destination: ../evil"},
      {"climbing after a folder", ArchiveEntry::file("ok/../../evil", "x"),
       "Extraction failed: refusing entry outside the destination: ok/../../evil"},
      {"absolute name", ArchiveEntry::file(absolute, "x"),
       "Extraction failed: refusing entry outside the destination: " + absolute},
      {"link climbing out", ArchiveEntry::symlink("lib/link", "../../evil"),
       "Extraction failed: refusing link pointing outside the destination: lib/link"},
      {"absolute link", ArchiveEntry::symlink("lib/link", "/etc"),
       "Extraction failed: refusing link pointing outside the destination: lib/link"},
      {"link stepping up and down", ArchiveEntry::symlink("lib/link", "a/../.."),
       "Extraction failed: refusing link pointing outside the destination: lib/link"},
      {"hard link outside", ArchiveEntry::hardlink("lib/hard", "../evil"),
       "Extraction failed: refusing link pointing outside the destination: lib/hard"},
  };
  for (const auto& r : rows) {
    TempDir work;
    const auto archive = work.path / "bad.tar.xz";
    // A good entry on each side of the bad one shows that extraction stops there: fine.so is
    // written and after.so is not.
    brisquel::test::write_tar_xz(
        archive, {ArchiveEntry::file("lib/fine.so", "ok"), r.entry, ArchiveEntry::file("lib/after.so", "later")});
    const auto dest = work.path / "out";
    fs::create_directory(dest);
    auto result = extract_archive(archive, dest);
    ASSERT_FALSE(result.has_value()) << r.what;
    EXPECT_EQ(result.error(), r.error) << r.what;
    // Entries before the refused one stay; nothing after it, nothing outside.
    EXPECT_TRUE(fs::exists(dest / "lib" / "fine.so")) << r.what;
    EXPECT_FALSE(fs::exists(dest / "lib" / "after.so")) << r.what;
    // This lists the folder above the destination, where ../evil would land. The absolute name
    // lies elsewhere and needs the check that follows.
    EXPECT_EQ(tree(work.path), (std::set<std::string>{"bad.tar.xz", "out", "out/lib", "out/lib/fine.so"})) << r.what;
    EXPECT_FALSE(fs::exists(absolute));
  }
}

TEST(ArchiveExtraction, ChainedLinksCannotReachOutside) {
  // "up" points at the folder itself, then "escape" would step above it through "up/..": refused as a link
  // with a ".." step, so no write can ever go through it.
  TempDir work;
  const auto archive = work.path / "chain.tar.xz";
  // By text up/.. cancels out to the destination. On disk up leads to out itself and .. then to
  // the work folder, so escape/evil would become evil beside the archive, the path checked at the
  // end.
  brisquel::test::write_tar_xz(archive, {ArchiveEntry::symlink("up", "."), ArchiveEntry::symlink("escape", "up/.."),
                                         ArchiveEntry::file("escape/evil", "x")});
  fs::create_directory(work.path / "out");
  auto r = extract_archive(archive, work.path / "out");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Extraction failed: refusing link pointing outside the destination: escape");
  EXPECT_FALSE(fs::exists(work.path / "evil"));
}

TEST(ArchiveExtraction, UnreadableArchives) {
  TempDir work;
  fs::create_directory(work.path / "out");
  const auto missing = work.path / "missing.tar.xz";
  auto r = extract_archive(missing, work.path / "out");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to open " + missing.string() + ": No such file or directory (os error 2)");

  const auto html = work.path / "page.tar.xz";
  // A web page under an archive's name, as a refused download may leave. Its format is not
  // recognised, so the error begins differently from that of a damaged archive.
  std::ofstream(html) << "<!DOCTYPE html><html><body>Access denied</body></html>\n";
  r = extract_archive(html, work.path / "out");
  ASSERT_FALSE(r.has_value());
  // rfind from position 0 can only match at the start, so this compares the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(r.error().rfind("Invalid archive " + html.string() + ": ", 0), 0u) << r.error();

  // A valid archive cut short.
  const auto cut = work.path / "cut.tar.xz";
  std::string noise(400000, '\0');
  uint32_t x = 7;
  // Noise hardly compresses, so half of the file still ends inside big.bin's data, whereas zeros
  // would shrink to almost nothing. The high byte is taken because the low bits of such a
  // generator repeat quickly. Unsigned arithmetic wraps by definition, so the bytes are the same
  // on each run.
  for (auto& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  brisquel::test::write_tar_xz(cut, {ArchiveEntry::file("big.bin", noise)});
  fs::resize_file(cut, fs::file_size(cut) / 2);
  r = extract_archive(cut, work.path / "out");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Extraction failed: ", 0), 0u) << r.error();
  // A failed extraction leaves the archive itself in place.
  EXPECT_TRUE(fs::exists(cut));
}
