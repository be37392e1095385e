#pragma once
// Background removal: a segmentation model turns a photo into an 8-bit mask of the photo's size.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "imaging.hpp"
#include "models/session.hpp"

namespace brisquel::models::background {

inline constexpr const char* kTarget = "brisquel_lib::models::background";
inline constexpr uint32_t kInputSize = 1024;

struct BackgroundRemover {
  session::ModelSession session;
  std::string model_id;  // selects the post-processing: "ben2..." min-max, everything else sigmoid
  session::ExecutionProvider provider = session::ExecutionProvider::Cpu;
};

// Logs the creation line and builds the session; the error is create_session's text unchanged.
std::expected<BackgroundRemover, std::string> create_background_remover(const std::filesystem::path& model_path,
                                                                        std::string_view model_id,
                                                                        const session::SessionOptions& options);

// The mask (255 = product) at the photo's size, or ONNX Runtime's message unchanged.
std::expected<imaging::GrayImage, std::string> remove_background(BackgroundRemover& remover,
                                                                 const imaging::Photo& photo);

// True when the id takes the min-max post-processing (its first four characters are "ben2").
bool uses_min_max_postprocessing(std::string_view model_id);

}  // namespace brisquel::models::background
