/*
 * Starts real child processes through the process module and checks what comes back: captured
 * output, exit code or ending signal, inherited state, and the effect of a timeout, a cancellation
 * or a failed start. Most tests build a Command, often a /bin/sh script, pass it to run with
 * optional RunOptions and read the fields of the result. One test uses spawn and wait instead, and
 * the last one covers the search for a program. The scripts need a POSIX shell and /proc. The
 * upper time limits are loose, to catch a hang rather than to measure speed.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "support/env.hpp"
#include "support/paths.hpp"

namespace process = brisquel::process;
using namespace std::chrono_literals;

namespace {

// The script travels as a single argument after -c, so the shell itself handles its quotes,
// redirections and $$.
process::Command shell(const std::string& script) {
  process::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

// The hexadecimal signal mask of one line ("SigIgn:", "SigBlk:") of /proc/self/status as the child saw it.
unsigned long long mask_of(const std::string& status, const std::string& key) {
  // The number starts right after the key: stoull skips the blank in front and stops at the line
  // end, so the rest of the status text does no harm.
  const auto at = status.find(key);
  EXPECT_NE(at, std::string::npos) << status;
  return std::stoull(status.substr(at + key.size()), nullptr, 16);
}

process::RunOptions timeout_after(std::chrono::milliseconds d) {
  process::RunOptions o;
  o.timeout = d;
  return o;
}

}  // namespace

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  // The missing newline after "two" shows that output is kept byte for byte.
  auto r = process::run(shell("printf 'one\\ntwo'; echo oops >&2; exit 3"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text, "one\ntwo");
  EXPECT_EQ(r->stderr_text, "oops\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());

  // $$ is the shell's own process id, so it ends by a signal and has no exit code.
  auto killed = process::run(shell("kill -TERM $$"));
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->term_signal, SIGTERM);
}

// A parent that drained one pipe to its end before reading the other would leave the child blocked
// on the full one.
TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream at once.
  auto r = process::run(shell("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text.size(), 1000000u);
  EXPECT_EQ(r->stderr_text.size(), 1000000u);
  EXPECT_TRUE(r->success());
}

TEST(Process, StandardInputIsEmpty) {
  process::Command c;
  c.program = "/bin/cat";
  // cat copies its input until the end, so an input that stayed open would run into the timeout
  // and fail success() instead of hanging the test.
  auto r = process::run(c, timeout_after(10s));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stdout_text, "");
}

TEST(Process, ChildGetsOnlyTheStandardDescriptorsAndDefaultSignals) {
  // A descriptor opened without close-on-exec, an ignored SIGPIPE and a blocked SIGINT in the parent
  // must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are open in the child anyway, so a lower number would prove nothing.
  ASSERT_GE(leaked, 3);
  struct sigaction old_pipe {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  // Blocked and ignored signals both survive fork and exec, so the child shows them unless they
  // are reset for it.
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto r = process::run(
      shell("if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo leaked; else echo closed; fi"));
  process::Command status;
  status.program = "/bin/cat";
  status.args = {"/proc/self/status"};
  auto s = process::run(status);

  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // changed signals to later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaked);

  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text, "closed\n");
  ASSERT_TRUE(s.has_value()) << s.error();
  // Signal n has bit n - 1 in these masks: SIGPIPE is 13, so bit 12 (0x1000); SIGINT is 2, so bit
  // 1 (0x2).
  EXPECT_EQ(mask_of(s->stdout_text, "SigIgn:") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(mask_of(s->stdout_text, "SigBlk:") & (1ull << (SIGINT - 1)), 0u);
}

TEST(Process, EnvironmentAndWorkingFolder) {
  brisquel::test::TempDir dir;
  brisquel::test::ScopedEnv keep("BRISQUEL_PROCESS_TEST_DROP", "present");
  auto c = shell("echo \"$BRISQUEL_PROCESS_TEST_SET|${BRISQUEL_PROCESS_TEST_DROP:-gone}|$(pwd)\"");
  c.env = {{"BRISQUEL_PROCESS_TEST_SET", "value"}};
  c.env_remove = {"BRISQUEL_PROCESS_TEST_DROP"};
  c.working_dir = dir.path;
  auto r = process::run(c);
  ASSERT_TRUE(r.has_value()) << r.error();
  // canonical resolves symbolic links, in case the temporary folder is reached through one.
  EXPECT_EQ(r->stdout_text, "value|gone|" + std::filesystem::canonical(dir.path).string() + "\n");
}

TEST(Process, TimeOutKillsTheChildAndItsGroup) {
  auto c = shell("sleep 30; echo late");
  // The echo after sleep makes the shell run sleep as its own child. With a group of their own,
  // one kill can reach both.
  c.new_process_group = true;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = process::run(c, timeout_after(200ms));
  ASSERT_TRUE(r.has_value()) << r.error();
  // A timeout still gives a result, not an error; the flag tells it apart from another kill.
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->stdout_text, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Process, ReturnsWhenTheChildEndsEvenIfItsOwnChildKeepsThePipeOpen) {
  const auto t0 = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe and holds it open, so waiting for end of file
  // would outlast the shell.
  auto r = process::run(shell("sleep 5 & echo started"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stdout_text, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Process, CancellationStopsTheChild) {
  std::atomic<bool> cancel{false};
  process::RunOptions opts;
  opts.cancel = &cancel;
  // Cancelled once the child has shown it runs.
  opts.on_stdout_line = [&](std::string_view line) {
    if (line == "begun") cancel = true;
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto cmd = shell("echo begun; sleep 30");
  cmd.new_process_group = true;
  auto r = process::run(cmd, opts);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->stdout_text, "begun\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Process, CancellationCanAskFirstAndKillAfterTheGrace) {
  struct Row {
    const char* name;
    const char* script;
    std::optional<int> exit_code;  // none: killed
    const char* out;
  };
  // The shell runs a trap only between foreground commands, so the short sleeps let the first
  // script answer well within the grace. The second ignores SIGINT and needs SIGKILL.
  const Row rows[] = {
      {"stops on the signal", "trap 'echo stopping; exit 3' INT; echo begun; while :; do sleep 0.05; done", 3,
       "begun\nstopping\n"},
      {"ignores it", "trap '' INT; echo begun; while :; do sleep 0.05; done", std::nullopt, "begun\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::atomic<bool> cancel{false};
    process::RunOptions opts;
    opts.cancel = &cancel;
    opts.cancel_signal = SIGINT;
    opts.cancel_grace = 700ms;
    opts.on_stdout_line = [&](std::string_view line) {
      if (line == "begun") cancel = true;
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto res = process::run(shell(r.script), opts);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_TRUE(res->cancelled);
    EXPECT_EQ(res->exit_code, r.exit_code);
    EXPECT_EQ(res->term_signal, r.exit_code ? std::nullopt : std::optional<int>(SIGKILL));
    EXPECT_EQ(res->stdout_text, r.out);
    // Only the script that ignores the signal must use up the whole grace.
    if (!r.exit_code) EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 10s);
  }
}

TEST(Process, LinesAreHandedOverAsTheyArrive) {
  std::vector<std::string> out_lines, err_lines;
  process::RunOptions opts;
  opts.on_stdout_line = [&](std::string_view l) { out_lines.emplace_back(l); };
  opts.on_stderr_line = [&](std::string_view l) { err_lines.emplace_back(l); };
  opts.keep_stderr = false;
  auto r = process::run(shell("echo a; echo b >&2; printf 'c\\n\\nd'; printf 'e\\n' >&2"), opts);
  ASSERT_TRUE(r.has_value()) << r.error();
  // A blank line arrives as an empty string, and the unterminated "d" is handed over at the end.
  EXPECT_EQ(out_lines, (std::vector<std::string>{"a", "c", "", "d"}));
  // The callback still gets its lines although keep_stderr is false; only the collected text stays
  // empty.
  EXPECT_EQ(err_lines, (std::vector<std::string>{"b", "e"}));
  EXPECT_EQ(r->stdout_text, "a\nc\n\nd");
  EXPECT_EQ(r->stderr_text, "");
}

TEST(Process, DiscardedStreamsAndStartFailures) {
  auto c = shell("echo hidden; echo hidden >&2");
  c.stdout_mode = process::Output::Null;
  c.stderr_mode = process::Output::Null;
  auto r = process::run(c, timeout_after(10s));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stdout_text + r->stderr_text, "");

  process::Command missing;
  // A program that can't be started is an error of run itself, not an exit code.
  missing.program = "/nonexistent/brisquel-tool";
  auto m = process::run(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), "Failed to start /nonexistent/brisquel-tool: No such file or directory (os error 2)");
}

TEST(Process, SpawnedChildCanBeReadAndWaitedForByTheCaller) {
  auto child = process::spawn(shell("echo hello"));
  ASSERT_TRUE(child.has_value()) << child.error();
  std::string got;
  char buf[64];
  // Reads until end of file before waiting, so the child can't be stuck on a full pipe.
  for (ssize_t n; (n = ::read(child->stdout_fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  auto r = process::wait(*child);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(got, "hello\n");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Process, FindInPathSkipsRelativeEntriesAndNonExecutables) {
  brisquel::test::TempDir a, b;
  const auto make = [](const std::filesystem::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), mode);
  };
  make(a.path / "tool", 0644);                        // not executable
  std::filesystem::create_directory(b.path / "dir");  // a folder of the name
  make(b.path / "tool", 0755);
  // In order: a relative entry, an empty one, a file without execute permission, a folder without
  // the tool, and the match.
  const std::string search =
      "relative/bin::" + a.path.string() + ":" + (b.path / "dir").string() + ":" + b.path.string();
  EXPECT_EQ(process::find_in_path("tool", search), b.path / "tool");
  // b/dir is found under this name, but a folder does not count as a program.
  EXPECT_EQ(process::find_in_path("dir", search), std::nullopt);
  EXPECT_EQ(process::find_in_path("absent", search), std::nullopt);
  EXPECT_EQ(process::find_in_path("", search), std::nullopt);
  EXPECT_EQ(process::find_in_path("sub/tool", search), std::nullopt);

  // A relative entry is never searched, even when it names a folder that holds the tool.
  const auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process. EXPECT, unlike ASSERT, carries on after a
  // failure, so the restore below is reached.
  std::filesystem::current_path(b.path);
  EXPECT_EQ(process::find_in_path("tool", "."), std::nullopt);
  std::filesystem::current_path(cwd);
}
