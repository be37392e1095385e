/*
 * Checks how application settings turn into JSON and back, and how the settings file is read,
 * merged, repaired and replaced on disk. The record tests work in memory: text goes through the
 * reader, and the results or exact error texts are compared. The store tests give each case its
 * own temporary folder and look at the bytes, leftover files and log lines that a load or save
 * leaves behind. Loads that fall back to defaults share a process-wide flag that limits them to
 * one warning, so it must be lowered before each store test. The last tests provoke real operating
 * system failures and run saves from several threads and a second process.
 */
#include "base/settings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/logging.hpp"
#include "support/paths.hpp"

using namespace brisquel;
namespace fs = std::filesystem;

namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Copies the bytes unchanged, so a byte order mark or invalid UTF-8 stays visible to the
// comparison. A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file and takes the length from the view, so bytes that are not valid text are
// written as they are. The parent folder must already exist, because an output stream does not
// create it.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Collects log lines for as long as the object lives. The sink holds `this`, so the object must
// stay where it was built; the destructor body unhooks the sink before `lines` is destroyed, and
// no later log call can reach a dead vector.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    logging::configure("trace");
    logging::set_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() {
    logging::set_sink({});
    logging::configure("off");
  }
};

}  // namespace

TEST(AppSettingsRecord, ReadsObjectsAndRejectsWithTheReadersTexts) {
  struct Row {
    const char* input;
    const char* error;  // empty: reads
  };
  // The u32 rows check type and width, not meaning: 300 reads as a quality, 85.0 fails although it
  // is whole, and 4294967296 is 2^32, one more than a u32 holds. In the row with two bad fields
  // the error is about `background` although `jpegQuality` comes first in the text, so the text's
  // order does not decide which error is reported.
  const Row rows[] = {
      {R"({})", ""},
      {R"({"removeBg":true,"zzz":[1,{"a":2}]})", ""},
      {R"({"jpegQuality":85})", ""},
      {R"({"jpegQuality":300})", ""},
      {R"({"jpegQuality":85.0})", "invalid type: floating point `85.0`, expected u32"},
      {R"({"jpegQuality":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"jpegQuality":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"jpegQuality":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"jpegQuality":"85"})", "invalid type: string \"85\", expected u32"},
      {R"({"windowWidth":1200.5})", ""},
      {R"({"windowWidth":"1200"})", "invalid type: string \"1200\", expected f64"},
      {R"({"cropPresets":["etsy"]})", ""},
      {R"({"cropPresets":["etsy",null]})", "invalid type: null, expected a string"},
      {R"({"cropPresets":null})", ""},
      {R"({"cropPresets":"etsy"})", "invalid type: string \"etsy\", expected a sequence"},
      {R"({"removeBg":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"exportFormat":"gif"})", "unknown variant `gif`, expected one of `jpeg`, `png`, `webp`"},
      {R"({"exportFormat":{"png":null}})", ""},
      {R"({"jpegQuality":"x","background":5})", "invalid type: integer `5`, expected struct BackgroundSetting"},
      {R"(null)", "invalid type: null, expected struct AppSettings"},
      {R"("x")", "invalid type: string \"x\", expected struct AppSettings"},
      {R"(7)", "invalid type: integer `7`, expected struct AppSettings"},
  };
  for (const auto& r : rows) {
    auto got = app_settings_from_json_ref(parse(r.input));
    if (*r.error == '\0') {
      EXPECT_TRUE(got.has_value()) << r.input << ": " << (got ? "" : got.error());
    } else {
      // Must be an ASSERT, since `error()` below may only be read when there is no value. A
      // failure here also ends the test, leaving the remaining rows unchecked.
      ASSERT_FALSE(got.has_value()) << r.input;
      EXPECT_EQ(got.error(), r.error) << r.input;
    }
  }
}

