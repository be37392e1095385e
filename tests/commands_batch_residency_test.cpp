// The desktop batch (naming, cancellation between photos, a failure part-way) and the residency commands
// (preload, the upscale that makes room, eviction).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <tuple>

#include "base/json.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/dispatch.hpp"
#include "imaging/image_loader.hpp"
#include "pipeline/encoding.hpp"
#include "support/command_harness.hpp"
#include "support/log_capture.hpp"
#include "support/product_photos.hpp"

namespace brisquel {
namespace {

using test::CommandHarness;
namespace fs = std::filesystem;

json::Value batch_config(const fs::path& out, std::vector<std::string> presets) {
  json::Value c = *json::parse(R"({
    "removeBg": true, "bgModelId": "birefnet-lite", "background": {"bgType": "white"},
    "shadow": {"enabled": false, "opacity": 0.5, "shadowType": "off"},
    "lightingEnabled": false, "lightingIntensity": 50, "autoExposure": false, "smartUpscale": false,
    "productFillPercent": 85, "exportFormat": "jpeg", "jpegQuality": 80})");
  c["cropPresets"] = presets;
  c["outputDir"] = out.string();
  return c;
}

std::vector<fs::path> photos(const fs::path& dir, int n) {
  std::vector<fs::path> out;
  for (int i = 0; i < n; ++i)
    out.push_back(test::write_png(dir / ("p" + std::to_string(i) + ".png"), test::product_photo(24, 18, 6, 4, 18, 14)));
  return out;
}

std::string batch_args(const std::vector<fs::path>& paths, const json::Value& config) {
  json::Value list = json::Value::array();
  for (const auto& p : paths) list.push_back(p.string());
  return json::to_compact(json::Value{{"imagePaths", list}, {"config", config}});
}

TEST(DesktopBatch, NamesFoldersAndOrder) {
  CommandHarness h(true);
  auto in = photos(h.dir.path, 3);
  const fs::path out = h.dir.path / "out";
  auto reply = h.call("process_batch", batch_args(in, batch_config(out, {"amazon-main", "etsy"})));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i)
    for (std::string preset : {"amazon-main", "etsy"})
      expected.push_back((out / preset / ("p" + std::to_string(i) + "_" + preset + ".jpg")).string());
  EXPECT_EQ(json::parse(*reply)->get<std::vector<std::string>>(), expected);
  for (const auto& p : expected) EXPECT_TRUE(fs::is_regular_file(p)) << p;
  auto progress = h.events_named("batch-progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[1].payload,
            R"({"current":2,"total":3,"currentFile":")" + in[1].string() + R"(","step":"processing"})");

  // One preset or none: straight into the folder, "default" when none.
  auto single = h.call("process_batch", batch_args({in[0]}, batch_config(out, {"etsy"})));
  EXPECT_EQ(single, "[" + json::to_compact(json::Value((out / "p0_etsy.jpg").string())) + "]");
  auto none = h.call("process_batch", batch_args({in[0]}, batch_config(out, {})));
  EXPECT_EQ(none, "[" + json::to_compact(json::Value((out / "p0_default.jpg").string())) + "]");
  // An empty list still needs its model, and answers with nothing written.
  EXPECT_EQ(h.call("process_batch", batch_args({}, batch_config(out, {}))), "[]");
  CommandHarness bare;
  EXPECT_EQ(bare.call("process_batch", batch_args({}, batch_config(out, {}))),
            std::unexpected(std::string("Model birefnet-lite not downloaded")));
}

