/*
 * Merges the saved settings with the command-line options into one ProcessingConfig, expands the
 * input arguments into a photo list, and tests the planned outputs against that list. The
 * overwrite, collision and report checks take their file names from output_paths, so a change of
 * naming there reaches them together. Folder tests compare canonical paths for equality, which is
 * why collect_inputs stores its folders in canonical form for the two folder checks to use.
 * Failures travel back as a HeadlessError, and the first one found ends the function that met it,
 * except that collisions are gathered into one message.
 */
#include "headless/config.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/utf8.hpp"
#include "imaging/crop.hpp"
#include "imaging/image_loader.hpp"

namespace brisquel::headless {

namespace fs = std::filesystem;

namespace {

HeadlessError invalid(std::string message) { return HeadlessError::make(ErrorCode::InvalidOption, std::move(message)); }

// An id without a row in the preset table counts as not JPEG-only, so a null row is an ordinary
// answer here and not an error.
bool is_jpeg_only_preset(std::string_view id) {
  const crop::CropPreset* row = crop::find_preset(id);
  return row != nullptr && row->jpeg_only;
}

// Stands in when the settings hold no shadow at all. The type matters more than the enabled flag,
// because validate_batch_options works the flag out again at its end.
ShadowSettings default_shadow() {
  ShadowSettings s;
  s.enabled = true;
  s.opacity = 0.5f;
  s.shadow_type = ShadowType::DropShadow;
  s.light_azimuth = 315.0f;
  s.light_elevation = 40.0f;
  s.shadow_distance = 18.0f;
  s.blur_radius = 5.0f;
  return s;
}

// Step A: the saved settings with their defaults.
ProcessingConfig base_config(const AppSettings& s, std::string model_id) {
  // Each setting that was not saved gets its fallback here, so the later steps can read the config
  // without asking whether a value is present. Rotation, transforms and the output folder are
  // reset whatever the settings hold.
  ProcessingConfig c;
  c.remove_bg = true;
  c.bg_model_id = std::move(model_id);
  if (s.background) {
    c.background = *s.background;
    c.background.image_transform.reset();
  } else {
    c.background = BackgroundSetting{};
    c.background.bg_type = BgType::White;
  }
  c.shadow = s.shadow ? *s.shadow : default_shadow();
  c.lighting_enabled = s.lightingEnabled.value_or(true);
  c.lighting_intensity = s.lightingIntensity ? static_cast<float>(*s.lightingIntensity) : 50.0f;
  c.auto_exposure = s.autoExposure.value_or(true);
  c.smart_upscale = true;
  c.product_fill_percent = s.productFillPercent.value_or(65);
  c.product_transform.reset();
  c.crop_presets = s.cropPresets.value_or(std::vector<std::string>{});
  c.custom_preset = s.customPreset;
  c.export_format = s.exportFormat.value_or(ExportFormat::Jpeg);
  // A saved quality out of range is pulled in, not refused: 0 becomes 1 and 250 becomes 100. The
  // clamp comes before the cast so that the value fits in eight bits. The --quality option is
  // treated more strictly below.
  c.jpeg_quality = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(s.jpegQuality.value_or(85), 1, 100));
  c.output_dir.clear();
  c.source_rotation = 0;
  return c;
}

}  // namespace

