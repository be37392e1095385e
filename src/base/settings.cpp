/*
 * Reads and writes the settings record as JSON and keeps it in a settings.json file. Loading runs
 * from read_once through the retrying read_settings_value to the table-driven record reader, and
 * takes no lock, since a save replaces the file by rename. Saving takes an exclusive file lock,
 * rereads the stored object, lays the non-empty members over it and writes the result to a
 * temporary file that is then renamed. That order makes concurrent saves add up instead of undoing
 * each other. Content that cannot be used is set aside under a new name during a save, while other
 * read failures stop the save and leave the file as it is.
 */
#include "base/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/logging.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace brisquel {
namespace {

constexpr std::string_view kTarget = "brisquel_lib::settings";
constexpr std::string_view kRecordName = "AppSettings";

// Ties a JSON key to a member and its reader at compile time. Optional presence lets a file that
// lacks the key still load.
template <auto Member, auto Reader>
constexpr json::Field<AppSettings> opt(std::string_view key) {
  return json::field<Member, Reader>(key, json::Presence::Optional);
}

json::Result<double> read_double(const json::Value& v) { return json::float64_from_json_number(v); }

// The reading side of the record. Its keys must match those in for_each_member, or a value would
// be saved under one name and looked up under another. Order matters as well, because the array
// form of the record has no keys to go by. An entry added without raising 29 does not compile.
const std::array<json::Field<AppSettings>, 29> kFields = {
    opt<&AppSettings::removeBg, json::bool_from_json>("removeBg"),
    opt<&AppSettings::bgModelId, json::string_from_json>("bgModelId"),
    opt<&AppSettings::mode, json::string_from_json>("mode"),
    opt<&AppSettings::background, background_setting_from_json>("background"),
    opt<&AppSettings::shadow, shadow_settings_from_json>("shadow"),
    opt<&AppSettings::lightingEnabled, json::bool_from_json>("lightingEnabled"),
    opt<&AppSettings::lightingIntensity, json::uint32_from_json_number>("lightingIntensity"),
    opt<&AppSettings::autoExposure, json::bool_from_json>("autoExposure"),
    opt<&AppSettings::exportFormat, export_format_from_json>("exportFormat"),
    opt<&AppSettings::jpegQuality, json::uint32_from_json_number>("jpegQuality"),
    opt<&AppSettings::cropPresets, json::strings_from_json_array>("cropPresets"),
    opt<&AppSettings::customPreset, custom_preset_from_json>("customPreset"),
    opt<&AppSettings::productFillPercent, json::uint32_from_json_number>("productFillPercent"),
    opt<&AppSettings::lastOutputDir, json::string_from_json>("lastOutputDir"),
    opt<&AppSettings::windowWidth, read_double>("windowWidth"),
    opt<&AppSettings::windowHeight, read_double>("windowHeight"),
    opt<&AppSettings::windowX, read_double>("windowX"),
    opt<&AppSettings::windowY, read_double>("windowY"),
    opt<&AppSettings::installId, json::string_from_json>("installId"),
    opt<&AppSettings::telemetryNoticeShown, json::bool_from_json>("telemetryNoticeShown"),
    opt<&AppSettings::telemetryOptOut, json::bool_from_json>("telemetryOptOut"),
    opt<&AppSettings::cudnnVersion, json::string_from_json>("cudnnVersion"),
    opt<&AppSettings::cudnnDir, json::string_from_json>("cudnnDir"),
    opt<&AppSettings::gpuSetupSkipped, json::bool_from_json>("gpuSetupSkipped"),
    opt<&AppSettings::gpuSetupSkipFlow, json::uint32_from_json_number>("gpuSetupSkipFlow"),
    opt<&AppSettings::ortCudaVersion, json::string_from_json>("ortCudaVersion"),
    opt<&AppSettings::cudaRuntimeVersion, json::string_from_json>("cudaRuntimeVersion"),
    opt<&AppSettings::dismissGpuToast, json::bool_from_json>("dismissGpuToast"),
    opt<&AppSettings::dismissBrushHint, json::bool_from_json>("dismissBrushHint"),
};

// Calls f(key, member) for every member in declared order.
template <class S, class F>
void for_each_member(S& s, F&& f) {
  // Both serializers walk this list, so a member left out here would be read but not saved. The
  // order is the key order of the compact text.
  f("removeBg", s.removeBg);
  f("bgModelId", s.bgModelId);
  f("mode", s.mode);
  f("background", s.background);
  f("shadow", s.shadow);
  f("lightingEnabled", s.lightingEnabled);
  f("lightingIntensity", s.lightingIntensity);
  f("autoExposure", s.autoExposure);
  f("exportFormat", s.exportFormat);
  f("jpegQuality", s.jpegQuality);
  f("cropPresets", s.cropPresets);
  f("customPreset", s.customPreset);
  f("productFillPercent", s.productFillPercent);
  f("lastOutputDir", s.lastOutputDir);
  f("windowWidth", s.windowWidth);
  f("windowHeight", s.windowHeight);
  f("windowX", s.windowX);
  f("windowY", s.windowY);
  f("installId", s.installId);
  f("telemetryNoticeShown", s.telemetryNoticeShown);
  f("telemetryOptOut", s.telemetryOptOut);
  f("cudnnVersion", s.cudnnVersion);
  f("cudnnDir", s.cudnnDir);
  f("gpuSetupSkipped", s.gpuSetupSkipped);
  f("gpuSetupSkipFlow", s.gpuSetupSkipFlow);
  f("ortCudaVersion", s.ortCudaVersion);
  f("cudaRuntimeVersion", s.cudaRuntimeVersion);
  f("dismissGpuToast", s.dismissGpuToast);
  f("dismissBrushHint", s.dismissBrushHint);
}

// Picks the JSON form by the exact type of the member. Booleans, unsigned numbers, strings and
// string lists reach the last branch; a new member type that json::Value cannot be built from
// needs a branch of its own.
template <class T>
json::Value to_value(const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    return json::f64_value(v);
  } else if constexpr (std::is_same_v<T, BackgroundSetting>) {
    return serialize_background_setting_value(v);
  } else if constexpr (std::is_same_v<T, ShadowSettings>) {
    return serialize_shadow_settings_value(v);
  } else if constexpr (std::is_same_v<T, CustomPreset>) {
    return json::Value{{"width", v.width}, {"height", v.height}};
  } else if constexpr (std::is_same_v<T, ExportFormat>) {
    return json::Value(std::string(export_format_name(v)));
  } else {
    return json::Value(v);
  }
}

}  // namespace

