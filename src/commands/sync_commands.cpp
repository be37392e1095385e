// Commands that answer on the caller's thread: settings, memory, thumbnails, folders, models, GPU set-up and
// the assistant set-up texts. None of them takes the state's lock.
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <omp.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "commands/desktop_commands.hpp"
#include "gpu/download.hpp"
#include "gpu/hardware.hpp"
#include "headless/agent_setup.hpp"
#include "imaging/image_loader.hpp"
#include "imaging/imaging.hpp"
#include "models/catalogue.hpp"
#include "pipeline/encoding.hpp"

namespace brisquel::commands {

namespace fs = std::filesystem;

// Gives text as a complete JSON reply, quotes included, for commands whose whole answer is one
// string.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Reports no error: when the settings path cannot be resolved the caller gets an empty record, so
// fields read from it need a fallback for the unset case.
AppSettings load_settings_for(const AppHandle& app) {
  auto file = app.settings_file();
  if (!file) return AppSettings{};
  return settings::load_settings_or_default(*file);
}

// Callers fill in just the fields they want to change and leave the rest of the record unset.
// Success is the JSON text "null", the reply of a command that has no value to return.
Outcome save_settings_for(const AppHandle& app, const AppSettings& record) {
  auto file = app.settings_file();
  if (!file) return std::unexpected(file.error());
  auto saved = settings::save_settings_at(*file, record);
  if (!saved) return std::unexpected(saved.error());
  return "null";
}

Bound load_settings_handler(const Args&, const std::shared_ptr<AppHandle>& app) {
  // The settings are read when the work runs, not when it is bound, so a save that finished in
  // between is seen.
  return Work{.run = [app]() -> Outcome { return serialize_app_settings(load_settings_for(*app)); }};
}

Bound save_settings_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(record, a.required("settings", read_settings));
  // The closure holds its own copy of the record and a share of the handle, so both outlive this
  // handler's return.
  return Work{.run = [app, record] { return save_settings_for(*app, record); }};
}

// Finds each field by its own scan from the top, so the order of the lines does not matter.
// "MemTotal:  16384 kB" gives 16384 << 10 = 16777216 bytes. If either field is missing or
// unreadable there is no result at all, never half a pair.
std::optional<std::pair<uint64_t, uint64_t>> parse_meminfo(std::string_view text) {
  auto field_bytes = [&](std::string_view name) -> std::optional<uint64_t> {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      // A last line without a newline moves pos to the end of the text, which ends the loop after
      // that line.
      pos = end == std::string_view::npos ? text.size() : end + 1;
      // The colon must follow the name directly; otherwise a longer key that merely begins with
      // the same letters would match.
      if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
      std::string_view rest = line.substr(name.size() + 1);
      // The padding is skipped by hand because from_chars accepts no leading white space. It stops
      // at the first non-digit, so the unit after the number is ignored.
      size_t digits = rest.find_first_not_of(' ');
      if (digits == std::string_view::npos) return std::nullopt;
      uint64_t kib = 0;
      auto [p, ec] = std::from_chars(rest.data() + digits, rest.data() + rest.size(), kib);
      if (ec != std::errc()) return std::nullopt;
      // Values are in KiB; beyond 2^54 KiB the byte count would not fit.
      if (kib > (UINT64_MAX >> 10)) return UINT64_MAX;
      return kib << 10;
    }
    return std::nullopt;
  };
  auto total = field_bytes("MemTotal");
  auto available = field_bytes("MemAvailable");
  if (!total || !available) return std::nullopt;
  return std::pair(*total, *available);
}

std::string memory_reply(uint64_t total, uint64_t available) {
  // The zero check avoids a division by zero. A total of 16384 with 4096 available gives 25
  // percent.
  double percent = total == 0 ? 100.0 : static_cast<double>(available) / static_cast<double>(total) * 100.0;
  std::string out;
  json::Writer w(out);
  w.begin_array().value(total).value(available).value(percent).end_array();
  return out;
}

