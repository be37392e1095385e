/*
 * Tests the folder lookups, the text of system errors and the splitting of path strings. The
 * folder test changes XDG_DATA_HOME and HOME for the whole process, so guards put the old values
 * back at the end. The path splitting runs from one table of inputs with the expected name, stem
 * and parent.
 */
#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {
// Remembers a variable and restores it when the scope ends. An empty `old` means it was not set,
// which differs from set to an empty text, so the destructor then unsets it.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  explicit EnvGuard(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
  }
  ~EnvGuard() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};
}  // namespace

TEST(Paths, AppDataDirFollowsXdgThenHome) {
  EnvGuard g1("XDG_DATA_HOME"), g2("HOME");
  setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(brisquel::paths::app_data_dir().value(), "/data/x/com.brisquel.desktop");
  // A relative XDG_DATA_HOME is ignored, so the result must equal the one for an unset variable
  // below.
  setenv("XDG_DATA_HOME", "relative/dir", 1);
  setenv("HOME", "/home/seller", 1);
  EXPECT_EQ(brisquel::paths::app_data_dir().value(), "/home/seller/.local/share/com.brisquel.desktop");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(brisquel::paths::app_data_dir().value(), "/home/seller/.local/share/com.brisquel.desktop");
}

TEST(Paths, ResourceDirIsTheExecutablesFolder) {
  auto dir = brisquel::paths::resource_dir();
  ASSERT_TRUE(dir.has_value());
  // Holds only while the test executable is called paths_test.
  EXPECT_TRUE(std::filesystem::exists(*dir / "paths_test"));
}

#include "base/oserror.hpp"

TEST(OsError, TextEndsWithTheCode) {
  EXPECT_EQ(brisquel::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(brisquel::os_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
}

TEST(PathText, NameStemAndParent) {
  using brisquel::paths::file_name;
  using brisquel::paths::file_stem;
  using brisquel::paths::parent;
  struct Case {
    const char* path;
    std::optional<std::string_view> name, stem, up;
  };
  // nullopt and "" differ: "shot.png" has an empty parent, while "/" has none at all. "a/.." has a
  // parent but no name.
  const Case cases[] = {
      {"/out/IMG_1.heic", "IMG_1.heic", "IMG_1", "/out"},
      {"shot.png", "shot.png", "shot", ""},
      {"a/b/", "b", "b", "a"},
      {"a/b/.", "b", "b", "a"},
      {"a//b", "b", "b", "a"},
      {"/a", "a", "a", "/"},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"a/..", std::nullopt, std::nullopt, "a"},
      {"x/.env", ".env", ".env", "x"},
      {"x/a.tar.gz", "a.tar.gz", "a.tar", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
    EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
    EXPECT_EQ(parent(c.path), c.up) << c.path;
  }
}