// Starts from a record whose members are all empty, so a key that is absent stays distinguishable
// from one set to false or 0.
std::expected<AppSettings, std::string> app_settings_from_json_ref(const json::Value& value) {
  return json::read_record<AppSettings>(value, kRecordName, kFields, AppSettings{});
}

std::expected<AppSettings, std::string> app_settings_from_json_value(json::Value value) {
  return app_settings_from_json_ref(value);
}

json::Value serialize_app_settings_value(const AppSettings& settings) {
  json::Value out = json::Value::object();
  for_each_member(settings, [&](std::string_view key, const auto& member) {
    // An empty member becomes null rather than being dropped. merge_settings_into relies on this:
    // it takes null as "nothing to say about this key".
    out[std::string(key)] = member ? to_value(*member) : json::Value(nullptr);
  });
  return out;
}

void serialize_custom_preset_field(json::Writer& w, const std::optional<CustomPreset>& preset) {
  if (!preset) {
    w.null();
    return;
  }
  w.begin_object().member("width", preset->width).member("height", preset->height).end_object();
}

// Streams straight into the string instead of building a json::Value first, which is what keeps
// the declared key order.
std::string serialize_app_settings(const AppSettings& settings) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for_each_member(settings, [&](std::string_view key, const auto& member) {
    using T = typename std::decay_t<decltype(member)>::value_type;
    // The key is already out at this point, so each branch below has to write exactly one value,
    // null included, or the text stops being valid JSON.
    w.key(key);
    if constexpr (std::is_same_v<T, BackgroundSetting>) {
      if (member)
        serialize_background_setting(w, *member);
      else
        w.null();
    } else if constexpr (std::is_same_v<T, ShadowSettings>) {
      if (member)
        serialize_shadow_settings(w, *member);
      else
        w.null();
    } else if constexpr (std::is_same_v<T, CustomPreset>) {
      serialize_custom_preset_field(w, member);
    } else if constexpr (std::is_same_v<T, ExportFormat>) {
      if (member)
        w.value(export_format_name(*member));
      else
        w.null();
    } else {
      // The remaining types are handed over still wrapped in their optional, so the writer deals
      // with the empty case itself.
      w.value(member);
    }
  });
  w.end_object();
  return out;
}

