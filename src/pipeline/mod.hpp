#pragma once
// What the preview, export and batch pipelines share: the host they report through, and the
// small rules about options that all three apply.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/events.hpp"
#include "base/records.hpp"

namespace brisquel::pipeline {

namespace layer_store {
struct LayerStore;
}

// What the pipeline needs of the desktop application: where progress events go and where the program's resources
// (the shipped exposure model) are. Callers without a desktop shell pass no host at all.
struct PipelineHost {
  events::EventSink emit;                             // may be empty: events are then dropped
  std::optional<std::filesystem::path> resource_dir;  // the program's resource folder, when known
  // Set: the preview's layers are put into this store as raw pixels and named in the result instead of sent as
  // PNG text.
  layer_store::LayerStore* raw_layers = nullptr;
};

// Sends `preview-progress` with the step text and percent; nothing without a host or a sink.
void emit_preview_progress(const PipelineHost* app, std::string_view step, uint32_t percent);

// The exposure model under the host's resource folder (none without a host); see resolve_iat_model_path.
std::optional<std::filesystem::path> resolve_iat_model_path(const PipelineHost* app);

// "None", "Transparent", "White", "Black", "Custom", "Gradient", "Image" or "Preset": the names log lines use.
std::string_view bg_type_variant_name(BgType type);

// The shadow types that read a depth map.
constexpr bool is_depth_shadow(ShadowType type) {
  return type == ShadowType::Realistic || type == ShadowType::HyperRealistic;
}

// True when the photo is to be cut out: background removal on and a background other than "none".
constexpr bool wants_cut_out(const ProcessingConfig& config) {
  return config.remove_bg && config.background.bg_type != BgType::None;
}

// Share of the canvas the product's box may take: the fixed fill of a chosen preset that has one (Amazon Main's 85 %),
// otherwise productFillPercent / 100 clamped into 0.05 .. 1.0.
float fill_fraction(const ProcessingConfig& config);

// Scale that fits a bw x bh product box into `fill` of a width x height canvas, never above 4: the smaller of the
// two ratios, a NaN ratio ignored (single precision).
float fit_scale(float fill, uint32_t width, uint32_t height, uint32_t bw, uint32_t bh);

// Makes freed image buffers stay with the process: photos are tens of megabytes per image, and a fresh mapping
// faults every 4 KiB page in again on first touch, which dominates a full-resolution export when every step maps
// its buffers anew. Large blocks come from the heap instead, and the heap is not shrunk after every photo. The heap
// is grown up front in address space only and asks for transparent huge pages, so the first touch of a buffer
// faults once per 2 MiB instead of once per 4 KiB. Call once at start-up, before any thread starts.
void keep_freed_image_memory();

// The window mode's heap settings, measured over a long desktop session (bench_session): those of the console
// modes, with freed memory handed back by return_freed_memory when the session moves on from its photos. Call once
// at start-up, before any thread starts.
void tune_heap_for_window();

// Hands the heap's free pages back to the system, wherever in the heap they lie. Blocks used again afterwards fault
// in afresh, so this is for moments when the work that used them is over.
void return_freed_memory();

// The preview cache key of a photo path: the path as given. A backslash is an ordinary file-name character here
// and letter case counts, so paths that differ in either are different photos.
std::string cache_key(std::string_view path);

}  // namespace brisquel::pipeline
