/*
 * Lists the commands by name, each with the kind of thread it is answered on, its locking mode and
 * the handler that binds its arguments. Callers either walk the whole table or look up one name.
 * The table is a compile-time constant, so it can be read from several threads without a lock, and
 * the views and pointers handed out stay valid for the life of the program.
 */
#include "commands/command_table.hpp"

#include <array>

#include "commands/desktop_commands.hpp"

namespace brisquel::commands {

namespace {

using enum CommandKind;
using enum Lock;

// The array's size is deduced, so a new command needs only a new row. Rows answered on the
// caller's thread have no lock mode, since waiting there would hold up the caller. cancel_batch is
// None while process_batch is Queued: a cancel request that had to queue could be stuck behind the
// very batch it is meant to stop.
constexpr std::array kCommands{
    // Answered on the caller's thread.
    Command{"load_settings", Sync, None, load_settings_handler},
    Command{"save_settings", Sync, None, save_settings_handler},
    Command{"check_memory", Sync, None, check_memory_handler},
    Command{"scan_folder", Sync, None, scan_folder_handler},
    Command{"check_models", Sync, None, check_models_handler},
    Command{"models_folder", Sync, None, models_folder_handler},
    Command{"get_available_models", Sync, None, get_available_models_handler},
    Command{"detect_hardware", Sync, None, detect_hardware_handler},
    Command{"check_gpu_setup", Sync, None, check_gpu_setup_handler},
    Command{"skip_gpu_setup", Sync, None, skip_gpu_setup_handler},
    Command{"reset_gpu_setup", Sync, None, reset_gpu_setup_handler},
    Command{"agent_setup_info", Sync, None, agent_setup_info_handler},
    Command{"launch_paths", Sync, None, launch_paths_handler},
    // Answered from a worker thread. A thumbnail decodes a whole photo: never on the window's thread.
    Command{"get_thumbnail", Async, None, get_thumbnail_handler},
    Command{"download_gpu_libs_cmd", Async, None, download_gpu_libs_handler},
    Command{"gpu_diagnostics_cmd", Async, None, gpu_diagnostics_handler},
    Command{"events_ingest", Async, None, events_ingest_handler},
    // A preview's raw layer: never waits behind the next preview.
    Command{"preview_layer", Async, None, preview_layer_handler},
    Command{"download_model_cmd", Async, None, download_model_handler},
    Command{"preload_bg_model", Async, Detached, preload_bg_model_handler},
    Command{"upscale_preview_cmd", Async, Queued, upscale_preview_handler},
    Command{"upscale_fit", Async, Queued, upscale_fit_handler},
    Command{"use_model_file", Async, Queued, use_model_file_handler},
    Command{"evict_preview_cache", Async, Queued, evict_preview_cache_handler},
    Command{"clear_all_preview_caches", Async, Queued, clear_all_preview_caches_handler},
    Command{"process_single_preview", Async, Queued, process_single_preview_handler},
    Command{"load_original_preview", Async, Queued, load_original_preview_handler},
    Command{"rotate_source", Async, Queued, rotate_source_handler},
    Command{"apply_brush_stroke", Async, Queued, apply_brush_stroke_handler},
    Command{"apply_smart_selection", Async, Queued, apply_smart_selection_handler},
    Command{"reset_mask_refinement", Async, Queued, reset_mask_refinement_handler},
    Command{"export_single", Async, Queued, export_single_handler},
    Command{"process_batch", Async, Queued, process_batch_handler},
    Command{"cancel_batch", Async, None, cancel_batch_handler},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

// Names are compared exactly, case included, and the first match wins, so a second row with the
// same name would never be reached. An unknown name gives nullptr, which the caller has to check
// before using the result.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace brisquel::commands
