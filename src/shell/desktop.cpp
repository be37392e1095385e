// The editor window as a module of its own: the program loads it only for the desktop mode, so that the console
// modes start without the window toolkit's and the web view's libraries. Its calls into the layers below resolve
// against the program, which exports them.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/tasks/tasks.hpp"
#include "commands/dispatch.hpp"
#include "commands/startup.hpp"
#include "pipeline/layer_store.hpp"
#include "pipeline/mod.hpp"
#include "shell.hpp"

namespace {

// The niceness of the window's workers: the window's own thread and its page's keep ahead of the work (thumbnails,
// previews, runs) when every core is busy, and the work has the cores whenever they are idle.
constexpr int kWorkerNiceness = 10;

// The editor window: the context is built on its own thread, then the shell runs until the window closes.
int run_desktop(int argc, char** argv) {
  using namespace brisquel;
  pipeline::tune_heap_for_window();
  tasks::set_worker_niceness(kWorkerNiceness);
  if (!shell::init_toolkit()) {
    std::fputs(
        "Brisquel: cannot open the editor window: no display is available (DISPLAY and WAYLAND_DISPLAY are "
        "unset or unreachable). Console commands such as `Brisquel status` or `Brisquel batch` work without "
        "one.\n",
        stderr);
    return 1;
  }
  const context::EmbeddedAssetTable assets = context::app_asset_table();
  auto ctx = context::build_context_on_thread(assets);
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().message.c_str());
    return 101;
  }
  auto app_context = std::make_shared<const context::AppContext>(std::move(*ctx));
  auto outbox = std::make_shared<shell::Outbox>();
  const std::shared_ptr<commands::AppHandle> app = commands::make_app_handle(
      [outbox](std::string_view name, std::string_view payload) { outbox->emit(name, payload); });
  const std::vector<std::string> args(argv + 1, argv + argc);
  app->launch_paths = commands::launch_photos(args);
  shell::ShellOptions options;
  options.outbox = outbox;
  options.relaunch_args.assign(argv + 1, argv + argc);
  options.automation = shell::automation_requested();
  options.invoke = [app](std::string_view name, json::Value args, shell::Reply reply) {
    return commands::invoke_parsed(name, std::move(args), app, std::move(reply));
  };
  options.bytes = [layers = app->layers](std::string_view token) -> std::optional<shell::HeldBytes> {
    pipeline::layer_store::Pixels pixels = pipeline::layer_store::find(*layers, token);
    if (!pixels) return std::nullopt;
    const std::uint8_t* data = pixels->data.data();
    const std::size_t size = pixels->data.size();
    return shell::HeldBytes{.owner = std::move(pixels), .data = data, .size = size};
  };
  options.hooks.setup = [app, app_context](const shell::WindowOps& window) {
    commands::SetupHooks hooks;
    hooks.add_updater = [&] { return shell::updater_usable(*app_context); };
    hooks.restore_window = [&](const commands::WindowGeometry& g) {
      if (g.inner_size) window.set_inner_size(g.inner_size->first, g.inner_size->second);
      if (g.outer_position) window.set_outer_position(g.outer_position->first, g.outer_position->second);
    };
    return commands::setup(*app, hooks);
  };
  options.hooks.on_close_requested = [app](const shell::WindowOps& window) {
    commands::save_window_geometry(*app, {window.inner_size(), window.outer_position()});
  };
  auto run = shell::run_shell(std::move(app_context), std::move(options));
  if (!run) {
    std::fprintf(stderr, "error while running the application: %s\n", run.error().c_str());
    return 101;
  }
  return 0;
}

}  // namespace

extern "C" [[gnu::visibility("default")]] int brisquel_run_desktop(int argc, char** argv) {
  return run_desktop(argc, argv);
}
