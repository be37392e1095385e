/*
 * Copies a file's stream buffer into a string, in binary mode so bytes stay unchanged.
 */
#include "support/files.hpp"

#include <fstream>
#include <sstream>

namespace brisquel::test {

std::string file_contents(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace brisquel::test
