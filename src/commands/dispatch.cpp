#include "commands/dispatch.hpp"

#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/oserror.hpp"
#include "base/tasks/tasks.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/state.hpp"

namespace brisquel::commands {

namespace {

// Sends the first outcome only; a channel dropped without one tells the page instead of leaving it waiting.
class ReplyOnce {
 public:
  explicit ReplyOnce(Reply reply) : reply_(std::move(reply)) {}
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  ~ReplyOnce() { send(std::unexpected(std::string("the command ended without a reply"))); }

  void send(Outcome outcome) {
    if (sent_.exchange(true)) return;
    try {
      if (reply_) reply_(std::move(outcome));
    } catch (const std::exception& e) {
      logging::warn(kTarget, "[app] reply could not be delivered: {}", e.what());
    } catch (...) {
      logging::warn(kTarget, "[app] reply could not be delivered");
    }
  }

 private:
  Reply reply_;
  std::atomic<bool> sent_{false};
};

// Runs a body; an exception becomes its text.
template <class F>
Outcome guarded(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(exception_text(e));
  } catch (...) {
    return std::unexpected(std::string("unknown error"));
  }
}

// Runs `task` on a worker thread of its own; a thread that cannot be started answers at once.
void spawn(const std::shared_ptr<ReplyOnce>& once, std::function<Outcome()> task) {
  tasks::spawn_blocking(
      [task = std::move(task)] { return guarded(task); },
      std::function<void(std::expected<Outcome, std::string>)>([once](std::expected<Outcome, std::string> r) {
        once->send(r ? std::move(*r) : std::unexpected(std::move(r.error())));
      }));
}

// A detached task without a reply.
void spawn_detached(std::function<void()> task) {
  tasks::spawn_blocking(std::move(task),
                        std::function<void(std::expected<void, std::string>)>([](std::expected<void, std::string> r) {
                          if (!r) logging::warn(kTarget, "[app] background task failed: {}", r.error());
                        }));
}

using Task = std::function<Outcome()>;

// The bound work as one task for a worker thread. A queued command takes its place in the lock's queue here, when
// it is called, so grants follow the order of calls (after its `before` step when it has one).
Task task_for(const Command& command, Work work, const std::shared_ptr<AppHandle>& app) {
  // A photo prepared ahead for a run's next export or preview is taken by that command; any other ends it first.
  if (work.with_state && command.name != "export_single" && command.name != "process_single_preview") {
    work.with_state = [body = std::move(work.with_state)](AppState& state) {
      drop_photo_ahead(state);
      return body(state);
    };
  }
  switch (command.lock) {
    case Lock::None:
      return std::move(work.run);
    case Lock::Queued:
      if (work.before) {
        return [app, before = std::move(work.before), body = std::move(work.with_state)]() -> Outcome {
          if (auto passed = before(); !passed) return std::unexpected(passed.error());
          StateGuard guard = StateRequest(app->state).wait();
          return body(*guard);
        };
      } else {
        auto request = std::make_shared<StateRequest>(app->state);
        return [request, body = std::move(work.with_state)]() -> Outcome {
          StateGuard guard = request->wait();
          return body(*guard);
        };
      }
    case Lock::Detached: {
      auto request = std::make_shared<StateRequest>(app->state);
      return [request, body = std::move(work.with_state)]() -> Outcome {
        spawn_detached([request, body] {
          StateGuard guard = request->wait();
          (void)body(*guard);
        });
        return "null";
      };
    }
  }
  return std::move(work.run);
}

// Runs one call as its row says: reads the arguments, binds the work and replies once.
bool dispatch(const Command* command, const std::function<std::expected<Args, std::string>()>& read_args,
              const std::shared_ptr<AppHandle>& app, Reply reply) {
  if (command == nullptr) return false;
  auto once = std::make_shared<ReplyOnce>(std::move(reply));
  if (command->kind == CommandKind::Sync) {
    once->send(guarded([&]() -> Outcome {
      auto args = read_args();
      if (!args) return std::unexpected(args.error());
      auto work = command->handler(*args, app);
      if (!work) return std::unexpected(work.error());
      return work->run();
    }));
    return true;
  }
  std::expected<Task, std::string> task = std::unexpected(std::string());
  try {
    auto args = read_args();
    Bound work = args ? command->handler(*args, app) : Bound(std::unexpected(args.error()));
    if (!work)
      task = std::unexpected(work.error());
    else
      task = task_for(*command, std::move(*work), app);
  } catch (const std::exception& e) {
    task = std::unexpected(exception_text(e));
  }
  // The task starts its work only once this call has returned, so an asynchronous reply always comes after it;
  // argument failures answer that way too.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  Task work = task ? std::move(*task) : Task([error = task.error()]() -> Outcome { return std::unexpected(error); });
  spawn(once, [returned, work = std::move(work)] {
    returned->wait(false);
    return work();
  });
  returned->store(true);
  returned->notify_all();
  return true;
}

}  // namespace

CommandKind command_kind(std::string_view name) {
  const Command* c = find_command(name);
  return c ? c->kind : CommandKind::Unknown;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

bool invoke_parsed(std::string_view name, json::Value args, const std::shared_ptr<AppHandle>& app, Reply reply) {
  return dispatch(
      find_command(name), [&]() -> std::expected<Args, std::string> { return Args::from_value(name, std::move(args)); },
      app, std::move(reply));
}

bool invoke_handler(std::string_view name, std::string_view args_json, const std::shared_ptr<AppHandle>& app,
                    Reply reply) {
  return dispatch(
      find_command(name), [&] { return Args::parse(name, args_json); }, app, std::move(reply));
}

}  // namespace brisquel::commands
