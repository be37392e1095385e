#pragma once
// Background removal: a segmentation model turns a photo into an 8-bit mask of the photo's size.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "imaging/imaging.hpp"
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

// The text of a background model file that ONNX Runtime could not load: a problem of the file (damaged, cut short
// or not a model), never of the GPU. The window recognises it by its start, "Background model '<id>' could not be
// loaded".
std::string unloadable_model_text(std::string_view model_id, std::string_view cause);

// The mask (255 = product) at the photo's size, or ONNX Runtime's message unchanged. `stop` can end the model
// run from another thread.
std::expected<imaging::GrayImage, std::string> remove_background(BackgroundRemover& remover,
                                                                 const imaging::Photo& photo,
                                                                 session::RunStop* stop = nullptr);

// The 8-bit mask of one width x height output plane: min-max scaling for "ben2..." ids, the sigmoid otherwise;
// values clamped to 0..255 and truncated, NaN gives 0.
imaging::GrayImage postprocess_mask(std::string_view model_id, std::span<const float> plane, uint32_t width,
                                    uint32_t height);

// True when the id takes the min-max post-processing (its first four characters are "ben2").
bool uses_min_max_postprocessing(std::string_view model_id);

}  // namespace brisquel::models::background
