#include "pipeline/mod.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "imaging/crop.hpp"
#include "models/lighting_iat.hpp"

namespace brisquel::pipeline {

void emit_preview_progress(const PipelineHost* app, std::string_view step, uint32_t percent) {
  if (app == nullptr || !app->emit) return;
  const EventJson event =
      preview_progress_to_json(events::kPreviewProgress, PreviewProgress{std::string(step), percent});
  app->emit(event.event, event.payload);
}

std::optional<std::filesystem::path> resolve_iat_model_path(const PipelineHost* app) {
  if (app == nullptr) return std::nullopt;
  return models::lighting_iat::resolve_iat_model_path(app->resource_dir);
}

std::string_view bg_type_variant_name(BgType type) {
  switch (type) {
    case BgType::None:
      return "None";
    case BgType::Transparent:
      return "Transparent";
    case BgType::White:
      return "White";
    case BgType::Black:
      return "Black";
    case BgType::Custom:
      return "Custom";
    case BgType::Gradient:
      return "Gradient";
    case BgType::Image:
      return "Image";
    case BgType::Preset:
      return "Preset";
  }
  return "None";
}

float fill_fraction(const ProcessingConfig& config) {
  if (const crop::CropPreset* fixed = crop::fill_fixing_preset(config.crop_presets))
    return static_cast<float>(fixed->fixed_fill_percent) / 100.0f;
  return std::clamp(static_cast<float>(config.product_fill_percent) / 100.0f, 0.05f, 1.0f);
}

float fit_scale(float fill, uint32_t width, uint32_t height, uint32_t bw, uint32_t bh) {
  const float by_width = fill * static_cast<float>(width) / static_cast<float>(bw);
  const float by_height = fill * static_cast<float>(height) / static_cast<float>(bh);
  return std::fmin(std::fmin(by_width, by_height), 4.0f);
}

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// The first line of a small system file, "" when it cannot be read.
std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Huge pages can be had on request, and untouched address space is not charged against a strict commit limit.
bool huge_page_heap_wanted() {
  const std::string modes = first_line("/sys/kernel/mm/transparent_hugepage/enabled");
  const bool on = modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
  return on && first_line("/proc/sys/vm/overcommit_memory") != "2";
}

// Grows the heap by `reserve` bytes of address space (nothing is touched) and asks for transparent huge pages over
// all of it. A first touch of a fresh 4 KiB page costs a fault each, and on virtual machines a costly one: a 24 MP
// photo's buffers fault in tens of thousands of times. In 2 MiB pages that is a few hundred. Where huge pages are
// off, the commit limit is strict or the heap cannot grow, nothing changes.
void reserve_huge_page_heap(size_t reserve) {
  if (!huge_page_heap_wanted()) return;
  char* const start = static_cast<char*>(sbrk(0));
  if (start == reinterpret_cast<char*>(-1)) return;
  void* volatile block = malloc(reserve);
  free(block);
  const auto begin = (reinterpret_cast<uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = reinterpret_cast<uintptr_t>(sbrk(0)) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void keep_freed_image_memory() {
  // Blocks below 1 GiB come from the heap, and up to 1 GiB of free heap is kept for the next photo. One heap for
  // every thread: a photo prepared on another thread reuses the same free blocks instead of growing a heap of its
  // own.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_ARENA_MAX, 1);
  reserve_huge_page_heap(size_t{1000} << 20);
}

void tune_heap_for_window() {
  // Trimming the heap whenever its top grows free made every photo after it fault its pages in again; the window
  // hands memory back at the points where the session has moved on instead (return_freed_memory).
  keep_freed_image_memory();
}

void return_freed_memory() { malloc_trim(0); }

std::string cache_key(std::string_view path) { return std::string(path); }

}  // namespace brisquel::pipeline
