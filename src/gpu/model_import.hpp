#pragma once
// A model file the user already has, put in the models folder as if it had been downloaded.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brisquel::download {

// Larger than any catalogue model; a bigger file is not one of them.
inline constexpr std::uint64_t kMaxImportedModelBytes = std::uint64_t{4} << 30;

// Copies `source` into `models_dir` as `<id>.onnx` for a catalogue id: only a regular, non-empty file of at most
// kMaxImportedModelBytes; the copy is written under a temporary name, checked by loading it as that model, and only
// then renamed into place, so a file that does not load never replaces anything. Returns the installed path.
std::expected<std::filesystem::path, std::string> import_model_file(std::string_view model_id,
                                                                    const std::filesystem::path& source,
                                                                    const std::filesystem::path& models_dir);

}  // namespace brisquel::download
