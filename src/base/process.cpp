/*
 * Starts child processes with posix_spawn, collects their output over pipes and reaps them. spawn
 * checks the command, prepares descriptors, signal state, arguments and environment, and returns a
 * Child that owns the pid and the pipes' read ends. finish polls those pipes and a descriptor for
 * the child's end, feeds the bytes to one StreamSink per stream and turns the wait status into a
 * Result; run does both in a row. A pid of -1 marks a child that was reaped, and kill_child does
 * nothing for it.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/oserror.hpp"

extern char** environ;

namespace brisquel::process {
namespace {

constexpr std::chrono::milliseconds kTick{50};

// Owns one descriptor. A moved-from or released Fd holds -1, which reset skips, so each early
// return in spawn closes just the pipe ends opened so far.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Inherited entries are filtered by both lists, then the command's own variables are appended.
// With PATH=/usr/bin inherited and PATH set to /opt/bin in env, the old entry is dropped and
// PATH=/opt/bin added. A name in both env_remove and env ends up set.
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> out;
  const auto overridden = [&](std::string_view entry) {
    const auto eq = entry.find('=');
    const auto name = entry.substr(0, eq);
    for (const auto& r : cmd.env_remove)
      if (name == r) return true;
    for (const auto& [k, v] : cmd.env)
      if (name == k) return true;
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!overridden(*e)) out.emplace_back(*e);
  }
  for (const auto& [k, v] : cmd.env) out.push_back(k + "=" + v);
  return out;
}

// Only one of the two fields gets set: exit(3) gives exit_code 3, while death by SIGKILL gives
// term_signal 9 and leaves exit_code empty.
Result decode_status(int status) {
  Result r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

// Blocking reap; EINTR is retried.
std::expected<int, std::string> wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(fmt::format("Failed to wait for child process: {}", os_error_text(errno)));
  }
  return status;
}

// A negative pid addresses the process group, whose id equals the child's pid because spawn passes
// 0 to posix_spawnattr_setpgroup. A pid of 0 or below must stop here: kill would take 0 as the
// caller's own group and -1 as every process it may signal.
void kill_child(const Child& child, int sig) {
  if (child.pid <= 0) return;
  if (child.process_group) ::kill(-child.pid, sig);
  ::kill(child.pid, sig);
}

// Collects bytes of one stream: keeps them and hands complete lines to the callback.
struct StreamSink {
  // Points at the Child's own descriptor field, so close() here also tells the Child's destructor
  // that nothing is left to close.
  int* fd;
  std::string* keep;
  const std::function<void(std::string_view)>* on_line;
  std::string partial;

  void feed(const char* data, size_t n) {
    if (keep) keep->append(data, n);
    if (on_line == nullptr || !*on_line) return;
    // A line may be split over reads. After "ab\ncd" the callback gets "ab" and "cd" stays in
    // partial; a following "e\n" yields "cde". The view points into partial, so a callback that
    // needs the text later must copy it.
    partial.append(data, n);
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      (*on_line)(std::string_view(partial).substr(start, nl - start));
    }
    partial.erase(0, start);
  }
  void flush() {
    if (on_line != nullptr && *on_line && !partial.empty()) (*on_line)(partial);
    partial.clear();
  }
  enum class Read { Data, Empty, End };
  // One read of what is available: data, nothing for now, or end of stream (also on a read error).
  Read read_some() {
    std::array<char, 16384> buf;
    for (;;) {
      const ssize_t n = ::read(*fd, buf.data(), buf.size());
      if (n > 0) {
        feed(buf.data(), static_cast<size_t>(n));
        return Read::Data;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::Empty;
      return Read::End;
    }
  }
  void close() {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
};

}  // namespace

Child::Child(Child&& o) noexcept
    : pid(std::exchange(o.pid, -1)),
      stdout_fd(std::exchange(o.stdout_fd, -1)),
      stderr_fd(std::exchange(o.stderr_fd, -1)),
      process_group(o.process_group) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    pid = std::exchange(o.pid, -1);
    stdout_fd = std::exchange(o.stdout_fd, -1);
    stderr_fd = std::exchange(o.stderr_fd, -1);
    process_group = o.process_group;
  }
  return *this;
}

// Kills before it waits; waiting first could block for as long as the child runs. The reap keeps
// the dead child from staying behind as a zombie.
Child::~Child() {
  if (stdout_fd >= 0) ::close(stdout_fd);
  if (stderr_fd >= 0) ::close(stderr_fd);
  stdout_fd = stderr_fd = -1;
  if (pid > 0) {
    kill_child(*this, SIGKILL);
    (void)wait_status(pid);
    pid = -1;
  }
}

std::expected<Child, std::string> spawn(const Command& cmd) {
  const std::string program = cmd.program.string();
  const auto fail = [&](int err) {
    return std::unexpected(fmt::format("Failed to start {}: {}", program, os_error_text(err)));
  };
  // The system would cut an argument at a NUL and pass another command than the one built.
  const auto holds_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (holds_nul(program) || std::ranges::any_of(cmd.args, holds_nul) ||
      std::ranges::any_of(cmd.env, [&](const auto& kv) { return holds_nul(kv.first) || holds_nul(kv.second); }) ||
      (cmd.working_dir && holds_nul(cmd.working_dir->native())))
    return std::unexpected(fmt::format("Failed to start {}: an argument holds a NUL character", program));

  // File actions run in the child in the order they are added: standard input, the two output
  // streams, the working folder, then the closing of higher descriptors. The closing has to be
  // last, because dup2 still needs the pipes' write ends.
  FileActions actions;
  auto* fa = &actions.fa;
  Fd out_r, out_w, err_r, err_w;
  const auto make_pipe = [](Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    r = Fd(p[0]);
    w = Fd(p[1]);
    return 0;
  };
  if (int e = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0)) return fail(e);
  const auto route = [&](Output mode, int target, Fd& r, Fd& w) -> int {
    switch (mode) {
      case Output::Capture:
        if (int e = make_pipe(r, w)) return e;
        return posix_spawn_file_actions_adddup2(fa, w.fd, target);
      case Output::Null:
        return posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
      case Output::Inherit:
        return 0;
    }
    return 0;
  };
  if (int e = route(cmd.stdout_mode, 1, out_r, out_w)) return fail(e);
  if (int e = route(cmd.stderr_mode, 2, err_r, err_w)) return fail(e);
  if (cmd.working_dir) {
    if (int e = posix_spawn_file_actions_addchdir_np(fa, cmd.working_dir->c_str())) return fail(e);
  }
  // Nothing but the three standard descriptors reaches the child.
  if (int e = posix_spawn_file_actions_addclosefrom_np(fa, 3)) return fail(e);

  SpawnAttr attr;
  // A signal ignored in the parent stays ignored across exec and the blocked mask is inherited
  // too, hence both are reset. The attributes set below take effect only through these flags.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr.attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig :
       {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr.attr, 0);
  }
  posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<std::string> argv_store;
  argv_store.reserve(cmd.args.size() + 1);
  argv_store.push_back(program);
  for (const auto& a : cmd.args) argv_store.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, since growing the vector would move its
  // strings and leave them dangling.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_store = child_environment(cmd);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, program.c_str(), fa, &attr.attr, argv.data(), envp.data())) return fail(e);

  Child child;
  child.pid = pid;
  child.process_group = cmd.new_process_group;
  // Only the read ends leave this function. The write ends close with out_w and err_w on return;
  // if the parent kept them, the pipes would never report end of stream.
  child.stdout_fd = out_r.release();
  child.stderr_fd = err_r.release();
  return child;
}

void send_signal(Child& child, int sig) { kill_child(child, sig); }

// Does not read the pipes. A child that fills a captured pipe blocks in its write and does not
// end, so the caller has to read or close the descriptors first.
std::expected<Result, std::string> wait(Child& child) {
  if (child.pid <= 0) return std::unexpected(std::string("Failed to wait for child process: not running"));
  auto status = wait_status(child.pid);
  child.pid = -1;
  if (!status) return std::unexpected(status.error());
  return decode_status(*status);
}

// Loops until the child is reaped, or until time-out or cancellation breaks out and SIGKILL
// follows. End of the streams alone does not stop it, since a child may close its output and run
// on. When poll fails, the pid stays set and the Child's destructor ends the process.
std::expected<Result, std::string> finish(Child& child, const RunOptions& opts) {
  if (child.pid <= 0) return std::unexpected(std::string("Failed to wait for child process: not running"));
  Result result;
  StreamSink out{&child.stdout_fd, opts.keep_stdout ? &result.stdout_text : nullptr, &opts.on_stdout_line, {}};
  StreamSink err{&child.stderr_fd, opts.keep_stderr ? &result.stderr_text : nullptr, &opts.on_stderr_line, {}};
  for (int fd : {child.stdout_fd, child.stderr_fd}) {
    // Without O_NONBLOCK the draining loop after the reap would hang on a pipe that a grandchild
    // still holds open.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // Readable once the child has ended; without it the loop falls back to polling waitpid every tick.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  const auto start = std::chrono::steady_clock::now();
  std::optional<int> reaped;

  const auto try_reap = [&] {
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      reaped = status;
      // Cleared at once, because the system may reuse the pid after the reap.
      child.pid = -1;
    }
  };

  std::optional<std::chrono::steady_clock::time_point> kill_at;  // set once the cancel signal went out

  while (!reaped) {
    if (!kill_at && opts.cancel != nullptr && opts.cancel->load()) {
      result.cancelled = true;
      kill_at = std::chrono::steady_clock::now() + opts.cancel_grace;
      // With zero grace no signal is sent here: kill_at is already due at the next check, and the
      // SIGKILL after the loop does the work.
      if (opts.cancel_signal != SIGKILL && opts.cancel_grace > std::chrono::milliseconds::zero()) {
        kill_child(child, opts.cancel_signal);
      }
    }
    if (kill_at && std::chrono::steady_clock::now() >= *kill_at) break;
    // -1 lets poll sleep without limit, which works only when the pidfd can report the end and
    // there is no cancel flag to watch.
    int slice_ms = -1;
    if (opts.cancel != nullptr || pidfd.fd < 0) slice_ms = static_cast<int>(kTick.count());
    if (opts.timeout) {
      // Elapsed time is cut to whole milliseconds, so the limit is not hit early: after 99.9 ms of
      // a 100 ms time-out, 1 ms is left.
      const auto left = *opts.timeout -
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (left <= std::chrono::milliseconds::zero()) {
        result.timed_out = true;
        break;
      }
      const int left_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      slice_ms = slice_ms < 0 ? left_ms : std::min(slice_ms, left_ms);
    }
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    // Streams come first and the pidfd last, so its index equals streams. Closed streams are left
    // out. On EINTR the revents stay 0 and no stream is read.
    for (auto* s : {&out, &err}) {
      if (*s->fd >= 0) fds[n++] = pollfd{*s->fd, POLLIN, 0};
    }
    const nfds_t streams = n;
    if (pidfd.fd >= 0) fds[n++] = pollfd{pidfd.fd, POLLIN, 0};
    const int ready = ::poll(fds.data(), n, slice_ms);
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(fmt::format("Failed to read child output: {}", os_error_text(errno)));
    }
    for (nfds_t i = 0; i < streams; ++i) {
      if (fds[i].revents == 0) continue;
      auto* s = fds[i].fd == child.stdout_fd ? &out : &err;
      if (s->read_some() == StreamSink::Read::End) s->close();
    }
    const bool child_signalled = pidfd.fd >= 0 && fds[streams].revents != 0;
    if (child_signalled || pidfd.fd < 0) try_reap();
  }

  if (reaped) {
    // The child is gone: take what its pipes still hold without waiting for a process it may have
    // started that keeps them open.
    for (auto* s : {&out, &err}) {
      while (*s->fd >= 0 && s->read_some() == StreamSink::Read::Data) {
      }
      s->close();
    }
  } else {
    kill_child(child, SIGKILL);
  }
  out.flush();
  err.flush();
  out.close();
  err.close();

  if (!reaped) {
    auto status = wait_status(child.pid);
    child.pid = -1;
    if (!status) return std::unexpected(status.error());
    reaped = *status;
  }
  Result decoded = decode_status(*reaped);
  result.exit_code = decoded.exit_code;
  result.term_signal = decoded.term_signal;
  return result;
}

std::expected<Result, std::string> run(const Command& cmd, const RunOptions& opts) {
  auto child = spawn(cmd);
  if (!child) return std::unexpected(child.error());
  return finish(*child, opts);
}

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::optional<std::string_view> search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view path_value;
  if (search_path) {
    path_value = *search_path;
  } else if (const char* p = std::getenv("PATH")) {
    path_value = p;
  } else {
    return std::nullopt;
  }
  while (true) {
    const auto colon = path_value.find(':');
    const auto entry = path_value.substr(0, colon);
    // For "/usr/bin::tools:/opt/bin" only /usr/bin and /opt/bin are tried, in that order.
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // Must come before the step to the next entry: npos + 1 wraps to 0, and the last entry would
    // be tried forever.
    if (colon == std::string_view::npos) break;
    path_value.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace brisquel::process