// Works in three steps whose order matters: saved values, then options over them, then rules that
// look at the merged result. A rule that reads c sees saved values as well, while one that reads o
// reacts just to what was typed.
std::expected<ProcessingConfig, HeadlessError> validate_batch_options(const AppSettings& settings,
                                                                      const BatchOptions& o, std::string model_id) {
  ProcessingConfig c = base_config(settings, std::move(model_id));

  // Step B: the options.
  if (o.preset) {
    const std::string& id = *o.preset;
    // "none" empties the preset list, which also switches output_paths to its "_export" names. Any
    // other accepted id replaces the whole saved list with one entry, so --preset leads to one
    // output file per photo.
    if (id == "none") {
      c.crop_presets.clear();
      c.smart_upscale = false;
    } else {
      const auto table = crop::crop_presets();
      // "image-size" is accepted by name, apart from the table lookup.
      const bool known = id == "image-size" || std::ranges::any_of(table, [&](const auto& p) { return p.id == id; });
      if (!known)
        return std::unexpected(HeadlessError::make(ErrorCode::InvalidPreset, fmt::format("Unknown preset '{}'", id)));
      c.crop_presets = {id};
    }
  }
  if (o.bg) {
    switch (o.bg->kind) {
      case BgChoiceKind::White:
        c.background.bg_type = BgType::White;
        break;
      case BgChoiceKind::Black:
        c.background.bg_type = BgType::Black;
        break;
      case BgChoiceKind::Transparent:
        c.background.bg_type = BgType::Transparent;
        break;
      case BgChoiceKind::Original:
        c.background.bg_type = BgType::None;
        break;
      case BgChoiceKind::Color:
        c.background.bg_type = BgType::Custom;
        // The colour is replaced just for this kind; with the others a saved custom colour stays
        // in the config unused by the chosen type.
        c.background.custom_color = o.bg->rgb;
        break;
    }
  }
  if (o.format) c.export_format = *o.format;
  if (o.quality) {
    // The range test has to come before the narrowing cast: 300 would otherwise wrap to 44 and
    // pass as a valid quality.
    if (*o.quality < 1 || *o.quality > 100)
      return std::unexpected(invalid(fmt::format("--quality must be 1-100, got {}", *o.quality)));
    c.jpeg_quality = static_cast<std::uint8_t>(*o.quality);
  }
  if (o.lighting) c.lighting_enabled = *o.lighting;
  if (o.fill) {
    if (*o.fill < 5 || *o.fill > 100)
      return std::unexpected(invalid(fmt::format("--fill must be {}-{}, got {}", 5, 100, *o.fill)));
    // Reads the preset list that --preset has already settled, so this block must stay after that
    // one. With a preset fixed at 85, --fill 85 is accepted and --fill 70 is refused; without
    // --preset the saved presets are what counts.
    const crop::CropPreset* fixed = crop::fill_fixing_preset(c.crop_presets);
    if (fixed && *o.fill != fixed->fixed_fill_percent)
      return std::unexpected(invalid(fmt::format("{} always fills {}%; drop --fill or choose another preset",
                                                 fixed->name, fixed->fixed_fill_percent)));
    c.product_fill_percent = *o.fill;
  }
  if (o.shadow) {
    // Turning the shadow off is recorded in the type, since the closing rules read the type and
    // overwrite the flag. Turning it on keeps a saved type and picks DropShadow just when the type
    // was Off.
    if (!*o.shadow) {
      c.shadow.enabled = false;
      c.shadow.shadow_type = ShadowType::Off;
    } else {
      c.shadow.enabled = true;
      if (c.shadow.shadow_type == ShadowType::Off) c.shadow.shadow_type = ShadowType::DropShadow;
    }
  }

  // Step C: the rules.
  const bool jpeg_only = o.preset && is_jpeg_only_preset(*o.preset);
  // Looks at the option alone, so a transparent background from the settings does not change the
  // export format below.
  const bool bg_transparent_opt = o.bg && o.bg->kind == BgChoiceKind::Transparent;
  // Tests the merged background, so a transparent one from the settings clashes with a JPEG-only
  // --preset too. Giving another --bg resolves it, because the option has already replaced the
  // type by now.
  if (jpeg_only && c.background.bg_type == BgType::Transparent)
    return std::unexpected(
        invalid(fmt::format("A transparent background needs PNG or WebP, but the {} preset requires JPEG", *o.preset)));
  // An explicit JPEG is refused, but with no --format the export becomes PNG, even if the saved
  // format is WebP. An empty optional compares unequal to Jpeg, so the first test passes over a
  // missing option.
  if (!jpeg_only && bg_transparent_opt) {
    if (o.format == ExportFormat::Jpeg) return std::unexpected(invalid("--bg transparent needs --format png or webp"));
    if (!o.format) c.export_format = ExportFormat::Png;
  }
  // A JPEG-only preset overrides a saved format without complaint and objects just to a --format
  // that contradicts it.
  if (jpeg_only) {
    if (o.format && *o.format != ExportFormat::Jpeg)
      return std::unexpected(invalid(fmt::format("The {} preset requires --format jpg", *o.preset)));
    c.export_format = ExportFormat::Jpeg;
  }
  // The comparison holds just when the option is present and on. A saved shadow on a background
  // that can't take one is not an error; the closing rules settle it.
  if (o.shadow == true && !background_kind(c.background.bg_type).takes_shadow)
    return std::unexpected(invalid("--shadow on needs a white, black or colour background"));
  // An explicit transparent or original background drops the shadow type itself. A saved one keeps
  // its type, so the two differ below: with a preset, a saved None background can still have a
  // shadow, while --bg original can't.
  if (o.bg && (o.bg->kind == BgChoiceKind::Transparent || o.bg->kind == BgChoiceKind::Original)) {
    c.shadow.shadow_type = ShadowType::Off;
    c.shadow.enabled = false;
  }
  // Replaces a saved fill that differs from the preset's. A differing --fill has already been
  // refused, so no typed value is lost here.
  if (const crop::CropPreset* fixed = crop::fill_fixing_preset(c.crop_presets))
    c.product_fill_percent = fixed->fixed_fill_percent;
  // Each branch sets the flag, so what it held before has no effect. For example, a DropShadow on
  // a None background is enabled with one crop preset and disabled with an empty list; on white it
  // is enabled either way.
  if (c.shadow.shadow_type == ShadowType::Off) {
    c.shadow.enabled = false;
  } else if (c.background.bg_type == BgType::Transparent) {
    c.shadow.enabled = false;
  } else if (c.background.bg_type == BgType::None) {
    c.shadow.enabled = !c.crop_presets.empty();
  } else {
    c.shadow.enabled = true;
  }
  return c;
}

