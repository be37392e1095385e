// Commands on one photo's preview held in the desktop state: the processed preview, the unprocessed photo, a
// quarter turn, and the mask touch-ups. The caller holds the state's lock.
#include <chrono>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/memory_debug.hpp"
#include "base/text.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/photo_step.hpp"
#include "imaging/crop.hpp"
#include "models/residency.hpp"
#include "pipeline/cache.hpp"
#include "pipeline/encoding.hpp"
#include "pipeline/layer_store.hpp"
#include "pipeline/preview.hpp"

namespace brisquel::commands {

namespace {

using Strings = std::vector<std::string>;

// The returned lambda holds the AppHandle by reference, so it may only be used while that handle
// lives; here it is passed on as a temporary to calls made during a command.
models::residency::ModelsDirResolver models_resolver(const AppHandle& app) {
  return [&app] { return app.models_dir(); };
}

PipelineSeam::PreviewFn preview_step(const AppHandle& app, bool composite) {
  // A preview function set on the seam replaces the pipeline call altogether, and the composite
  // choice is then not passed on.
  if (app.seam.preview) return app.seam.preview;
  return [composite](models::background::BackgroundRemover* remover, models::depth::DepthEstimator* depth,
                     pipeline::cache::PreviewCaches& caches, std::string_view image_path,
                     const ProcessingConfig& config, bool force, const pipeline::PipelineHost* host) {
    return pipeline::preview::process_single_preview(remover, depth, caches, image_path, config, force, host,
                                                     composite);
  };
}

// Loads the estimator only for a depth-based shadow type; for other types this succeeds without
// touching the state, so callers can run it unconditionally.
std::expected<void, std::string> ensure_depth_for(AppState& state, const AppHandle& app, const ProcessingConfig& c) {
  if (!pipeline::is_depth_shadow(c.shadow.shadow_type)) return {};
  return ensure_depth_estimator(state, models_resolver(app));
}

// The unprocessed photo as the page shows it before any processing: only the preview, the original and the
// fitted size are set.
Outcome photo_only_result(pipeline::cache::PreviewCacheEntry& entry) {
  // Nothing has been processed yet, so the same encoded text fills both the preview and the
  // original.
  auto encoded = pipeline::cache::original_preview(entry);
  if (!encoded) return std::unexpected(encoded.error());
  // The reported size is fitted from the full photo size, not read back from the encoded image.
  const auto [photo_w, photo_h] = pipeline::cache::photo_size(entry);
  auto [w, h] = pipeline::encoding::fit_size(photo_w, photo_h);
  PreviewResult result;
  result.preview_base64 = *encoded;
  result.original_base64 = *encoded;
  result.preview_width = w;
  result.preview_height = h;
  return serialize_preview_result(result);
}

// A short name of a layer's text, the same for the same text.
std::string layer_token(std::string_view text) {
  // Sixteen hex digits of the hash, a dash, then the length in hex, so a text of 255 bytes ends in
  // "-ff". std::hash is only promised to be stable within one run of the program, so a name must
  // not be kept across runs.
  return fmt::format("{:016x}-{:x}", std::hash<std::string_view>{}(text), text.size());
}

// Names each layer; the texts the page holds under those names (`known`) are left out.
void leave_out_known(PreviewResult& r, const std::vector<std::string>& known) {
  const auto held = [&](const std::string& token) { return std::ranges::find(known, token) != known.end(); };
  // A layer that is absent gets no name. A layer the page already holds keeps its name but loses
  // its text, which tells the page to reuse its own copy.
  const auto name = [&](std::optional<std::string>& text, std::optional<std::string>& token) {
    if (!text) return;
    token = layer_token(*text);
    if (held(*token)) text.reset();
  };
  name(r.product_base64, r.product_token);
  name(r.shadow_base64, r.shadow_token);
  name(r.background_base64, r.background_token);
  // The original is a plain string rather than an optional, so empty stands for absent and it
  // can't go through the lambda above.
  if (r.original_base64.empty()) return;
  // The name has to be taken before the text is cleared, since it is computed from that text.
  r.original_token = layer_token(r.original_base64);
  if (held(*r.original_token)) r.original_base64.clear();
}

// The layers the page holds (`knownLayers`), whether it fetches the cut-out as raw pixels (`rawLayers`) and whether
// it shows the composed preview (`composite`).
std::expected<ReplyForm, std::string> reply_form_arg(const Args& a) {
  BRISQUEL_ARG(known, a.optional("knownLayers", read_strings));
  BRISQUEL_ARG(raw, a.optional("rawLayers", read_bool));
  BRISQUEL_ARG(composite, a.optional("composite", read_bool));
  // A page that sends none of the three gets the fullest reply: no layer left out, no raw pixels,
  // and the composed preview included.
  return ReplyForm{known.value_or(Strings{}), raw.value_or(false), composite.value_or(true)};
}

// Takes the result by value because layer texts are removed from it before it is serialized. An
// error passes through unchanged.
Outcome preview_reply(std::expected<PreviewResult, std::string> result, const ReplyForm& form) {
  if (!result) return std::unexpected(result.error());
  leave_out_known(*result, form.known);
  return serialize_preview_result(*result);
}

// The crop origin that the last preview reported: the top-left corner of the mask's product box (0, 0 without a
// product).
std::pair<uint32_t, uint32_t> crop_origin(pipeline::cache::PreviewCacheEntry& entry) {
  // The box follows the mask, so callers read the origin before they edit the mask: the page's
  // coordinates refer to the box of the preview it was last shown.
  const crop::CropBox& box = pipeline::cache::mask_geometry(entry).box;
  return {box.x, box.y};
}

}  // namespace

std::string gpu_memory_advice(std::string_view failure) {
  return fmt::format(
      "Not enough GPU memory to process this photo. Close other apps that use the GPU (for example Chrome) and try "
      "again. ({})",
      failure);
}

// Text that is not recognised as a GPU memory failure comes back unchanged; a recognised one is
// kept in parentheses at the end of the advice.
std::string advise_on_gpu_oom(std::string text) {
  if (models::session::is_gpu_oom_error(text)) return gpu_memory_advice(text);
  return text;
}

// Collects a cut-out prepared during the previous preview, loads the models this config needs,
// puts the prepared entry into the cache, runs the step and shapes the reply. A model that fails
// to load ends the command before any processing.
Outcome process_single_preview(AppState& state, const AppHandle& app, const std::string& image_path,
                               const ProcessingConfig& config, bool force_bg_removal,
                               const std::optional<NextPhoto>& next, const ReplyForm& form) {
  const std::string key = pipeline::cache_key(image_path);
  // This photo when the run's previous preview prepared it.
  std::optional<pipeline::cache::PreviewCacheEntry> prepared =
      take_photo_ahead(state, key, config.bg_model_id, config.source_rotation);
  // A forced removal is ignored when the background type is None. Without removal no remover is
  // loaded here, and the step runs once with whatever models are resident.
  const bool removal = force_bg_removal && config.background.bg_type != BgType::None;
  if (removal) {
    if (auto loaded = ensure_bg_model(state, models_resolver(app), config.bg_model_id); !loaded)
      return std::unexpected(loaded.error());
  }
  if (auto depth = ensure_depth_for(state, app, config); !depth) return std::unexpected(depth.error());
  // An entry already in the cache wins and the prepared one is dropped, so mask touch-ups held in
  // the existing entry are not overwritten.
  if (prepared && !state.preview_caches.contains(key)) {
    logging::debug(pipeline::preview::kTarget, "[preview] prepared beside the previous photo: {}", key);
    pipeline::cache::add_entry(state.preview_caches, key, std::move(*prepared));
  }
  pipeline::cache::log_memory_snapshot("before_process_single", state.preview_caches);

  // The step receives a pointer to this handle, so it must stay alive until run_photo_step has
  // returned.
  const pipeline::PipelineHost handle = app.pipeline_host(form.raw);
  auto step = preview_step(app, form.composite);
  // May be called a second time for the same photo when a GPU memory failure leads to a retry, so
  // it must not move from or use up anything it captures.
  auto run = [&](models::background::BackgroundRemover* remover, models::depth::DepthEstimator* depth,
                 pipeline::cache::PreviewCaches& caches) {
    return step(remover, depth, caches, image_path, config, force_bg_removal, &handle);
  };

  // The run's next photo is cut out beside the rest of this preview: this photo's mask first.
  const bool beside = next && removal && pipeline::wants_cut_out(config) && !app.seam.preview &&
                      cut_out_and_start_next(state, app, image_path, config, *next);
  // With `beside` true, a GPU memory failure first drops the next photo's preparation and then
  // retries this one. Otherwise `removal` decides between the GPU retry and a single plain run.
  std::expected<PreviewResult, std::string> result =
      run_photo_step(state, models_resolver(app), config.bg_model_id, beside, removal, run);
  // The advice is added only after the step has finished, because run_photo_step inspects the raw
  // error text to decide whether to retry.
  if (!result) result = std::unexpected(advise_on_gpu_oom(std::move(result.error())));
  pipeline::cache::log_memory_snapshot("after_process_single", state.preview_caches);
  return preview_reply(std::move(result), form);
}

Bound process_single_preview_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(path, a.required("imagePath", read_path));
  BRISQUEL_ARG(config, a.required("config", read_config));
  BRISQUEL_ARG(force, a.required("forceBgRemoval", read_bool));
  BRISQUEL_ARG(next, next_photo_arg(a));
  BRISQUEL_ARG(form, reply_form_arg(a));
  // The arguments are captured by value and the handle through its shared pointer, because the
  // work runs after this function has returned.
  return Work{.with_state = [app, path, config, force, next, form](AppState& s) {
    return process_single_preview(s, *app, path, config, force, next, form);
  }};
}

