/*
 * Runs the launcher as a separate process and checks what a caller would notice: arguments, exit
 * status, both output streams and signals. Tests that need a controlled program copy the launcher
 * into a temporary folder beside a small shell script named Brisquel, which the launcher starts in
 * place of the real one. The last test uses the real programs from the build folder and compares a
 * direct start with one through the launcher.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/process.hpp"
#include "support/paths.hpp"

namespace fs = std::filesystem;
using namespace brisquel;

namespace {

// A folder with a copy of the launcher (under `name`) and a stand-in Brisquel script.
struct LauncherFolder {
  test::TempDir dir;
  fs::path launcher;
  // With an empty script no Brisquel file is written, which sets up the case of the missing
  // program.
  explicit LauncherFolder(const std::string& name = "brisquel-cli", const std::string& script = "") {
    launcher = dir.path / name;
    fs::copy_file(test::bin_dir() / "brisquel-cli", launcher);
    if (!script.empty()) {
      // The temporary stream closes at the end of this statement, so the script is complete before
      // it is made executable and started.
      std::ofstream(dir.path / "Brisquel") << "#!/bin/sh\n" << script;
      fs::permissions(dir.path / "Brisquel", fs::perms::owner_all, fs::perm_options::add);
    }
  }
};

process::Result run(const fs::path& program, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  return process::run(cmd, {.timeout = std::chrono::seconds(30)}).value();
}

}  // namespace

TEST(Launcher, PassesArgumentsAndExitStatusThrough) {
  // The script prints each argument in angle brackets, so split, joined or empty arguments show
  // up. The bytes E9 FF are not valid UTF-8 and must arrive unchanged.
  LauncherFolder s("brisquel-cli", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\nexit 37\n");
  auto r = run(s.launcher, {"batch", "my photo.jpg", "it's \"quoted\"", std::string("caf\xe9\xff"), ""});
  EXPECT_EQ(r.exit_code, 37);
  EXPECT_EQ(r.stdout_text, std::string("<batch>\n<my photo.jpg>\n<it's \"quoted\">\n<caf\xe9\xff>\n<>\n"));
  EXPECT_EQ(r.stderr_text, "");
}

TEST(Launcher, NoArgumentsAsksForHelpAndOtherNamesStillStartBrisquel) {
  LauncherFolder s("my-launcher", "printf '%s|' \"$@\"\nexit 0\n");
  auto r = run(s.launcher, {});
  EXPECT_EQ(r.exit_code, 0);
  // With no arguments at all the script would print a lone bar, so this text proves that exactly
  // one argument was added.
  EXPECT_EQ(r.stdout_text, "--help|");
}

TEST(Launcher, MissingProgramIsReported) {
  LauncherFolder s;
  auto r = run(s.launcher, {"status"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.stderr_text, "brisquel-cli: could not start " + (s.dir.path / "Brisquel").string() +
                               ": No such file or directory (os error 2)\n");
}

TEST(Launcher, InterruptReachesTheProgramAndItsStatusComesBack) {
  // The trap is set before ready is printed, so once that line is read the signal cannot arrive
  // too early. The sleeps are short because the shell runs a trap only after the current command
  // ends.
  LauncherFolder s("brisquel-cli", "trap 'echo interrupted; exit 130' INT\necho ready\nwhile :; do sleep 0.02; done\n");
  process::Command cmd;
  cmd.program = s.launcher;
  auto child = process::spawn(cmd).value();
  // Wait for the program to be ready, then interrupt the launcher's process.
  std::string out;
  char buf[256];
  while (out.find("ready\n") == std::string::npos) {
    ssize_t n = ::read(child.stdout_fd, buf, sizeof buf);
    // End of output or a read error fails the test here instead of looping forever.
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<size_t>(n));
  }
  process::send_signal(child, SIGINT);
  auto r = process::finish(child, {.timeout = std::chrono::seconds(30)}).value();
  EXPECT_EQ(r.exit_code, 130);
  // The loop above has already taken the ready line from the pipe, so only the later output
  // remains.
  EXPECT_EQ(r.stdout_text, "interrupted\n");
}

// The real program answers as if started directly, except that its help and its unknown-command line name the
// program the user ran.
TEST(Launcher, RealProgramNamesTheLauncherInItsHelp) {
  auto direct = run(test::bin_dir() / "Brisquel", {"--help"});
  auto through = run(test::bin_dir() / "brisquel-cli", {});
  EXPECT_EQ(through.exit_code, direct.exit_code);
  EXPECT_EQ(through.stderr_text, direct.stderr_text);
  EXPECT_NE(direct.stdout_text.find("\n  Brisquel batch <file|folder>..."), std::string::npos) << direct.stdout_text;
  EXPECT_NE(through.stdout_text.find("\n  brisquel-cli batch <file|folder>..."), std::string::npos)
      << through.stdout_text;
  // The two leading spaces limit this search to the indented usage lines; the title, which starts
  // the text, still says Brisquel.
  EXPECT_EQ(through.stdout_text.find("  Brisquel "), std::string::npos) << through.stdout_text;
  EXPECT_TRUE(through.stdout_text.starts_with("Brisquel — product photo editor")) << through.stdout_text;

  auto batch_help = run(test::bin_dir() / "brisquel-cli", {"batch", "--help"});
  EXPECT_TRUE(batch_help.stdout_text.starts_with("brisquel-cli batch — process photos")) << batch_help.stdout_text;
  EXPECT_NE(batch_help.stdout_text.find("`brisquel-cli presets`"), std::string::npos);

  auto unknown = run(test::bin_dir() / "brisquel-cli", {"nope"});
  EXPECT_EQ(unknown.exit_code, 64);
  EXPECT_EQ(unknown.stderr_text, "brisquel-cli: unknown command 'nope'\nRun 'brisquel-cli --help' for usage.\n");
}
