/*
 * Returns folders fixed at build time by macros, and manages uniquely named temporary folders.
 */
#include "support/paths.hpp"

#include <cstdlib>
#include <stdexcept>

namespace brisquel::test {

std::filesystem::path bin_dir() { return BRISQUEL_BIN_DIR; }
std::filesystem::path test_models_dir() { return BRISQUEL_TEST_MODELS_DIR; }
std::filesystem::path source_dir() { return BRISQUEL_SOURCE_DIR; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brisquel-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so tmpl holds the real folder name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace brisquel::test
