#include "pipeline/cache.hpp"

namespace brisquel::pipeline::cache {
namespace {

constexpr uint64_t kMb = 1048576;

template <typename Image>
uint64_t mb_of(const std::optional<Image>& image) {
  return image ? static_cast<uint64_t>(image->data.size() * sizeof(typename Image::Sample)) / kMb : 0;
}

uint64_t mb_of(const std::optional<imaging::Photo>& photo) {
  return photo ? static_cast<uint64_t>(imaging::byte_size(*photo)) / kMb : 0;
}

}  // namespace

std::array<uint64_t, 13> cache_layer_sizes(const PreviewCacheEntry& e) {
  return {
      static_cast<uint64_t>(imaging::byte_size(e.original)) / kMb,
      static_cast<uint64_t>(e.orig_b64.size()) / kMb,
      mb_of(e.mask),
      mb_of(e.pre_mask),
      mb_of(e.lit),
      mb_of(e.rgba),
      mb_of(e.shadow),
      mb_of(e.depth),
      mb_of(e.canvas_shadow),
      mb_of(e.bg_img),
      mb_of(e.bg_orig),
      mb_of(e.upscaled_prod),
      mb_of(e.upscaled_mask),
  };
}

}  // namespace brisquel::pipeline::cache
