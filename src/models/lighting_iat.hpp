#pragma once
// The small exposure-correction network that ships beside the program: one CPU session per
// process, fed a copy of the photo at most 512 pixels on its long side; its correction is carried
// back to full size through per-channel ratio maps.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "imaging/imaging.hpp"
#include "models/session.hpp"

namespace brisquel::models::lighting_iat {

inline constexpr const char* kTarget = "brisquel_lib::models::lighting_iat";
inline constexpr const char* kLookupTarget = "brisquel_lib::pipeline";
inline constexpr const char* kModelsFolder = "models";
inline constexpr const char* kModelFile = "iat_exposure.onnx";
inline constexpr const char* kInputName = "input";
inline constexpr const char* kOutputName = "enhanced";
inline constexpr uint32_t kMaxDim = 512;
inline constexpr size_t kThreads = 2;

// The exposure-model session: created once, at the first exposure step, and then fixed. A failed
// creation keeps its error text and is never retried. Unloading other models does not touch it.
struct IatSlot {
  std::once_flag created;
  // Filled exactly once: the session, or the error text of its creation.
  std::optional<std::expected<session::ModelSession, std::string>> state;
  bool gpu = false;  // always false: the model is too small to justify GPU workspace
  // Held for a whole exposure step. A step that ends by an exception leaves it poisoned.
  std::mutex lock;
  bool poisoned = false;
};

// The process-wide slot.
IatSlot& process_slot();

// `<base>/models/iat_exposure.onnx` when anything exists at that path.
std::optional<std::filesystem::path> find_iat_model(const std::filesystem::path& base);

// The model under the desktop program's resource folder: none without a desktop shell (pass none)
// or when the shell reports no resource folder; logs a warning when the folder has no model. Not
// cached: the desktop paths ask afresh for every preview and export.
std::optional<std::filesystem::path> resolve_iat_model_path(const std::optional<std::filesystem::path>& resource_dir);
// The same for the running desktop program, whose resource folder is the executable's folder.
std::optional<std::filesystem::path> resolve_desktop_iat_model_path();

// Size the network sees for a W x H photo: at most kMaxDim on the long side, each side at least 1.
std::pair<uint32_t, uint32_t> network_size(uint32_t width, uint32_t height);

// Carries the network's correction of `small` (-> `enhanced`, both w x h) over to `photo`: each
// channel is multiplied by the bilinearly sampled ratio (enhanced + 1) / (small + 1).
imaging::RgbImage transfer_correction(const imaging::RgbImage& photo, const imaging::RgbImage& small,
                                      const imaging::RgbImage& enhanced);
// The same, written over `photo` itself, in its columns and rows below `reach` (width, height) only.
void transfer_correction_in_place(imaging::RgbImage& photo, const imaging::RgbImage& small,
                                  const imaging::RgbImage& enhanced,
                                  std::pair<uint32_t, uint32_t> reach = {UINT32_MAX, UINT32_MAX});

// Runs the network on `image` ("input" [1, 3, H, W] in 0..1 -> "enhanced"). The caller holds the
// slot's lock.
std::expected<imaging::RgbImage, std::string> run_iat(session::ModelSession& session, const imaging::RgbImage& image);

// Creates the slot's session on first use (from this call's path) and corrects a copy of `photo`.
std::expected<imaging::RgbImage, std::string> apply_iat_exposure(const imaging::RgbImage& photo,
                                                                 const std::filesystem::path& model_path,
                                                                 IatSlot& slot = process_slot());
// The same, correcting `photo` itself; on failure it is left as it was. The network sees the whole photo; the
// correction is carried over to the columns and rows below `reach` (width, height) only, unless the network took
// the photo at its own size.
std::expected<void, std::string> apply_iat_exposure_in_place(
    imaging::RgbImage& photo, const std::filesystem::path& model_path, IatSlot& slot = process_slot(),
    std::pair<uint32_t, uint32_t> reach = {UINT32_MAX, UINT32_MAX});

}  // namespace brisquel::models::lighting_iat