// The reader also takes an array, which has no keys and so must match the record's 29 fields in
// number. A null counts as an absent field in both forms, which is why 29 nulls and an object of
// 29 null keys both equal a default record.
TEST(AppSettingsRecord, ValuesAndArrayForm) {
  auto s =
      app_settings_from_json_ref(parse(R"({"removeBg":true,"mode":"anything","windowWidth":1200,"zzz":1})")).value();
  EXPECT_EQ(s.removeBg, true);
  EXPECT_EQ(s.mode, "anything");
  EXPECT_EQ(s.windowWidth, 1200.0);
  EXPECT_FALSE(s.jpegQuality.has_value());

  json::Value nulls = json::Value::array();
  for (int i = 0; i < 29; ++i) nulls.push_back(nullptr);
  EXPECT_EQ(app_settings_from_json_ref(nulls).value(), AppSettings{});
  json::Value all_null_object = serialize_app_settings_value(AppSettings{});
  EXPECT_EQ(all_null_object.size(), 29u);
  EXPECT_EQ(app_settings_from_json_ref(all_null_object).value(), AppSettings{});

  // Dropping the last of 29 nulls leaves 28, and the error names the length that was expected. The
  // array of 30 below gets a different text, so the two cases cannot be checked with one message.
  json::Value short_array = nulls;
  short_array.erase(short_array.size() - 1);
  const auto too_short = app_settings_from_json_ref(short_array);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), "invalid length 28, expected struct AppSettings with 29 elements");
  json::Value long_array = nulls;
  long_array.push_back(nullptr);
  const auto too_long = app_settings_from_json_ref(long_array);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "invalid length 30, expected fewer elements in array");
}

TEST(AppSettingsRecord, Writers) {
  AppSettings empty;
  std::string compact = serialize_app_settings(empty);
  // Pins the key order as well as the content: this writer emits every field, unset ones as null,
  // in a fixed order that is not alphabetical. The file store differs on both points, leaving out
  // unset keys and sorting the rest.
  EXPECT_EQ(compact,
            "{\"removeBg\":null,\"bgModelId\":null,\"mode\":null,\"background\":null,\"shadow\":null,"
            "\"lightingEnabled\":null,\"lightingIntensity\":null,\"autoExposure\":null,\"exportFormat\":null,"
            "\"jpegQuality\":null,\"cropPresets\":null,\"customPreset\":null,\"productFillPercent\":null,"
            "\"lastOutputDir\":null,\"windowWidth\":null,\"windowHeight\":null,\"windowX\":null,\"windowY\":null,"
            "\"installId\":null,\"telemetryNoticeShown\":null,\"telemetryOptOut\":null,\"cudnnVersion\":null,"
            "\"cudnnDir\":null,\"gpuSetupSkipped\":null,\"gpuSetupSkipFlow\":null,\"ortCudaVersion\":null,"
            "\"cudaRuntimeVersion\":null,\"dismissGpuToast\":null,\"dismissBrushHint\":null}");

  AppSettings s;
  s.windowWidth = 1200;
  s.windowHeight = std::nan("");
  s.customPreset = CustomPreset{800, 600};
  s.exportFormat = ExportFormat::Webp;
  s.cropPresets = std::vector<std::string>{"etsy", "ebay"};
  s.lastOutputDir = "C:\\out\t\"x\"";
  std::string text = serialize_app_settings(s);
  // Floating-point fields keep a decimal part even when whole, so 1200 becomes 1200.0, while the
  // integer sizes in `customPreset` stay 800 and 600. NaN is written as null.
  EXPECT_NE(text.find("\"windowWidth\":1200.0,\"windowHeight\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"customPreset\":{\"width\":800,\"height\":600}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"exportFormat\":\"webp\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"cropPresets\":[\"etsy\",\"ebay\"]"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lastOutputDir":"C:\\out\t\"x\"")"), std::string::npos) << text;

  json::Value v = serialize_app_settings_value(s);
  EXPECT_TRUE(v["windowHeight"].is_null());
  EXPECT_EQ(v["customPreset"], parse(R"({"width":800,"height":600})"));
  AppSettings expected = s;
  expected.windowHeight.reset();  // NaN has no JSON form: it reads back absent
  EXPECT_EQ(app_settings_from_json_ref(v).value(), expected);
}

// The file sits in a `data` folder inside the temporary one, so a test can delete that folder or
// inspect the file's neighbours without touching the temporary root.
class SettingsStore : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path path() const { return dir.path / "data" / "settings.json"; }
  void SetUp() override {
    // The flag outlives a single test. Left raised by an earlier one, it would silence the warning
    // that a later test counts.
    settings::settings_warning_logged = false;
    fs::create_directories(path().parent_path());
  }
};

