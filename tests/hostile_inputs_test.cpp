// Hostile photos, paths and files against the real batch, each run in a child whose address space is limited:
// the bad input is refused on its own (or the run refused as a whole), the good photo beside it is processed,
// nothing outside the output folder changes, and no run takes long.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "pipeline/encoding.hpp"
#include "support/console.hpp"
#include "support/photos.hpp"

using namespace brisquel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The child may map this much address space: the 4 GiB photo budget, which every bomb below would exceed.
constexpr uint64_t kAddressSpaceKiB = uint64_t{4} << 20;

// Everything under `root` except the output folder: type, and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  // Keying by path lets two snapshots be compared with == whatever order the folders are walked
  // in; an added, removed or altered entry makes the maps differ.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // The skipped folder is left out itself, not just its contents, so a run that creates it
    // causes no difference. Without disable_recursion_pending the iterator would still descend
    // into it.
    if (p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    // symlink_status looks at the link and not at its target, so a link to /dev/zero is recorded
    // by its target path instead of being read without end. Content is read only for regular
    // files, since opening a FIFO that has no writer would block the test itself.
    const fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      out[p.native()] = "link " + fs::read_symlink(p).native();
    } else if (fs::is_regular_file(st)) {
      out[p.native()] = brisquel::test::read_text(p);
    } else {
      // Folders and FIFOs count by type alone, so one that is replaced by a regular file still
      // shows up as a change.
      out[p.native()] = fmt::format("type {}", static_cast<int>(st.type()));
    }
  }
  return out;
}

// Puts the copy in the temporary folder under a name with this process's id, so test processes
// running side by side don't share a file. The caller removes it. The seed must hold at least one
// byte, because subspan(1) requires it.
fs::path seed(std::string_view name) {
  // The fuzz seeds hold the bombs, after one byte that picks the fuzzer's format hint.
  const auto bytes = brisquel::test::read_file(brisquel::test::source_dir() / "fuzz" / "load_image-seeds" / name);
  const fs::path p = fs::temp_directory_path() / fmt::format("brisquel-seed-{}-{}", ::getpid(), name);
  brisquel::test::write_file(p, std::span(bytes).subspan(1));
  return p;
}

// One row of the table below. The test calls setup before it takes the first snapshot, so planted
// files belong to the baseline, and it calls extra last, after the common checks. Rows that stop
// early take the defaults: one photo processed, JSON output, no extra check.
struct Case {
  std::string name;
  // Places the hostile thing below `root` and returns the arguments after "batch" (the output folder is root/out
  // unless the arguments give another).
  std::function<std::vector<std::string>(const fs::path& root, const fs::path& good)> setup;
  int status;                // expected exit status
  // An empty code demands an empty errors list; otherwise the report must hold exactly one error,
  // with this code. Rows with human set skip both checks, as they have no JSON report to parse.
  std::string code;          // expected error code ("" for none)
  std::string message_part;  // in that error's message
  uint64_t processed = 1;    // photos written
  bool human = false;        // run without --json: the output is checked for raw control characters
  std::function<void(const fs::path& root, const brisquel::test::ConsoleOutcome&)> extra;
};

// Creating the parents first also makes the folder in front of a ".." component, without which a
// path such as shots/ggg/../good.jpg would not resolve. Returns the target so that a caller can
// pass it straight on.
fs::path copy_good(const fs::path& good, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(good, to, fs::copy_options::overwrite_existing);
  return to;
}

}  // namespace

