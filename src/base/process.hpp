#pragma once
// Child processes: posix_spawn with standard input from /dev/null, every descriptor above 2 closed in the child,
// signal mask and the dispositions the parent may have changed (SIGPIPE, SIGINT, ...) reset to defaults,
// standard output and standard error captured, discarded, inherited or streamed line by line, and an
// optional time-out after which the child is killed.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisquel::process {

// What becomes of one output stream of the child.
enum class Output {
  Capture,  // read through a pipe (collected in the result and/or handed to the line callback)
  Null,     // /dev/null
  Inherit,  // the parent's own descriptor
};

struct Command {
  // Absolute path of the program, or a path relative to the working folder. Bare names are not
  // searched: resolve them with `find_in_path` first.
  std::filesystem::path program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path as given
  // Variables set (or replaced) in the child's environment on top of the parent's.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from the child's environment.
  std::vector<std::string> env_remove;
  std::optional<std::filesystem::path> working_dir;
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;
  // Puts the child into a process group of its own, so a time-out or cancellation kills its children too.
  bool new_process_group = false;
};

struct RunOptions {
  // Killed with SIGKILL (its process group with `new_process_group`) when it runs longer.
  std::optional<std::chrono::milliseconds> timeout;
  // Polled at least every 50 ms; when it becomes true the child is sent `cancel_signal`, and SIGKILL when it
  // has not ended `cancel_grace` later (at once with the defaults).
  const std::atomic<bool>* cancel = nullptr;
  int cancel_signal = SIGKILL;
  std::chrono::milliseconds cancel_grace{0};
  // Called for every complete line (without its "\n"; a final line without one is handed over at the end),
  // on the calling thread, while the child runs.
  std::function<void(std::string_view)> on_stdout_line;
  std::function<void(std::string_view)> on_stderr_line;
  // Whether captured text is also kept in the result (turn off for long-running chatty children).
  bool keep_stdout = true;
  bool keep_stderr = true;
};

struct Result {
  std::optional<int> exit_code;    // set when the child exited normally
  std::optional<int> term_signal;  // set when a signal ended it
  bool timed_out = false;
  bool cancelled = false;
  std::string stdout_text;  // raw bytes as received
  std::string stderr_text;

  bool success() const { return exit_code && *exit_code == 0 && !timed_out && !cancelled; }
};

// Starts the command and waits for it. Errors are only those of starting or waiting ("Failed to start {}: {}");
// a non-zero exit, a signal, a time-out or a cancellation is a Result.
std::expected<Result, std::string> run(const Command& cmd, const RunOptions& opts = {});

// A started child whose streams the caller reads itself. Move-only; the destructor closes the pipes and,
// when the child was not waited for, kills and reaps it.
struct Child {
  pid_t pid = -1;
  int stdout_fd = -1;  // read ends of the pipes (close-on-exec), -1 unless captured
  int stderr_fd = -1;
  bool process_group = false;

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
};

std::expected<Child, std::string> spawn(const Command& cmd);

// Sends a signal to the child (and its group when it has one). Does nothing after it was waited for.
void send_signal(Child& child, int sig);

// Waits for the child to end and reaps it; the pipes are left to the caller.
std::expected<Result, std::string> wait(Child& child);

// Reads both captured streams until they close (honouring the options' time-out, cancellation and
// callbacks), then reaps the child.
std::expected<Result, std::string> finish(Child& child, const RunOptions& opts);

// Looks a bare program name up in the search path (PATH when `search_path` is not given). Relative and
// empty entries are skipped; the first entry holding a regular executable file of that name wins.
std::optional<std::filesystem::path> find_in_path(std::string_view name,
                                                  std::optional<std::string_view> search_path = std::nullopt);

}  // namespace brisquel::process