TEST_F(SettingsStore, MissingFileLoadsEmptyAndFirstSaveWritesOnlySetKeys) {
  // Removes the folder made by `SetUp`, so the save below has to create it as well as the file. A
  // missing file is a normal first start: both loads give defaults and log nothing.
  fs::remove_all(path().parent_path());
  LogCapture logs;
  EXPECT_EQ(settings::read_settings(path()).value(), AppSettings{});
  EXPECT_EQ(settings::load_settings_or_default(path()), AppSettings{});
  EXPECT_TRUE(logs.lines.empty());

  AppSettings s;
  s.windowWidth = 1200;
  s.windowX = 10;
  s.windowHeight = 800.5;
  s.jpegQuality = 90;
  ASSERT_TRUE(settings::save_settings_at(path(), s).has_value());
  // The exact bytes fix the stored form: sorted keys, two-space indent, no newline at the end, and
  // 10 written as 10.0 because the field is floating point.
  EXPECT_EQ(
      read_file(path()),
      "{\n  \"jpegQuality\": 90,\n  \"windowHeight\": 800.5,\n  \"windowWidth\": 1200.0,\n  \"windowX\": 10.0\n}");
  // The lock file stays behind after a save, but the temporary file must be gone once it has been
  // renamed over the target.
  EXPECT_TRUE(fs::exists(path().parent_path() / "settings.lock"));
  EXPECT_FALSE(fs::exists(path().parent_path() / "settings.json.tmp"));
}

TEST_F(SettingsStore, MergeKeepsUnknownAndUnsetKeysAndReplacesNestedWhole) {
  // Starts with a UTF-8 byte order mark, which the reader has to skip and the next save has to
  // drop. `zzz` is a key the record does not know, so it can only survive if the save works on the
  // stored JSON rather than on the typed record.
  write_file(path(),
             "\xEF\xBB\xBF{\"zzz\": [1, 2], \"lastOutputDir\": \"/out\", \"jpegQuality\": 80,"
             " \"background\": {\"bgType\": \"white\", \"customColor\": [1, 2, 3]}}\n");
  EXPECT_EQ(settings::read_settings(path()).value().lastOutputDir, "/out");

  AppSettings hint;
  hint.dismissBrushHint = true;
  ASSERT_TRUE(settings::save_settings_at(path(), hint).has_value());
  json::Value stored = parse(read_file(path()));
  EXPECT_EQ(stored["zzz"], parse("[1,2]"));
  EXPECT_EQ(stored["lastOutputDir"], "/out");
  EXPECT_EQ(stored["jpegQuality"], 80);
  EXPECT_EQ(stored["dismissBrushHint"], true);
  EXPECT_EQ(stored["background"]["customColor"], parse("[1,2,3]"));
  EXPECT_FALSE(read_file(path()).starts_with("\xEF\xBB\xBF"));

  // Merging stops at the top level. The new `background` takes the place of the stored object, so
  // the old colour does not leak into it, while top-level keys absent from the record stay as they
  // were.
  AppSettings bg;
  bg.background = background_setting_from_json(parse(R"({"bgType":"black"})")).value();
  ASSERT_TRUE(settings::save_settings_at(path(), bg).has_value());
  stored = parse(read_file(path()));
  EXPECT_EQ(stored["background"]["bgType"], "black");
  EXPECT_TRUE(stored["background"]["customColor"].is_null());  // replaced whole
  EXPECT_EQ(stored["lastOutputDir"], "/out");                  // absent never clears

  // A save of the all-absent record rewrites the file in the store's own form.
  std::string before = read_file(path());
  ASSERT_TRUE(settings::save_settings_at(path(), AppSettings{}).has_value());
  EXPECT_EQ(read_file(path()), before);
  // Parsing and printing the file again gives the same bytes, so the store's form is stable and a
  // save with nothing set changes nothing.
  EXPECT_EQ(json::to_pretty(parse(before)), before);
}