// Returns rows of a held raw layer as a JSON string of base64. Without a count, the band runs from
// the first row to the end of the layer.
Outcome preview_layer(const AppHandle& app, const std::string& token, std::optional<uint32_t> first_row,
                      std::optional<uint32_t> row_count) {
  const pipeline::layer_store::Pixels pixels = pipeline::layer_store::find(*app.layers, token);
  if (!pixels) return std::unexpected(std::string("The preview layer is no longer held"));
  // A band of rows: a large layer comes in several replies, none of which holds the page long.
  const uint64_t first = first_row.value_or(0), count = row_count.value_or(pixels->height - first_row.value_or(0));
  // For 100 rows, first row 90 without a count gives 10 rows, and 90 + 10 = 100 is accepted. First
  // row 120 makes the default count wrap below zero in 32 bits, but the first test already refuses
  // it. The sum is taken in 64 bits, so it can't wrap. An empty band is refused too.
  if (first >= pixels->height || count == 0 || first + count > pixels->height)
    return std::unexpected(
        fmt::format("Rows {}..{} lie outside the layer of {} rows", first, first + count, pixels->height));
  // Four bytes per pixel, rows stored without gaps: at width 1000 a row takes 4000 bytes and row
  // 10 starts at byte 40000. Widening to size_t first keeps the product out of 32-bit arithmetic.
  const size_t row_bytes = size_t{pixels->width} * 4;
  // Base64 needs no escaping inside a JSON string.
  const std::string text =
      text::base64_encode(std::span<const uint8_t>(pixels->data.data() + first * row_bytes, count * row_bytes));
  std::string out;
  // Room for the text and its two quotes, so the string is not reallocated while a large band is
  // appended.
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

Bound preview_layer_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(token, a.required("token", read_string));
  BRISQUEL_ARG(first_row, a.optional("firstRow", read_u32));
  BRISQUEL_ARG(row_count, a.optional("rowCount", read_u32));
  // Uses `run` instead of `with_state`: the layer store is reached through the handle, so no
  // AppState is needed to fetch pixels.
  return Work{.run = [app, token, first_row, row_count] { return preview_layer(*app, token, first_row, row_count); }};
}

