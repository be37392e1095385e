// The self-updater against a loopback update service, with a signing key made for the test.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "base/json.hpp"
#include "base/text.hpp"
#include "shell/updater.hpp"
#include "support/env.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"

using namespace brisquel;
using namespace brisquel::shell;
namespace fs = std::filesystem;

namespace {

// Runs the updater's check, download and install steps against a local HTTP server, and tests its
// Base64 and key parsing directly. TestKey makes an Ed25519 key pair and writes its public key and
// signatures in minisign's text form. UpdateService serves a manifest and a file, and builds the
// UpdaterConfig and UpdateInfo that carry the key, addresses and signature into the updater. Its
// handlers read their fields at request time, so a test fills them in before it calls the updater.
// The install tests check the returned error and also what is left on disk.
std::string b64(std::string_view bytes) {
  return text::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The id is copied as given into both the key and the signatures, and has no tie to the key pair.
// Two TestKeys with one id therefore still differ in their key material. The tests pass 8
// characters, the size of a minisign key id.
struct TestKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                           EVP_PKEY_free};
  std::string id;

  explicit TestKey(std::string key_id) : id(std::move(key_id)) {}

  // Ed25519 takes the whole message in one call and hashes it internally, so the digest passed to
  // EVP_DigestSignInit must be null. A signature has a fixed 64 bytes, which is why the buffer can
  // be sized up front.
  std::string sign(std::string_view msg) const {
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return sig;
  }

  // Base64 of a minisign public-key file.
  std::string public_key_file() const {
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
    // There are two Base64 layers: the key line inside the file, then the file as a whole. With an
    // 8-character id the key line holds 2 + 8 + 32 = 42 bytes.
    return b64("untrusted comment: minisign public key\n" + b64("Ed" + id + raw) + "\n");
  }

  // Base64 of a minisign signature file over `data`.
  std::string signature_file(std::string_view data, bool prehashed = false,
                             std::string trusted = "timestamp:1765000000\tfile:Brisquel.AppImage") const {
    std::string signed_bytes(data);
    // In the prehashed form the signature covers the 64-byte BLAKE2b-512 digest instead of the
    // data, and the tag written below changes from "Ed" to "ED" to say so.
    if (prehashed) {
      signed_bytes.assign(64, '\0');
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(signed_bytes.data()), &n, EVP_blake2b512(),
                 nullptr);
    }
    const std::string sig = sign(signed_bytes);
    // The second signature covers the 64 raw bytes of the first, followed by the trusted comment
    // without its "trusted comment: " label. Changing either one invalidates it.
    const std::string global = sign(sig + trusted);
    return b64("untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + id + sig) +
               "\ntrusted comment: " + trusted + "\n" + b64(global) + "\n");
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before a caller reads it back. An existing file is truncated but keeps its mode.
void write_all(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

struct UpdateService {
  test::LoopbackServer http;
  int manifest_status = 200;
  std::string manifest;
  std::string file;
  // Atomic because the server's handler counts on its own thread while the test reads the value.
  std::atomic<int> file_hits{0};

  UpdateService() {
    // Both handlers capture `this`, so the service must stay at one address while the server runs.
    // A status other than 200 is sent without the manifest.
    http.server.Get("/updates/linux-x86_64", [this](const httplib::Request&, httplib::Response& res) {
      res.status = manifest_status;
      if (manifest_status == 200) res.set_content(manifest, "application/json");
    });
    http.server.Get("/files/Brisquel.AppImage", [this](const httplib::Request&, httplib::Response& res) {
      ++file_hits;
      res.set_content(file, "application/octet-stream");
    });
    http.start();
  }

  std::string file_url() const { return http.base_url() + "/files/Brisquel.AppImage"; }

  UpdaterConfig config(const TestKey& key) const {
    UpdaterConfig c;
    // The updater fills in both placeholders; the request reaches the handler above only if they
    // become "linux-x86_64".
    c.endpoints = {http.base_url() + "/updates/{{target}}-{{arch}}"};
    c.pubkey = key.public_key_file();
    c.current_version = "0.3.6";
    // The loopback server speaks plain HTTP, so "http" has to be allowed here for any request to
    // go through.
    c.network.allowed_schemes = "http,https";
    c.network.redirect_schemes = "http,https";
    return c;
  }

  // Builds the update by hand, so install tests need no manifest and can pass any signature text.
  UpdateInfo info(const std::string& signature) const {
    UpdateInfo u;
    u.version = "0.4.0";
    u.current_version = "0.3.6";
    u.url = file_url();
    u.signature = signature;
    return u;
  }
};

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration order is unspecified, so the names are sorted for comparison. Hidden
  // entries are listed too, so a leftover temporary file would show up.
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kNewBuild = std::string(300000, 'N') + "new build";

}  // namespace

TEST(UpdaterCheck, ReadsTheServiceAnswer) {
  TestKey key("KEYID001");
  UpdateService svc;
  // The address is spliced in because it comes from the running server.
  svc.manifest = R"({"version":"0.4.0","notes":"Faster exports","pub_date":"2026-12-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":")" +
                 svc.file_url() + R"(","signature":"c2ln"}}})";
  auto r = check_for_update(svc.config(key));
  ASSERT_TRUE(r) << r.error();
  // The result has two layers: the outer one is false when the check failed, the inner one when
  // there is no update.
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->url, svc.file_url());
  EXPECT_EQ((*r)->signature, "c2ln");
  auto page = json::parse(update_info_json(**r));
  ASSERT_TRUE(page);
  // Whole objects are compared, so an extra key such as the url or signature would fail the test.
  // "notes" becomes "body" and "pub_date" becomes "date".
  EXPECT_EQ(*page, json::Value::parse(R"({"version":"0.4.0","currentVersion":"0.3.6","date":"2026-12-01T10:00:00Z",
                                           "body":"Faster exports"})"));
}

