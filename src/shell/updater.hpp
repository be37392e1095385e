#pragma once
// The self-updater: the check against the endpoint template, minisign (Ed25519) verification of the update, and
// the install, which only replaces a running AppImage; any other copy is told where to download the update (a
// Debian package install the new package, which apt installs: no package manager is ever run from here).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../context/app_context.hpp"
#include "gpu/download.hpp"

namespace brisquel::shell {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

inline constexpr std::string_view kUpdateWrongKey = "The update is signed with a key this program does not trust";
inline constexpr std::string_view kUpdateBadSignature = "The update's signature does not match the downloaded file";
inline constexpr std::string_view kUpdateBadSignatureFormat = "The update's signature is not a minisign signature";

// Strict standard Base64 (padding required, no whitespace).
std::optional<std::string> base64_decode(std::string_view text);

// The key from the Base64 text of a minisign public-key file.
std::expected<MinisignKey, std::string> parse_public_key(std::string_view base64_key_file);

// Checks `data` against the Base64 text of a minisign signature file ("Ed" and prehashed "ED" forms), the trusted
// comment included.
std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view base64_signature_file,
                                                 const MinisignKey& key);

// "{{target}}" and "{{arch}}" filled in.
std::string fill_endpoint(std::string_view endpoint_template, std::string_view target, std::string_view arch);

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// The page's record: {version, currentVersion, date?, body?}.
std::string update_info_json(const UpdateInfo& info);

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // templates
  std::string pubkey;                  // Base64 minisign public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  download::NetworkPolicy network;  // https only unless a test says otherwise
  bool debian_package = false;      // installed by dpkg: never replaced, the package's download is offered
};

// The updater settings of the context's "updater" entry.
std::expected<UpdaterConfig, std::string> updater_config_from(const json::Value& settings, std::string current_version);

// Whether the updater can work with the context's settings: endpoints and a readable public key.
std::expected<void, std::string> updater_usable(const context::AppContext& ctx);

// Asks each endpoint in turn; none when the service has nothing newer (status 204 or a version not above ours). A
// Debian package install takes the platform entry "<target>-<arch>-deb" where the service lists one.
std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const UpdaterConfig& config);

// The file an install replaces: the AppImage named by APPIMAGE when it is an absolute path to a regular file.
std::optional<std::filesystem::path> running_appimage();

// The file the Debian package puts beside the program (scripts/package.sh).
inline constexpr std::string_view kDebianPackageMarker = "debian-package";

// Whether the program in `program_dir` was installed from the Debian package: the package's marker file is there.
bool debian_package_install(const std::filesystem::path& program_dir);

// Downloads the update next to `target`, verifies it with the configured key and renames it over `target`. With no
// target nothing is downloaded and the error says where to get the update (for a Debian package install, also how
// to install it with apt). `progress` gets (downloaded, total).
std::expected<void, std::string> download_and_install(
    const UpdaterConfig& config, const UpdateInfo& update, const std::optional<std::filesystem::path>& target,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress);

}  // namespace brisquel::shell