namespace settings {

std::atomic<bool> settings_warning_logged{false};

namespace {

// Staying in the same folder keeps a later rename within one file system, where it can work as a
// single step.
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view name) {
  return path.parent_path() / std::string(name);
}

// A system clock set before 1970 counts as 0, which keeps a minus sign out of file names.
int64_t unix_seconds_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

// One attempt at reading the file: a regular file only, opened without blocking (a FIFO in its place would
// wait forever), of at most kMaxSettingsBytes.
ReadOutcome read_once(const std::filesystem::path& path) {
  const std::string shown = path.string();
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal first start, not a failure. Other open errors, such as denied
    // permission, are reported with damaged false, so a save does not move the file aside because
    // of them.
    if (errno == ENOENT) return NoFile{};
    return ReadFailure{fmt::format("Failed to read {}: {}", json::utf8_lossy(shown), os_error_text(errno)), false};
  }
  struct stat st {};
  // Checks the descriptor already open, not the path, so what is checked is what gets read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Opening a folder read-only succeeds on Linux, so it has to be recognised here; it gets the
    // usual system text for a folder.
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    return ReadFailure{fmt::format("Failed to read {}: {}", json::utf8_lossy(shown),
                                   folder ? os_error_text(EISDIR) : std::string("not a regular file")),
                       false};
  }
  std::string text;
  char buf[65536];
  for (;;) {
    // Tested before each read, so text outgrows the limit by at most one buffer. A file of exactly
    // 4194304 bytes passes, one byte more is refused, and the message shows the limit as 4096 KiB.
    if (text.size() > kMaxSettingsBytes) {
      ::close(fd);
      return ReadFailure{fmt::format("{} is larger than {} KiB", json::utf8_lossy(shown), kMaxSettingsBytes >> 10),
                         true};
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return ReadFailure{fmt::format("Failed to read {}: {}", json::utf8_lossy(shown), os_error_text(err)), false};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!json::is_valid_utf8(text))
    return ReadFailure{fmt::format("{} is not valid UTF-8", json::utf8_lossy(shown)), true};
  std::string_view body = text;
  // Drops a leading UTF-8 byte order mark, which some editors add, so that the parser starts at
  // the JSON itself.
  if (body.size() >= 3 && body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto parsed = json::parse(body);
  if (!parsed) {
    return ReadFailure{fmt::format("{} is not valid JSON: {}", json::utf8_lossy(shown), parsed.error()), true};
  }
  // Valid JSON of another kind, such as a number or a list, counts as damaged, because merging
  // needs an object to put keys into.
  if (!parsed->is_object()) return ReadFailure{fmt::format("{} is not a JSON object", json::utf8_lossy(shown)), true};
  return std::move(*parsed);
}

// Renames without replacing an existing file; false with errno on failure.
bool rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks for an existing target and renames in one step, so no file can slip in
  // between; a taken name gives EEXIST.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

std::expected<std::filesystem::path, std::string> settings_path() {
  auto dir = paths::app_data_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to get app data dir: {}", dir.error()));
  return *dir / "settings.json";
}

// Tries up to three times with 50 ms between, so a lasting failure costs about 100 ms of sleep on
// the calling thread. A value or a missing file returns at once, and the last failure is the one
// reported.
ReadOutcome read_settings_value(const std::filesystem::path& path) {
  ReadOutcome last = NoFile{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    last = read_once(path);
    if (!std::holds_alternative<ReadFailure>(last)) return last;
  }
  return last;
}

// The strict load: a missing file gives an empty record, anything else unusable gives an error. It
// leaves a damaged file in place, since moving it belongs to the save path.
std::expected<AppSettings, std::string> read_settings(const std::filesystem::path& path) {
  auto outcome = read_settings_value(path);
  if (std::holds_alternative<NoFile>(outcome)) return AppSettings{};
  if (auto* failure = std::get_if<ReadFailure>(&outcome)) return std::unexpected(std::move(failure->message));
  auto record = app_settings_from_json_value(std::move(std::get<json::Value>(outcome)));
  if (!record) return std::unexpected(fmt::format("settings.json has an unexpected shape: {}", record.error()));
  return record;
}

AppSettings load_settings_or_default(const std::filesystem::path& path) {
  auto record = read_settings(path);
  if (record) return std::move(*record);
  // The exchange sets the flag and returns its old value in one step, so when several threads fail
  // together just one of them warns.
  if (!settings_warning_logged.exchange(true)) {
    logging::warn(kTarget, "[settings] {} — using defaults", record.error());
  }
  return AppSettings{};
}

AppSettings load_app_settings() {
  auto path = settings_path();
  if (!path) return AppSettings{};
  return load_settings_or_default(*path);
}

std::expected<json::Value, std::string> read_settings_value_repairing(const std::filesystem::path& path,
                                                                      const Clock& clock) {
  auto outcome = read_settings_value(path);
  if (auto* object = std::get_if<json::Value>(&outcome)) return std::move(*object);
  if (std::holds_alternative<NoFile>(outcome)) return json::Value::object();
  auto& failure = std::get<ReadFailure>(outcome);
  // The content may be fine here, merely unreadable for now. Carrying on with an empty object
  // would let the save overwrite it.
  if (!failure.damaged) return std::unexpected(std::move(failure.message));

  // The default argument is an empty function, which tests false and selects the system clock.
  int64_t seconds = clock ? clock() : unix_seconds_now();
  if (seconds < 0) seconds = 0;
  // A second damaged file in the same second gets a numbered name instead of replacing the first.
  std::filesystem::path aside = sibling(path, fmt::format("settings.json.corrupt-{}", seconds));
  logging::error(kTarget, "[settings] {} — moved it to {} and starting fresh", failure.message,
                 json::utf8_lossy(aside.string()));
  // With seconds at 100 the names tried are settings.json.corrupt-100, then corrupt-100-1,
  // corrupt-100-2 and so on up to corrupt-100-1000. An error other than a taken name ends the loop
  // at once.
  for (int n = 1;; ++n) {
    if (rename_noreplace(path, aside)) break;
    if (errno != EEXIST || n > 1000) {
      return std::unexpected(fmt::format("Failed to move the damaged settings file aside: {}", os_error_text(errno)));
    }
    aside = sibling(path, fmt::format("settings.json.corrupt-{}-{}", seconds, n));
  }
  return json::Value::object();
}

// Lays the non-empty members over the stored object and leaves its other keys alone, including
// keys this program does not know. Stored {"mode":"a","x":1} with just jpegQuality set to 90
// becomes {"mode":"a","x":1,"jpegQuality":90}. It follows that emptying a member does not erase
// its stored value.
std::expected<void, std::string> merge_settings_into(json::Value& stored, const AppSettings& settings) {
  json::Value incoming = serialize_app_settings_value(settings);
  if (!incoming.is_object() || !stored.is_object())
    return std::unexpected("Failed to serialize settings: not an object");
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    if (it.value().is_null()) continue;
    // Replaces the whole value under the key: nested objects such as background are not merged
    // field by field.
    stored[it.key()] = std::move(it.value());
  }
  return {};
}

