/*
 * Writes a photo to disk in the form the config asks for: saved directly, composed on one
 * photo-sized frame, or composed once per crop preset. export_photo first fixes the output names,
 * then gets the photo's cache entry, its mask and its lighting, and after that picks the route.
 * The entry is shared state: masks and lit images stored in it are reused by later calls, so each
 * step that replaces one must invalidate what was built on it. load_photo and prepare_cut_out run
 * the early steps alone, which lets a later export find them done.
 */
#include "pipeline/export.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "imaging/crop.hpp"
#include "imaging/image_loader.hpp"
#include "pipeline/compositing.hpp"
#include "pipeline/encoding.hpp"
#include "pipeline/mod.hpp"

namespace brisquel::pipeline::exporting {
namespace {

// Where the files go and what they are called.
struct OutputNames {
  std::string stem;
  std::filesystem::path directory;
  // A view, so the text returned by export_format_extension has to outlive these names.
  std::string_view extension;
  std::string single_file;  // the one file of an export without a frame
};

// With image /in/cup.png, folder /out, no output path and an extension of jpg, the single file is
// /out/cup_export.jpg. An output path of /x/final.png gives /x/final.jpg instead: its stem and
// folder are kept, its extension gives way to the one of the export format.
OutputNames output_names(std::string_view image_path, std::string_view output_folder,
                         const std::optional<std::string>& output_path, const ProcessingConfig& config) {
  OutputNames names;
  // Names stay the bytes they were given; only messages show them as text.
  const auto stem = paths::file_stem(output_path ? std::string_view(*output_path) : image_path);
  // A path that yields no stem still needs a file name.
  names.stem = stem ? std::string(*stem) : std::string("output");
  std::optional<std::string_view> parent;
  if (output_path) parent = paths::parent(*output_path);
  if (parent) {
    names.directory = std::filesystem::path(std::string(*parent));
  } else {
    // Also reached when an output path was given but has no parent to take the folder from.
    names.directory = std::filesystem::path(std::string(output_folder));
  }
  names.extension = export_format_extension(config.export_format);
  names.single_file = output_path ? fmt::format("{}.{}", names.stem, names.extension)
                                  : fmt::format("{}_export.{}", names.stem, names.extension);
  return names;
}

// ["a", "b"], each id quoted with its special characters escaped.
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    // Read as unsigned so bytes from 0x80 up, such as those of UTF-8 text, do not turn negative
    // and pass for control characters below. They are copied unchanged.
    for (unsigned char c : ids[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\u{{{:x}}}", c);
          else
            out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  out += "]";
  return out;
}

// Returns the path reported by save_output_image, which is what ends up in the result's list.
template <typename Image>
std::expected<std::string, std::string> write(const Image& image, const std::filesystem::path& path,
                                              const ProcessingConfig& config) {
  return encoding::save_output_image(image, path.string(), config);
}

ExportResult single_file(std::string path) {
  ExportResult result;
  result.paths.push_back(std::move(path));
  return result;
}

// Loads the photo and builds its entry when the cache has none.
std::expected<cache::PreviewCacheEntry*, std::string> find_or_create_entry(cache::PreviewCaches& caches,
                                                                           std::string_view image_path,
                                                                           const ProcessingConfig& config) {
  const std::string key = cache_key(image_path);
  auto found = cache::use_entry(caches, key);
  // Three outcomes: an error and a hit are both returned as they are, while a null pointer means
  // the key is not cached and the photo has to be loaded.
  if (!found || *found != nullptr) return found;
  // The preview JPEG is encoded only if a preview ever asks for it: the callers drop an entry the export made.
  auto created = cache::load_cache_entry(std::filesystem::path(std::string(image_path)), config.source_rotation, false);
  if (!created) return std::unexpected(std::move(created.error()));
  // The pointer is borrowed from the caches; callers use it in place and do not free it.
  return &cache::add_entry(caches, key, std::move(*created));
}

// The cut-out mask for this export: the cached one when it fits the request, else a new model mask, else (no cut
// out wanted and nothing cached) the whole photo.
std::expected<void, std::string> ensure_mask(cache::PreviewCacheEntry& entry,
                                             models::background::BackgroundRemover* remover,
                                             const ProcessingConfig& config, models::session::RunStop* stop = nullptr) {
  if (wants_cut_out(config)) {
    // A cached mask serves a cut-out when it came from the model now asked for; another model id
    // forces a new run.
    if (entry.mask && entry.mask_model_id == config.bg_model_id) return {};
    // Tested after the cache, so an export with a fitting mask works without a remover.
    if (remover == nullptr) return std::unexpected(std::string("Background remover not available"));
    auto mask = models::background::remove_background(*remover, entry.original, stop);
    if (!mask) return std::unexpected(std::move(mask.error()));
    // The entry is changed once the model has succeeded, so a failed or stopped run leaves the
    // earlier mask and its id in place. Mask and id are set together because the reuse test above
    // compares the id.
    entry.mask = std::move(*mask);
    entry.mask_model_id = config.bg_model_id;
    cache::invalidate_after_new_mask(entry);
    return {};
  }
  // Without a cut-out, any mask already in the entry is kept, whichever model made it.
  if (!entry.mask) {
    logging::info(kTarget, "[export] synthesizing full opaque mask");
    // 255 keeps every pixel, and the size is that of the original photo the mask is paired with.
    entry.mask = imaging::GrayImage(imaging::width_of(entry.original), imaging::height_of(entry.original), 255);
  }
  return {};
}

// The photo composed on every frame the config asks for, or on the photo-sized frame when none resolves; the
// frames with a white-background rule are checked.
std::expected<ExportResult, std::string> export_frames(const cache::PreviewCacheEntry& entry, const imaging::Photo& lit,
                                                       models::depth::DepthEstimator* depth_estimator,
                                                       const ProcessingConfig& config, const OutputNames& names,
                                                       bool use_upscaled) {
  // The mask must be set by now, and use_upscaled must be true only when both upscaled images
  // exist, since all three are dereferenced without a test.
  const compositing::PreparedCut prepared = use_upscaled
                                                ? compositing::prepare_cut(lit, *entry.mask, depth_estimator, config,
                                                                           &*entry.upscaled_prod, &*entry.upscaled_mask)
                                                : compositing::prepare_cut(lit, *entry.mask, depth_estimator, config);
  const std::vector<crop::CropPreset> rows = compositing::output_frames(config, prepared.geometry);

  // Every canvas is held whole in memory: a preset larger than the largest photo that may be decoded is refused
  // for this photo before anything is written.
  constexpr uint64_t kMaxCanvasPixels = image_loader::DecodeLimits{}.max_pixel_bytes / 4;
  // All rows are checked in a loop of their own, so one oversized preset refuses the export before
  // files of the others are on disk.
  for (const crop::CropPreset& row : rows) {
    // Widened to 64 bits before multiplying: 70000 x 70000 is 4.9 billion, more than 32 bits can
    // hold.
    if (uint64_t{row.width} * row.height > kMaxCanvasPixels) {
      return std::unexpected(fmt::format("Preset '{}' of {}x{} pixels is too large to export (at most {} megapixels)",
                                         row.id, row.width, row.height, kMaxCanvasPixels / 1000000));
    }
  }

  // Either no presets were asked for or none of the given ids resolved.
  if (rows.empty()) {
    logging::info(kTarget, "[export] route: photo-sized composition");
    const imaging::Photo image = compositing::compose_output(prepared, nullptr, config);
    // Ids that resolved to nothing still count as a preset export here, so the name gets the
    // _export suffix even when an output path was given.
    const std::string file =
        config.crop_presets.empty() ? names.single_file : fmt::format("{}_export.{}", names.stem, names.extension);
    auto written = write(image, names.directory / file, config);
    if (!written) return std::unexpected(std::move(written.error()));
    return single_file(std::move(*written));
  }

  logging::info(kTarget, "[export] route: presets selected");
  ExportResult result;
  for (const crop::CropPreset& row : rows) {
    // Composed, written and released one at a time, so a single canvas is held however many
    // presets there are.
    const imaging::Photo canvas = compositing::compose_output(prepared, &row, config);
    // The check adds to the result and does not stop the export. Rows without the rule add
    // nothing, so positions in this list need not match those in paths.
    if (row.white_background) result.amazon_warnings.push_back(compositing::check_amazon_white_border(canvas, row.id));

    std::filesystem::path path;
    // One preset puts its id in the file name, cup_square.jpg for stem cup and id square; several
    // get a folder each, square/cup.jpg, so the files can share the stem.
    if (rows.size() == 1) {
      path = names.directory / fmt::format("{}_{}.{}", names.stem, row.id, names.extension);
    } else {
      const std::filesystem::path folder = names.directory / row.id;
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      // A folder that already exists is not an error for create_directories, so repeated exports
      // pass.
      if (ec) return std::unexpected(fmt::format("Failed to create preset folder: {}", os_error_text(ec)));
      path = folder / fmt::format("{}.{}", names.stem, names.extension);
    }
    auto written = write(canvas, path, config);
    // Ends the export at the first failure; files written for earlier rows stay on disk, but their
    // paths are not returned.
    if (!written) return std::unexpected(std::move(written.error()));
    result.paths.push_back(std::move(*written));
  }
  return result;
}

}  // namespace

// The order of steps matters: the mask comes first, then the lighting, and cached upscaled images
// are judged after both, because either step may invalidate them. A null remover is accepted as
// long as no new mask has to be made. The entry is used by reference throughout, so it must stay
// in the caches until the export returns.
std::expected<ExportResult, std::string> export_photo(models::background::BackgroundRemover* remover,
                                                      models::depth::DepthEstimator* depth,
                                                      cache::PreviewCaches& caches, std::string_view image_path,
                                                      const ProcessingConfig& config, std::string_view output_folder,
                                                      const std::optional<std::string>& output_path,
                                                      const std::optional<std::filesystem::path>& exposure_model) {
  const OutputNames names = output_names(image_path, output_folder, output_path, config);
  auto found = find_or_create_entry(caches, image_path, config);
  if (!found) return std::unexpected(std::move(found.error()));
  cache::PreviewCacheEntry& entry = **found;
  // The exposure model is passed on only when automatic exposure is wanted; otherwise lighting
  // runs without one.
  const std::optional<std::filesystem::path> model = config.auto_exposure ? exposure_model : std::nullopt;

  logging::info(kTarget, "[export] config: remove_bg={}, bg_type={}, smart_upscale={}, presets={}, lighting={}",
                config.remove_bg, bg_type_variant_name(config.background.bg_type), config.smart_upscale,
                quoted_list(config.crop_presets), config.lighting_enabled);
  logging::info(kTarget, "[export] cache state: mask={}, lit_product={}, upscaled_product={}, upscaled_mask={}",
                entry.mask.has_value(), entry.lit.has_value(), entry.upscaled_prod.has_value(),
                entry.upscaled_mask.has_value());

  // Done before the cached images are looked at below, since a new mask invalidates what was built
  // on the old one.
  if (auto masked = ensure_mask(entry, remover, config); !masked) return std::unexpected(std::move(masked.error()));

  // With lighting off and nothing built on a corrected photo, the photo itself is exported: no full-size copy.
  const bool as_loaded = !config.lighting_enabled && !entry.lit && !entry.upscaled_prod;
  bool lighting_changed = false;
  if (!as_loaded) {
    // Must leave entry.lit filled, as it is dereferenced below whenever as_loaded is false. The
    // return value tells whether the lit image changed.
    lighting_changed =
        cache::ensure_lighting(entry, config.lighting_enabled, config.lighting_intensity, config.auto_exposure, model);
  }
  if (lighting_changed) {
    logging::info(kTarget, "[export] lighting params changed — invalidating downstream");
    // Later images were made from the previous lighting; without this call an old upscaled product
    // could be exported.
    cache::invalidate_after_lighting(entry);
  }
  logging::info(kTarget, "[export] after ensure_lighting: lit_product={}, upscaled_product={}, lighting_changed={}",
                entry.lit.has_value(), entry.upscaled_prod.has_value(), lighting_changed);
  // A reference into the entry, not a copy, so the entry's images must not be replaced from here
  // on.
  const imaging::Photo& lit = as_loaded ? entry.original : *entry.lit;
  logging::info(kTarget, "[export] product dims: {}x{}", imaging::width_of(lit), imaging::height_of(lit));

  if (config.smart_upscale && entry.upscaled_prod) {
    logging::info(kTarget, "[export] upscaled product available: {}x{}", imaging::width_of(*entry.upscaled_prod),
                  imaging::height_of(*entry.upscaled_prod));
  } else {
    logging::info(kTarget, "[export] no upscaled product (smart_upscale={}, cached={})", config.smart_upscale,
                  entry.upscaled_prod.has_value());
  }
  // Composing needs product and mask at the same scale, so if either upscaled image is absent the
  // lit photo and its own mask are used.
  const bool use_upscaled = config.smart_upscale && entry.upscaled_prod && entry.upscaled_mask;

  if (config.background.bg_type == BgType::None && config.crop_presets.empty()) {
    // Nothing is composed on this route, so the upscaled product is enough even without an
    // upscaled mask.
    const imaging::Photo& image = config.smart_upscale && entry.upscaled_prod ? *entry.upscaled_prod : lit;
    logging::info(kTarget, "[export] route: bg=None, no presets — saving {}x{} directly", imaging::width_of(image),
                  imaging::height_of(image));
    auto written = write(image, names.directory / names.single_file, config);
    if (!written) return std::unexpected(std::move(written.error()));
    return single_file(std::move(*written));
  }
  return export_frames(entry, lit, depth, config, names, use_upscaled);
}

// Fills the cache for this path and reports whether the photo could be loaded; a photo already
// cached is not loaded again.
std::expected<void, std::string> load_photo(cache::PreviewCaches& caches, std::string_view image_path,
                                            const ProcessingConfig& config) {
  auto found = find_or_create_entry(caches, image_path, config);
  if (!found) return std::unexpected(std::move(found.error()));
  return {};
}

std::expected<void, std::string> prepare_cut_out(models::background::BackgroundRemover& remover,
                                                 cache::PreviewCaches& caches, std::string_view image_path,
                                                 const ProcessingConfig& config, models::session::RunStop* stop) {
  auto found = find_or_create_entry(caches, image_path, config);
  if (!found) return std::unexpected(std::move(found.error()));
  // Stores the mask in the entry, where a later export_photo with the same model id finds it. The
  // stop handle reaches the model run from here, while export_photo passes none. If the config
  // wants no cut-out, an opaque mask is stored when none is cached.
  return ensure_mask(**found, &remover, config, stop);
}

}  // namespace brisquel::pipeline::exporting