// Shows a photo before processing, loading it into the cache if needed. The rotation counts only
// when the photo is loaded here; an entry already cached is shown as it stands.
Outcome load_original_preview(AppState& state, const std::string& image_path, std::optional<uint32_t> rotation) {
  const std::string key = pipeline::cache_key(image_path);
  // A photo whose full-size data was dropped still has its encoded preview: nothing is loaded again for it.
  if (auto it = state.preview_caches.find(key); it != state.preview_caches.end() && !it->second.orig_b64.empty())
    return photo_only_result(it->second);
  auto found = pipeline::cache::use_entry(state.preview_caches, key);
  // Two different outcomes: an error means the lookup itself failed, while a null pointer means no
  // entry is cached, which here leads to a load.
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) {
    auto entry = pipeline::cache::load_cache_entry(image_path, rotation.value_or(0), true);
    if (!entry) return std::unexpected(entry.error());
    *found = &pipeline::cache::add_entry(state.preview_caches, key, std::move(*entry));
  }
  return photo_only_result(**found);
}

Bound load_original_preview_handler(const Args& a, const std::shared_ptr<AppHandle>&) {
  BRISQUEL_ARG(path, a.required("imagePath", read_path));
  BRISQUEL_ARG(rotation, a.optional("sourceRotation", read_u32));
  return Work{.with_state = [path, rotation](AppState& s) { return load_original_preview(s, path, rotation); }};
}

