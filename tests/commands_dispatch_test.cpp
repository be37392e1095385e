// The command table and its dispatcher: the rows (names, kinds, locks, required arguments), when it replies, the
// argument texts, and the commands that answer on the caller's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "commands/command_table.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/dispatch.hpp"
#include "imaging/image_loader.hpp"
#include "pipeline/encoding.hpp"
#include "support/command_harness.hpp"
#include "support/photos.hpp"
#include "support/product_photos.hpp"

namespace brisquel {
namespace {

using test::CommandHarness;

// Text that does not parse is reported and becomes a default value, so the calling test goes on
// and fails at its own comparison too.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Has to stay readable as a config: several argument tests expect the argument after it to be the
// one rejected.
constexpr const char* kConfig = R"({
  "removeBg": false, "bgModelId": "birefnet-lite", "background": {"bgType": "none"},
  "shadow": {"enabled": false, "opacity": 0.5, "shadowType": "off"},
  "lightingEnabled": false, "lightingIntensity": 50, "autoExposure": false, "smartUpscale": false,
  "productFillPercent": 85, "cropPresets": [], "exportFormat": "png", "jpegQuality": 90, "outputDir": ""})";

// Every command as a row of the table: its name, kind and lock, and its required arguments in the order the handler
// reads them. The row's first missing argument names the rejection text.
struct Row {
  const char* name;
  // Sync commands reply before invoke_handler returns, Async ones after it;
  // SyncRepliesBeforeReturnAsyncAfter checks this on a few of them.
  commands::CommandKind kind;
  commands::Lock lock;
  // The order counts: the table test fills in the arguments from left to right and expects the
  // next one to be named.
  std::vector<const char*> required;
};

