#pragma once
#include <filesystem>
#include <string>

namespace brisquel::test {

// The whole file as bytes; empty when it cannot be read.
std::string file_contents(const std::filesystem::path& path);

}  // namespace brisquel::test
