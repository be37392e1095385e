#pragma once
// The window-independent half of the desktop start-up: the setup step's order of work, and what a close request
// saves of the window's geometry and what the next start restores. The shell supplies the window through hooks.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/settings.hpp"
#include "commands/app_handle.hpp"

namespace brisquel::commands {

// The window "main" in physical pixels: its inner size and its outer position, each present when known.
struct WindowGeometry {
  std::optional<std::pair<uint32_t, uint32_t>> inner_size;
  std::optional<std::pair<int32_t, int32_t>> outer_position;
  bool operator==(const WindowGeometry&) const = default;
};

// The record a close request saves: only the pairs that could be read.
AppSettings geometry_record(const WindowGeometry& geometry);
// Saves the geometry into settings.json; every other key keeps its stored value. A failed save is ignored.
void save_window_geometry(const AppHandle& app, const WindowGeometry& geometry);
// What to apply at start: a pair only when both of its keys are stored; values saturate into 32 bits (below the
// range gives its minimum, above its maximum, NaN 0, fractions cut off).
WindowGeometry geometry_to_restore(const AppSettings& settings);

// The photos named on the command line that the editor opens: each regular file with a photo extension, as an
// absolute path, and the photos directly inside each named folder; other arguments are left out.
std::vector<std::string> launch_photos(std::span<const std::string> args);

// What the setup step needs of the shell.
struct SetupHooks {
  // Adds the self-updater; its error ends start-up.
  std::function<std::expected<void, std::string>()> add_updater;
  // Applies the restored geometry to the window "main" (when that window exists); errors are ignored.
  std::function<void(const WindowGeometry&)> restore_window;
};

// The setup step, once on the UI thread before the first window event: the GPU memory log, the start-up memory
// checkpoint under the state's lock, the GPU library clean-up and preload, the updater, and the window restore.
std::expected<void, std::string> setup(const AppHandle& app, const SetupHooks& hooks);

}  // namespace brisquel::commands