TEST(CommandTable, RowsAsTheyAre) {
  using enum commands::CommandKind;
  using enum commands::Lock;
  // Compared with the table by position, so adding, removing or moving a command there needs the
  // same change here. A new required argument also needs a value in the map below.
  const Row rows[] = {
      {"load_settings", Sync, None, {}},
      {"save_settings", Sync, None, {"settings"}},
      {"check_memory", Sync, None, {}},
      {"scan_folder", Sync, None, {"path"}},
      {"check_models", Sync, None, {}},
      {"models_folder", Sync, None, {}},
      {"get_available_models", Sync, None, {}},
      {"detect_hardware", Sync, None, {}},
      {"check_gpu_setup", Sync, None, {}},
      {"skip_gpu_setup", Sync, None, {}},
      {"reset_gpu_setup", Sync, None, {}},
      {"agent_setup_info", Sync, None, {}},
      {"launch_paths", Sync, None, {}},
      {"get_thumbnail", Async, None, {"imagePath"}},
      {"download_gpu_libs_cmd", Async, None, {}},
      {"gpu_diagnostics_cmd", Async, None, {}},
      {"events_ingest", Async, None, {"events"}},
      {"preview_layer", Async, None, {"token"}},
      {"download_model_cmd", Async, None, {"modelId"}},
      {"preload_bg_model", Async, Detached, {"bgModelId"}},
      {"upscale_preview_cmd", Async, Queued, {"imagePath"}},
      {"upscale_fit", Async, Queued, {"imagePath"}},
      {"use_model_file", Async, Queued, {"modelId", "path"}},
      {"evict_preview_cache", Async, Queued, {"imagePath"}},
      {"clear_all_preview_caches", Async, Queued, {}},
      {"process_single_preview", Async, Queued, {"imagePath", "config", "forceBgRemoval"}},
      {"load_original_preview", Async, Queued, {"imagePath"}},
      {"rotate_source", Async, Queued, {"imagePath", "clockwise"}},
      {"apply_brush_stroke", Async, Queued, {"imagePath", "stroke", "config"}},
      {"apply_smart_selection", Async, Queued, {"imagePath", "selection", "config"}},
      {"reset_mask_refinement", Async, Queued, {"imagePath", "config"}},
      {"export_single", Async, Queued, {"imagePath", "config", "outputDir"}},
      {"process_batch", Async, Queued, {"imagePaths", "config"}},
      {"cancel_batch", Async, None, {}},
  };
  // A readable value for every required argument, so that the one left out is the one rejected.
  const std::map<std::string, json::Value> good = {
      {"settings", json::Value::object()},
      {"imagePath", "/no/such/photo.png"},
      {"path", "/no/such/folder"},
      {"events", json::Value::array()},
      {"token", "0123456789abcdef-1x1"},
      {"modelId", "birefnet-lite"},
      {"bgModelId", "birefnet-lite"},
      {"config", parsed(kConfig)},
      {"forceBgRemoval", false},
      {"clockwise", true},
      {"stroke", parsed(R"({"pixels": [[1, 2]], "value": 0, "radius": 3})")},
      {"selection", parsed(R"({"sampleX": 1, "sampleY": 2, "tolerance": 10, "value": 255})")},
      {"outputDir", "/no/such/output"},
      {"imagePaths", json::Value::array()},
  };

  const auto table = commands::command_table();
  // Fatal, because the loop uses one index for both lists and would read past the end of the
  // shorter one.
  ASSERT_EQ(table.size(), std::size(rows));
  // No command in the loop gets its full set of arguments, so the calls end at argument reading
  // and none begins its real work.
  CommandHarness h;
  for (size_t i = 0; i < table.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(table[i].name, row.name);
    EXPECT_EQ(table[i].kind, row.kind);
    EXPECT_EQ(table[i].lock, row.lock);
    EXPECT_EQ(commands::command_kind(row.name), row.kind);
    // Compares addresses, not contents: find_command must hand out the table's own entry rather
    // than a copy.
    EXPECT_EQ(commands::find_command(row.name), &table[i]);
    // Each required argument left out in turn, the ones before it given.
    json::Value args = json::Value::object();
    // For process_single_preview the calls carry nothing, then imagePath, then imagePath and
    // config; the errors name imagePath, config and forceBgRemoval in turn. Commands without
    // required arguments are not called here.
    for (const char* key : row.required) {
      const std::string expected = fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                               key, row.name, row.name, key);
      EXPECT_EQ(h.call(row.name, json::to_compact(args)), std::unexpected(expected)) << key;
      // The window's parsed arguments meet the same reader.
      std::promise<std::expected<std::string, std::string>> got;
      // The reply may come later and from another thread, so it goes through a promise. The
      // callback refers to locals of this loop pass, which is why the pass waits for the reply
      // before it ends.
      ASSERT_TRUE(commands::invoke_parsed(row.name, args, h.app, [&](auto r) { got.set_value(std::move(r)); }));
      auto f = got.get_future();
      ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(f.get(), std::unexpected(expected)) << key;
      // Stops with the name of the key when the map has no value for it, instead of an exception
      // from at().
      ASSERT_TRUE(good.contains(key)) << key;
      // Added only after both calls, so the text and the parsed form are tested with the same
      // arguments.
      args[key] = good.at(key);
    }
  }

  using namespace std::string_view_literals;
  // Names must match byte for byte: case, spaces, a line end or a single letter make another name.
  // The last entry needs the sv suffix; as a plain C string it would end at the NUL and become the
  // valid load_settings.
  const std::string_view near_misses[] = {"Load_settings",      "LOAD_SETTINGS",  "load_settings ",    " load_settings",
                                          "load_setting",       "load_settingss", "process_batch\n",   "",
                                          "plugin:dialog|open", "cancel-batch",   "load_settings\0x"sv};
  for (std::string_view n : near_misses) {
    bool replied = false;
    // For an unknown name the return value is the whole answer. The reply is not called, and the
    // caller can build its message with command_not_found.
    EXPECT_FALSE(commands::invoke_handler(n, "{}", h.app, [&](auto) { replied = true; })) << n;
    EXPECT_FALSE(commands::invoke_parsed(n, json::Value::object(), h.app, [&](auto) { replied = true; })) << n;
    EXPECT_FALSE(replied) << n;
    EXPECT_EQ(commands::command_kind(n), commands::CommandKind::Unknown) << n;
  }
  EXPECT_EQ(commands::command_not_found("Load_settings"), "Command Load_settings not found");
}

