#include "pipeline/layer_store.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brisquel::pipeline::layer_store {

namespace {

size_t size_of(const Pixels& p) { return p->data.size(); }

// Moves the entry's token to the front of the use order. Needs the lock.
void mark_newest(LayerStore& store, LayerStore::Entry& entry) {
  store.by_use.splice(store.by_use.begin(), store.by_use, entry.use);
}

// Needs the lock.
void drop_beyond_cap(LayerStore& store) {
  while (store.bytes > store.cap_bytes && store.by_use.size() > kNewestKept) {
    const auto it = store.entries.find(store.by_use.back());
    store.bytes -= size_of(it->second.pixels);
    store.entries.erase(it);
    store.by_use.pop_back();
  }
}

}  // namespace

std::string token_of(const imaging::RgbaImage& image) {
  const std::string_view bytes(reinterpret_cast<const char*>(image.data.data()), image.data.size());
  return fmt::format("{:016x}-{:x}x{:x}", std::hash<std::string_view>{}(bytes), image.width, image.height);
}

std::string put(LayerStore& store, imaging::RgbaImage pixels) {
  std::string token = token_of(pixels);
  auto shared = std::make_shared<const imaging::RgbaImage>(std::move(pixels));
  std::lock_guard lock(store.mutex);
  if (auto it = store.entries.find(token); it != store.entries.end()) {
    mark_newest(store, it->second);
    return token;
  }
  store.by_use.push_front(token);
  store.bytes += size_of(shared);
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
  std::lock_guard lock(store.mutex);
  const auto it = store.entries.find(token);
  return it == store.entries.end() ? nullptr : it->second.pixels;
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