Outcome check_memory() {
  std::ifstream in("/proc/meminfo");
  std::stringstream ss;
  // If the file did not open, nothing reaches the string stream; parse_meminfo then finds neither
  // field and the fallback below answers.
  ss << in.rdbuf();
  auto mem = parse_meminfo(ss.str());
  // A system that tells nothing reads as zero memory, which the reply shows as 100 percent available.
  if (!mem) return memory_reply(0, 0);
  return memory_reply(mem->first, mem->second);
}

Bound check_memory_handler(const Args&, const std::shared_ptr<AppHandle>&) { return Work{.run = check_memory}; }

// Length in pixels of a thumbnail's longer side. The decoding size in get_thumbnail is derived
// from it, so changing it changes both.
constexpr uint32_t kThumbnailSide = 128;

// Fits the image into the square by the smaller of the two scales, which keeps its proportions.
// 6000 x 4000 has the scales 0.0213 and 0.032, takes the first and becomes 128 x 85. There is no
// cap at 1, so a 64 x 32 image grows to 128 x 64.
std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height) {
  constexpr auto kSide = static_cast<float>(kThumbnailSide);
  float scale = std::fmin(kSide / static_cast<float>(width), kSide / static_cast<float>(height));
  uint32_t w = imaging::round_u32(static_cast<float>(width) * scale);
  uint32_t h = imaging::round_u32(static_cast<float>(height) * scale);
  // A very thin image would otherwise lose a side: 10000 x 10 scales its height to 0.128, which
  // rounds to 0 and is raised to 1.
  return {std::max<uint32_t>(w, 1), std::max<uint32_t>(h, 1)};
}

Outcome get_thumbnail(const std::string& image_path) {
  // Decoded at a reduced scale where the format allows, still twice the thumbnail's side: a 24 MP JPEG comes out
  // at 750 x 500, for a fraction of the work and none of its full-size memory.
  auto photo = image_loader::load_image(image_path, 2 * kThumbnailSide);
  if (!photo) return std::unexpected(photo.error());
  // The size comes from the decoded image, which may already be a reduced one: 750 x 500 gives 128
  // x 85.
  auto [w, h] = thumbnail_size(imaging::width_of(*photo), imaging::height_of(*photo));
  // Alpha is dropped without compositing: the thumbnail shows the colour stored under transparent pixels.
  imaging::RgbImage rgb = imaging::into_rgb8(imaging::resize_box_average(*photo, w, h));
  auto jpeg = pipeline::encoding::encode_jpeg(rgb, 70);
  if (!jpeg) return std::unexpected(fmt::format("Failed to encode thumbnail: {}", jpeg.error()));
  // The reply is the bare base64 text of the JPEG, without a data-URL prefix.
  return json_string(text::base64_encode(*jpeg));
}

Bound get_thumbnail_handler(const Args& a, const std::shared_ptr<AppHandle>&) {
  BRISQUEL_ARG(path, a.required("imagePath", read_path));
  return Work{.run = [path] {
    // The page asks for a few thumbnails at once, each a few milliseconds of work: one thread each, without a set
    // of pixel-loop threads apiece. The worker puts its thread count back after the job.
    omp_set_num_threads(1);
    return get_thumbnail(path);
  }};
}

Outcome scan_folder(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw, so a missing or unreachable path gets the same message
  // as a plain file.
  if (!fs::is_directory(path, ec)) return std::unexpected(fmt::format("{} is not a directory", path));
  auto listed = image_loader::list_images_in_folder(path);
  if (!listed) return std::unexpected(listed.error());
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // File names on Linux are bytes that need not be UTF-8, while JSON text must be, hence the
  // conversion.
  for (const auto& p : *listed) w.value(json::utf8_lossy(p.native()));
  w.end_array();
  return out;
}

Bound scan_folder_handler(const Args& a, const std::shared_ptr<AppHandle>&) {
  BRISQUEL_ARG(path, a.required("path", read_path));
  return Work{.run = [path] { return scan_folder(path); }};
}

