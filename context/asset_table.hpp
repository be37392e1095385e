#pragma once
// The front end's files, compiled into the program as Brotli streams in a perfect-hash table, with the
// content-security-policy hashes of its scripts, and the rules that turn a page path into a table key.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisquel::context {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

enum class PolicyKind : std::uint8_t { Script = 0, Style = 1 };

struct PolicyHash {
  PolicyKind kind = PolicyKind::Script;
  std::string_view text;  // 'sha256-<base64>'
};

struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> value;  // a complete Brotli stream
};

struct PageHashesEntry {
  std::string_view key;
  std::span<const PolicyHash> value;
};

// All members refer to constant data; copying a map copies references.
template <class Entry>
struct PerfectHashMap {
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;  // slot order
  std::uint64_t hash_key = 0;
};

struct EmbeddedAssetTable {
  PerfectHashMap<AssetEntry> assets;
  std::span<const PolicyHash> common_hashes;
  PerfectHashMap<PageHashesEntry> page_hashes;
};

// SipHash-1-3 with a 128-bit output, keys (k0, k1).
std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view message);

// The slot that `key` maps to in a map of `entry_count` entries with these displacements (none when empty).
std::optional<std::uint32_t> slot_for(std::span<const Displacement> displacements, std::size_t entry_count,
                                      std::uint64_t hash_key, std::string_view key);

template <class Entry>
const Entry* find_entry(const PerfectHashMap<Entry>& map, std::string_view key) {
  auto slot = slot_for(map.displacements, map.entries.size(), map.hash_key, key);
  if (!slot) return nullptr;
  const Entry& e = map.entries[*slot];
  return e.key == key ? &e : nullptr;
}

// The decoded bytes of the entry, or none when the key is absent or its stream does not decode.
std::optional<std::string> read_asset(const EmbeddedAssetTable& table, std::string_view key);

// (key, stored stream) in slot order.
std::span<const AssetEntry> list_assets(const EmbeddedAssetTable& table);

// The common hashes, then those of the page, if any.
std::vector<PolicyHash> policy_hashes_for(const EmbeddedAssetTable& table, std::string_view page_key);

// Brotli decoding of a whole stream; none for a truncated or invalid stream.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream);

// "/" plus the path's segments joined with "/" (either slash separates, empty segments dropped).
std::string asset_key(std::string_view path);

// A page request answered from the table: the decoded bytes, the key that produced them and its content type.
struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string content_type;
};

// The page server's rules: one trailing "/" removed, percent-decoded (invalid UTF-8 replaced), empty path as
// "index.html", then the key, the key + ".html", + "/index.html", and the index page. None only when the table
// has no index page.
std::optional<ServedAsset> serve_path(const EmbeddedAssetTable& table, std::string_view url_path);

// Content type by the key's extension ("application/octet-stream" for unknown ones).
std::string_view content_type_for(std::string_view key);

// "'sha256-<base64 of the SHA-256 of bytes>'".
std::string csp_hash_source(std::string_view bytes);

// The content-security policy of a page: a fixed base policy with the page's hashes added to script-src and
// style-src.
std::string content_security_policy(std::span<const PolicyHash> hashes);

// The program's table (the built front end) and the small built-in page kept as the fallback.
EmbeddedAssetTable app_asset_table();
EmbeddedAssetTable fallback_asset_table();

}  // namespace brisquel::context
