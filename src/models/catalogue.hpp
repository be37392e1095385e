#pragma once
// The built-in catalogue of downloadable models.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace brisquel {

// One downloadable model of the built-in catalogue.
struct ModelCatalogueEntry {
  std::string id;  // the model file is `<id>.onnx` in the models folder
  std::string name;
  std::string description;
  std::string url;  // full download address
  uint64_t size_mb = 0;
  std::optional<std::string> sha256;  // lower-case hex digest of the file, when known
};

void serialize_model_catalogue_entry(json::Writer& w, const ModelCatalogueEntry& e);
void serialize_model_catalogue(json::Writer& w, const std::vector<ModelCatalogueEntry>& entries);

}  // namespace brisquel

namespace brisquel::models::catalogue {

// Where the catalogue's files are hosted (scheme and host, no trailing "/"). Tests point both at a local server.
struct CatalogueHosts {
  std::string model_hosting = "https://huggingface.co";
  std::string code_hosting = "https://github.com";
};

// The eight downloadable models in their fixed order (consumers looking for a suitable model take the first).
std::vector<ModelCatalogueEntry> model_catalogue(const CatalogueHosts& hosts = {});

// The entry with exactly this id, or none.
std::optional<ModelCatalogueEntry> find_model(std::string_view id, const CatalogueHosts& hosts = {});

// True when `id` names a catalogue entry; check ids from outside before building a path from them.
bool is_catalogue_model(std::string_view id);

}  // namespace brisquel::models::catalogue
