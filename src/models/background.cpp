#include "models/background.hpp"

#include "logging.hpp"

namespace brisquel::models::background {

std::expected<BackgroundRemover, std::string> create_background_remover(const std::filesystem::path& model_path,
                                                                        std::string_view model_id,
                                                                        const session::SessionOptions& options) {
  logging::info(kTarget, "[bg-removal] Creating BackgroundRemover for model '{}'", model_id);
  auto created = session::create_session(model_path, options);
  if (!created) return std::unexpected(created.error());
  return BackgroundRemover{std::move(created->session), std::string(model_id), created->provider};
}

bool uses_min_max_postprocessing(std::string_view model_id) { return model_id.starts_with("ben2"); }

}  // namespace brisquel::models::background