TEST(Dispatch, SyncRepliesBeforeReturnAsyncAfter) {
  CommandHarness h;
  // scan_folder gets no path here, so the list also covers a Sync command whose arguments are
  // rejected: that reply too must come before the return.
  for (const char* n : {"load_settings", "check_memory", "get_available_models", "scan_folder"}) {
    bool replied = false;
    ASSERT_TRUE(commands::invoke_handler(n, "{}", h.app, [&](auto) { replied = true; }));
    EXPECT_TRUE(replied) << n;
  }
  // Async: both an immediate body and an argument failure reply only after invoke_handler returned.
  for (std::string_view args : {std::string_view("{}"), std::string_view(R"({"imagePath": 1})")}) {
    // Set right after invoke_handler returns and read inside the reply. A reply made during the
    // call would see false. It is atomic because the reply may run on another thread.
    std::atomic<bool> returned{false};
    std::promise<bool> seen_after_return;
    // cancel_batch stands for a body that finishes at once, evict_preview_cache with a number as
    // its path for an argument failure.
    ASSERT_TRUE(commands::invoke_handler(args == "{}" ? "cancel_batch" : "evict_preview_cache", args, h.app,
                                         [&](auto) { seen_after_return.set_value(returned.load()); }));
    returned = true;
    auto f = seen_after_return.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(f.get()) << args;
  }
}

TEST(Dispatch, LaunchPathsAreTheHandlesPhotos) {
  CommandHarness h;
  // The empty list must give an empty array, and the path with a space and quotes must survive
  // JSON escaping.
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{}, std::vector<std::string>{"/photos/a.jpg", "/photos/b \"c\".png"}}) {
    h.app->launch_paths = paths;
    // A plain local is enough to catch the reply because launch_paths is a Sync command and
    // answers before the call returns.
    std::optional<std::expected<std::string, std::string>> reply;
    ASSERT_TRUE(commands::invoke_handler("launch_paths", "{}", h.app, [&](auto r) { reply = r; }));
    ASSERT_TRUE(reply && *reply);
    json::Value expected = json::Value::array();
    for (const auto& p : paths) expected.push_back(p);
    EXPECT_EQ(parsed(**reply), expected);
  }
}

TEST(Dispatch, ThrowingBodyRepliesOnceWithItsText) {
  CommandHarness h;
  int calls = 0;
  // Replaces the preview work behind the command, so the exception starts inside the body, after
  // the arguments were read and while the state lock is in use.
  h.app->seam.preview = [&](auto&&...) -> std::expected<PreviewResult, std::string> {
    ++calls;
    throw std::runtime_error("decoder exploded");
  };
  auto args =
      json::to_compact(json::Value{{"imagePath", "/x.png"}, {"config", parsed(kConfig)}, {"forceBgRemoval", false}});
  std::atomic<int> replies{0};
  std::promise<std::expected<std::string, std::string>> got;
  ASSERT_TRUE(commands::invoke_handler("process_single_preview", args, h.app, [&](auto r) {
    // Setting a promise twice would throw, so only the first reply is stored. Later ones are just
    // counted, and the final check reports them.
    if (replies++ == 0) got.set_value(r);
  }));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), std::unexpected(std::string("decoder exploded")));
  // The lock was given back: a later command on the state still runs.
  EXPECT_EQ(h.call("clear_all_preview_caches"), "null");
  // Read only after another command has gone through the same state, which gives a second reply
  // time to show up.
  EXPECT_EQ(replies.load(), 1);
  // The body ran once: a failure is not tried again.
  EXPECT_EQ(calls, 1);
}

