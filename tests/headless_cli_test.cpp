/*
 * Checks how the words of a command line become a command, a set of batch options or an error.
 * Several tests are tables: the words of a row follow a program name into an argument list, and
 * the outcome is compared field by field. parse_command_line is the strict path and stops with one
 * error, while find_option_value, classify_headless_command and headless_log_level read the same
 * raw list and still answer for lines that the strict path refuses. The tests share no state, so
 * their order doesn't matter.
 */
#include "headless/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brisquel;
using namespace brisquel::headless;

namespace {

// Puts a program path in front of the words, because the parser treats element 0 as the program
// name. The first word given here is therefore the command.
ArgList argv_of(std::initializer_list<std::string> words) {
  ArgList a{"/opt/brisquel/Brisquel"};
  a.insert(a.end(), words);
  return a;
}

}  // namespace

// Command lines that fail, with the first offending argument deciding the error.
TEST(HeadlessCli, ErrorsTable) {
  // The args hold only what follows the program name. The message is compared in full, so changing
  // the wording of an error means changing its row.
  struct Row {
    std::vector<std::string> args;
    ErrorCode code;
    std::string message;
  };
  // The bytes 0xff and 0xfe never occur in valid UTF-8. As a command word they are reported like
  // an empty one, with nothing between the quotes.
  const std::string bad_utf8 = "\xff\xfe";
  // The rows also fix what the messages quote: "--colour=red" is reported without its value, but
  // "-x=1" in full. "--out=x" and "--out y" count as the same option given twice. An unknown
  // option before "--help" still fails. 4294967296 is 2^32, one more than 32 unsigned bits hold,
  // and gets the same message as text that isn't a number.
  const std::vector<Row> rows = {
      {{}, ErrorCode::UsageError, "unknown command ''"},
      {{"Batch"}, ErrorCode::UsageError, "unknown command 'Batch'"},
      {{bad_utf8}, ErrorCode::UsageError, "unknown command ''"},
      {{"mcp", "--debug"}, ErrorCode::UsageError, "mcp takes no options"},
      {{"status", "--json", "--json"}, ErrorCode::UsageError, "only --json is accepted here"},
      {{"status", "--json=1"}, ErrorCode::UsageError, "only --json is accepted here"},
      {{"presets", "--pretty"}, ErrorCode::UsageError, "only --json is accepted here"},
      {{"batch"}, ErrorCode::UsageError, "batch needs at least one photo or folder"},
      {{"batch", "--json"}, ErrorCode::UsageError, "batch needs at least one photo or folder"},
      {{"batch", "a.jpg", "--out", "x", "--out", "y"}, ErrorCode::InvalidOption, "--out given twice"},
      {{"batch", "a.jpg", "--out=x", "--out", "y"}, ErrorCode::InvalidOption, "--out given twice"},
      {{"batch", "a.jpg", "--quality", "50", "--quality=50"}, ErrorCode::InvalidOption, "--quality given twice"},
      {{"batch", "a.jpg", "--bogus", "--help"}, ErrorCode::UsageError, "unknown option '--bogus'"},
      {{"batch", "a.jpg", "-x=1"}, ErrorCode::UsageError, "unknown option '-x=1'"},
      {{"batch", "a.jpg", "--colour=red"}, ErrorCode::UsageError, "unknown option '--colour'"},
      {{"batch", "a.jpg", "--Out", "x"}, ErrorCode::UsageError, "unknown option '--Out'"},
      {{"batch", "a.jpg", "--out"}, ErrorCode::UsageError, "--out needs a value"},
      {{"batch", "a.jpg", "--out="}, ErrorCode::UsageError, "--out needs a non-empty value"},
      {{"batch", "a.jpg", "--out", ""}, ErrorCode::UsageError, "--out needs a non-empty value"},
      {{"batch", "a.jpg", "--format", "tif"}, ErrorCode::InvalidOption, "--format must be jpg, png or webp, got 'tif'"},
      {{"batch", "a.jpg", "--bg", "#ff880"},
       ErrorCode::InvalidOption,
       "--bg must be white, black, transparent, original or #RRGGBB, got '#ff880'"},
      {{"batch", "a.jpg", "--bg", "#GG8800"},
       ErrorCode::InvalidOption,
       "--bg must be white, black, transparent, original or #RRGGBB, got '#GG8800'"},
      {{"batch", "a.jpg", "--bg=Red"},
       ErrorCode::InvalidOption,
       "--bg must be white, black, transparent, original or #RRGGBB, got 'Red'"},
      {{"batch", "a.jpg", "--shadow", "0"}, ErrorCode::InvalidOption, "--shadow must be on or off, got '0'"},
      {{"batch", "a.jpg", "--lighting=Maybe"}, ErrorCode::InvalidOption, "--lighting must be on or off, got 'Maybe'"},
      {{"batch", "a.jpg", "--quality", "-5"}, ErrorCode::InvalidOption, "--quality needs a whole number, got '-5'"},
      {{"batch", "a.jpg", "--quality", "4294967296"},
       ErrorCode::InvalidOption,
       "--quality needs a whole number, got '4294967296'"},
      {{"batch", "a.jpg", "--fill", "+"}, ErrorCode::InvalidOption, "--fill needs a whole number, got '+'"},
      {{"batch", "a.jpg", "--fill", "1.5"}, ErrorCode::InvalidOption, "--fill needs a whole number, got '1.5'"},
      {{"batch", "a.jpg", "--time-budget", "0"}, ErrorCode::InvalidOption, "--time-budget must be at least 1 second"},
      {{"batch", "a.jpg", "--model", bad_utf8}, ErrorCode::InvalidOption, "--model value isn't valid Unicode"},
      {{"batch", "a.jpg", "--preset", bad_utf8}, ErrorCode::InvalidOption, "--preset value isn't valid Unicode"},
  };
  for (const auto& r : rows) {
    // The row with no words leaves just the program name in the list, which for the parser is an
    // empty command and not a request for help.
    ArgList args{"Brisquel"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto got = parse_command_line(args);
    std::string joined;
    for (const auto& a : r.args) joined += a + " ";
    // ASSERT leaves the test here, because error() may only be read from a result that failed.
    ASSERT_FALSE(got.has_value()) << joined;
    EXPECT_EQ(error_code_name(got.error().code), error_code_name(r.code)) << joined;
    EXPECT_EQ(got.error().message, r.message) << joined;
    // A command line error isn't tied to a particular photo, so the input field must stay unset.
    EXPECT_FALSE(got.error().input.has_value()) << joined;
  }
}

TEST(HeadlessCli, CommandWords) {
  // "batch --help" has the same kind as plain help, so batch_help is what tells the caller which
  // of the two texts to print.
  struct Row {
    std::vector<std::string> args;
    CommandKind kind;
    bool json;
    bool batch_help;
  };
  // Help and version win as soon as they are reached, so whatever follows them isn't checked: "-h
  // --bogus" succeeds. Inside batch the same holds from the help flag onwards, the reverse of the
  // "--bogus --help" row in the table of errors.
  const std::vector<Row> rows = {
      {{"help", "anything"}, CommandKind::Help, false, false},
      {{"--help"}, CommandKind::Help, false, false},
      {{"-h", "--bogus"}, CommandKind::Help, false, false},
      {{"-V", "x"}, CommandKind::Version, false, false},
      {{"--version"}, CommandKind::Version, false, false},
      {{"mcp"}, CommandKind::Mcp, false, false},
      {{"status"}, CommandKind::Status, false, false},
      {{"status", "--json"}, CommandKind::Status, true, false},
      {{"presets"}, CommandKind::Presets, false, false},
      {{"presets", "--json"}, CommandKind::Presets, true, false},
      {{"batch", "--help"}, CommandKind::Help, false, true},
      {{"batch", "a.jpg", "-h", "--bogus"}, CommandKind::Help, false, true},
      {{"batch", "a.jpg", "--help", "--bogus"}, CommandKind::Help, false, true},
  };
  for (const auto& r : rows) {
    ArgList args{"Brisquel"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto got = parse_command_line(args);
    // The label reads args[0], so a row needs at least one word.
    ASSERT_TRUE(got.has_value()) << r.args[0];
    EXPECT_EQ(got->kind, r.kind) << r.args[0];
    EXPECT_EQ(got->json, r.json) << r.args[0];
    EXPECT_EQ(got->batch_help, r.batch_help) << r.args[0];
  }
}

TEST(HeadlessCli, BatchInputsAndFlags) {
  // "--" ends the options and is itself dropped, so "--out" becomes a file name here and doesn't
  // ask for a value.
  auto a = parse_command_line(argv_of({"batch", "--", "--out"}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->batch.inputs, (std::vector<std::string>{"--out"}));

  // A single dash and an empty string are plain inputs to the parser. Whether they name something
  // on disk is left to collect_inputs.
  auto b = parse_command_line(argv_of({"batch", "-", "a.jpg", "é", ""}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->batch.inputs, (std::vector<std::string>{"-", "a.jpg", "é", ""}));

  // A value option takes the next argument whatever it looks like.
  auto c = parse_command_line(argv_of({"batch", "a.jpg", "--out", "--json"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->batch.out, "--json");
  // "--json" was used up as the folder name, so it must not switch on JSON output as well.
  EXPECT_FALSE(c->batch.json);

  // Flags may be repeated without harm, whereas an option with a value is refused the second time.
  auto d = parse_command_line(argv_of({"batch", "a.jpg", "--json", "--json", "--skip-existing", "--skip-existing"}));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->batch.json);
  EXPECT_TRUE(d->batch.skip_existing);

  // Flags ignore an inline value; "--=x" ends the options.
  auto e = parse_command_line(argv_of({"batch", "--json=no", "--=x", "--skip-existing"}));
  ASSERT_TRUE(e);
  // Even "--json=no" switches the flag on, since the text after the equals sign isn't read.
  EXPECT_TRUE(e->batch.json);
  EXPECT_FALSE(e->batch.skip_existing);
  // "--=x" isn't kept as an input itself; only the word after it is.
  EXPECT_EQ(e->batch.inputs, (std::vector<std::string>{"--skip-existing"}));

  // Non-UTF-8 arguments are inputs, kept byte for byte.
  const std::string raw = "-\xff.jpg";
  // An argument is checked for UTF-8 as a whole, so "--preset=\xff" is taken as a file and not as
  // a preset. A path given as a separate word, as with --report-file, may hold any bytes.
  // "--out=a=b" is split at the first equals sign only, which leaves "a=b".
  auto f = parse_command_line(argv_of({"batch", raw, "--preset=\xff", "--out=a=b", "--report-file", "\xfe"}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->batch.inputs, (std::vector<std::string>{raw, "--preset=\xff"}));
  EXPECT_EQ(f->batch.out, "a=b");
  EXPECT_EQ(f->batch.report_file, "\xfe");
}

TEST(HeadlessCli, OptionValues) {
  // Mixes upper and lower case, both ways of attaching a value and a leading plus sign, to show
  // that they can all stand in one command line.
  auto p = parse_command_line(
      argv_of({"batch", "a.jpg", "--format", "Jpg", "--bg", "#Ff8800", "--quality", "+90", "--shadow", "YES",
               "--lighting=false", "--fill", "70", "--time-budget", "1", "--model", "ben2", "--preset", "none"}));
  ASSERT_TRUE(p);
  const BatchOptions& o = p->batch;
  EXPECT_EQ(o.format, ExportFormat::Jpeg);
  // The six digits are read in pairs without regard to case: Ff is 0xff, 88 is 0x88 and 00 is
  // 0x00.
  EXPECT_EQ(o.bg, (BackgroundChoice{BgChoiceKind::Color, {0xff, 0x88, 0x00}}));
  EXPECT_EQ(o.quality, 90u);
  EXPECT_EQ(o.shadow, true);
  EXPECT_EQ(o.lighting, false);
  EXPECT_EQ(o.fill, 70u);
  EXPECT_EQ(o.time_budget, 1u);
  EXPECT_EQ(o.model, "ben2");
  // The word "none" is stored as it stands. Its meaning, no preset at all, is applied by
  // validate_batch_options.
  EXPECT_EQ(o.preset, "none");

  // For the named backgrounds the colour must stay at its default, because the whole choice is
  // compared and not just its kind.
  struct BgRow {
    const char* text;
    BackgroundChoice want;
  };
  const BgRow bgs[] = {
      {"WHITE", {BgChoiceKind::White, {}}},
      {"black", {BgChoiceKind::Black, {}}},
      {"Transparent", {BgChoiceKind::Transparent, {}}},
      {"original", {BgChoiceKind::Original, {}}},
      {"#ff8800", {BgChoiceKind::Color, {0xff, 0x88, 0x00}}},
  };
  for (const auto& r : bgs) {
    auto got = parse_command_line(argv_of({"batch", "a.jpg", "--bg", r.text}));
    ASSERT_TRUE(got) << r.text;
    EXPECT_EQ(got->batch.bg, r.want) << r.text;
  }
  for (const char* f : {"JPEG", "jpeg", "jpg"}) {
    EXPECT_EQ(parse_command_line(argv_of({"batch", "a.jpg", "--format", f}))->batch.format, ExportFormat::Jpeg);
  }
  EXPECT_EQ(parse_command_line(argv_of({"batch", "a.jpg", "--format=WebP"}))->batch.format, ExportFormat::Webp);
  // The largest value that fits in 32 unsigned bits still parses; the next one up is refused in
  // the table of errors.
  EXPECT_EQ(parse_command_line(argv_of({"batch", "a.jpg", "--quality", "4294967295"}))->batch.quality, 4294967295u);
  // Range checks on quality and fill come later, with the settings.
  EXPECT_EQ(parse_command_line(argv_of({"batch", "a.jpg", "--quality", "0"}))->batch.quality, 0u);
}

TEST(HeadlessCli, FindOptionValue) {
  // "--bogus" would make the full parse fail, yet the report file is found. The search looks for
  // one name and doesn't judge the rest of the line.
  EXPECT_EQ(find_option_value(argv_of({"batch", "a.jpg", "--report-file=r.json", "--bogus"}), "--report-file"),
            "r.json");
  // A name at the very end has no value, which gives nullopt. That differs from "--report-file=",
  // which gives an empty string.
  EXPECT_EQ(find_option_value(argv_of({"batch", "a.jpg", "--report-file"}), "--report-file"), std::nullopt);
  // The first value wins here, where the full parse would report the option as given twice.
  EXPECT_EQ(find_option_value(argv_of({"batch", "--report-file", "r.json", "--report-file=s.json"}), "--report-file"),
            "r.json");
  // Unlike the parser, this search doesn't stop at "--".
  EXPECT_EQ(find_option_value(argv_of({"batch", "--", "--report-file", "x"}), "--report-file"), "x");
  EXPECT_EQ(find_option_value(argv_of({"batch", "--report-file="}), "--report-file"), "");
}

TEST(HeadlessCli, LaunchChoiceAndLogLevel) {
  EXPECT_EQ(classify_headless_command({"Brisquel"}).kind, LaunchKind::OpenWindow);
  // A path that exists, such as "/", opens the window, while the missing path further down counts
  // as an unknown command.
  EXPECT_EQ(classify_headless_command(argv_of({"/"})).kind, LaunchKind::OpenWindow);
  EXPECT_EQ(classify_headless_command(argv_of({"status"})).kind, LaunchKind::Console);
  auto unknown = classify_headless_command(argv_of({"--Help"}));
  EXPECT_EQ(unknown.kind, LaunchKind::UnknownCommand);
  EXPECT_EQ(unknown.word, "--Help");
  auto bad = classify_headless_command(argv_of({"/nonexistent/\xff"}));
  EXPECT_EQ(bad.kind, LaunchKind::UnknownCommand);
  // The byte 0xff comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD, so
  // the word can be shown as text.
  EXPECT_EQ(bad.word, "/nonexistent/\xEF\xBF\xBD");

  struct Row {
    std::vector<std::string> args;
    const char* level;
  };
  // JSON output turns logging off, even after a command that doesn't exist. After "--" the same
  // word is a file name, so the level stays at "warn". Opening the window gives "info".
  const std::vector<Row> rows = {
      {{}, "info"},
      {{"/"}, "info"},
      {{"status", "--json"}, "off"},
      {{"presets", "--json"}, "off"},
      {{"batch", "x.jpg", "--json"}, "off"},
      {{"batch", "--", "--json"}, "warn"},
      {{"mcp"}, "warn"},
      {{"nonsense-word", "--json"}, "off"},
  };
  for (const auto& r : rows) {
    ArgList args{"Brisquel"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    EXPECT_EQ(headless_log_level(args), r.level);
  }
}

TEST(HeadlessCli, HelpTexts) {
  EXPECT_TRUE(usage_text().starts_with("Brisquel — product photo editor"));
  // The text must end right after the full stop, with no newline of its own.
  EXPECT_TRUE(usage_text().ends_with("Exit codes: 0 ok, 1 partial, 2 fatal, 64 bad options, 130 cancelled."));
  const std::string batch = batch_help_text();
  EXPECT_TRUE(batch.starts_with("Brisquel batch — process photos exactly like the app's Quick Mode.\n"));
  EXPECT_TRUE(batch.ends_with("  Brisquel batch ~/Etsy/raw --skip-existing"));
  // The newline is part of the search, so this also fixes where the line wraps.
  EXPECT_NE(batch.find("JSON lines (set BRISQUEL_LOG\n"), std::string::npos);
  EXPECT_EQ(batch.find('@'), std::string::npos);
}

TEST(HeadlessCli, ProgramNameFromArgumentZero) {
  struct Row {
    ArgList args;
    std::string name;
  };
  // The name is the last part of the path. Where that gives nothing usable, as with an empty list,
  // an empty string, a trailing slash or a name of 100 characters, "Brisquel" stands in. The
  // escape byte in the last row must come out as the four characters \x1b, since printing it raw
  // would let the name control the terminal.
  const Row rows[] = {
      {{"/usr/bin/brisquel-cli", "--help"}, "brisquel-cli"},
      {{"./Brisquel"}, "Brisquel"},
      {{"brisquel"}, "brisquel"},
      {{}, "Brisquel"},
      {{""}, "Brisquel"},
      {{"/opt/x/"}, "Brisquel"},
      {{std::string(100, 'a')}, "Brisquel"},
      {{"bad\x1b[2Jname"}, "bad\\x1b[2Jname"},
  };
  // One row has no arguments at all, so the label must test for that before it reads args[0].
  for (const Row& r : rows) EXPECT_EQ(program_name(r.args), r.name) << (r.args.empty() ? "" : r.args[0]);
}