TEST_F(SettingsStore, DamagedFilesAreReportedThenMovedAside) {
  struct Row {
    std::string content;
    std::string error_suffix;
  };
  // Three kinds of damage with three texts: text that does not parse, valid JSON that is not an
  // object, and bytes that are not UTF-8. A byte order mark alone counts as the first kind, just
  // like an empty file.
  const std::vector<Row> rows = {
      {"", " is not valid JSON: "},
      {"\xEF\xBB\xBF", " is not valid JSON: "},
      {"{\"a\":", " is not valid JSON: "},
      {"[]", " is not a JSON object"},
      {"null", " is not a JSON object"},
      {"\"x\"", " is not a JSON object"},
      {"{\"a\":\"\xff\"}", " is not valid UTF-8"},
  };
  // Stands in for the clock and ends up in the name of the moved file. It grows by one per row, so
  // the rows get the names 1000, 1001 and so on without clashing.
  int64_t second = 1000;
  for (const auto& r : rows) {
    write_file(path(), r.content);
    auto strict = settings::read_settings(path());
    ASSERT_FALSE(strict.has_value());
    EXPECT_TRUE(strict.error().starts_with(path().string() + r.error_suffix)) << strict.error();

    auto outcome = settings::read_settings_value(path());
    ASSERT_TRUE(std::holds_alternative<settings::ReadFailure>(outcome));
    EXPECT_TRUE(std::get<settings::ReadFailure>(outcome).damaged);

    LogCapture logs;
    // Unlike the two reads above, which leave the file in place, this one moves it away and
    // carries on with an empty object. The content must survive under the new name, and exactly
    // one error line must say where it went.
    auto repaired = settings::read_settings_value_repairing(path(), [&] { return second; });
    ASSERT_TRUE(repaired.has_value());
    EXPECT_EQ(*repaired, json::Value::object());
    EXPECT_FALSE(fs::exists(path()));
    fs::path aside = path().parent_path() / fmt::format("settings.json.corrupt-{}", second);
    EXPECT_EQ(read_file(aside), r.content);
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_NE(logs.lines[0].find(" ERROR brisquel_lib::settings] [settings] "), std::string::npos);
    EXPECT_TRUE(logs.lines[0].ends_with(" — moved it to " + aside.string() + " and starting fresh")) << logs.lines[0];
    ++second;
  }

  // Two damaged files in the same second keep both.
  write_file(path(), "first");
  // The clock is held at 7 for both repairs. The first file takes the plain suffix `-7`, and the
  // second gets `-7-1` instead of overwriting it.
  ASSERT_TRUE(settings::read_settings_value_repairing(path(), [] { return int64_t{7}; }).has_value());
  write_file(path(), "second");
  ASSERT_TRUE(settings::read_settings_value_repairing(path(), [] { return int64_t{7}; }).has_value());
  EXPECT_EQ(read_file(path().parent_path() / "settings.json.corrupt-7"), "first");
  EXPECT_EQ(read_file(path().parent_path() / "settings.json.corrupt-7-1"), "second");
}

TEST_F(SettingsStore, LenientLoadWarnsOnceAndSaveRepairsTheShape) {
  // Valid JSON with one field of the wrong type. This is not damage: the file stays in place, the
  // strict read reports the shape, and the lenient one falls back to defaults for the whole
  // record, `lastOutputDir` included.
  write_file(path(), R"({"jpegQuality":"high","lastOutputDir":"/keep"})");
  auto strict = settings::read_settings(path());
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "settings.json has an unexpected shape: invalid type: string \"high\", expected u32");

  LogCapture logs;
  // Two loads but one log line, because the first one raises the shared flag.
  EXPECT_EQ(settings::load_settings_or_default(path()), AppSettings{});
  EXPECT_EQ(settings::load_settings_or_default(path()), AppSettings{});
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_TRUE(logs.lines[0].ends_with(
      "WARN  brisquel_lib::settings] [settings] settings.json has an unexpected shape: invalid type: string "
      "\"high\", expected u32 — using defaults"))
      << logs.lines[0];

  // The save merges into the raw object, so it works even though the typed read fails. Setting
  // `jpegQuality` overwrites the bad value, and `/keep`, which the lenient load had hidden, is
  // readable again.
  AppSettings q;
  q.jpegQuality = 90;
  ASSERT_TRUE(settings::save_settings_at(path(), q).has_value());
  auto loaded = settings::read_settings(path()).value();
  EXPECT_EQ(loaded.jpegQuality, 90u);
  EXPECT_EQ(loaded.lastOutputDir, "/keep");
}

TEST_F(SettingsStore, RaisedFlagSilencesLenientLoads) {
  write_file(path(), "[]");
  // The content `[]` would otherwise cause a warning; with the flag already up, the load still
  // gives defaults but stays silent.
  settings::settings_warning_logged = true;
  LogCapture logs;
  EXPECT_EQ(settings::load_settings_or_default(path()), AppSettings{});
  EXPECT_TRUE(logs.lines.empty());
}

TEST_F(SettingsStore, ReadErrorsAreRetriedAndNotDamaged) {
  fs::create_directories(path());  // a folder where the file should be
  auto start = std::chrono::steady_clock::now();
  auto outcome = settings::read_settings_value(path());
  // Only a lower bound: the elapsed time shows that the read was tried again with waits in
  // between, and a slow machine cannot break the check.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_TRUE(std::holds_alternative<settings::ReadFailure>(outcome));
  const auto& failure = std::get<settings::ReadFailure>(outcome);
  // The `damaged` mark separates unreadable content from a failed read. Were it set here, a
  // passing I/O error could get a good file moved aside.
  EXPECT_FALSE(failure.damaged);
  EXPECT_EQ(failure.message, "Failed to read " + path().string() + ": Is a directory (os error 21)");
  // A save does not touch anything then.
  AppSettings s;
  s.mode = "quick";
  // A save has to read the old content before merging. When that read fails it stops with the same
  // message, rather than writing a file that lacks the keys it could not see.
  const auto saved = settings::save_settings_at(path(), s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), failure.message);
}