// Turns the cached photo in place by a quarter. Unlike load_original_preview it never loads a
// photo, so one that is not cached is an error.
Outcome rotate_source(AppState& state, const std::string& image_path, bool clockwise) {
  const std::string key = pipeline::cache_key(image_path);
  auto found = pipeline::cache::use_entry(state.preview_caches, key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::unexpected(fmt::format("No cached image for {}", key));
  if (auto turned = pipeline::cache::rotate_cached_source(**found, clockwise); !turned)
    return std::unexpected(turned.error());
  // Built after the turn, so the picture and the fitted size describe the turned photo.
  return photo_only_result(**found);
}

Bound rotate_source_handler(const Args& a, const std::shared_ptr<AppHandle>&) {
  BRISQUEL_ARG(path, a.required("imagePath", read_path));
  BRISQUEL_ARG(clockwise, a.required("clockwise", read_bool));
  return Work{.with_state = [path, clockwise](AppState& s) { return rotate_source(s, path, clockwise); }};
}

// ---- Mask touch-ups ----

namespace {

constexpr std::string_view kNoMask = "No mask available — run background removal first";

// The entry to edit, after the depth estimator is resident when the shadow needs it; keeps the pre-edit mask.
std::expected<pipeline::cache::PreviewCacheEntry*, std::string> entry_for_edit(AppState& state, const AppHandle& app,
                                                                               const std::string& image_path,
                                                                               const ProcessingConfig& config,
                                                                               std::string missing_text) {
  // Done before the entry is looked up or changed, so a failed model load leaves the mask and its
  // kept copy as they were.
  if (auto depth = ensure_depth_for(state, app, config); !depth) return std::unexpected(depth.error());
  auto found = pipeline::cache::use_entry(state.preview_caches, pipeline::cache_key(image_path));
  if (!found) return std::unexpected(found.error());
  // The wording comes from the caller, since each edit command reports a missing entry in its own
  // words.
  if (*found == nullptr) return std::unexpected(std::move(missing_text));
  auto& entry = **found;
  if (!entry.mask) return std::unexpected(std::string(kNoMask));
  // Copied only when no copy exists yet, so after several strokes it still holds the mask from
  // before the first one. That is what reset_mask_refinement restores. It must be a copy, because
  // the edit goes on to change `mask` itself.
  if (!entry.pre_mask) entry.pre_mask = *entry.mask;
  return &entry;
}

// Shared last step of the touch-ups: drops what was derived from the old mask, renders again from
// the cached entry and shapes the reply. The mask must already be in its final state when this is
// called.
Outcome rebuild(AppState& state, const AppHandle& app, pipeline::cache::PreviewCacheEntry& entry,
                const ProcessingConfig& config, const ReplyForm& form) {
  pipeline::preview::StageClock stage;
  // Must come before the rebuild, or results computed from the previous mask could be reused.
  pipeline::cache::invalidate_after_mask(entry);
  stage("invalidate");
  const pipeline::PipelineHost handle = app.pipeline_host(form.raw);
  // The estimator may be null here; the callers have already loaded it if the config's shadow
  // needs depth.
  auto result = pipeline::preview::rebuild_and_encode(
      entry, state.models.depth_estimator ? &*state.models.depth_estimator : nullptr, config, &handle, form.composite);
  // Restarts the stage clock so that "reply" measures only the shaping of the reply and not the
  // rebuild before it.
  stage.last = std::chrono::steady_clock::now();
  Outcome reply = preview_reply(std::move(result), form);
  stage("reply");
  return reply;
}

}  // namespace

Outcome apply_brush_stroke(AppState& state, const AppHandle& app, const std::string& image_path,
                           const BrushStroke& stroke, const ProcessingConfig& config, const ReplyForm& form) {
  // Measures the whole command, while `stage` times the single steps.
  const auto started = std::chrono::steady_clock::now();
  pipeline::preview::StageClock stage;
  auto entry = entry_for_edit(state, app, image_path, config,
                              fmt::format("No preview cache for this image: {}", pipeline::cache_key(image_path)));
  if (!entry) return std::unexpected(entry.error());
  stage("edit_entry");
  // Read before painting: a stroke can change the mask's box, and the points were given relative
  // to the old one.
  auto [x0, y0] = crop_origin(**entry);
  // Points are product pixels, shifted to photo pixels; values the shift could overflow are refused, not moved.
  constexpr int64_t kLimit = INT64_C(1) << 62;
  // An origin is below 2^32, so a coordinate within 2^62 either way can be shifted without
  // overflowing 64 bits. All points are checked before any is painted, so a refused stroke leaves
  // the mask unchanged.
  for (const auto& p : stroke.pixels)
    if (p.x < -kLimit || p.x > kLimit || p.y < -kLimit || p.y > kLimit)
      return std::unexpected(fmt::format("A brush point lies too far outside the photo: [{}, {}]", p.x, p.y));
  // The number of points is checked before memory is reserved for the shifted copy.
  if (auto ok = pipeline::cache::check_stroke_points(stroke.pixels.size()); !ok) return std::unexpected(ok.error());
  std::vector<StrokePoint> points;
  points.reserve(stroke.pixels.size());
  // With the box at (120, 40), the point (-5, 10) becomes (115, 50). Negative points are valid:
  // they lie left of or above the product box but can still be on the photo.
  for (const auto& p : stroke.pixels) points.push_back({p.x + x0, p.y + y0});
  if (auto painted = pipeline::cache::paint_brush_stroke(**entry, points, stroke.value, stroke.radius); !painted)
    return std::unexpected(painted.error());
  stage("stroke");
  Outcome reply = rebuild(state, app, **entry, config, form);
  logging::trace(pipeline::preview::kTarget, "[preview] apply_brush_stroke total: {}ms",
                 models::session::whole_ms_since(started));
  return reply;
}

Bound apply_brush_stroke_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(path, a.required("imagePath", read_path));
  BRISQUEL_ARG(stroke, a.required("stroke", read_stroke));
  BRISQUEL_ARG(config, a.required("config", read_config));
  BRISQUEL_ARG(form, reply_form_arg(a));
  return Work{.with_state = [app, path, stroke, config, form](AppState& s) {
    return apply_brush_stroke(s, *app, path, stroke, config, form);
  }};
}