// A photo's output never replaces another photo of the batch, and each photo is turned as the user turned it.
TEST(DesktopBatch, RefusesToWriteOverAnInputAndTurnsTheSource) {
  CommandHarness h(true);
  const fs::path shot = test::write_png(h.dir.path / "q.png", test::product_photo(24, 18, 6, 4, 18, 14));
  const fs::path named_like_output = h.dir.path / "q_default.jpg";
  const auto jpeg = pipeline::encoding::encode_jpeg(test::product_photo(24, 18, 6, 4, 18, 14), 90);
  ASSERT_TRUE(jpeg);
  test::write_file(named_like_output, *jpeg);
  const auto refused = h.call("process_batch", batch_args({shot, named_like_output}, batch_config(h.dir.path, {})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refusing to write over the input photo " + named_like_output.string());
  EXPECT_EQ(test::read_file(named_like_output), *jpeg);

  const fs::path out = h.dir.path / "turned";
  for (const auto& [rotation, width, height] : {std::tuple{0, 24u, 18u}, {90, 18u, 24u}, {270, 18u, 24u}}) {
    json::Value config = batch_config(out, {});
    config["sourceRotation"] = rotation;
    ASSERT_TRUE(h.call("process_batch", batch_args({shot}, config)).has_value()) << rotation;
    auto written = image_loader::load_image(out / "q_default.jpg");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(imaging::width_of(*written), width) << rotation;
    EXPECT_EQ(imaging::height_of(*written), height) << rotation;
  }
}

TEST(DesktopBatch, StemRules) {
  struct Row {
    std::string path, stem;
  };
  for (const auto& r : {Row{"/a/shoe.png", "shoe"}, Row{"/a/archive.tar.gz", "archive.tar"}, Row{"/", "output"},
                        Row{"", "output"}, Row{"/a/\xff\xfe.png", "output"}, Row{"/a/..", "output"}})
    EXPECT_EQ(commands::batch_stem(r.path), r.stem) << r.path;
}

TEST(DesktopBatch, CancelBetweenPhotosAndFailurePartWay) {
  CommandHarness h(true);
  auto in = photos(h.dir.path, 5);
  const fs::path out = h.dir.path / "out";
  // A cancel sent while no batch runs is wiped by the next batch.
  ASSERT_EQ(h.call("cancel_batch"), "null");
  // The cancel arrives while photo 2 is in progress (the batch holds the lock meanwhile).
  auto base_emit = h.app->emit;
  h.app->emit = [&, base_emit](std::string_view name, std::string_view payload) {
    base_emit(name, payload);
    if (name == "batch-progress" && payload.find(R"("current":2,)") != std::string_view::npos) {
      std::promise<void> done;
      commands::invoke_handler("cancel_batch", "{}", h.app, [&](auto) { done.set_value(); });
      done.get_future().wait();
    }
  };
  auto reply = h.call("process_batch", batch_args(in, batch_config(out, {})));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(json::parse(*reply)->get<std::vector<std::string>>(),
            (std::vector<std::string>{(out / "p0_default.jpg").string(), (out / "p1_default.jpg").string()}));
  EXPECT_EQ(h.events_named("batch-progress").size(), 2u);
  h.app->emit = base_emit;

  // The next run starts with a cleared flag; a photo that does not decode stops it, earlier files stay.
  // A PNG cut short after its header.
  auto bytes = test::read_file(in[1]);
  bytes.resize(60);
  test::write_file(in[1], bytes);
  auto failed = h.call("process_batch", batch_args(in, batch_config(h.dir.path / "out2", {})));
  ASSERT_FALSE(failed.has_value());
  // The loader's own text for a file it cannot decode.
  EXPECT_EQ(failed.error().rfind("Failed to open " + in[1].string() + ": ", 0), 0u) << failed.error();
  EXPECT_TRUE(fs::exists(h.dir.path / "out2" / "p0_default.jpg"));
  EXPECT_FALSE(fs::exists(h.dir.path / "out2" / "p2_default.jpg"));
}

TEST(Residency, PreloadLoadsOnceAndFailsQuietly) {
  test::LogCapture log("trace");
  CommandHarness h(true);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(h.call("preload_bg_model", R"({"bgModelId": "birefnet-lite"})"), "null");
  // A later command on the state runs after both preloads (they asked for the lock first).
  ASSERT_EQ(h.call("clear_all_preview_caches"), "null");
  EXPECT_EQ(log.count("brisquel_lib", "[app] Loading BG model 'birefnet-lite' (first load)"), 1u);
  EXPECT_EQ(log.count("brisquel_lib", "[app] BG model 'birefnet-lite' already loaded, reusing"), 1u);

  CommandHarness bare;
  ASSERT_EQ(bare.call("preload_bg_model", R"({"bgModelId": "birefnet-lite"})"), "null");
  ASSERT_EQ(bare.call("clear_all_preview_caches"), "null");
  EXPECT_EQ(log.count("brisquel_lib", "[app] Background model preload failed: Model birefnet-lite not downloaded"), 1u);
}

TEST(Residency, UpscaleMakesRoomAndAnswersMissingModelAtOnce) {
  CommandHarness bare;
  {
    // The lock is held elsewhere: the missing upscaler file is still reported without waiting.
    commands::StateGuard holder = commands::lock_state(bare.app->state);
    EXPECT_EQ(bare.call("upscale_preview_cmd", R"({"imagePath": "/a.png"})", std::chrono::seconds(10)),
              std::unexpected(std::string("HFA2k model not downloaded")));
  }
  test::LogCapture log("info");
  CommandHarness h(true);
  auto photo = test::write_png(h.dir.path / "Shoe.png", test::product_photo(40, 30, 10, 8, 30, 22));
  ASSERT_EQ(h.call("preload_bg_model", R"({"bgModelId": "birefnet-lite"})"), "null");
  EXPECT_EQ(h.call("upscale_preview_cmd", R"({"imagePath": "/never/previewed.png"})"),
            std::unexpected(std::string("No preview cache for this image")));
  {
    // The stand-in model runs on the CPU: it keeps its memory, nothing is dropped or reloaded.
    auto state = commands::lock_state(h.app->state);
    EXPECT_TRUE(state->models.bg_remover.has_value());
    EXPECT_FALSE(state->models.loaded_bg_model_path.empty());
  }
  // A real preview, then its upscale: [Base64 PNG, width, height] of the four-times product.
  json::Value config = *json::parse(R"({
    "removeBg": true, "bgModelId": "birefnet-lite", "background": {"bgType": "white"},
    "shadow": {"enabled": false, "opacity": 0.5, "shadowType": "off"},
    "lightingEnabled": false, "lightingIntensity": 50, "autoExposure": false, "smartUpscale": false,
    "productFillPercent": 85, "cropPresets": [], "exportFormat": "png", "jpegQuality": 90, "outputDir": ""})");
  auto preview = h.call(
      "process_single_preview",
      json::to_compact(json::Value{{"imagePath", photo.string()}, {"config", config}, {"forceBgRemoval", true}}));
  ASSERT_TRUE(preview.has_value()) << preview.error();
  auto result = *json::parse(*preview);
  auto up = h.call("upscale_preview_cmd", json::to_compact(json::Value{{"imagePath", photo.string()}}));
  ASSERT_TRUE(up.has_value()) << up.error();
  auto arr = *json::parse(*up);
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(arr[1], result["productWidth"].get<uint32_t>() * 4);
  EXPECT_EQ(arr[2], result["productHeight"].get<uint32_t>() * 4);
  // On the CPU both models stay: no drop, no reload.
  EXPECT_EQ(log.count("brisquel_lib", "[app] Dropping BG model to free VRAM for upscaler"), 0u);
  ASSERT_EQ(h.call("preload_bg_model", R"({"bgModelId": "birefnet-lite"})"), "null");
  ASSERT_EQ(h.call("clear_all_preview_caches"), "null");
  EXPECT_EQ(log.count("brisquel_lib", "[app] Loading BG model 'birefnet-lite' (first load)"), 1u);
  {
    auto state = commands::lock_state(h.app->state);
    EXPECT_TRUE(state->models.upscaler.has_value());
    EXPECT_TRUE(state->models.bg_remover.has_value());
    // A remover that landed on a GPU gives its memory to the upscaler; the next load is a first load again.
    state->models.bg_remover->provider = models::session::ExecutionProvider::Cuda;
    commands::free_gpu_memory_for_upscaler(*state);
    EXPECT_FALSE(state->models.bg_remover.has_value());
    EXPECT_TRUE(state->models.loaded_bg_model_path.empty());
  }
  EXPECT_EQ(log.count("brisquel_lib", "[app] Dropping BG model to free VRAM for upscaler"), 1u);
  ASSERT_EQ(h.call("preload_bg_model", R"({"bgModelId": "birefnet-lite"})"), "null");
  ASSERT_EQ(h.call("evict_preview_cache", json::to_compact(json::Value{{"imagePath", photo.string()}})), "null");
  EXPECT_EQ(log.count("brisquel_lib", "[app] Loading BG model 'birefnet-lite' (first load)"), 2u);
  auto state = commands::lock_state(h.app->state);
  EXPECT_FALSE(state->models.upscaler.has_value());
  EXPECT_TRUE(state->preview_caches.empty());
}

}  // namespace
}  // namespace brisquel