TEST(Arguments, InvalidArgsTexts) {
  CommandHarness h;
  json::Value good_stroke = parsed(R"({"pixels": [[1, 2]], "value": 0, "radius": 3})");
  struct Row {
    const char* command;
    std::string args;
    std::string error;
  };
  // An error inside a nested value is reported under the outer argument: a bad jpegQuality names
  // settings. The right type with an unusable number, such as -90 for u32, reads "invalid value"
  // instead of "invalid type". A required argument given as null is a wrong type, not a missing
  // key.
  const Row rows[] = {
      {"get_thumbnail", "{}",
       "invalid args `imagePath` for command `get_thumbnail`: command get_thumbnail missing required key imagePath"},
      {"scan_folder", R"({"path": 5})",
       "invalid args `path` for command `scan_folder`: invalid type: integer `5`, expected a string"},
      {"save_settings", R"({"settings": {"jpegQuality": "high"}})",
       "invalid args `settings` for command `save_settings`: invalid type: string \"high\", expected u32"},
      {"process_single_preview", R"({"imagePath": "/a.png", "forceBgRemoval": true})",
       "invalid args `config` for command `process_single_preview`: command process_single_preview missing required "
       "key config"},
      {"process_single_preview",
       json::to_compact(json::Value{{"imagePath", "/a.png"}, {"config", parsed(kConfig)}, {"forceBgRemoval", "yes"}}),
       "invalid args `forceBgRemoval` for command `process_single_preview`: invalid type: string \"yes\", expected a "
       "boolean"},
      // The first unreadable argument in table order wins.
      {"apply_brush_stroke", R"({"imagePath": 7, "stroke": 1})",
       "invalid args `imagePath` for command `apply_brush_stroke`: invalid type: integer `7`, expected a string"},
      {"apply_brush_stroke",
       json::to_compact(json::Value{{"imagePath", "/a.png"},
                                    {"stroke", parsed(R"({"pixels": [[1.5, 2]], "value": 0, "radius": 3})")},
                                    {"config", parsed(kConfig)}}),
       "invalid args `stroke` for command `apply_brush_stroke`: invalid type: floating point `1.5`, expected i64"},
      {"load_original_preview", R"({"imagePath": "/a.png", "sourceRotation": -90})",
       "invalid args `sourceRotation` for command `load_original_preview`: invalid value: integer `-90`, expected u32"},
      {"events_ingest", R"({"events": [{"type": "opened"}]})",
       "invalid args `events` for command `events_ingest`: missing field `occurred_at`"},
      {"process_batch", R"({"imagePaths": "/a.png"})",
       "invalid args `imagePaths` for command `process_batch`: invalid type: string \"/a.png\", expected a sequence"},
      {"export_single",
       json::to_compact(json::Value{{"imagePath", "/a.png"}, {"config", parsed(kConfig)}, {"outputDir", nullptr}}),
       "invalid args `outputDir` for command `export_single`: invalid type: null, expected a string"},
  };
  // The paths in these rows need not exist, because reading the arguments fails before a file is
  // opened.
  for (const auto& r : rows) EXPECT_EQ(h.call(r.command, r.args), std::unexpected(r.error)) << r.command << r.args;
  (void)good_stroke;
}

// An optional argument given as null is read as absent: the command goes on to its own work and its own failure.
TEST(Arguments, NullOptionalsCountAsAbsent) {
  CommandHarness h;
  test::TempDir dir;
  // The folder exists but the file does not, so both forms of a call get past their arguments and
  // fail on the same photo with the same text.
  const std::string missing = (dir.path / "missing.png").string();
  const json::Value config = parsed(kConfig);
  const struct {
    const char* command;
    json::Value with_null;
    json::Value without;
  } rows[] = {
      {"load_original_preview", {{"imagePath", missing}, {"sourceRotation", nullptr}}, {{"imagePath", missing}}},
      {"export_single",
       {{"imagePath", missing}, {"config", config}, {"outputDir", dir.path.string()}, {"outputPath", nullptr}},
       {{"imagePath", missing}, {"config", config}, {"outputDir", dir.path.string()}}},
  };
  for (const auto& r : rows) {
    const auto with_null = h.call(r.command, json::to_compact(r.with_null));
    const auto without = h.call(r.command, json::to_compact(r.without));
    // Fatal, because the check on error() below is only valid when the call has failed.
    ASSERT_FALSE(without) << r.command;
    EXPECT_EQ(with_null, without) << r.command;
    // Without this check the test would also pass if both forms were rejected while their
    // arguments were read.
    EXPECT_FALSE(without.error().starts_with("invalid args")) << without.error();
  }
}