TEST(UpdaterCheck, NothingNewerAndFailures) {
  TestKey key("KEYID001");
  UpdateService svc;
  // An answer of 204, an equal version and an older one all count as no update. The entries with
  // 0.4.0 are newer than the configured 0.3.6, so they get as far as the search for a build.
  struct Case {
    int status;
    std::string manifest;
    std::string error;  // empty: no update
  } cases[] = {
      {204, "", ""},
      {200, R"({"version":"0.3.6","url":"u","signature":"s"})", ""},
      {200, R"({"version":"0.3.5","url":"u","signature":"s"})", ""},
      {200, R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "The update has no build for linux-x86_64"},
      {200, R"({"version":"0.4.0"})", "The update service's answer has no url or signature"},
      {200, "not json", "The update service sent an unreadable answer"},
      {500, "", "Update check failed: 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    svc.manifest_status = c.status;
    svc.manifest = c.manifest;
    auto r = check_for_update(svc.config(key));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.manifest << ": " << r.error();
      EXPECT_FALSE(*r) << c.manifest;
    } else {
      ASSERT_FALSE(r) << c.manifest;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The shipped policy fetches over https only.
  UpdaterConfig strict = svc.config(key);
  // Resetting the policy drops the "http" that config() added, so the same loopback address is now
  // refused.
  strict.network = {};
  auto r = check_for_update(strict);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("only HTTPS"), std::string::npos) << r.error();
}

TEST(UpdaterInstall, ReplacesTheRunningAppImage) {
  TestKey key("KEYID001");
  UpdateService svc;
  svc.file = kNewBuild;
  test::TempDir dir;
  for (bool prehashed : {false, true}) {
    const fs::path appimage = dir.path / "Brisquel.AppImage";
    // The second pass starts from the old build again, so it can't succeed on the file the first
    // pass installed.
    write_all(appimage, "old build");
    std::uint64_t last = 0;
    auto r = download_and_install(svc.config(key), svc.info(key.signature_file(kNewBuild, prehashed)), appimage,
                                  [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                                    last = done;
                                    EXPECT_EQ(total, kNewBuild.size());
                                  });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_all(appimage), kNewBuild);
    EXPECT_EQ(last, kNewBuild.size());
    struct stat st {};
    ASSERT_EQ(stat(appimage.c_str(), &st), 0);
    // write_all creates the file without execute bits, so on the first pass 0755 can only come
    // from the install.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"Brisquel.AppImage"});
  }
}

TEST(UpdaterInstall, RefusesWhatDoesNotVerifyAndReplacesNothing) {
  TestKey key("KEYID001");
  TestKey other("KEYID002");
  // Same id but a different key pair: the id check passes and the signature check has to catch it.
  // `other` differs in its id as well and gets the wrong-key error instead.
  TestKey same_id_other_key("KEYID001");
  UpdateService svc;
  test::TempDir dir;
  const fs::path appimage = dir.path / "Brisquel.AppImage";
  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    std::string_view error;
  } cases[] = {
      {"signature of other bytes", kNewBuild, key.signature_file("something else"), kUpdateBadSignature},
      {"signed with another key", kNewBuild, other.signature_file(kNewBuild), kUpdateWrongKey},
      {"forged under our key id", kNewBuild, same_id_other_key.signature_file(kNewBuild), kUpdateBadSignature},
      {"truncated file", kNewBuild.substr(0, kNewBuild.size() / 2), key.signature_file(kNewBuild), kUpdateBadSignature},
      {"empty file", "", key.signature_file(kNewBuild), kUpdateBadSignature},
      {"not a signature", kNewBuild, b64("hello"), kUpdateBadSignatureFormat},
      {"not Base64", kNewBuild, "%%%", kUpdateBadSignatureFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(appimage, "old build");
    svc.file = c.served;
    auto r = download_and_install(svc.config(key), svc.info(c.signature), appimage, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_all(appimage), "old build");
    // A refused download must leave no partial file beside the AppImage.
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"Brisquel.AppImage"});
  }

  // A changed trusted comment breaks the global signature.
  std::string sig_file = *base64_decode(key.signature_file(kNewBuild));
  // Turns "timestamp:1765000000" into "timestamp:91765000000". The signature over the file still
  // matches, so only the one covering the comment can fail.
  sig_file.replace(sig_file.find("timestamp:"), 10, "timestamp:9");
  svc.file = kNewBuild;
  auto r = download_and_install(svc.config(key), svc.info(b64(sig_file)), appimage, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUpdateBadSignature);
  EXPECT_EQ(read_all(appimage), "old build");
}