// Callers need to hold the settings lock, as save_settings_at does: with a fixed temporary name,
// two writers at once would share one file.
std::expected<void, std::string> write_settings_atomic(const std::filesystem::path& path, const json::Value& object) {
  // The temporary file keeps a fixed name and, when a write fails, what it got; a rename that keeps failing is
  // retried ten times 100 ms apart.
  atomic_file::StagedFile file;
  auto written = file.open(
      path, atomic_file::Options{.temp_name = "settings.json.tmp", .rename_attempts = 10, .keep_on_failure = true});
  if (written) written = file.write_all(json::to_pretty(object));
  // Each step runs only if the one before succeeded. The sync comes before the rename so that
  // settings.json does not come to name data that has not reached the disk.
  if (written) written = file.sync();
  if (!written) return std::unexpected(fmt::format("Failed to write settings file: {}", written.error()));
  if (auto renamed = file.commit(); !renamed) {
    return std::unexpected(fmt::format("Failed to replace settings file: {}", renamed.error()));
  }
  return {};
}

std::expected<void, std::string> save_settings_at(const std::filesystem::path& path, const AppSettings& settings) {
  std::error_code ec;
  // Comes first because the lock file lives in this folder too. A folder that already exists is
  // not an error.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Failed to create settings directory: {}", os_error_text(ec)));

  // flock belongs to the open file description: every save opens its own, so threads exclude each other too.
  const std::filesystem::path lock_path = sibling(path, "settings.lock");
  // The lock sits on a file of its own because settings.json is replaced on each save: a lock held
  // on it would stay with the old file while another process locked the new one.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) return std::unexpected(fmt::format("Failed to open settings lock: {}", os_error_text(errno)));
  int rc;
  do {
    // Waits as long as another save holds the lock; a signal merely restarts the wait.
    rc = ::flock(lock_fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(lock_fd);
    return std::unexpected(fmt::format("Failed to lock settings: {}", os_error_text(err)));
  }

  // From here on the outcome is collected instead of returned, so that each branch reaches the
  // unlock and close below.
  std::expected<void, std::string> result;
  // Read after the lock is taken, so it includes whatever the previous holder wrote. Read earlier,
  // it could bring back old values over that save.
  auto stored = read_settings_value_repairing(path);
  if (!stored) {
    result = std::unexpected(std::move(stored.error()));
  } else if (auto merged = merge_settings_into(*stored, settings); !merged) {
    result = merged;
  } else {
    result = write_settings_atomic(path, *stored);
  }
  ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  return result;
}

std::expected<void, std::string> save_app_settings(const AppSettings& settings) {
  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  return save_settings_at(*path, settings);
}

}  // namespace settings
}  // namespace brisquel