// Fills the mask from one sampled pixel, given relative to the product box like the brush points,
// then renders the preview again.
Outcome apply_smart_selection(AppState& state, const AppHandle& app, const std::string& image_path,
                              const SmartSelection& selection, const ProcessingConfig& config, const ReplyForm& form) {
  auto entry = entry_for_edit(state, app, image_path, config, "No preview cache for this image");
  if (!entry) return std::unexpected(entry.error());
  auto [x0, y0] = crop_origin(**entry);
  // A sum beyond 32 bits lies outside every photo: keep it there instead of wrapping onto the photo.
  uint64_t x = uint64_t{selection.sample_x} + x0;
  uint64_t y = uint64_t{selection.sample_y} + y0;
  // With sample_x 4294967290 and an origin of 10 the sum is 4294967300, which would wrap to column
  // 4 in 32 bits. Such a sample skips the fill but not the rebuild, so the page still gets a
  // normal reply with the mask unchanged.
  if (x <= UINT32_MAX && y <= UINT32_MAX)
    pipeline::cache::apply_selection_fill(**entry, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                          selection.tolerance, selection.value);
  return rebuild(state, app, **entry, config, form);
}

Bound apply_smart_selection_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(path, a.required("imagePath", read_path));
  BRISQUEL_ARG(selection, a.required("selection", read_selection));
  BRISQUEL_ARG(config, a.required("config", read_config));
  BRISQUEL_ARG(form, reply_form_arg(a));
  return Work{.with_state = [app, path, selection, config, form](AppState& s) {
    return apply_smart_selection(s, *app, path, selection, config, form);
  }};
}

// Does its own lookup instead of using entry_for_edit, which would store a fresh copy of the
// current mask and demand that a mask exists.
Outcome reset_mask_refinement(AppState& state, const AppHandle& app, const std::string& image_path,
                              const ProcessingConfig& config, const ReplyForm& form) {
  if (auto depth = ensure_depth_for(state, app, config); !depth) return std::unexpected(depth.error());
  auto found = pipeline::cache::use_entry(state.preview_caches, pipeline::cache_key(image_path));
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::unexpected(std::string("No preview cache"));
  auto& entry = **found;
  // Without a kept copy there has been no touch-up to undo; the preview is still rebuilt and
  // returned.
  if (entry.pre_mask) {
    entry.mask = std::move(entry.pre_mask);
    // Needed after the move: a moved-from optional still counts as holding a value, so the next
    // edit would skip taking its copy and a later reset would restore emptied data.
    entry.pre_mask.reset();
  }
  return rebuild(state, app, entry, config, form);
}

Bound reset_mask_refinement_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(path, a.required("imagePath", read_path));
  BRISQUEL_ARG(config, a.required("config", read_config));
  BRISQUEL_ARG(form, reply_form_arg(a));
  return Work{.with_state = [app, path, config, form](AppState& s) {
    return reset_mask_refinement(s, *app, path, config, form);
  }};
}

}  // namespace brisquel::commands
