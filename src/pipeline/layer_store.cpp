/*
 * Stores layers under a name derived from their content, so putting equal pixels twice keeps one
 * copy. The map, the use list and the byte count describe the same set of entries and change
 * together under the store's mutex. Putting or naming a layer moves it to the front of the list,
 * and dropping takes from the back; a lookup leaves the order alone.
 */
#include "pipeline/layer_store.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace brisquel::pipeline::layer_store {

namespace {

size_t size_of(const Pixels& p) { return p->data.size(); }

// Moves the entry's token to the front of the use order. Needs the lock.
void mark_newest(LayerStore& store, LayerStore::Entry& entry) {
  // Splicing relinks the node without copying it, so the iterator kept in the entry stays valid.
  store.by_use.splice(store.by_use.begin(), store.by_use, entry.use);
}

// Needs the lock.
void drop_beyond_cap(LayerStore& store) {
  // With eight or fewer entries the loop stops even above the cap, so a put never drops its own
  // layer.
  while (store.bytes > store.cap_bytes && store.by_use.size() > kNewestKept) {
    const auto it = store.entries.find(store.by_use.back());
    store.bytes -= size_of(it->second.pixels);
    store.entries.erase(it);
    store.by_use.pop_back();
  }
}

}  // namespace

std::string token_of(const imaging::RgbaImage& image) {
  // A layer's megabytes are hashed in pieces on all cores, and the pieces' hashes in their order.
  constexpr size_t kPiece = size_t{256} << 10;
  const auto* data = reinterpret_cast<const char*>(image.data.data());
  const size_t size = image.data.size();
  // Rounded up: 1200 x 1200 RGBA is 5,760,000 bytes, hence 22 pieces, the last one shorter.
  const int64_t pieces = static_cast<int64_t>((size + kPiece - 1) / kPiece);
  std::vector<size_t> hashes(static_cast<size_t>(pieces));
#pragma omp parallel for schedule(static) if (pieces > 1)
  for (int64_t i = 0; i < pieces; ++i) {
    const size_t from = static_cast<size_t>(i) * kPiece;
    hashes[static_cast<size_t>(i)] =
        std::hash<std::string_view>{}(std::string_view(data + from, std::min(kPiece, size - from)));
  }
  const std::string_view all(reinterpret_cast<const char*>(hashes.data()), hashes.size() * sizeof(size_t));
  // The size is part of the name because the hash sees only bytes: 2 x 8 and 4 x 4 images can hold
  // the same ones.
  return fmt::format("{:016x}-{:x}x{:x}", std::hash<std::string_view>{}(all), image.width, image.height);
}

std::string put(LayerStore& store, imaging::RgbaImage pixels) {
  std::string token = token_of(pixels);
  auto shared = std::make_shared<const imaging::RgbaImage>(std::move(pixels));
  // Hashing is done before locking, so readers don't wait for it.
  std::lock_guard lock(store.mutex);
  if (auto it = store.entries.find(token); it != store.entries.end()) {
    mark_newest(store, it->second);
    return token;
  }
  store.by_use.push_front(token);
  store.bytes += size_of(shared);
  // Needs the token pushed first: begin() is its node.
  store.entries.emplace(token, LayerStore::Entry{std::move(shared), store.by_use.begin()});
  drop_beyond_cap(store);
  return token;
}

bool name_again(LayerStore& store, std::string_view token) {
  std::lock_guard lock(store.mutex);
  const auto it = store.entries.find(token);
  if (it == store.entries.end()) return false;
  mark_newest(store, it->second);
  return true;
}

Pixels find(LayerStore& store, std::string_view token) {
  if (!well_formed(token)) return nullptr;
  std::lock_guard lock(store.mutex);
  const auto it = store.entries.find(token);
  // The pointer is copied under the lock, so a concurrent drop can't free the pixels.
  return it == store.entries.end() ? nullptr : it->second.pixels;
}

void clear(LayerStore& store) {
  std::lock_guard lock(store.mutex);
  store.entries.clear();
  store.by_use.clear();
  store.bytes = 0;
}

size_t held_bytes(LayerStore& store) {
  std::lock_guard lock(store.mutex);
  return store.bytes;
}

bool well_formed(std::string_view token) {
  return !token.empty() && token.size() <= 64 && std::ranges::all_of(token, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == 'x' || c == '-';
  });
}

}  // namespace brisquel::pipeline::layer_store