// ---------------------------------------------------------------------------------------------
// Inputs

namespace {

// Follows links so that two spellings of one existing place compare equal. Resolution fails for a
// path that does not exist, and the path then comes back unchanged instead of raising an error.
fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Adds the photo, its path kept as the bytes the system gave, unless its identity is already known.
void normalize_input_path(std::set<fs::path>& seen, const fs::path& path, std::vector<std::string>& inputs) {
  // The set holds resolved identities while the list gets the path as given. A link and its target
  // therefore count as one photo, and the spelling met first is kept, in first-met order.
  if (!seen.insert(canonical_or(path)).second) return;
  inputs.push_back(path.native());
}

}  // namespace

// Works on the text without following links: with "/w" as the current folder, "photos/./x/../y/"
// becomes "/w/photos/y". The size test in the loop keeps the root "/" from being emptied. If the
// current folder can't be read, the path comes back as it was.
fs::path absolute_path(const fs::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  abs = abs.lexically_normal();
  // "a/b/" normalises to "a/b/"; the folder itself is meant.
  std::string s = abs.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Walks the arguments in order and stops at the first one that is missing or can't be listed, so
// no partial list is returned.
std::expected<BatchInputs, HeadlessError> collect_inputs(const std::vector<std::string>& arguments) {
  BatchInputs out;
  std::set<fs::path> seen;
  bool have_default = false;
  for (const std::string& arg : arguments) {
    std::error_code ec;
    // Links are followed, so a link to a folder is treated as a folder. A path that exists but
    // can't be examined gets the same answer as a missing one.
    const fs::file_status st = fs::status(fs::path(arg), ec);
    if (ec || !fs::exists(st))
      return std::unexpected(HeadlessError::make(ErrorCode::FileNotFound,
                                                 fmt::format("No such file or folder: {}", json::utf8_lossy(arg))));
    const fs::path abs = absolute_path(arg);
    if (fs::is_directory(st)) {
      // The first argument alone decides the default output folder: "/p/a.jpg" followed by "/q"
      // gives "/p/processed". It is built from the absolute path, not the canonical one.
      if (!have_default) {
        out.default_out = abs / "processed";
        have_default = true;
      }
      out.input_folders.push_back(canonical_or(abs));
      auto listed = image_loader::list_images_in_folder(abs);
      if (!listed) return std::unexpected(HeadlessError::make(ErrorCode::FileNotFound, listed.error()));
      for (const fs::path& photo : *listed) normalize_input_path(seen, photo, out.inputs);
    } else {
      fs::path folder = abs.parent_path();
      // Happens when absolute_path had to return a bare relative name, which has no parent; the
      // current folder is meant then.
      if (folder.empty()) folder = ".";
      if (!have_default) {
        out.default_out = folder / "processed";
        have_default = true;
      }
      // Recorded even if the photo turns out to be a repeat, so the folder checks see the folder
      // of each file argument. The file's type is not examined here.
      out.input_files.emplace_back(canonical_or(folder), abs.native());
      normalize_input_path(seen, abs, out.inputs);
    }
  }
  // Reached with no arguments, or when the listed folders held no images; a single empty folder
  // beside a usable input is not an error.
  if (out.inputs.empty())
    return std::unexpected(HeadlessError::make(ErrorCode::NoInputs, "No supported images in the given inputs"));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Outputs

std::expected<void, HeadlessError> check_output_dir(const fs::path& out_dir, const std::vector<fs::path>& input_folders,
                                                    const std::vector<std::pair<fs::path, std::string>>& input_files) {
  // The folders in both lists must already be canonical, as collect_inputs leaves them, or a link
  // would hide a match. Equality is exact: for the input folder "/p", the output "/p" is refused
  // and "/p/processed" passes.
  const fs::path key = canonical_or(out_dir);
  std::optional<std::string> reason;
  for (const fs::path& folder : input_folders) {
    if (folder == key) {
      reason = "is also an input folder";
      break;
    }
  }
  if (!reason) {
    for (const auto& [folder, input] : input_files) {
      if (folder == key) {
        reason = fmt::format("is the folder of input file {}", json::utf8_lossy(input));
        break;
      }
    }
  }
  if (!reason) return {};
  return std::unexpected(invalid(
      fmt::format("--out {} {}; choose a different output folder", json::utf8_lossy(out_dir.native()), *reason)));
}

std::expected<void, HeadlessError> check_outputs_spare_inputs(const BatchInputs& inputs, const ProcessingConfig& config,
                                                              const fs::path& out_dir) {
  const std::string out_text = json::utf8_lossy(out_dir.native());
  // Subfolders per preset exist just with two or more presets, matching the last layout in
  // output_paths; the two conditions have to change together. With presets "a" and "b" and --out
  // "/p", an input folder "/p/a" is refused.
  if (config.crop_presets.size() >= 2) {
    for (const std::string& preset : config.crop_presets) {
      const fs::path sub = canonical_or(out_dir / preset);
      const bool is_input_folder =
          std::ranges::find(inputs.input_folders, sub) != inputs.input_folders.end() ||
          std::ranges::any_of(inputs.input_files, [&](const auto& f) { return f.first == sub; });
      if (is_input_folder)
        return std::unexpected(invalid(fmt::format(
            "--out {} would write into the input folder {} (the {} preset folder); choose a different output folder",
            out_text, json::utf8_lossy(sub.native()), preset)));
    }
  }
  // The whole set is built before any output is tested, because one photo's output may land on a
  // photo later in the list. Resolving both sides also catches an existing output file that is a
  // link to an input photo.
  std::set<fs::path> photos;
  for (const std::string& input : inputs.inputs) photos.insert(canonical_or(input));
  for (const std::string& input : inputs.inputs) {
    for (const fs::path& out : output_paths(input, config, out_dir)) {
      if (photos.contains(canonical_or(out)))
        return std::unexpected(
            invalid(fmt::format("--out {} would overwrite the input photo {}; choose a different output folder",
                                out_text, json::utf8_lossy(out.native()))));
    }
  }
  return {};
}

// For the stem "mug" the name is "mug_export" without presets and "mug_a" with the single preset
// "a"; with "a" and "b" it is "mug" inside the folders "a" and "b". The source folder and
// extension are dropped, so "x/mug.png" and "y/mug.webp" get the same output, which
// check_output_collisions looks for.
std::vector<fs::path> output_paths(std::string_view input, const ProcessingConfig& config, const fs::path& out_dir) {
  const std::string stem(path_file_stem(input).value_or("output"));
  const std::string_view ext = export_format_extension(config.export_format);
  std::vector<fs::path> paths;
  if (config.crop_presets.empty()) {
    paths.push_back(out_dir / fmt::format("{}_export.{}", stem, ext));
  } else if (config.crop_presets.size() == 1) {
    paths.push_back(out_dir / fmt::format("{}_{}.{}", stem, config.crop_presets[0], ext));
  } else {
    for (const std::string& preset : config.crop_presets)
      paths.push_back(out_dir / preset / fmt::format("{}.{}", stem, ext));
  }
  return paths;
}

namespace {

// Lower-case of UTF-8 text by the Unicode case tables of the C.UTF-8 locale; ill-formed bytes become U+FFFD.
std::string unicode_lower(std::string_view s) {
  // Created once and kept for the life of the process. If the locale can't be made, the handle is
  // null and letters outside ASCII keep their case.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  // The loop has no step of its own: it relies on utf8::decode to move i forward, past ill-formed
  // bytes too.
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = utf8::decode(s, i).value_or(U'\uFFFD');
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
      continue;
    }
    if (loc != static_cast<locale_t>(0)) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    utf8::append(out, cp);
  }
  return out;
}

}  // namespace