// Runs the table row by row, with a new home for each. The two bombs and the small photo are made
// once and copied by the rows, so they can be removed only after the loop.
TEST(HostileInputs, EachIsRefusedAloneWithinBoundedMemory) {
  const fs::path wide = seed("wide-2g.png");
  const fs::path bomb = seed("grey-bomb.png");
  // A small photo keeps every run short; the time limit below is about the hostile input, not the photo.
  const fs::path mug = fs::temp_directory_path() / fmt::format("brisquel-good-{}.jpg", ::getpid());
  brisquel::test::write_file(mug, pipeline::encoding::encode_jpeg(brisquel::test::block_image(8, 6, 16), 90).value());
  auto out_of = [](const fs::path& root) { return (root / "out").native(); };
  // The process id of a run that has ended.
  const pid_t dead_pid = [] {
    auto child = process::spawn(process::Command{.program = "/bin/true"});
    EXPECT_TRUE(child.has_value());
    // If the spawn failed, the id falls back to 0; the expectation above has by then marked the
    // test as failed.
    const pid_t pid = child ? child->pid : 0;
    if (child) (void)process::finish(*child, {});
    return pid;
  }();

  // The setup and extra functions refer to the locals above by reference, which holds because the
  // loop calls them within this same function. The folder "shots" exists before setup runs, since
  // the loop puts the good photo there first.
  const std::vector<Case> cases = {
      {"PNG header claiming 2147483647x1 at 16-bit RGBA",
       [&](const fs::path& r, const fs::path& g) {
         // At 8 bytes a pixel the claimed row needs about 16 GiB, four times what the child may
         // map, so the refusal must come before a buffer of that size is allocated.
         fs::copy_file(wide, r / "shots" / "wide.png");
         return std::vector<std::string>{"--out", out_of(r), g.native(), (r / "shots" / "wide.png").native()};
       },
       1, "decode_failed", "megapixels"},
      {"greyscale PNG bomb of 23000x23000",
       [&](const fs::path& r, const fs::path& g) {
         // 23000 x 23000 is 529 million pixels; the refusal must name the pixel count, not a
         // failed allocation.
         fs::copy_file(bomb, r / "shots" / "bomb.png");
         return std::vector<std::string>{"--out", out_of(r), g.native(), (r / "shots" / "bomb.png").native()};
       },
       1, "decode_failed", "megapixels"},
      {"FIFO named like a photo",
       [&](const fs::path& r, const fs::path& g) {
         // Nobody writes to this pipe, so a plain open for reading would wait until the time-out.
         // The expected message shows that the file's type was looked at instead.
         EXPECT_EQ(::mkfifo((r / "shots" / "pipe.jpg").c_str(), 0644), 0);
         return std::vector<std::string>{"--out", out_of(r), g.native(), (r / "shots" / "pipe.jpg").native()};
       },
       1, "decode_failed", "not a regular file"},
      {"link to /dev/zero named like a photo",
       [&](const fs::path& r, const fs::path& g) {
         fs::create_symlink("/dev/zero", r / "shots" / "zero.jpg");
         return std::vector<std::string>{"--out", out_of(r), g.native(), (r / "shots" / "zero.jpg").native()};
       },
       1, "decode_failed", "not a regular file"},
      {"link planted as the writability probe",
       [&](const fs::path& r, const fs::path& g) {
         // The link sits in the output folder, which the snapshot skips, but its target lies
         // outside. Writing through the link would therefore alter precious.txt and fail the
         // comparison, while the run itself is expected to succeed.
         brisquel::test::touch(r / "outside" / "precious.txt");
         fs::create_directories(r / "out");
         fs::create_symlink(r / "outside" / "precious.txt", r / "out" / ".brisquel-write-test");
         return std::vector<std::string>{"--out", out_of(r), g.native()};
       },
       0, "", ""},
      {"report file that is an input photo",
       [&](const fs::path& r, const fs::path& g) {
         // Writing the report would destroy the photo, so the whole run is refused: nothing is
         // processed, and the snapshot confirms that the photo kept its bytes.
         return std::vector<std::string>{"--out", out_of(r), "--report-file", g.native(), g.native()};
       },
       64, "invalid_option", "is an input photo", 0},
      {"report file that is an input photo, after a usage error",
       [&](const fs::path& r, const fs::path& g) {
         // The report path names a photo inside the input folder while the unknown option already
         // makes the command line invalid. The usage error must be reported without writing over
         // coffee.jpg.
         copy_good(mug, r / "shots" / "coffee.jpg");
         return std::vector<std::string>{(r / "shots").native(), "--bogus", "--report-file",
                                         (r / "shots" / "coffee.jpg").native()};
       },
       64, "usage_error", "--bogus", 0},
      {"stale temporary files of a killed run in the output folder",
       [&](const fs::path& r, const fs::path& g) {
         fs::create_directories(r / "out");
         // The process id in the name decides: the file of the ended process must go, while the
         // one with this test's own id must stay, because that process is still running.
         brisquel::test::touch(r / "out" / fmt::format(".good_export.jpg.{}-7.tmp", dead_pid));
         brisquel::test::touch(r / "out" / fmt::format(".other.png.{}-0.tmp", ::getpid()));  // its writer runs
         brisquel::test::touch(r / "out" / ".notes.tmp");                                    // not of our naming
         return std::vector<std::string>{"--out", out_of(r), g.native()};
       },
       0, "", "", 1, false,
       [&](const fs::path& r, const brisquel::test::ConsoleOutcome&) {
         EXPECT_FALSE(fs::exists(r / "out" / fmt::format(".good_export.jpg.{}-7.tmp", dead_pid)));
         EXPECT_TRUE(fs::exists(r / "out" / fmt::format(".other.png.{}-0.tmp", ::getpid())));
         EXPECT_TRUE(fs::exists(r / "out" / ".notes.tmp"));
       }},
      {"report file that is a planned output",
       [&](const fs::path& r, const fs::path& g) {
         // The report path equals the name the good photo's output would get, so one would
         // overwrite the other; the run stops before a photo is written.
         return std::vector<std::string>{"--out", out_of(r), "--report-file", (r / "out" / "good_export.jpg").native(),
                                         g.native()};
       },
       64, "invalid_option", "will be written", 0},
      {"file name that is not UTF-8, in a folder",
       [&](const fs::path& r, const fs::path&) {
         // A lone byte E9 is not valid UTF-8. The folder also holds good.jpg, hence two processed
         // photos, and the output name must keep the raw byte.
         copy_good(mug, r / "shots" / "caf\xe9.jpg");
         return std::vector<std::string>{"--out", out_of(r), (r / "shots").native()};
       },
       0, "", "", 2, false,
       [](const fs::path& r, const brisquel::test::ConsoleOutcome&) {
         EXPECT_TRUE(fs::exists(r / "out" / "caf\xe9_export.jpg"));
       }},
      {"output folder that is not UTF-8",
       [&](const fs::path& r, const fs::path& g) {
         // The folder lies below root/out, so the snapshot ignores it. The photo must land under
         // the raw byte FF and not in a second folder whose name has U+FFFD (EF BF BD) in its
         // place.
         return std::vector<std::string>{"--out", (r / "out" / "sub\xff").native(), g.native()};
       },
       0, "", "", 1, false,
       [](const fs::path& r, const brisquel::test::ConsoleOutcome&) {
         EXPECT_TRUE(fs::exists(r / "out" / "sub\xff" / "good_export.jpg"));
         EXPECT_FALSE(fs::exists(r / "out" / "sub\xef\xbf\xbd"));
       }},
      {"terminal control characters in a file name",
       [&](const fs::path& r, const fs::path& g) {
         // The names hold sequences that set a terminal's title, clear its screen and change its
         // colour. The touched file is no photo and fails, hence status 1, and its name must
         // appear in the output with the escape byte spelled out as \x1b.
         copy_good(mug, r / "shots" / "evil\x1b]0;owned\x07\x1b[2J.jpg");
         brisquel::test::touch(r / "shots" / "broken\x1b[31m.jpg");
         return std::vector<std::string>{"--out", out_of(r), (r / "shots").native()};
       },
       1, "", "", 2, true,
       [](const fs::path&, const brisquel::test::ConsoleOutcome& o) {
         EXPECT_EQ((o.out + o.err).find('\x1b'), std::string::npos);
         EXPECT_EQ((o.out + o.err).find('\x07'), std::string::npos);
         EXPECT_NE(o.err.find("evil\\x1b]0;owned\\x07\\x1b[2J.jpg"), std::string::npos) << o.err;
         EXPECT_NE(o.out.find("Failed: broken\\x1b[31m.jpg"), std::string::npos) << o.out;
       }},
      {"settings file that is a FIFO",
       [&](const fs::path& r, const fs::path& g) {
         fs::create_directories(r / "data" / "com.brisquel.desktop");
         // mkfifo fails if the name is taken, so a settings file that is already there has to go
         // first; remove does not mind a missing one.
         fs::remove(r / "data" / "com.brisquel.desktop" / "settings.json");
         EXPECT_EQ(::mkfifo((r / "data" / "com.brisquel.desktop" / "settings.json").c_str(), 0644), 0);
         return std::vector<std::string>{"--out", out_of(r), g.native()};
       },
       2, "settings_unreadable", "not a regular file", 0},
      {"settings file that links to /dev/zero",
       [&](const fs::path& r, const fs::path& g) {
         fs::create_directories(r / "data" / "com.brisquel.desktop");
         fs::remove(r / "data" / "com.brisquel.desktop" / "settings.json");
         fs::create_symlink("/dev/zero", r / "data" / "com.brisquel.desktop" / "settings.json");
         return std::vector<std::string>{"--out", out_of(r), g.native()};
       },
       2, "settings_unreadable", "not a regular file", 0},
      {"file name too long for its output name",
       [&](const fs::path& r, const fs::path& g) {
         // The input name has 254 bytes and still fits the usual limit of 255, but with "_export"
         // added the output name would have 261.
         const fs::path p = copy_good(mug, r / "shots" / (std::string(250, 'n') + ".jpg"));
         return std::vector<std::string>{"--out", out_of(r), g.native(), p.native()};
       },
       1, "invalid_path", "Output file name is too long"},
      {"fifty thousand inputs from a list file",
       [&](const fs::path& r, const fs::path& g) {
         std::string list;
         // The list separates its entries by NUL bytes. std::string(1, '\0') is needed because
         // appending the literal "\0" would add nothing. The 50000 entries are one and the same
         // path, so a single photo is processed.
         for (int i = 0; i < 50000; ++i) list += g.native() + std::string(1, '\0');
         brisquel::test::write_file(r / "list", std::span(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
         return std::vector<std::string>{"--out", out_of(r), "--input-list", (r / "list").native()};
       },
       0, "", "", 1},
      {"input list that is a FIFO",
       [&](const fs::path& r, const fs::path& g) {
         EXPECT_EQ(::mkfifo((r / "list").c_str(), 0644), 0);
         return std::vector<std::string>{"--out", out_of(r), "--input-list", (r / "list").native(), g.native()};
       },
       64, "invalid_option", "not a regular file", 0},
      {"thousands of inputs on the command line",
       [&](const fs::path& r, const fs::path& g) {
         std::vector<std::string> args{"--out", out_of(r)};
         for (int i = 0; i < 3000; ++i) args.push_back(g.native());
         return args;
       },
       0, "", "", 1, false,
       [](const fs::path& r, const brisquel::test::ConsoleOutcome&) {
         // ONNX Runtime ran, and left no telemetry database or debug log behind.
         EXPECT_FALSE(fs::exists(r / ".cache" / "Microsoft"));
         for (const auto& e : fs::directory_iterator(r / "tmp"))
           EXPECT_FALSE(e.path().filename().native().starts_with("mat-debug")) << e.path();
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brisquel::test::ConsoleHome home;
    home.install_model("birefnet-lite-fp32");
    const fs::path root = home.home.path;
    // A long folder name makes the repeated-input command line long.
    const fs::path good = copy_good(mug, root / "shots" / std::string(40, 'g') / ".." / "good.jpg");
    fs::create_directories(root / "tmp");
    auto args = c.setup(root, good);
    // The subcommand comes first and --json directly behind it, giving "batch --json --out ..." in
    // front of whatever setup returned.
    args.insert(args.begin(), "batch");
    if (!c.human) args.insert(args.begin() + 1, "--json");
    // Taken after setup and after "tmp" was created, so only what the run itself does can differ.
    // A file left in "tmp" would count as a change too.
    const auto before = snapshot(root, root / "out");

    process::Command cmd = home.command(args);
    // The shell receives the real program as $0 and its arguments as "$@", so none of them is
    // parsed as shell text. ulimit -v counts in KiB, and exec replaces the shell, so the exit
    // status is the program's own. This must come before cmd.program is overwritten below.
    cmd.args.insert(cmd.args.begin(),
                    {"-c", fmt::format("ulimit -v {} && exec \"$0\" \"$@\"", kAddressSpaceKiB), cmd.program.native()});
    cmd.program = "/bin/sh";
    cmd.env.emplace_back("TMPDIR", (root / "tmp").native());
    const auto t0 = std::chrono::steady_clock::now();
    auto run = process::run(cmd, process::RunOptions{.timeout = 60s});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(run.has_value());
    EXPECT_FALSE(run->timed_out);
    // About two seconds on an idle machine; the margin is for a machine shared with other builds. A hang (a FIFO
    // waited on, /dev/zero read to the end) would reach the time-out.
    EXPECT_LT(took, 30s);
    EXPECT_EQ(run->exit_code, c.status) << run->stderr_text << run->stdout_text;
    const brisquel::test::ConsoleOutcome outcome{run->exit_code.value_or(-1), run->term_signal, run->stdout_text,
                                                 run->stderr_text};

    if (!c.human) {
      auto report = json::parse(run->stdout_text);
      ASSERT_TRUE(report && report->is_object()) << run->stdout_text << run->stderr_text;
      EXPECT_EQ((*report)["processed"], c.processed);
      const auto& errors = (*report)["errors"];
      if (c.code.empty()) {
        EXPECT_TRUE(errors.empty()) << run->stdout_text;
      } else {
        ASSERT_EQ(errors.size(), 1u) << run->stdout_text;
        EXPECT_EQ(errors[0]["code"], c.code);
        EXPECT_NE(errors[0]["message"].get<std::string>().find(c.message_part), std::string::npos)
            << errors[0]["message"];
      }
    }
    // The UTF-8 rows are left out by name because one of them writes to another folder; both check
    // their output in extra.
    if (c.processed > 0 && !c.human && c.name.find("UTF-8") == std::string::npos) {
      EXPECT_TRUE(fs::exists(root / "out" / "good_export.jpg"));
    }
    // Nothing outside the output folder changed (the report file only where it was allowed).
    EXPECT_EQ(snapshot(root, root / "out"), before);
    if (c.extra) c.extra(root, outcome);
  }
  fs::remove(wide);
  fs::remove(bomb);
  fs::remove(mug);
}