TEST(UpdaterInstall, OutsideAnAppImageTellsWhereToDownload) {
  TestKey key("KEYID001");
  UpdateService svc;
  svc.file = kNewBuild;
  auto r = download_and_install(svc.config(key), svc.info(key.signature_file(kNewBuild)), std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Download version 0.4.0 from " + svc.file_url()), std::string::npos) << r.error();
  // The refusal comes before any download, since the file was never requested.
  EXPECT_EQ(svc.file_hits, 0);
}

TEST(UpdaterInstall, DebianPackageIsOfferedItsDownloadAndNeverReplaced) {
  TestKey key("KEYID001");
  UpdateService svc;
  const std::string deb_url = svc.http.base_url() + "/files/brisquel_0.4.0_amd64.deb";
  svc.manifest = R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":")" + svc.file_url() +
                 R"(","signature":"c2ln"},"linux-x86_64-deb":{"url":")" + deb_url + R"(","signature":"ZGVi"}}})";
  UpdaterConfig config = svc.config(key);
  auto appimage_copy = check_for_update(config);
  ASSERT_TRUE(appimage_copy && *appimage_copy);
  EXPECT_EQ((*appimage_copy)->url, svc.file_url());
  // This flag alone moves the choice from the "linux-x86_64" entry to "linux-x86_64-deb" in the
  // same manifest.
  config.debian_package = true;
  auto packaged = check_for_update(config);
  ASSERT_TRUE(packaged && *packaged);
  EXPECT_EQ((*packaged)->url, deb_url);

  svc.file = kNewBuild;
  auto r = download_and_install(config, **packaged, std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Download version 0.4.0 from " + deb_url), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("sudo apt install ./brisquel_0.4.0_amd64.deb"), std::string::npos) << r.error();
  // Counts requests for the AppImage only; the package's address has no handler on this server.
  EXPECT_EQ(svc.file_hits, 0);
}

TEST(UpdaterInstall, PackageInstallFromTheMarkerBesideTheProgram) {
  test::TempDir dir;
  EXPECT_FALSE(debian_package_install(dir.path));
  fs::create_directory(dir.path / kDebianPackageMarker);
  EXPECT_FALSE(debian_package_install(dir.path));  // a folder of that name is not the package's file
  fs::remove(dir.path / kDebianPackageMarker);
  // An empty file is enough: its presence counts, not its content.
  write_all(dir.path / kDebianPackageMarker, "");
  EXPECT_TRUE(debian_package_install(dir.path));
  EXPECT_FALSE(debian_package_install(dir.path / "missing"));
  // The build tree is no package install.
  EXPECT_FALSE(debian_package_install(test::bin_dir()));
}

TEST(UpdaterInstall, RunningAppImageComesFromTheEnvironment) {
  test::TempDir dir;
  const fs::path file = dir.path / "Brisquel.AppImage";
  write_all(file, "x");
  fs::create_directory(dir.path / "folder");
  // An unset variable, a bare file name, a folder and a missing path all give nothing; the full
  // path of an existing file is returned unchanged.
  const std::pair<std::optional<std::string>, std::optional<fs::path>> cases[] = {
      {std::nullopt, std::nullopt},
      {"Brisquel.AppImage", std::nullopt},
      {(dir.path / "folder").string(), std::nullopt},
      {(dir.path / "missing").string(), std::nullopt},
      {file.string(), file},
  };
  for (const auto& [value, expected] : cases) {
    test::ScopedEnv env("APPIMAGE", value);
    EXPECT_EQ(running_appimage(), expected) << value.value_or("<unset>");
  }
}

TEST(Minisign, KeyAndBase64Parsing) {
  EXPECT_EQ(base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode(""), "");
  // In order: padding left out, "=" in the middle, a space, too much padding, "=" at the start,
  // and a character after "=". The empty string above is valid and decodes to an empty value, not
  // a failure.
  for (const char* bad : {"aGVsbG8", "aGV=sbG8", "aG Vs", "a===", "=aGk", "aG=k"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  TestKey key("KEYID001");
  auto parsed = parse_public_key(key.public_key_file());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::string(parsed->key_id.begin(), parsed->key_id.end()), "KEYID001");
  // Both Base64 layers are well formed here, but the key line decodes to 2 + 8 + 5 = 15 bytes
  // where 42 are needed.
  EXPECT_FALSE(parse_public_key(b64("untrusted comment: x\n" + b64("Ed12345678short") + "\n")));
  EXPECT_FALSE(parse_public_key("not base64!"));
}