TEST(SyncCommands, SettingsRoundTripAndGpuSkip) {
  CommandHarness h;
  // Saves are merged: the second one changes jpegQuality from 80 to 70 and must leave
  // lastOutputDir at "/out".
  ASSERT_EQ(h.call("save_settings", R"({"settings": {"lastOutputDir": "/out", "jpegQuality": 80}})"), "null");
  // A null key leaves the stored value alone; unknown keys are ignored.
  ASSERT_EQ(h.call("save_settings", R"({"settings": {"lastOutputDir": null, "jpegQuality": 70, "x": 1}})"), "null");
  auto loaded = h.call("load_settings");
  ASSERT_TRUE(loaded.has_value());
  auto v = parsed(*loaded);
  EXPECT_EQ(v["lastOutputDir"], "/out");
  EXPECT_EQ(v["jpegQuality"], 70);

  ASSERT_EQ(h.call("skip_gpu_setup"), "null");
  EXPECT_EQ(parsed(*h.call("check_gpu_setup"))["type"], "Skipped");
  ASSERT_EQ(h.call("reset_gpu_setup"), "null");
  auto after_reset = parsed(*h.call("load_settings"));
  EXPECT_EQ(after_reset["gpuSetupSkipped"], false);
  EXPECT_EQ(after_reset["gpuSetupSkipFlow"], 2);
  // What follows a reset depends on the machine's hardware and libraries, so only the Skipped
  // answer is ruled out.
  EXPECT_NE(parsed(*h.call("check_gpu_setup"))["type"], "Skipped");

  // A data folder that cannot be resolved: loading still answers, saving reports why.
  h.app->data_dir = std::unexpected(std::string("HOME is not set"));
  // The 70 saved above can no longer be reached, so the reply carries no quality, yet it is still
  // a readable object and not an error.
  EXPECT_EQ(parsed(*h.call("load_settings"))["jpegQuality"], nullptr);
  // Even an empty change is refused: the folder is needed whether or not there is something to
  // write.
  EXPECT_EQ(h.call("save_settings", R"({"settings": {}})"),
            std::unexpected(std::string("Failed to get app data dir: HOME is not set")));
}

TEST(SyncCommands, MemoryFromMeminfo) {
  auto mem = commands::parse_meminfo("MemTotal:       16000000 kB\nMemFree:  1 kB\nMemAvailable:    4000000 kB\n");
  ASSERT_TRUE(mem.has_value());
  // Sizes are read in kB and returned in bytes. The ull suffix matters because 16000000 * 1024
  // does not fit in 32 bits.
  EXPECT_EQ(mem->first, 16000000ull * 1024);
  EXPECT_EQ(mem->second, 4000000ull * 1024);
  // Both values are needed, so a text without MemAvailable gives nothing instead of a guess.
  EXPECT_FALSE(commands::parse_meminfo("MemTotal: 5 kB\n").has_value());
  // The name has to match up to the colon; MemTotalX does not count as MemTotal.
  EXPECT_FALSE(commands::parse_meminfo("MemTotalX: 5 kB\nMemAvailable: 1 kB\n").has_value());
  // The third number is the share still available: 100 of 400 is 25.0. A total of zero answers
  // 100.0, so that case needs an answer of its own instead of a division.
  EXPECT_EQ(commands::memory_reply(0, 0), "[0,0,100.0]");
  EXPECT_EQ(commands::memory_reply(400, 100), "[400,100,25.0]");

  CommandHarness h;
  auto live = parsed(*h.call("check_memory"));
  ASSERT_EQ(live.size(), 3u);
  // The real numbers differ between machines, so only their relation is checked.
  EXPECT_GT(live[0].get<uint64_t>(), 0u);
  EXPECT_LE(live[1].get<uint64_t>(), live[0].get<uint64_t>());
}