TEST_F(SettingsStore, FailedRenamesRemoveTheTemporaryFile) {
  fs::create_directories(path() / "occupied");  // rename over a non-empty folder fails
  auto start = std::chrono::steady_clock::now();
  auto result = settings::write_settings_atomic(path(), json::Value::object());
  // The rename is retried as well, for at least 900 ms in total, before the error is returned. The
  // temporary file is then removed, and the folder in the way is left untouched.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to replace settings file: ")) << result.error();
  EXPECT_FALSE(fs::exists(path().parent_path() / "settings.json.tmp"));
  EXPECT_TRUE(fs::exists(path() / "occupied"));
}

TEST_F(SettingsStore, FullDiskDuringASaveKeepsThePreviousFile) {
  AppSettings before;
  before.mode = "quick";
  ASSERT_TRUE(settings::save_settings_at(path(), before).has_value());
  const std::string previous = read_file(path());

  // A file-size limit far below the new text stands in for a full disk.
  AppSettings big;
  big.lastOutputDir = std::string(6000, 'd');
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file-size limit raises SIGXFSZ, which by default kills the process. With the
  // signal ignored, the write fails with an ordinary error that the save can report.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Lowers only the soft limit, which a process may raise again up to the hard one. The text holds
  // more than 6000 bytes, so a write is bound to hit the limit at 4096.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto saved = settings::save_settings_at(path(), big);
  // Limit and handler are restored before any check, because a failed ASSERT leaves the function
  // and later tests would run under the small limit.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("Failed to write settings file: ")) << saved.error();
  EXPECT_EQ(read_file(path()), previous);
  EXPECT_EQ(settings::read_settings(path()).value(), before);
}

TEST_F(SettingsStore, UnwritableFolderFailsCleanly) {
  // `/dev/null` is a device, not a folder, so nothing can be created below it even when the tests
  // run as root, where a permission-based case would pass.
  auto result = settings::save_settings_at(fs::path("/dev/null/settings.json"), AppSettings{});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to create settings directory: ")) << result.error();
}

// Threads of this process and a second process save their own keys at once; no save loses another's key
// and the file is a valid settings object after every save.
TEST_F(SettingsStore, ConcurrentSavesLoseNoKey) {
  constexpr int kRounds = 40;
  const fs::path file = path();
  // Forks before this test starts its threads, since a child process keeps only the thread that
  // called `fork`.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kRounds; ++i) {
      AppSettings s;
      s.windowX = i;
      // The child leaves through `_exit`, which skips destructors and exit handlers and keeps it
      // from running the rest of the test program. The code tells the parent what went wrong: 2
      // for a failed save, 3 for a value that did not read back.
      if (!settings::save_settings_at(file, s)) _exit(2);
      auto back = settings::read_settings(file);
      if (!back || back->windowX != i) _exit(3);
    }
    _exit(0);
  }

  using Setter = void (*)(AppSettings&, int);
  // Entry `t` here pairs with entry `t` in `getters`. Each writer owns one key, so whatever the
  // others do meanwhile, it must read back the value it has just saved.
  const Setter setters[] = {
      [](AppSettings& s, int i) { s.windowY = i; },
      [](AppSettings& s, int i) { s.lightingIntensity = static_cast<uint32_t>(i); },
      [](AppSettings& s, int i) { s.lastOutputDir = std::to_string(i); },
  };
  const auto getters = std::array<std::function<bool(const AppSettings&, int)>, 3>{
      [](const AppSettings& s, int i) { return s.windowY == i; },
      [](const AppSettings& s, int i) { return s.lightingIntensity == static_cast<uint32_t>(i); },
      [](const AppSettings& s, int i) { return s.lastOutputDir == std::to_string(i); },
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // `t` is captured by value because the loop changes it while threads are running. The rest is
    // captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        AppSettings s;
        setters[t](s, i);
        if (!settings::save_settings_at(file, s)) ++failures;
        auto back = settings::read_settings(file);
        if (!back || !getters[t](*back, i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(failures.load(), 0);

  auto final_settings = settings::read_settings(file).value();
  // Each of the four writers ends on 39. A save that merged into an outdated copy would bring back
  // another writer's older value or drop its key.
  EXPECT_EQ(final_settings.windowX, kRounds - 1);
  for (int t = 0; t < 3; ++t) EXPECT_TRUE(getters[t](final_settings, kRounds - 1)) << t;
}
