#pragma once
// Tiny shared libraries compiled by the tests with the system C compiler, for loader tests.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brisquel::test {

// One library: written to `dir/<soname>`, exporting `int <symbol>(void)` that returns the sum of its
// dependencies' symbols plus one. Dependencies are (soname, symbol) pairs of libraries of the same batch;
// they are recorded by soname only (no run path), so the loader finds them only when already loaded.
struct SharedLibraryRecipe {
  std::string soname;
  std::string symbol;
  std::vector<std::pair<std::string, std::string>> needed;
};

// Compiles the batch into `dir`, libraries without pending dependencies side by side. Throws on failure.
void compile_shared_libraries(const std::filesystem::path& dir, const std::vector<SharedLibraryRecipe>& recipes);

}  // namespace brisquel::test