std::expected<void, HeadlessError> check_output_collisions(const std::vector<std::string>& inputs,
                                                           const ProcessingConfig& config, const fs::path& out_dir) {
  std::map<std::string, std::string> owner;
  std::vector<std::string> messages;
  for (const std::string& input : inputs) {
    for (const fs::path& out : output_paths(input, config, out_dir)) {
      const std::string shown = json::utf8_lossy(out.native());
      // "Mug_export" and "mug_export" share a key, as they would be one file on a file system that
      // ignores case. The message still shows the path in its real case.
      const std::string key = unicode_lower(shown);
      auto [it, fresh] = owner.try_emplace(key, input);
      if (!fresh) {
        messages.push_back(
            fmt::format("{} and {} both write {}", json::utf8_lossy(it->second), json::utf8_lossy(input), shown));
        // Moving the owner on makes a chain of messages: three photos a, b and c with one output
        // give "a and b", then "b and c".
        it->second = input;
      }
    }
  }
  if (messages.empty()) return {};
  std::string text;
  // Keeps the text bounded: 12 collisions print ten and then "(and 2 more)".
  for (std::size_t i = 0; i < messages.size() && i < 10; ++i) {
    if (i > 0) text += "; ";
    text += messages[i];
  }
  if (messages.size() > 10) text += fmt::format(" (and {} more)", messages.size() - 10);
  return std::unexpected(HeadlessError::make(ErrorCode::NameCollision, std::move(text)));
}