// Needs a models folder that can be resolved; if it cannot be, the command fails instead of
// listing the models as absent.
Outcome check_models(const AppHandle& app) {
  auto models = app.models_dir();
  if (!models) return std::unexpected(models.error());
  std::string out;
  json::Writer w(out);
  serialize_model_download_states(w, download::model_download_states_in(*models));
  return out;
}

Bound check_models_handler(const Args&, const std::shared_ptr<AppHandle>& app) {
  return Work{.run = [app] { return check_models(*app); }};
}

// The folder models are downloaded and installed into, as a JSON string.
Outcome models_folder(const AppHandle& app) {
  auto models = app.models_dir();
  if (!models) return std::unexpected(models.error());
  std::string out;
  json::Writer w(out);
  w.value(json::utf8_lossy(models->native()));
  return out;
}

Bound models_folder_handler(const Args&, const std::shared_ptr<AppHandle>& app) {
  return Work{.run = [app] { return models_folder(*app); }};
}

// Depends on neither the application handle nor the settings, and has no error path.
Outcome get_available_models() {
  std::string out;
  json::Writer w(out);
  serialize_model_catalogue(w, models::catalogue::model_catalogue());
  return out;
}

Bound get_available_models_handler(const Args&, const std::shared_ptr<AppHandle>&) {
  return Work{.run = get_available_models};
}

Outcome detect_hardware() { return serialize_gpu_info(hardware::detect_gpu_info()); }

Bound detect_hardware_handler(const Args&, const std::shared_ptr<AppHandle>&) { return Work{.run = detect_hardware}; }

Outcome check_gpu_setup(const AppHandle& app) {
  // Unlike in check_models, an absent data folder is no error here: an empty path is passed on
  // instead.
  fs::path data = app.data_dir ? *app.data_dir : fs::path();
  // The choice is read from the settings on each call, so a skip or reset that was saved shows up
  // at the next check without any state in memory.
  bool skipped = hardware::gpu_setup_skipped(load_settings_for(app));
  return serialize_gpu_setup_state(hardware::gpu_setup_state(data, skipped));
}

Bound check_gpu_setup_handler(const Args&, const std::shared_ptr<AppHandle>& app) {
  return Work{.run = [app] { return check_gpu_setup(*app); }};
}

Outcome skip_gpu_setup(const AppHandle& app) {
  AppSettings record;
  record.gpuSetupSkipped = true;
  // Stored together with the flag, so that a saved skip also says which flow it was made in.
  record.gpuSetupSkipFlow = 2;
  return save_settings_for(app, record);
}

Bound skip_gpu_setup_handler(const Args&, const std::shared_ptr<AppHandle>& app) {
  return Work{.run = [app] { return skip_gpu_setup(*app); }};
}

Outcome reset_gpu_setup(const AppHandle& app) {
  AppSettings record;
  // Set to false rather than left unset, because an unset field leaves the stored value as it is.
  record.gpuSetupSkipped = false;
  return save_settings_for(app, record);
}

Bound reset_gpu_setup_handler(const Args&, const std::shared_ptr<AppHandle>& app) {
  return Work{.run = [app] { return reset_gpu_setup(*app); }};
}

Outcome agent_setup_info() {
  auto info = headless::build_agent_setup_info();
  if (!info) return std::unexpected(info.error());
  return headless::serialize_agent_setup_info(*info);
}

Bound agent_setup_info_handler(const Args&, const std::shared_ptr<AppHandle>&) { return Work{.run = agent_setup_info}; }

// Reads the list without emptying it, so asking again, for example after the page reloads, does
// not lose the paths.
Outcome launch_paths(const AppHandle& app) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const std::string& p : app.launch_paths) w.value(json::utf8_lossy(p));
  w.end_array();
  return out;
}

Bound launch_paths_handler(const Args&, const std::shared_ptr<AppHandle>& app) {
  return Work{.run = [app] { return launch_paths(*app); }};
}

}  // namespace brisquel::commands
