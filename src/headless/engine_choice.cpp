// The console batch's model choice: which downloaded background model a run uses.
#include "headless/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "models/catalogue.hpp"
#include "models/residency.hpp"

namespace brisquel::headless {

// The suffix and the GPU must agree: an id ending in `-fp32` suits only a GPU without fp16, and an
// id without that suffix only a GPU with it. For `birefnet-lite` on a GPU with fp16 the comparison
// is false == false, so it suits; without fp16 it is false == true, so it doesn't.
bool model_suits(std::string_view id, bool supports_fp16) { return id.ends_with("-fp32") == !supports_fp16; }

std::vector<std::string> collect_background_models(const std::vector<ModelCatalogueEntry>& catalogue,
                                                   const std::filesystem::path& models_folder) {
  std::vector<std::string> ids;
  for (const auto& entry : catalogue) {
    if (!models::residency::is_background_model_id(entry.id)) continue;
    // The error code overload doesn't throw: a folder that can't be read makes its models count as
    // not downloaded, and the scan goes on.
    std::error_code ec;
    if (std::filesystem::exists(models_folder / fmt::format("{}.onnx", entry.id), ec)) ids.push_back(entry.id);
  }
  return ids;
}

std::vector<std::string> collect_model_names(const std::vector<ModelCatalogueEntry>& catalogue) {
  std::vector<std::string> ids;
  for (const auto& entry : catalogue) {
    if (models::residency::is_background_model_id(entry.id)) ids.push_back(entry.id);
  }
  return ids;
}

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::ranges::find(list, id) != list.end();
}

}  // namespace

// The catalogue is checked before the disk, so a mistyped id is answered with the ids that exist,
// and only a real background model can be reported as not downloaded.
std::expected<void, HeadlessError> check_requested_model(const std::string& id,
                                                         const std::vector<std::string>& downloaded) {
  const std::vector<std::string> names = collect_model_names(models::catalogue::model_catalogue());
  if (!contains(names, id))
    return std::unexpected(
        HeadlessError::make(ErrorCode::InvalidOption,
                            fmt::format("Unknown model '{}'. Background-removal models: {}", id, join(names, ", "))));
  if (contains(downloaded, id)) return {};
  return std::unexpected(
      HeadlessError::make(ErrorCode::ModelMissing, fmt::format("Model '{}' isn't downloaded. Downloaded: {}", id,
                                                               downloaded.empty() ? "none" : join(downloaded, ", "))));
}

// A requested model is binding: if it is unknown, not downloaded or unsuited, the run ends with an
// error and no other model takes its place. The saved model is only a preference, and when it
// fails a test the search moves on without a message.
std::expected<std::string, HeadlessError> choose_model(const std::optional<std::string>& requested_model,
                                                       const std::optional<std::string>& saved_model,
                                                       const std::vector<std::string>& downloaded, bool supports_fp16) {
  if (requested_model) {
    if (auto checked = check_requested_model(*requested_model, downloaded); !checked)
      return std::unexpected(checked.error());
    if (!model_suits(*requested_model, supports_fp16))
      return std::unexpected(HeadlessError::make(
          ErrorCode::InvalidOption,
          fmt::format("Model '{}' doesn't suit this computer's GPU; omit --model to pick a compatible one",
                      *requested_model)));
    return *requested_model;
  }
  if (saved_model && contains(downloaded, *saved_model) && model_suits(*saved_model, supports_fp16))
    return *saved_model;
  // The loop walks the catalogue and not `downloaded`, so the catalogue's order decides which
  // model wins when several would do.
  for (const auto& entry : models::catalogue::model_catalogue()) {
    if (contains(downloaded, entry.id) && model_suits(entry.id, supports_fp16)) return entry.id;
  }
  return std::unexpected(
      HeadlessError::make(ErrorCode::ModelMissing, "No compatible background-removal model is downloaded"));
}

std::optional<std::string> gpu_memory_suggestion(const std::optional<std::string>& model_id,
                                                 const std::vector<std::string>& downloaded) {
  constexpr std::string_view kLite = "birefnet-lite";
  // The lite id has no `-fp32` suffix, so on a GPU that needs such ids choose_model would refuse
  // it as a requested model. A run on an `-fp32` model therefore gets no suggestion, nor does one
  // already on the lite model.
  if (!model_id || *model_id == kLite || model_id->ends_with("-fp32")) return std::nullopt;
  if (contains(downloaded, kLite))
    return fmt::format(
        "{} ran out of GPU memory. {} needs less GPU memory: run again with --model {} (add --skip-existing to keep "
        "the "
        "photos already done).",
        *model_id, kLite, kLite);
  return fmt::format(
      "{} ran out of GPU memory. {} needs less GPU memory: download it in the Brisquel app, then run again with "
      "--model {}.",
      *model_id, kLite, kLite);
}

}  // namespace brisquel::headless
