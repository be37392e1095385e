#pragma once
// Preview layers kept as raw pixels for the page to fetch by name: a bounded store shared by the preview (which
// puts) and the window's page server (which only reads). Thread-safe; its lock is its own, never the desktop
// state's, and is held only to find, insert or drop an entry.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "imaging/imaging.hpp"

namespace brisquel::pipeline::layer_store {

// 128 MiB: about 22 cut-outs or canvas shadows of 1200 x 1200, the last ten or more photos previewed.
inline constexpr size_t kDefaultCapBytes = size_t{128} << 20;
// The newest entries, put or named again, are never dropped whatever the cap: a preview names at most two layers
// (the cut-out and the canvas shadow), so those of the last four previews stay fetchable while the page may still
// be fetching them.
inline constexpr size_t kNewestKept = 8;

// Straight-alpha RGBA rows, tightly packed (width * 4 bytes each); never changed once stored.
using Pixels = std::shared_ptr<const imaging::RgbaImage>;

struct LayerStore {
  explicit LayerStore(size_t cap = kDefaultCapBytes) : cap_bytes(cap) {}

  const size_t cap_bytes;
  std::mutex mutex;
  size_t bytes = 0;               // under `mutex`
  std::list<std::string> by_use;  // tokens, most recently put or named first
  struct Entry {
    Pixels pixels;
    std::list<std::string>::iterator use;
  };
  struct TokenHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, TokenHash, std::equal_to<>> entries;
};

// The name of a layer's pixels: the same for the same size and bytes.
std::string token_of(const imaging::RgbaImage& image);

// Keeps `pixels` under its token as the newest entry (an entry already there is only marked newest), then drops
// the least recently used entries beyond the cap, sparing the kNewestKept newest. Returns the token.
std::string put(LayerStore& store, imaging::RgbaImage pixels);

// Marks the entry newest as put does; false (and nothing changed) when it is not held.
bool name_again(LayerStore& store, std::string_view token);

// The pixels under `token`, or none (also for a token that is not well formed). What is returned stays valid after
// the entry is dropped.
Pixels find(LayerStore& store, std::string_view token);

// Drops every entry (pixels handed out stay valid).
void clear(LayerStore& store);

// The bytes held, for logs and tests.
size_t held_bytes(LayerStore& store);

// A token as put returns it: lowercase hex digits, 'x' and '-', at most 64 characters. Everything else is refused
// before any lookup.
bool well_formed(std::string_view token);

}  // namespace brisquel::pipeline::layer_store
