/*
 * Follows a batch run from saved settings and options to a finished config, then from input paths
 * to output names, stopping before a photo is processed. validate_batch_options merges the
 * settings with options that come from the real parser. collect_inputs turns paths into a list of
 * photos, along with the folders and named files that the output checks compare against. The tests
 * that need real files build a small tree in a temporary folder and make it the working directory.
 * That directory belongs to the whole process, so they must not run beside other tests on threads
 * of the same process.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "headless/cli.hpp"
#include "headless/config.hpp"
#include "support/paths.hpp"

using namespace brisquel;
using namespace brisquel::headless;
namespace fs = std::filesystem;

namespace {

// The batch options of `batch a.jpg <words...>`.
BatchOptions options(const std::vector<std::string>& words) {
  ArgList args{"Brisquel", "batch", "a.jpg"};
  args.insert(args.end(), words.begin(), words.end());
  auto cmd = parse_command_line(args);
  // EXPECT is used because ASSERT can't be used in a function that returns a value. Words that
  // don't parse mark the test as failed and give default options, so the caller can carry on.
  EXPECT_TRUE(cmd.has_value());
  return cmd ? cmd->batch : BatchOptions{};
}

BackgroundSetting background(BgType type) {
  BackgroundSetting b;
  b.bg_type = type;
  return b;
}

// Creates missing parent folders first, since opening a file for writing doesn't. The single byte
// "x" is no real image, so these tests depend on names and paths and not on decoding.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Runs in `dir` for the life of the value.
struct InDir {
  // Initialised before the constructor body runs, so it holds the folder from before the change.
  fs::path old = fs::current_path();
  explicit InDir(const fs::path& dir) { fs::current_path(dir); }
  // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
  ~InDir() { fs::current_path(old); }
};

}  // namespace

TEST(HeadlessConfig, DefaultsWithNothingSaved) {
  // The third argument is the model to use when --model isn't given, as the check on bg_model_id
  // shows.
  auto c = validate_batch_options(AppSettings{}, options({}), "birefnet-lite");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->remove_bg);
  EXPECT_EQ(c->bg_model_id, "birefnet-lite");
  EXPECT_EQ(c->background.bg_type, BgType::White);
  EXPECT_TRUE(c->shadow.enabled);
  EXPECT_EQ(c->shadow.shadow_type, ShadowType::DropShadow);
  // Exact comparison of floats is fine here, because 0.5, 315 and 50 have exact binary forms.
  EXPECT_EQ(c->shadow.opacity, 0.5f);
  EXPECT_EQ(c->shadow.light_azimuth, 315.0f);
  EXPECT_TRUE(c->lighting_enabled);
  EXPECT_EQ(c->lighting_intensity, 50.0f);
  EXPECT_TRUE(c->auto_exposure);
  EXPECT_TRUE(c->smart_upscale);
  EXPECT_EQ(c->product_fill_percent, 65u);
  EXPECT_TRUE(c->crop_presets.empty());
  EXPECT_EQ(c->export_format, ExportFormat::Jpeg);
  EXPECT_EQ(c->jpeg_quality, 85);
  // Choosing the output folder isn't part of this step. The fallback comes from collect_inputs, as
  // default_out.
  EXPECT_EQ(c->output_dir, "");
  EXPECT_EQ(c->source_rotation, 0u);
  EXPECT_FALSE(c->product_transform.has_value());
}

TEST(HeadlessConfig, SavedSettingsAreTheDefaults) {
  AppSettings s;
  BackgroundSetting bg = background(BgType::Gradient);
  // Set only so that the test can show it being dropped: the gradient is carried over, but the
  // saved image transform is not.
  bg.image_transform = ImageTransform{2.0f, 0, 0, 0};
  s.background = bg;
  s.lightingIntensity = 30;
  s.cropPresets = std::vector<std::string>{"etsy", "ebay"};
  s.exportFormat = ExportFormat::Webp;
  s.removeBg = false;
  struct QualityRow {
    std::uint32_t saved;
    int used;
  };
  // A saved quality is limited to 1-100 where an option would be refused: 0 becomes 1, 150 becomes
  // 100 and 70 is kept. An odd value in the settings therefore doesn't stop a run.
  for (QualityRow q : {QualityRow{0, 1}, QualityRow{150, 100}, QualityRow{70, 70}}) {
    s.jpegQuality = q.saved;
    auto c = validate_batch_options(s, options({}), "");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->jpeg_quality, q.used);
    EXPECT_TRUE(c->remove_bg);  // never read from the settings
    EXPECT_EQ(c->background.bg_type, BgType::Gradient);
    EXPECT_FALSE(c->background.image_transform.has_value());
    EXPECT_EQ(c->lighting_intensity, 30.0f);
    EXPECT_EQ(c->crop_presets, (std::vector<std::string>{"etsy", "ebay"}));
    EXPECT_EQ(c->export_format, ExportFormat::Webp);  // a saved preset list does not force jpg
  }
  // --quality is refused out of range, never limited.
  EXPECT_FALSE(validate_batch_options(s, options({"--quality", "101"}), ""));
}

TEST(HeadlessConfig, OptionRules) {
  AppSettings none;
  AppSettings saved_png;
  saved_png.exportFormat = ExportFormat::Png;
  AppSettings saved_webp;
  saved_webp.exportFormat = ExportFormat::Webp;
  AppSettings saved_transparent;
  saved_transparent.background = background(BgType::Transparent);
  AppSettings saved_original;
  saved_original.background = background(BgType::None);
  AppSettings saved_gradient;
  saved_gradient.background = background(BgType::Gradient);
  // Amazon Main comes second in the list and the saved fill is 70, so the 85% rule can be seen to
  // apply wherever the preset stands.
  AppSettings saved_amazon;
  saved_amazon.cropPresets = std::vector<std::string>{"ebay", "amazon-main"};
  saved_amazon.productFillPercent = 70;

  struct Row {
    const char* name;
    // A reference, so the settings must outlive the table. The named objects above do; a temporary
    // written into a row would not.
    const AppSettings& settings;
    std::vector<std::string> words;
    std::string error;  // empty: accepted
  };
  // Saved settings and options meet the same rules: a saved Amazon preset refuses --fill 80 just
  // as --preset does, and a saved transparent background conflicts with etsy. A fill of 85 is
  // accepted with Amazon Main because it asks for what the preset does anyway. A saved gradient
  // may have a shadow although the message lists only plain colours.
  const std::vector<Row> rows = {
      {"quality 0", none, {"--quality", "0"}, "--quality must be 1-100, got 0"},
      {"quality 101", none, {"--quality", "101"}, "--quality must be 1-100, got 101"},
      {"fill 4", none, {"--fill", "4"}, "--fill must be 5-100, got 4"},
      {"fill 101", none, {"--fill", "101"}, "--fill must be 5-100, got 101"},
      {"preset case", none, {"--preset", "Etsy"}, "Unknown preset 'Etsy'"},
      {"preset None", none, {"--preset", "None"}, "Unknown preset 'None'"},
      {"amazon fill 80",
       none,
       {"--preset", "amazon-main", "--fill", "80"},
       "Amazon Main always fills 85%; drop --fill or choose another preset"},
      {"saved amazon fill 80",
       saved_amazon,
       {"--fill", "80"},
       "Amazon Main always fills 85%; drop --fill or choose another preset"},
      {"etsy png", none, {"--preset", "etsy", "--format", "png"}, "The etsy preset requires --format jpg"},
      {"etsy saved transparent",
       saved_transparent,
       {"--preset", "etsy"},
       "A transparent background needs PNG or WebP, but the etsy preset requires JPEG"},
      {"amazon transparent",
       none,
       {"--preset", "amazon-main", "--bg", "transparent"},
       "A transparent background needs PNG or WebP, but the amazon-main preset requires JPEG"},
      {"transparent jpg",
       none,
       {"--bg", "transparent", "--format", "jpg"},
       "--bg transparent needs --format png or webp"},
      {"shadow on original",
       none,
       {"--bg", "original", "--shadow", "on"},
       "--shadow on needs a white, black or colour background"},
      {"shadow on transparent",
       none,
       {"--bg", "transparent", "--shadow", "on"},
       "--shadow on needs a white, black or colour background"},
      {"shadow on saved transparent",
       saved_transparent,
       {"--shadow", "on"},
       "--shadow on needs a white, black or colour background"},
      {"shadow on saved original",
       saved_original,
       {"--shadow", "on"},
       "--shadow on needs a white, black or colour background"},
      {"shadow on saved gradient", saved_gradient, {"--shadow", "on"}, ""},
      {"amazon fill 85", none, {"--preset", "amazon-main", "--fill", "85"}, ""},
      {"image-size", none, {"--preset", "image-size"}, ""},
  };
  for (const auto& r : rows) {
    auto c = validate_batch_options(r.settings, options(r.words), "");
    if (r.error.empty()) {
      EXPECT_TRUE(c.has_value()) << r.name << ": " << (c ? "" : c.error().message);
      // Accepted rows end here, since there is no error to read.
      continue;
    }
    ASSERT_FALSE(c.has_value()) << r.name;
    EXPECT_EQ(c.error().message, r.error) << r.name;
    // The expected code follows from the message: a preset name that isn't known has its own code,
    // and the other conflicts share InvalidOption.
    EXPECT_EQ(c.error().code,
              r.error.starts_with("Unknown preset") ? ErrorCode::InvalidPreset : ErrorCode::InvalidOption)
        << r.name;
    EXPECT_FALSE(c.error().input.has_value());
  }

  // Effects of accepted combinations.
  auto etsy = validate_batch_options(saved_png, options({"--preset", "etsy"}), "");
  // The saved PNG gives way to JPEG without an error, because the format wasn't asked for on this
  // command line. "--format png" with the same preset is refused in the table above.
  EXPECT_EQ(etsy->export_format, ExportFormat::Jpeg);
  EXPECT_EQ(etsy->crop_presets, (std::vector<std::string>{"etsy"}));
  auto transparent = validate_batch_options(saved_webp, options({"--bg", "transparent"}), "");
  // The saved WebP could hold transparency too, but --bg transparent still picks PNG unless
  // --format names webp, as the next check does.
  EXPECT_EQ(transparent->export_format, ExportFormat::Png);
  EXPECT_FALSE(transparent->shadow.enabled);
  // Both the flag and the type are cleared, so code that reads either of them sees no shadow.
  EXPECT_EQ(transparent->shadow.shadow_type, ShadowType::Off);
  EXPECT_EQ(validate_batch_options(none, options({"--bg", "transparent", "--format", "webp"}), "")->export_format,
            ExportFormat::Webp);
  auto original = validate_batch_options(none, options({"--bg", "original"}), "");
  EXPECT_EQ(original->background.bg_type, BgType::None);
  EXPECT_EQ(original->shadow.shadow_type, ShadowType::Off);
  // "none" clears the saved presets, and with Amazon Main gone the saved fill of 70 counts again.
  // With the presets left in place the fill is 85, as checked below.
  auto none_preset = validate_batch_options(saved_amazon, options({"--preset", "none"}), "");
  EXPECT_TRUE(none_preset->crop_presets.empty());
  // An explicit "none" turns upscaling off, while having no saved presets leaves it on, as the
  // test of the defaults shows. An empty preset list alone therefore doesn't tell the two cases
  // apart.
  EXPECT_FALSE(none_preset->smart_upscale);
  EXPECT_EQ(none_preset->product_fill_percent, 70u);
  EXPECT_EQ(validate_batch_options(saved_amazon, options({}), "")->product_fill_percent, 85u);
  auto colour = validate_batch_options(none, options({"--bg", "#102030", "--shadow", "off", "--lighting", "off"}), "");
  EXPECT_EQ(colour->background.bg_type, BgType::Custom);
  EXPECT_EQ(colour->background.custom_color, (Rgb{0x10, 0x20, 0x30}));
  EXPECT_FALSE(colour->shadow.enabled);
  EXPECT_FALSE(colour->lighting_enabled);

  // A saved "off" shadow comes back as a drop shadow with --shadow on; a saved realistic one stays.
  AppSettings saved_off;
  ShadowSettings off;
  off.shadow_type = ShadowType::Off;
  saved_off.shadow = off;
  auto on = validate_batch_options(saved_off, options({"--shadow", "on"}), "");
  EXPECT_EQ(on->shadow.shadow_type, ShadowType::DropShadow);
  EXPECT_TRUE(on->shadow.enabled);
  ShadowSettings realistic;
  realistic.shadow_type = ShadowType::Realistic;
  realistic.enabled = false;
  // From here on saved_off holds the realistic shadow, with its enabled flag still false.
  saved_off.shadow = realistic;
  EXPECT_EQ(validate_batch_options(saved_off, options({"--shadow", "on"}), "")->shadow.shadow_type,
            ShadowType::Realistic);
  // A kept background shadows only when a preset canvas exists.
  AppSettings original_with_preset = saved_original;
  // This shadow was saved with enabled set to false, yet the last check expects it to be on. The
  // flag in the result is worked out from the other settings and not copied from the saved one.
  original_with_preset.shadow = realistic;
  EXPECT_FALSE(validate_batch_options(original_with_preset, options({}), "")->shadow.enabled);
  original_with_preset.cropPresets = std::vector<std::string>{"ebay"};
  // The presets make the difference: with an empty list the shadow is off, and with "ebay" it is
  // on.
  EXPECT_TRUE(validate_batch_options(original_with_preset, options({}), "")->shadow.enabled);
}

TEST(HeadlessConfig, CollectInputs) {
  brisquel::test::TempDir tmp;
  const fs::path shots = tmp.path / "shots";
  touch(shots / "b.jpg");
  touch(shots / "a.PNG");
  touch(shots / "notes.txt");
  // One level further down, to show that a folder isn't searched recursively: c.jpg must not
  // appear in the results.
  touch(shots / "sub" / "c.jpg");
  touch(tmp.path / "photo.jpg");
  fs::create_directories(tmp.path / "empty");
  fs::create_symlink(tmp.path / "photo.jpg", tmp.path / "link.jpg");
  // Declared after tmp, so it is destroyed first and the process has left the folder before tmp
  // goes.
  InDir in(tmp.path);
  // Read back from the system and not taken from tmp.path, because the temporary folder may be
  // reached through a link and the expected paths need the resolved form.
  const std::string root = fs::current_path().string();

  auto a = collect_inputs({"shots", "shots/b.jpg"});
  ASSERT_TRUE(a);
  // The folder gives a.PNG and b.jpg in sorted order, with the case of the extension ignored and
  // notes.txt left out. Naming b.jpg again adds nothing.
  EXPECT_EQ(a->inputs, (std::vector<std::string>{root + "/shots/a.PNG", root + "/shots/b.jpg"}));
  EXPECT_EQ(a->default_out, fs::path(root) / "shots" / "processed");

  auto b = collect_inputs({"./shots/b.jpg", "shots", "photo.jpg", "link.jpg", "shots/../photo.jpg"});
  ASSERT_TRUE(b);
  // The order follows the arguments: b.jpg comes first because it was named first, and the folder
  // then adds only a.PNG. photo.jpg, the link to it and the path through ".." are one file, so
  // they give one entry under the first name used.
  EXPECT_EQ(b->inputs, (std::vector<std::string>{root + "/shots/b.jpg", root + "/shots/a.PNG", root + "/photo.jpg"}));
  EXPECT_EQ(b->input_folders, (std::vector<fs::path>{fs::canonical(shots)}));
  // Named files are recorded even when they repeat a photo: b.jpg, photo.jpg, link.jpg and the
  // path through ".." make four. The folder check needs each of them.
  ASSERT_EQ(b->input_files.size(), 4u);
  // The pair holds the resolved folder for comparing and the absolute path, without its "./", for
  // messages.
  EXPECT_EQ(b->input_files[0], std::make_pair(fs::canonical(shots), root + "/shots/b.jpg"));

  // Any file given by name is taken; whether it is a photo shows when it is processed.
  auto c = collect_inputs({"empty", "shots/notes.txt"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->inputs, (std::vector<std::string>{root + "/shots/notes.txt"}));
  // The default is placed in "empty", even though no photo came from that folder.
  EXPECT_EQ(c->default_out, fs::path(root) / "empty" / "processed");

  struct Row {
    std::vector<std::string> args;
    ErrorCode code;
    std::string message;
  };
  // One missing path fails the whole call, even after a valid one. In the message a byte that
  // isn't UTF-8 becomes the replacement character, while accepted names keep their bytes.
  const std::vector<Row> rows = {
      {{"empty"}, ErrorCode::NoInputs, "No supported images in the given inputs"},
      {{"shots/sub/..", "missing.jpg"}, ErrorCode::FileNotFound, "No such file or folder: missing.jpg"},
      {{"bad\xff.jpg"}, ErrorCode::FileNotFound, "No such file or folder: bad\xEF\xBF\xBD.jpg"},
  };
  for (const auto& r : rows) {
    auto got = collect_inputs(r.args);
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(got.error().code, r.code);
    EXPECT_EQ(got.error().message, r.message);
  }

  // A name that is not UTF-8 is kept as its bytes, in a folder and given alone.
  touch(tmp.path / "odd" / "x\xff.jpg");
  auto d = collect_inputs({"odd", "odd/x\xff.jpg"});
  ASSERT_TRUE(d);
  // The file is found through the folder and by name, and still appears once, so duplicates are
  // recognised for such names too.
  EXPECT_EQ(d->inputs, (std::vector<std::string>{root + "/odd/x\xff.jpg"}));
}

TEST(HeadlessConfig, OutputFolderChecks) {
  brisquel::test::TempDir tmp;
  touch(tmp.path / "shots" / "a.jpg");
  touch(tmp.path / "shots" / "processed" / "old.jpg");
  touch(tmp.path / "loose" / "photo.jpg");
  InDir in(tmp.path);
  const std::string root = fs::current_path().string();

  // The default output is "processed" inside shots, which is also given as an input here. The
  // check must refuse that, or a run would write among its own source photos.
  auto inputs = collect_inputs({"shots", "shots/processed"});
  ASSERT_TRUE(inputs);
  auto r = check_output_dir(inputs->default_out, inputs->input_folders, inputs->input_files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "--out " + root + "/shots/processed is also an input folder; choose a different output folder");

  auto loose = collect_inputs({"loose/photo.jpg"});
  // No folder was given as an input this time. Writing into the folder that holds a named file is
  // refused as well, with a message that names the file.
  auto r2 = check_output_dir(absolute_path("loose"), loose->input_folders, loose->input_files);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "--out " + root + "/loose is the folder of input file " + root +
                                    "/loose/photo.jpg; choose a different output folder");
  // new/out doesn't exist yet; this check compares places and doesn't ask for the folder to be
  // there.
  EXPECT_TRUE(check_output_dir(absolute_path("new/out"), loose->input_folders, loose->input_files));

  // Several presets write into per-preset subfolders: one of them must not be an input folder.
  ProcessingConfig cfg;
  // "shots" isn't a preset that the options would accept. Filling the config by hand skips that
  // rule, so that the subfolder root/shots falls on the input folder.
  cfg.crop_presets = {"shots", "ebay"};
  auto shots_only = collect_inputs({"shots"});
  auto spare = check_outputs_spare_inputs(*shots_only, cfg, fs::path(root));
  ASSERT_FALSE(spare);
  EXPECT_EQ(spare.error().code, ErrorCode::InvalidOption);
  EXPECT_NE(spare.error().message.find("input folder"), std::string::npos);
  cfg.crop_presets = {"ebay", "etsy"};
  // With ebay and etsy the outputs go to root/ebay and root/etsy. The output root contains the
  // input folder, which is allowed.
  EXPECT_TRUE(check_outputs_spare_inputs(*shots_only, cfg, fs::path(root)));
  // An output file that is one of the input photos (through a link to its folder) is refused.
  cfg.crop_presets = {"image-size"};
  auto named = collect_inputs({"loose/photo.jpg"});
  fs::create_directories("elsewhere");
  // With the image-size preset photo.jpg is written as photo_image-size.jpg. Creating that file
  // and passing it as an input makes the output of one photo the source of another.
  touch("loose/photo_image-size.jpg");
  auto photos = collect_inputs({"loose/photo.jpg", "loose/photo_image-size.jpg"});
  auto overwrite = check_outputs_spare_inputs(*photos, cfg, absolute_path("loose"));
  ASSERT_FALSE(overwrite);
  EXPECT_NE(overwrite.error().message.find("would overwrite the input photo"), std::string::npos);
  // The output name is the same in another folder, where it hits no input.
  EXPECT_TRUE(check_outputs_spare_inputs(*named, cfg, absolute_path("elsewhere")));

  // Writable: created when missing; the probe leaves nothing behind and never touches a file that is there.
  EXPECT_TRUE(check_output_writable(tmp.path / "made" / "deep"));
  EXPECT_TRUE(fs::is_directory(tmp.path / "made" / "deep"));
  EXPECT_TRUE(fs::is_empty(tmp.path / "made" / "deep"));
  // Puts a file of this name in place beforehand, with the content "x", so that the check below
  // can tell whether it was overwritten or removed.
  touch(tmp.path / "made" / ".brisquel-write-test");
  EXPECT_TRUE(check_output_writable(tmp.path / "made"));
  std::string kept;
  std::ifstream(tmp.path / "made" / ".brisquel-write-test") >> kept;
  EXPECT_EQ(kept, "x");
  // The path is an existing file, so it can't be made into a folder.
  auto blocked = check_output_writable(tmp.path / "loose" / "photo.jpg");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ErrorCode::OutputNotWritable);
  // Only the start of the message is compared, as the reason after the colon is left open. The
  // whole text is printed if the check fails.
  EXPECT_TRUE(
      blocked.error().message.starts_with("Can't write to " + (tmp.path / "loose" / "photo.jpg").string() + ": "))
      << blocked.error().message;
}

TEST(HeadlessConfig, OutputNamesAndCollisions) {
  ProcessingConfig cfg;
  cfg.export_format = ExportFormat::Jpeg;
  // Neither this folder nor the inputs below are created by the test; the names are worked out
  // from the paths alone.
  const fs::path out = "/o";
  struct Row {
    std::vector<std::string> presets;
    ExportFormat format;
    const char* input;
    std::vector<std::string> files;
  };
  // Without a preset the name ends in "_export", and with one it ends in the preset's name.
  // Several presets get a subfolder each and keep the plain name. The extension follows the export
  // format, so photo.heic becomes a .png. ".hidden" counts as a name without an extension, and
  // "..", which has no usable name, falls back to "output".
  const std::vector<Row> rows = {
      {{}, ExportFormat::Jpeg, "/p/photo.jpg", {"/o/photo_export.jpg"}},
      {{"etsy"}, ExportFormat::Jpeg, "/p/photo.jpg", {"/o/photo_etsy.jpg"}},
      {{"image-size"}, ExportFormat::Png, "/p/photo.heic", {"/o/photo_image-size.png"}},
      {{"etsy", "ebay"}, ExportFormat::Webp, "/p/photo.jpg", {"/o/etsy/photo.webp", "/o/ebay/photo.webp"}},
      {{}, ExportFormat::Jpeg, "/p/.hidden", {"/o/.hidden_export.jpg"}},
      {{}, ExportFormat::Jpeg, "/p/..", {"/o/output_export.jpg"}},
  };
  for (const auto& r : rows) {
    cfg.crop_presets = r.presets;
    cfg.export_format = r.format;
    std::vector<std::string> got;
    for (const auto& p : output_paths(r.input, cfg, out)) got.push_back(p.string());
    EXPECT_EQ(got, r.files) << r.input;
  }

  cfg.crop_presets = {};
  cfg.export_format = ExportFormat::Jpeg;
  // A.jpg and a.jpg would be two files on some file systems and one on others, so names that
  // differ only in case count as a clash. The message shows the output of the second photo, and
  // b.jpg takes no part.
  auto clash = check_output_collisions({"/x/A.jpg", "/y/a.jpg", "/y/b.jpg"}, cfg, out);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code, ErrorCode::NameCollision);
  EXPECT_EQ(clash.error().message, "/x/A.jpg and /y/a.jpg both write /o/a_export.jpg");
  // Unicode case folding, not just ASCII.
  EXPECT_FALSE(check_output_collisions({"/x/Ä.jpg", "/y/ä.jpg"}, cfg, out));
  EXPECT_TRUE(check_output_collisions({"/x/a.jpg", "/x/b.jpg"}, cfg, out));

  std::vector<std::string> many;
  // Makes 12 clashing pairs, P0 with p0 up to P11 with p11.
  for (int i = 0; i < 12; ++i) {
    many.push_back(fmt::format("/x/P{}.jpg", i));
    many.push_back(fmt::format("/y/p{}.jpg", i));
  }
  auto lots = check_output_collisions(many, cfg, out);
  ASSERT_FALSE(lots);
  // The message lists the first ten pairs, 0 to 9, and counts the rest: 12 - 10 = 2. That keeps it
  // short however many photos clash.
  EXPECT_TRUE(lots.error().message.ends_with("/x/P9.jpg and /y/p9.jpg both write /o/p9_export.jpg (and 2 more)"))
      << lots.error().message;
}