TEST(SyncCommands, ThumbnailSizesAndPixels) {
  struct Row {
    uint32_t w, h, tw, th;
  };
  // The longer side becomes 128 and the other keeps the ratio: 3000 * 128 / 4000 = 96. Small
  // photos are enlarged too. For 1000 by 3 the short side would be 0.384, and it is held at 1 so
  // that no thumbnail has an empty side.
  for (auto r : {Row{64, 32, 128, 64}, Row{4000, 3000, 128, 96}, Row{3000, 4000, 96, 128}, Row{1, 1000, 1, 128},
                 Row{1000, 3, 128, 1}})
    EXPECT_EQ(commands::thumbnail_size(r.w, r.h), std::pair(r.tw, r.th)) << r.w << "x" << r.h;

  CommandHarness h;
  // A transparent PNG: the colour stored under the transparent half shows, not white or black.
  imaging::RgbaImage img(64, 32);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      uint8_t* p = img.pixel(x, y);
      // The colour is the same across the image and only the alpha differs: 0 in the left half,
      // 255 in the right.
      p[0] = 200, p[1] = 40, p[2] = 40, p[3] = x < 32 ? 0 : 255;
    }
  auto file = test::write_png(h.dir.path / "t.png", img);
  auto reply = h.call("get_thumbnail", json::to_compact(json::Value{{"imagePath", file.string()}}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  auto b64 = parsed(*reply).get<std::string>();
  // The reply is bare Base64 of an image file, so the pixels are checked by decoding it again.
  auto decoded = image_loader::decode_image(test::base64_decode(b64));
  ASSERT_TRUE(decoded.has_value());
  auto rgb = imaging::to_rgb8(*decoded);
  EXPECT_EQ(rgb.width, 128u);
  EXPECT_EQ(rgb.height, 64u);
  // Column 10 of 128 comes from about column 5 of the source, well inside the transparent half.
  // The tolerance of 12 leaves room for scaling and encoding.
  const uint8_t* left = rgb.pixel(10, 30);
  EXPECT_NEAR(left[0], 200, 12);
  EXPECT_NEAR(left[1], 40, 12);

  // Only the start of the message is compared, since the reason after the colon comes from the
  // failed open.
  EXPECT_EQ(h.call("get_thumbnail", R"({"imagePath": "/no/such/photo.jpg"})")
                .error()
                .rfind("Failed to open /no/such/photo.jpg: ", 0),
            0u);
}

TEST(SyncCommands, ScanFolderAndModels) {
  CommandHarness h(true);
  auto folder = h.dir.path / "photos";
  // The subfolder and the text file must not be listed, while A.PNG must be: the extension is
  // matched without regard to case.
  std::filesystem::create_directories(folder / "sub");
  test::write_png(folder / "b.png", test::product_photo(8, 8, 2, 2, 6, 6));
  test::write_png(folder / "A.PNG", test::product_photo(8, 8, 2, 2, 6, 6));
  std::ofstream(folder / "notes.txt") << "x";
  auto listed = parsed(*h.call("scan_folder", json::to_compact(json::Value{{"path", folder.string()}})));
  ASSERT_EQ(listed.size(), 2u);
  // The file written second comes first, so the listing is sorted and does not follow the order of
  // creation.
  EXPECT_EQ(listed[0], (folder / "A.PNG").string());
  EXPECT_EQ(listed[1], (folder / "b.png").string());

  auto empty = h.dir.path / "empty";
  std::filesystem::create_directories(empty);
  // A folder without photos is a normal answer, an empty array; only a path that is not a folder
  // is an error.
  EXPECT_EQ(h.call("scan_folder", json::to_compact(json::Value{{"path", empty.string()}})), "[]");
  const std::string file = (folder / "b.png").string();
  EXPECT_EQ(h.call("scan_folder", json::to_compact(json::Value{{"path", file}})),
            std::unexpected(file + " is not a directory"));

  // Every catalogue model is present among the stand-ins; the catalogue order is kept.
  auto states = parsed(*h.call("check_models"));
  auto catalogue = parsed(*h.call("get_available_models"));
  // Fatal, because the loop reads both lists with the same index.
  ASSERT_EQ(states.size(), catalogue.size());
  for (size_t i = 0; i < states.size(); ++i) {
    // An entry is a pair of the model's id and whether its file is present.
    EXPECT_EQ(states[i][0], catalogue[i]["id"]);
    EXPECT_EQ(states[i][1], true) << states[i][0];
  }
  CommandHarness bare;
  for (const auto& s : parsed(*bare.call("check_models"))) EXPECT_EQ(s[1], false);
  EXPECT_EQ(parsed(*h.call("models_folder")), (h.data_dir / "models").string());
}

}  // namespace
}  // namespace brisquel
