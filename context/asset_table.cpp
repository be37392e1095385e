/*
 * Finds Brotli-compressed files by key in a perfect-hash table and builds the content-security
 * policy of a page. A request enters serve_path, which decodes the path, tries candidate keys in a
 * fixed order through asset_key and read_asset, and adds a content type. Each read hashes the key
 * to one slot, compares the stored key and decompresses the stream afresh, since no result is kept
 * between calls. For the policy, hashes gathered per page by policy_hashes_for are in the form
 * that content_security_policy renders.
 */
#include "asset_table.hpp"

#include <brotli/decode.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "base/json.hpp"
#include "base/text.hpp"

namespace brisquel::context {

namespace {

// b must stay within 1 to 63: a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // The word enters v3 before the round and v0 after it. One round per word is the "1" in
  // SipHash-1-3.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Assembles bytes one at a time, so neither host byte order nor alignment matters. n may be 0
// (gives 0) up to 8; bytes 01 02 give 0x0201.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x |= std::uint64_t(p[i]) << (8 * i);
  return x;
}

}  // namespace

// The displacements fit only this exact hash: changing a constant or a round count would send
// stored keys to other slots.
std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t n = message.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(load_le(p + i, 8));
  // The last word is compressed even when no bytes remain. It holds the 0 to 7 leftover bytes
  // below the length modulo 256: a 10-byte message gives one full word, then two bytes with 0x0a
  // on top.
  s.compress(load_le(p + i, n - i) | (std::uint64_t(n & 0xff) << 56));
  s.v2 ^= 0xee;
  for (int r = 0; r < 3; ++r) s.round();
  const std::uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // The second half continues from the state that gave h1, so the order of these steps matters.
  s.v1 ^= 0xdd;
  for (int r = 0; r < 3; ++r) s.round();
  const std::uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {h1, h2};
}

std::optional<std::uint32_t> slot_for(std::span<const Displacement> displacements, std::size_t entry_count,
                                      std::uint64_t hash_key, std::string_view key) {
  const auto pairs = static_cast<std::uint32_t>(displacements.size());
  const auto n = static_cast<std::uint32_t>(entry_count);
  // Also keeps both modulo operations below from dividing by zero.
  if (pairs == 0 || n == 0) return std::nullopt;
  const auto [h1, h2] = siphash13_128(0, hash_key, key);
  const auto g = static_cast<std::uint32_t>(h1 >> 32);
  const auto f1 = static_cast<std::uint32_t>(h1);
  const auto f2 = static_cast<std::uint32_t>(h2);
  const Displacement d = displacements[g % pairs];
  // Unsigned 32-bit wraparound is part of the formula. With d1=3, d2=1, f1=5, f2=4 and n=7, mixed
  // is 20 and the slot is 6. An absent key gets a valid slot too, so find_entry must still compare
  // keys.
  const std::uint32_t mixed = d.d2 + f1 * d.d1 + f2;
  return mixed % n;
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) throw std::bad_alloc();
  std::string out;
  out.reserve(stream.size());
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::array<std::uint8_t, 1 << 16> chunk;
  BrotliDecoderResult r;
  // All input is supplied at once, so a request for more input means a truncated stream and ends
  // the loop as a failure.
  do {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the end of the stream count as a damaged stream too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> read_asset(const EmbeddedAssetTable& table, std::string_view key) {
  const AssetEntry* e = find_entry(table.assets, key);
  if (!e) return std::nullopt;
  return brotli_decode(e->value);
}

std::span<const AssetEntry> list_assets(const EmbeddedAssetTable& table) { return table.assets.entries; }

// Duplicates are kept, and the copied entries still view the table's text.
std::vector<PolicyHash> policy_hashes_for(const EmbeddedAssetTable& table, std::string_view page_key) {
  std::vector<PolicyHash> out(table.common_hashes.begin(), table.common_hashes.end());
  if (const PageHashesEntry* e = find_entry(table.page_hashes, page_key))
    out.insert(out.end(), e->value.begin(), e->value.end());
  return out;
}

std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // start may equal the size, which gives an empty last segment that is skipped. "a//b\c/" becomes
  // "/a/b/c"; "." and ".." stay ordinary segments.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      key += '/';
      key.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "%2541" yields "%41". A malformed or cut-off escape is copied as it
// stands, and "+" is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  // Repair waits until all escapes are decoded, because one character may span several, as in
  // "%C3%A9".
  return json::utf8_lossy(out);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<ServedAsset> serve_path(const EmbeddedAssetTable& table, std::string_view url_path) {
  if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
  std::string path = percent_decode(url_path);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html".
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const std::string& c : candidates) {
    std::string key = asset_key(c);
    // A stream that does not decode counts as a miss, and the next candidate is tried.
    if (auto bytes = read_asset(table, key)) {
      // Must come before key is moved from.
      std::string type(content_type_for(key));
      return ServedAsset{std::move(key), std::move(*bytes), std::move(type)};
    }
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
  // Matching is case-sensitive. No extension here is a suffix of another, so their order is free.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},       {".gif", "image/gif"},         {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},        {".map", "application/json"},
  };
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  for (const auto& [ext, type] : kTypes)
    if (ends_with(name, ext)) return type;
  return "application/octet-stream";
}

std::string csp_hash_source(std::string_view bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return "'sha256-" + text::base64_encode(digest) + "'";
}

std::string content_security_policy(std::span<const PolicyHash> hashes) {
  std::string scripts = "script-src 'self'";
  // Browsers ignore 'unsafe-inline' in a directive that also carries a hash, so a single Style
  // hash changes how inline styles are treated.
  std::string styles = "style-src 'self' 'unsafe-inline'";
  for (const PolicyHash& h : hashes) {
    std::string& target = h.kind == PolicyKind::Script ? scripts : styles;
    target += ' ';
    target.append(h.text);
  }
  // base-uri and form-action do not fall back to default-src and have to be spelled out.
  return "default-src 'self'; " + scripts + "; " + styles +
         "; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; media-src 'self' data: blob:; "
         "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace brisquel::context
