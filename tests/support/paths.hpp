#pragma once
#include <filesystem>
#include <string>

namespace brisquel::test {

// Folder holding the built executables (Brisquel, brisquel-cli, models/).
std::filesystem::path bin_dir();
// Folder holding the generated stand-in models.
std::filesystem::path test_models_dir();
// Root of the source checkout.
std::filesystem::path source_dir();

// A fresh temporary folder, removed when the value goes out of scope.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace brisquel::test
