/*
 * Holds the fixed list of downloadable models and answers lookups by id. The list is rebuilt from
 * literals on each request, with the download addresses put together from the given hosts, so
 * there is no shared state and callers own what they get. Lookup and the membership test both go
 * through that same list, and the serialisers write its entries as JSON.
 */
#include "models/catalogue.hpp"

namespace brisquel::models::catalogue {

std::vector<ModelCatalogueEntry> model_catalogue(const CatalogueHosts& hosts) {
  // Host and path are joined as they are. Each path below starts with a slash, so a host ending in
  // one would produce a double slash.
  const auto hub = [&](std::string_view path) { return hosts.model_hosting + std::string(path); };
  const auto code = [&](std::string_view path) { return hosts.code_hosting + std::string(path); };
  // The order matters to callers that take the first suitable entry. The size appears twice in
  // each entry, in the description and as a number, so change both together.
  return {
      {"birefnet-full", "Quality (BiRefNet Full)", "Best quality, 490 MB, requires GPU with 2GB+ VRAM",
       hub("/onnx-community/BiRefNet-ONNX/resolve/main/onnx/model_fp16.onnx"), 490, std::nullopt},
      {"ben2", "Balanced (BEN2)", "Strong quality, 235 MB, good balance of speed and accuracy, requires GPU",
       hub("/onnx-community/BEN2-ONNX/resolve/main/onnx/model_fp16.onnx"), 235, std::nullopt},
      {"birefnet-lite", "Fast (BiRefNet Lite)", "Good quality, 115 MB, fastest inference, requires GPU",
       hub("/onnx-community/BiRefNet_lite-ONNX/resolve/main/onnx/model_fp16.onnx"), 115, std::nullopt},
      {"birefnet-full-fp32", "Quality FP32 (BiRefNet Full)", "Best quality, 928 MB, works on CPU and GPU",
       hub("/onnx-community/BiRefNet-ONNX/resolve/main/onnx/model.onnx"), 928, std::nullopt},
      {"birefnet-lite-fp32", "Fast FP32 (BiRefNet Lite)", "Good quality, 214 MB, works on CPU and GPU",
       hub("/onnx-community/BiRefNet_lite-ONNX/resolve/main/onnx/model.onnx"), 214, std::nullopt},
      {"ben2-fp32", "Balanced FP32 (BEN2)", "Strong quality, 403 MB, works on CPU and GPU",
       hub("/Pezhgorski/BEN2-FP32-ONNX/resolve/main/onnx/model.onnx"), 403, std::nullopt},
      {"realesrgan-x4", "HFA2k x4 (Upscaler)", "4x high-fidelity upscaling, 64 MB, works on CPU and GPU",
       code("/Phhofm/models/raw/refs/heads/main/4xHFA2k/4xHFA2k_fp32.onnx"), 64, std::nullopt},
      {"depth-anything-v2-small", "Depth Estimation (Shadow)", "Shape-aware shadows, 99 MB, works on CPU and GPU",
       hub("/onnx-community/depth-anything-v2-small/resolve/main/onnx/model.onnx"), 99, std::nullopt},
  };
}

std::optional<ModelCatalogueEntry> find_model(std::string_view id, const CatalogueHosts& hosts) {
  for (auto& e : model_catalogue(hosts)) {
    // The loop runs over a temporary list that lives until the loop ends, so the match can be
    // moved out instead of copied.
    if (e.id == id) return std::move(e);
  }
  return std::nullopt;
}

// Ids do not depend on the hosts, so the default ones will do. The comparison is exact: an id with
// a path separator or different letter case matches no entry.
bool is_catalogue_model(std::string_view id) { return find_model(id).has_value(); }

}  // namespace brisquel::models::catalogue

namespace brisquel {

// The keys are the contract with whoever reads this JSON; note that size_mb is written as
// "sizeMb".
void serialize_model_catalogue_entry(json::Writer& w, const ModelCatalogueEntry& e) {
  w.begin_object()
      .member("id", e.id)
      .member("name", e.name)
      .member("description", e.description)
      .member("url", e.url)
      .member("sizeMb", e.size_mb)
      .member("sha256", e.sha256)
      .end_object();
}

// Entries keep the order of the vector, and an empty vector gives an empty array.
void serialize_model_catalogue(json::Writer& w, const std::vector<ModelCatalogueEntry>& entries) {
  w.begin_array();
  for (const auto& e : entries) serialize_model_catalogue_entry(w, e);
  w.end_array();
}

}  // namespace brisquel