// Serves before the inputs are validated, so it reports no errors: a folder that can't be listed
// adds nothing, and a missing path is kept as typed. Repeats stay in, which does no harm to a
// comparison.
std::vector<std::string> report_guard_inputs(const std::vector<std::string>& arguments) {
  std::vector<std::string> photos;
  for (const std::string& arg : arguments) {
    std::error_code ec;
    if (fs::is_directory(fs::path(arg), ec)) {
      if (auto listed = image_loader::list_images_in_folder(arg)) {
        for (const fs::path& p : *listed) photos.push_back(p.native());
      }
    } else {
      photos.push_back(arg);
    }
  }
  return photos;
}

std::expected<void, HeadlessError> check_report_path(const std::string& report_file,
                                                     const std::vector<std::string>& inputs,
                                                     const ProcessingConfig& config, const fs::path& out_dir) {
  // Resolves links in the part of the path that exists and keeps the rest, since a report file
  // usually does not exist yet. If "/l" links to "/p", then "/l/new.json" becomes "/p/new.json";
  // canonical_or would leave it as typed and miss the match.
  auto key = [](const fs::path& p) {
    std::error_code ec;
    fs::path k = fs::weakly_canonical(absolute_path(p), ec);
    return ec ? absolute_path(p) : k;
  };
  const fs::path report = key(report_file);
  const std::string shown = json::utf8_lossy(report_file);
  for (const std::string& input : inputs) {
    if (key(input) == report)
      return std::unexpected(
          invalid(fmt::format("--report-file {} is an input photo; choose another report path", shown)));
    if (out_dir.empty()) continue;  // outputs not planned yet
    for (const fs::path& out : output_paths(input, config, out_dir)) {
      if (key(out) == report)
        return std::unexpected(
            invalid(fmt::format("--report-file {} is where the photo {} will be written; choose another report path",
                                shown, json::utf8_lossy(input))));
    }
  }
  return {};
}

std::expected<void, HeadlessError> check_output_writable(const fs::path& out_dir) {
  // Both callers pass a system error number, so the error text is made in one place.
  auto fail = [&](int err) {
    return std::unexpected(HeadlessError::make(
        ErrorCode::OutputNotWritable,
        fmt::format("Can't write to {}: {}", json::utf8_lossy(out_dir.native()), os_error_text(err))));
  };
  std::error_code ec;
  // A folder that already exists is not an error. One made here stays, even if the write test
  // below then fails.
  fs::create_directories(out_dir, ec);
  if (ec) return fail(ec.value());
  // A new file of a unique name, created exclusively: a link planted in the folder is never followed and
  // nothing that exists is truncated.
  std::string probe = (out_dir / ".brisquel-write-test-XXXXXX").native();
  // The call overwrites the X characters in probe with the name it chose, so the buffer must be
  // writable and the unlink uses the changed text. Creating a file tests what permission bits
  // alone can't tell, such as a read-only mount.
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace brisquel::headless
