/*
 * Collects the photos named at launch, converts window geometry to and from the settings record,
 * and runs the start-up steps in a fixed order. On close the geometry goes through geometry_record
 * into the settings; on the next start setup loads them and hands the result of
 * geometry_to_restore to the shell's hook. An updater hook that fails ends setup before the
 * settings are read, so the window is then not restored.
 */
#include "commands/startup.hpp"

#include "base/gpu_probe.hpp"
#include "base/memory_debug.hpp"
#include "commands/desktop_commands.hpp"
#include "gpu/cuda_runtime.hpp"
#include "gpu/hardware.hpp"
#include "imaging/image_loader.hpp"
#include "imaging/imaging.hpp"

namespace brisquel::commands {

std::vector<std::string> launch_photos(std::span<const std::string> args) {
  std::vector<std::string> photos;
  for (const std::string& arg : args) {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(arg, ec);
    if (ec) continue;
    if (std::filesystem::is_regular_file(path, ec)) {
      const std::string ext = path.extension().string();
      // The extension includes its dot, so ".jpg" is looked up as "jpg"; a length above 1 rules
      // out both a missing extension and a bare trailing dot.
      if (ext.size() > 1 && image_loader::is_supported_extension(std::string_view(ext).substr(1)))
        photos.push_back(path.string());
    } else if (std::filesystem::is_directory(path, ec)) {
      // A folder that cannot be listed adds nothing, and the remaining arguments are still
      // handled.
      if (auto listed = image_loader::list_images_in_folder(path))
        for (const auto& p : *listed) photos.push_back(p.string());
    }
  }
  return photos;
}

AppSettings geometry_record(const WindowGeometry& geometry) {
  AppSettings record;
  if (geometry.inner_size) {
    record.windowWidth = geometry.inner_size->first;
    record.windowHeight = geometry.inner_size->second;
  }
  if (geometry.outer_position) {
    record.windowX = geometry.outer_position->first;
    record.windowY = geometry.outer_position->second;
  }
  return record;
}

void save_window_geometry(const AppHandle& app, const WindowGeometry& geometry) {
  (void)save_settings_for(app, geometry_record(geometry));
}

WindowGeometry geometry_to_restore(const AppSettings& settings) {
  WindowGeometry geometry;
  // With a width of 1280 stored but no height, inner_size stays empty; the position is judged
  // separately and may still be restored.
  if (settings.windowWidth && settings.windowHeight)
    geometry.inner_size = std::pair(imaging::saturate_cast<uint32_t>(*settings.windowWidth),
                                    imaging::saturate_cast<uint32_t>(*settings.windowHeight));
  if (settings.windowX && settings.windowY)
    geometry.outer_position = std::pair(imaging::saturate_cast<int32_t>(*settings.windowX),
                                        imaging::saturate_cast<int32_t>(*settings.windowY));
  return geometry;
}

std::expected<void, std::string> setup(const AppHandle& app, const SetupHooks& hooks) {
  gpu_probe::log_vram_usage("app startup");
  {
    // The block ends the guard's life, so the lock is free again before the runtime is prepared
    // and the hooks run.
    StateGuard guard = lock_state(app.state);
    pipeline::cache::log_memory_snapshot("app_startup", guard->preview_caches);
  }
  cuda_runtime::prepare_gpu_runtime(app.data_dir ? std::optional(*app.data_dir) : std::nullopt);
  if (hooks.add_updater) {
    if (auto added = hooks.add_updater(); !added) return added;
  }
  const AppSettings settings = load_settings_for(app);
  if (hooks.restore_window) hooks.restore_window(geometry_to_restore(settings));
  return {};
}

}  // namespace brisquel::commands
