/*
 * Finds a newer version, downloads it, checks its signature and puts it in place of the running
 * AppImage. A check fills in the endpoint templates, fetches a small JSON manifest and turns it
 * into an UpdateInfo when its version is above the current one; that record is then the input of
 * the install. The install streams the file into a staged file, verifies it with the configured
 * minisign key and only then commits it, so a failure before the commit leaves the target as it
 * was. No state is kept here between calls, and failures come back as text in std::expected.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "../../context/app_context.hpp"
#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace brisquel::shell {

namespace {

// The largest update manifest and update file accepted.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
// This is 2 GiB, which does not fit a 32-bit signed int, hence the ULL. Sizes are compared with >,
// so a file of exactly this size is accepted.
constexpr std::uint64_t kMaxUpdateBytes = 2ULL << 30;

// The views point into text, which has to outlive them. "a\r\n\nb\n" gives "a", "" and "b": inner
// empty lines are kept, which matters to verify_minisign because it goes by line index, but a
// final newline adds no extra line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// sig must point to 64 readable bytes, so callers check the decoded length first. Each failure, a
// key that cannot be loaded included, returns false.
bool ed25519_verify(const std::array<std::uint8_t, 32>& pk, const std::uint8_t* sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL refuses one here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 1 only for a matching signature and may return a negative value on errors, so
  // the result must not be used as a plain boolean.
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Returns the 64 raw bytes, not hex, because the "ED" form signs the raw digest.
std::string blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_blake2b512(), nullptr);
  return out;
}

}  // namespace

// The result is binary and may contain zero bytes, so use its size and never treat it as a C
// string.
std::optional<std::string> base64_decode(std::string_view text) {
  auto bytes = text::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// There are two layers of Base64: the setting encodes the whole key file, and the key line inside
// that file is Base64 again. The first line that is neither empty nor an untrusted comment decides
// the result; later lines are not read.
std::expected<MinisignKey, std::string> parse_public_key(std::string_view base64_key_file) {
  const std::string bad = "The updater's public key is not a minisign public key";
  auto file = base64_decode(base64_key_file);
  if (!file) return std::unexpected(bad);
  for (std::string_view line : lines_of(*file)) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    auto raw = base64_decode(line);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, so the copies from
    // offsets 2 and 10 below stay in bounds.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::unexpected(bad);
    MinisignKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.public_key.data(), raw->data() + 10, 32);
    return key;
  }
  return std::unexpected(bad);
}

// Two signatures have to match: the one on the second line covers data, and the one on the fourth
// covers the first signature together with the trusted comment. The errors tell a malformed file,
// another key and a mismatch apart.
std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view base64_signature_file,
                                                 const MinisignKey& key) {
  const auto bad_format = std::unexpected(std::string(kUpdateBadSignatureFormat));
  auto file = base64_decode(base64_signature_file);
  if (!file) return bad_format;
  const auto lines = lines_of(*file);
  // The order of the lines is fixed: untrusted comment, signature, trusted comment, global
  // signature. Further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return bad_format;
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // signature is the bare 64. The pointer offsets below rely on this test.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return bad_format;
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return bad_format;
  // Comparing ids gives a clearer error than a failed signature would. A matching id proves
  // nothing by itself; the signature checks below decide.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return std::unexpected(std::string(kUpdateWrongKey));
  const auto* sig_bytes = reinterpret_cast<const std::uint8_t*>(sig->data() + 10);
  // "ED" signs the BLAKE2b-512 digest of the data, "Ed" the data itself.
  const bool ok = alg == "ED" ? ed25519_verify(key.public_key, sig_bytes, blake2b512(data))
                              : ed25519_verify(key.public_key, sig_bytes, data);
  if (!ok) return std::unexpected(std::string(kUpdateBadSignature));
  // The signed message is the 64 signature bytes, without algorithm and key id, followed by the
  // comment text without its prefix. An edited comment therefore fails even when the file itself
  // matches.
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment.append(lines[2].substr(std::strlen("trusted comment: ")));
  if (!ed25519_verify(key.public_key, reinterpret_cast<const std::uint8_t*>(global->data()), signed_comment))
    return std::unexpected(std::string(kUpdateBadSignature));
  return {};
}

// With linux and x86_64, "u/{{target}}/{{arch}}" becomes "u/linux/x86_64". The search goes on
// behind the inserted text, so a value that contains its own placeholder cannot loop forever.
std::string fill_endpoint(std::string_view endpoint_template, std::string_view target, std::string_view arch) {
  std::string out(endpoint_template);
  for (const auto& [from, to] :
       {std::pair{std::string_view("{{target}}"), target}, std::pair{std::string_view("{{arch}}"), arch}}) {
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  }
  return out;
}

// Absent optional values are left out rather than written as null. The url and signature are not
// given to the page; the install takes them from the stored UpdateInfo.
std::string update_info_json(const UpdateInfo& info) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("version", info.version).member("currentVersion", info.current_version);
  if (info.date) w.member("date", *info.date);
  if (info.body) w.member("body", *info.body);
  w.end_object();
  return out;
}

// Checks only the shape of the settings. Endpoints that are not strings are skipped, so the list
// may end up empty, and the key is not parsed; updater_usable tests both. Target, arch and network
// keep their defaults.
std::expected<UpdaterConfig, std::string> updater_config_from(const json::Value& settings,
                                                              std::string current_version) {
  UpdaterConfig c;
  c.current_version = std::move(current_version);
  if (!settings.is_object()) return std::unexpected("The updater has no settings");
  auto e = settings.find("endpoints");
  auto k = settings.find("pubkey");
  if (e == settings.end() || !e->is_array() || k == settings.end() || !k->is_string())
    return std::unexpected("The updater's settings need endpoints and pubkey");
  for (const auto& v : *e)
    if (v.is_string()) c.endpoints.push_back(v.get<std::string>());
  c.pubkey = k->get<std::string>();
  return c;
}

// Finds bad settings without using the network, by the same parsing that a check and an install
// rely on.
std::expected<void, std::string> updater_usable(const context::AppContext& ctx) {
  auto it = ctx.config.extension_settings.find("updater");
  if (it == ctx.config.extension_settings.end()) return std::unexpected("The updater has no settings");
  auto config = updater_config_from(it->second, ctx.identity.version.to_string());
  if (!config) return std::unexpected(config.error());
  if (config->endpoints.empty()) return std::unexpected("The updater has no endpoints");
  if (auto key = parse_public_key(config->pubkey); !key) return std::unexpected(key.error());
  return {};
}

namespace {

// An HTTP error status is not a failure here: it is passed back through status for the caller to
// judge. If no response arrives, status keeps the caller's value.
std::expected<std::string, std::string> fetch_text(const download::HttpClient& client, const std::string& url,
                                                   long& status) {
  std::string body;
  download::StreamHandlers h;
  h.on_response = [&](const download::HttpResponse& r) -> std::expected<void, std::string> {
    status = r.status;
    // A declared length allows refusal before the body is read. It may be absent, so the pieces
    // are counted as well.
    if (r.content_length && *r.content_length > kMaxManifestBytes) return std::unexpected("the answer is too large");
    return {};
  };
  h.on_piece = [&](std::string_view piece) -> std::expected<void, std::string> {
    if (body.size() + piece.size() > kMaxManifestBytes) return std::unexpected("the answer is too large");
    body.append(piece);
    return {};
  };
  if (auto r = download::http_get_streamed(client, url, h); !r) return std::unexpected(r.error().text);
  return body;
}

// A missing member and one of another type both give nullopt.
std::optional<std::string> text_member(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Has three outcomes: an error, an empty optional when there is nothing newer, or the complete
// record.
std::expected<std::optional<UpdateInfo>, std::string> read_manifest(const UpdaterConfig& config,
                                                                    std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::unexpected("The update service sent an unreadable answer");
  const json::Value& m = *parsed;
  UpdateInfo info;
  auto version = text_member(m, "version");
  if (!version) return std::unexpected("The update service's answer has no version");
  auto newer = context::parse_semver(*version);
  auto current = context::parse_semver(config.current_version);
  if (!newer || !current) return std::unexpected(newer ? current.error() : newer.error());
  // With 1.4.0 running, an offered 1.4.0 or 1.3.9 counts as nothing newer. This comes before the
  // platform lookup, so a missing build is an error only for a newer version.
  if (!(*newer > *current)) return std::optional<UpdateInfo>{};
  info.version = newer->to_string();
  info.current_version = config.current_version;
  info.date = text_member(m, "pub_date");
  info.body = text_member(m, "notes");
  // A manifest without a platforms object carries url and signature at its top level.
  const json::Value* platform = &m;
  if (auto p = m.find("platforms"); p != m.end() && p->is_object()) {
    const std::string key = config.target + "-" + config.arch;
    // A Debian package install looks for linux-x86_64-deb first and falls back to linux-x86_64;
    // other copies look only for the latter.
    auto entry = config.debian_package ? p->find(key + "-deb") : p->end();
    if (entry == p->end() || !entry->is_object()) entry = p->find(key);
    if (entry == p->end() || !entry->is_object())
      return std::unexpected(fmt::format("The update has no build for {}-{}", config.target, config.arch));
    platform = &*entry;
  }
  auto url = text_member(*platform, "url");
  auto signature = text_member(*platform, "signature");
  if (!url || !signature) return std::unexpected("The update service's answer has no url or signature");
  info.url = *url;
  info.signature = *signature;
  return std::optional<UpdateInfo>(std::move(info));
}

}  // namespace

// A failed request or a status outside 200 to 299 moves on to the next endpoint, and the last such
// error is returned if none answers. The first 2xx answer settles the matter, even if its manifest
// turns out to be unreadable.
std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const UpdaterConfig& config) {
  auto client = download::build_http_client(config.network);
  if (!client) return std::unexpected(client.error());
  // Returned as it stands when the endpoint list is empty.
  std::string last_error = "The updater has no endpoints";
  for (const std::string& endpoint : config.endpoints) {
    const std::string url = fill_endpoint(endpoint, config.target, config.arch);
    long status = 0;
    auto body = fetch_text(*client, url, status);
    if (!body) {
      last_error = fmt::format("Update check failed: {}", body.error());
      continue;
    }
    if (status == 204) return std::optional<UpdateInfo>{};
    if (status < 200 || status > 299) {
      last_error = fmt::format("Update check failed: {}", download::status_text(status));
      continue;
    }
    return read_manifest(config, *body);
  }
  return std::unexpected(last_error);
}

std::optional<std::filesystem::path> running_appimage() {
  const char* v = std::getenv("APPIMAGE");
  if (!v || *v != '/') return std::nullopt;
  struct stat st {};
  // lstat does not follow links, so a symlink gives nullopt; a rename over it would replace the
  // link and not the file it points to.
  if (lstat(v, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::filesystem::path(v);
}

bool debian_package_install(const std::filesystem::path& program_dir) {
  std::error_code ec;
  // With the error_code overload, a folder that cannot be read gives false instead of an
  // exception.
  return std::filesystem::is_regular_file(program_dir / kDebianPackageMarker, ec);
}

namespace {

// The last segment of a URL's path ("" when it has none).
std::string_view url_file_name(std::string_view url) {
  // The query and fragment go first, because a slash in them would be taken for the last one of
  // the path.
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  const auto scheme = url.find("://");
  if (slash == std::string_view::npos || (scheme != std::string_view::npos && slash < scheme + 3)) return {};
  return url.substr(slash + 1);
}

// The bytes of an open file, mapped read-only.
struct Mapping {
  // MAP_FAILED means nothing is mapped, so the destructor does nothing for an empty file or a
  // failed mmap and unmaps on every other way out.
  void* data = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (data != MAP_FAILED) munmap(data, size);
  }
};

}  // namespace

// Without a target it returns instructions as the error before any network use. Otherwise the
// order matters: download, flush, verify, sync, commit. The target is replaced only in the last
// step.
std::expected<void, std::string> download_and_install(
    const UpdaterConfig& config, const UpdateInfo& update, const std::optional<std::filesystem::path>& target,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress) {
  if (!target && config.debian_package) {
    const std::string_view file = url_file_name(update.url);
    return std::unexpected(fmt::format(
        "This copy of Brisquel was installed from a Debian package, which apt updates. Download version {} from {} "
        "and install it with: sudo apt install ./{}",
        update.version, update.url, file.empty() ? std::string_view("<downloaded file>") : file));
  }
  if (!target) {
    return std::unexpected(
        fmt::format("This copy of Brisquel cannot replace itself (only the AppImage can). Download version {} from {}",
                    update.version, update.url));
  }
  // The key is read before the download, so a bad key does not cost a transfer of up to 2 GiB.
  auto key = parse_public_key(config.pubkey);
  if (!key) return std::unexpected(key.error());
  auto client = download::build_http_client(config.network);
  if (!client) return std::unexpected(client.error());

  atomic_file::StagedFile tmp;
  // Mode 0700 keeps the file to its owner while it is unverified; it is widened to 0755 just
  // before the commit.
  if (auto opened = tmp.open(*target, atomic_file::Options{.mode = 0700}); !opened)
    return std::unexpected(fmt::format("Could not write the update next to {}: {}", target->string(), opened.error()));

  std::uint64_t written = 0;
  std::optional<std::uint64_t> total;
  download::StreamHandlers h;
  h.on_response = [&](const download::HttpResponse& r) -> std::expected<void, std::string> {
    // Unlike in fetch_text, a bad status stops the transfer, so an error page is never written as
    // the update.
    if (r.status < 200 || r.status > 299) return std::unexpected(download::status_text(r.status));
    total = r.content_length;
    if (total && *total > kMaxUpdateBytes) return std::unexpected("the update is too large");
    return {};
  };
  h.on_piece = [&](std::string_view piece) -> std::expected<void, std::string> {
    // Tested before the write, so the limit also holds when the server declares no length.
    if (written + piece.size() > kMaxUpdateBytes) return std::unexpected("the update is too large");
    if (auto w = tmp.write_all(piece); !w) return std::unexpected(w.error());
    written += piece.size();
    if (progress) progress(written, total);
    return {};
  };
  if (auto r = download::http_get_streamed(*client, update.url, h); !r)
    return std::unexpected(fmt::format("Downloading the update failed: {}", r.error().text));
  // Catches a transfer cut short, but only if a length was declared; otherwise the signature check
  // has to find it.
  if (total && written != *total) return std::unexpected("Downloading the update failed: the file ended early");

  // The file is mapped through its descriptor next, so all written data has to have reached it.
  if (auto flushed = tmp.flush(); !flushed)
    return std::unexpected(fmt::format("Could not write the update: {}", flushed.error()));
  Mapping map;
  map.size = written;
  // mmap refuses a length of zero, so an empty download skips it and is checked as an empty text.
  if (written > 0) {
    map.data = mmap(nullptr, written, PROT_READ, MAP_PRIVATE, tmp.fd, 0);
    if (map.data == MAP_FAILED)
      return std::unexpected(fmt::format("Could not read the update: {}", std::strerror(errno)));
  }
  // The signature is checked over the bytes read back from the staged file, not over the pieces as
  // received, so it covers the content that is about to be committed.
  const std::string_view bytes(written > 0 ? static_cast<const char*>(map.data) : "", written);
  if (auto v = verify_minisign(bytes, update.signature, *key); !v) return std::unexpected(v.error());

  // The content should be on disk before the file takes the target's name, or a crash could leave
  // an incomplete program there. If the sync succeeded, the failing call was fchmod, so errno
  // holds the reason.
  if (auto synced = tmp.sync(); !synced || fchmod(tmp.fd, 0755) != 0)
    return std::unexpected(
        fmt::format("Could not write the update: {}", synced ? std::strerror(errno) : synced.error()));
  // The running program goes on using the old file, which stays in existence while it is open; the
  // new version takes effect at the next start.
  if (auto placed = tmp.commit(); !placed)
    return std::unexpected(fmt::format("Could not replace {}: {}", target->string(), placed.error()));
  return {};
}

}  // namespace brisquel::shell
