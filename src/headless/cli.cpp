/*
 * Turns the raw argument list into a decision to open the window or run in the console, and then
 * into a typed command or an error. The batch command has its own loop, which looks options up in
 * one table, takes their values and passes them to small readers that check and convert the text.
 * Arguments may be bytes that are not valid UTF-8, so they are tested before being treated as
 * text, while paths keep their bytes. Parsing checks the form of single options; it does not
 * compare options with each other. The help texts are stored once and adapted to the name the
 * program was started with.
 */
#include "headless/cli.hpp"

#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace brisquel::headless {

namespace {

// A command line here must keep its two-space indent or opening backtick before "Brisquel", since
// with_program finds the places to rename by those characters. Mentions inside a sentence, such as
// "your last look in Brisquel", have neither and keep the product name.
constexpr std::string_view kUsage = R"TXT(
Brisquel — product photo editor for marketplace sellers. Photos never leave this computer.

USAGE:
  Brisquel batch <file|folder>... [options]   Process photos like Quick Mode
  Brisquel presets [--json]                   List marketplace presets
  Brisquel status [--json]                    Check GPU and models (run this first)
  Brisquel mcp                                Run as an MCP server (for Claude Desktop / Cowork)
  Brisquel --help | --version | batch --help

Settings you don't pass as options come from the app (your last look in Brisquel).
Exit codes: 0 ok, 1 partial, 2 fatal, 64 bad options, 130 cancelled.
)TXT";

// @LOGVAR@ stands for the name of the logging variable, which batch_help_text fills in. Only its
// first occurrence is replaced, so the marker may appear just once.
constexpr std::string_view kBatchHelp = R"TXT(
Brisquel batch — process photos exactly like the app's Quick Mode.
Photos never leave this computer: everything runs locally, on the GPU when there is one.

USAGE:
  Brisquel batch <file|folder>... [options]

Inputs are image files (jpg, jpeg, jfif, png, webp, heic, heif, avif) or folders.
Folders are not searched recursively. The same photo passed twice is processed once.
Use `--` to end options, so a file named like an option (-photo.jpg) is read as a path.

Options you don't pass come from the app (your last look in Brisquel): gradient or
image backgrounds, shadow details, lighting strength and so on. To see that look, run
`Brisquel status --json` and read "default_config". The report always includes the
full effective config that was used.

OPTIONS (both `--flag value` and `--flag=value` work):
  --out DIR              Output folder. Default: <folder of the first input>/processed,
                         as in Quick Mode. It can't be an input folder or the
                         folder an input file is in.
  --preset ID            One crop preset, as in Quick Mode: amazon-main, amazon-secondary,
                         etsy, ebay, shopify, poshmark, mercari, depop, instagram-post,
                         instagram-reel, fb-marketplace, image-size (see `Brisquel presets`).
                         `image-size` keeps the photo's own size (no crop; files end in
                         _image-size). `--preset none` exports without any preset crop
                         (files end in _export).
                         amazon-main checks that the background is white (at least 95% white
                         border) but does not force it: pass --bg white for that.
  --bg VALUE             Background: white, black, transparent, original or #RRGGBB.
                         Quote the colour in a shell, e.g. --bg '#F5F5F5' (# starts a comment).
  --format jpg|png|webp  Export format.
  --quality 1-100        Quality for jpg and webp.
  --model ID             Background-removal model; it must already be downloaded in the
                         app (birefnet-full, birefnet-lite, ben2, ... see `Brisquel status`).
  --shadow on|off        Drop shadow.
  --lighting on|off      Lighting correction.
  --fill 5-100           How much of the frame the product fills, in percent.
  --skip-existing        Skip photos whose output files already exist ("process the new ones").
  --json                 Print the final report as JSON on stdout, and progress as JSON
                         lines on stderr (photo_started, photo_done, photo_skipped,
                         photo_retry). stderr then carries only JSON lines (set @LOGVAR@
                         to get log lines as well).
  --report-file PATH     Also write the JSON report to PATH.
  --time-budget SECS     Stop cleanly before a photo that would end past SECS (counted from
                         start, model loading included; the last photo's time is the
                         estimate) and list the rest under "remaining".
                         At least one photo is always processed.
  -h, --help             Show this help.

RULES THE APP ALSO APPLIES:
  Transparent background needs png or webp (png is picked when --format isn't given).
  Transparent or original background turns the shadow off (--shadow on is refused).
  Passing --preset amazon-main or --preset etsy switches to jpg (a different --format is refused).
  A saved preset keeps the saved format.
  Output files are named <name>_<preset>.<ext>, <name>_export.<ext> without a preset, or
  <out>/<preset>/<name>.<ext> when several presets are saved in the app and --preset isn't given.
  Existing files are overwritten unless --skip-existing is given.

EXIT CODES:
  0    every photo processed
  1    not every photo was processed: one or more photos failed (also when all failed with
       their own errors, e.g. GPU out of memory), or some are listed under "remaining"
       (time budget, Ctrl+C, or GPU memory full)
  2    fatal: nothing processed (missing file or model, unreadable settings, GPU init failure, ...)
  64   bad or conflicting options
  130  cancelled with Ctrl+C (the current photo is finished first; Ctrl+C again quits now)

Errors carry a stable snake_case "code" and a "hint" saying what to do next.
A photo that fails with gpu_out_of_memory (after one automatic reload and retry) is also
listed under "remaining", so it can be run again. After two such photos in a row the run
stops and lists every photo not yet attempted under "remaining" too.

EXAMPLES:
  Brisquel batch ~/Etsy/raw --preset etsy --json
  Brisquel batch shoe.jpg bag.png --bg '#FFFFFF' --out ~/Listings/done
  Brisquel batch ~/Etsy/raw --skip-existing
)TXT";

// The raw literals above open and close with a line break that is not part of the text.
constexpr std::string_view trim_literal(std::string_view s) {
  // Needs a text of at least two characters; removing more than a view holds is undefined.
  s.remove_prefix(1);
  s.remove_suffix(1);
  return s;
}

// Matching is exact and case-sensitive. The list must stay in step with parse_command_line: a word
// handled there but absent here would be classified as a file or an unknown command.
bool is_command_word(std::string_view w) {
  static constexpr std::string_view kWords[] = {"batch",  "presets", "status",    "mcp", "help",
                                                "--help", "-h",      "--version", "-V"};
  return std::ranges::find(kWords, w) != std::end(kWords);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that is_hex accepted; whatever is not a digit or a lower-case letter is
// computed as an upper-case one.
std::uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

// Number of code points of valid UTF-8 text.
std::size_t utf8_length(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx and are left out, so "é", stored in two bytes,
  // counts as one.
  return static_cast<std::size_t>(
      std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Two error codes are kept apart: this one is for a command line of the wrong shape, such as an
// unknown option or an absent value, and the next for a value that is present but not acceptable,
// or an option given twice.
HeadlessError usage(std::string message) { return HeadlessError::make(ErrorCode::UsageError, std::move(message)); }
HeadlessError invalid(std::string message) { return HeadlessError::make(ErrorCode::InvalidOption, std::move(message)); }

// Identifies an option independently of its spelling, so that -h and --help share one value.
enum class Opt : std::uint8_t {
  Out,
  ReportFile,
  Model,
  Preset,
  Format,
  Bg,
  Quality,
  Fill,
  TimeBudget,
  Shadow,
  Lighting,
  SkipExisting,
  Json,
  Help,
  EndOfOptions,
};

// When takes_value is set, parse_batch reads a value and calls store_option; otherwise it handles
// the option in its own switch.
struct OptionRow {
  std::string_view name;
  Opt opt;
  bool takes_value;
};

// Names are matched whole, so abbreviations are unknown options and the order of rows does not
// matter. A new row also needs a case in store_option or in the flag switch of parse_batch,
// because the default branches of both accept an option without storing anything.
constexpr OptionRow kOptions[] = {
    {"--out", Opt::Out, true},
    {"--report-file", Opt::ReportFile, true},
    {"--model", Opt::Model, true},
    {"--preset", Opt::Preset, true},
    {"--format", Opt::Format, true},
    {"--bg", Opt::Bg, true},
    {"--quality", Opt::Quality, true},
    {"--fill", Opt::Fill, true},
    {"--time-budget", Opt::TimeBudget, true},
    {"--shadow", Opt::Shadow, true},
    {"--lighting", Opt::Lighting, true},
    {"--skip-existing", Opt::SkipExisting, false},
    {"--json", Opt::Json, false},
    {"-h", Opt::Help, false},
    {"--help", Opt::Help, false},
    {"--", Opt::EndOfOptions, false},
};

// Case is ignored for the comparison, so JPEG and jpg both give Jpeg, but the error message quotes
// the value as the user typed it.
std::expected<ExportFormat, HeadlessError> read_format(std::string_view name, std::string_view raw) {
  auto text = option_value_text(name, raw);
  if (!text) return std::unexpected(text.error());
  const std::string v = text::ascii_lower(*text);
  if (v == "jpg" || v == "jpeg") return ExportFormat::Jpeg;
  if (v == "png") return ExportFormat::Png;
  if (v == "webp") return ExportFormat::Webp;
  return std::unexpected(invalid(fmt::format("--format must be jpg, png or webp, got '{}'", *text)));
}

std::expected<BackgroundChoice, HeadlessError> read_bg(std::string_view name, std::string_view raw) {
  auto text = option_value_text(name, raw);
  if (!text) return std::unexpected(text.error());
  const std::string v = text::ascii_lower(*text);
  if (v == "white") return BackgroundChoice{BgChoiceKind::White, {}};
  if (v == "black") return BackgroundChoice{BgChoiceKind::Black, {}};
  if (v == "transparent") return BackgroundChoice{BgChoiceKind::Transparent, {}};
  if (v == "original") return BackgroundChoice{BgChoiceKind::Original, {}};
  // The length is tested first, which keeps the indexes below within the text. Short forms such as
  // #fff are refused.
  if (v.size() == 7 && v[0] == '#' && std::all_of(v.begin() + 1, v.end(), is_hex)) {
    BackgroundChoice c{BgChoiceKind::Color, {}};
    // Pair i starts at index 1 + 2i, after the "#". For #ff8000 the pairs ff, 80 and 00 give
    // 15*16+15 = 255, 8*16+0 = 128 and 0.
    for (int i = 0; i < 3; ++i)
      c.rgb[i] = static_cast<std::uint8_t>(hex_value(v[1 + 2 * i]) * 16 + hex_value(v[2 + 2 * i]));
    return c;
  }
  return std::unexpected(
      invalid(fmt::format("--bg must be white, black, transparent, original or #RRGGBB, got '{}'", *text)));
}

// Stores one value option; `raw` is its value as read.
std::expected<void, HeadlessError> store_option(BatchOptions& o, Opt opt, std::string_view name,
                                                const std::string& raw) {
  auto fail = [](HeadlessError e) -> std::expected<void, HeadlessError> { return std::unexpected(std::move(e)); };
  switch (opt) {
    // Paths are stored without the Unicode check that text values get, because a file name on
    // Linux may be any bytes other than "/" and zero.
    case Opt::Out:
      o.out = raw;
      return {};
    case Opt::ReportFile:
      o.report_file = raw;
      return {};
    case Opt::Model: {
      auto v = option_value_text(name, raw);
      if (!v) return fail(v.error());
      o.model = *v;
      return {};
    }
    case Opt::Preset: {
      auto v = option_value_text(name, raw);
      if (!v) return fail(v.error());
      o.preset = *v;
      return {};
    }
    case Opt::Format: {
      auto v = read_format(name, raw);
      if (!v) return fail(v.error());
      o.format = *v;
      return {};
    }
    case Opt::Bg: {
      auto v = read_bg(name, raw);
      if (!v) return fail(v.error());
      o.bg = *v;
      return {};
    }
    // These three share the number reader, which limits values to 32 bits. Only a zero time budget
    // is refused at this point; the percent ranges named in the help are not tested here.
    case Opt::Quality:
    case Opt::Fill:
    case Opt::TimeBudget: {
      auto v = option_value_number(name, raw);
      if (!v) return fail(v.error());
      if (opt == Opt::Quality) o.quality = *v;
      if (opt == Opt::Fill) o.fill = *v;
      if (opt == Opt::TimeBudget) {
        if (*v == 0) return fail(invalid("--time-budget must be at least 1 second"));
        o.time_budget = *v;
      }
      return {};
    }
    case Opt::Shadow:
    case Opt::Lighting: {
      auto v = option_value_on_off(name, raw);
      if (!v) return fail(v.error());
      (opt == Opt::Shadow ? o.shadow : o.lighting) = *v;
      return {};
    }
    // Reached only by options without a value, and parse_batch deals with those before calling
    // this function.
    default:
      return {};
  }
}

// Walks the arguments once, from left to right, and stops at the first error. Inputs and options
// may be mixed freely, and inputs keep their given order, repeats included.
std::expected<HeadlessCommand, HeadlessError> parse_batch(const ArgList& args) {
  HeadlessCommand cmd;
  cmd.kind = CommandKind::Batch;
  BatchOptions& o = cmd.batch;
  bool options_ended = false;
  std::vector<std::string> given;
  // Skips the program name and the word "batch". Both are present, since parse_command_line calls
  // this function only after reading that word from args[1].
  auto it = args.begin() + 2;
  while (it != args.end()) {
    const std::string& arg = *it++;
    const bool unicode = json::is_valid_utf8(arg);
    // Decides what is an input rather than an option. Bytes that are not valid UTF-8 are taken as
    // a path even after a leading dash, and so is a lone "-". The order matters: the length count
    // expects valid text, and the empty test must come before arg[0] is read.
    if (options_ended || !unicode || arg.empty() || utf8_length(arg) == 1 || arg[0] != '-') {
      o.inputs.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Only long options are split, and at the first "=", so --out=a=b gives the value a=b. A short
    // form like -h=1 stays whole and is then reported as unknown.
    if (arg.starts_with("--")) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    const auto entry = std::ranges::find(kOptions, std::string_view(name), &OptionRow::name);
    if (entry == std::end(kOptions)) return std::unexpected(usage(fmt::format("unknown option '{}'", name)));
    if (!entry->takes_value) {
      switch (entry->opt) {
        // Help wins at once: options read so far are dropped and later arguments are not examined,
        // so it works without any input. An error further left has already been returned by then.
        case Opt::Help: {
          HeadlessCommand help;
          help.kind = CommandKind::Help;
          help.batch_help = true;
          return help;
        }
        case Opt::EndOfOptions:
          options_ended = true;
          break;
        case Opt::Json:
          o.json = true;
          break;
        case Opt::SkipExisting:
          o.skip_existing = true;
          break;
        default:
          break;
      }
      continue;
    }
    // A repeated value option is refused instead of letting the last one win. The name is compared
    // after the split, so --out a --out=b is caught too. Flags never get here, and repeating one
    // changes nothing.
    if (std::ranges::find(given, name) != given.end())
      return std::unexpected(invalid(fmt::format("{} given twice", name)));
    given.push_back(name);
    // For a separate value this call also moves the iterator past it, so the loop does not read
    // the value again as an input or option.
    auto raw = take_option_value(inline_value, it, args.end(), name);
    if (!raw) return std::unexpected(raw.error());
    if (auto stored = store_option(o, entry->opt, name, *raw); !stored) return std::unexpected(stored.error());
  }
  if (o.inputs.empty()) return std::unexpected(usage("batch needs at least one photo or folder"));
  return cmd;
}

}  // namespace

// The order of the tests sets the priority: a command word is chosen even when a file of that name
// exists, and a path that exists opens the window. Anything else is returned as unknown with its
// text made valid UTF-8, so that it can be shown in a message.
LaunchChoice classify_headless_command(const ArgList& args) {
  if (args.size() < 2) return {LaunchKind::OpenWindow, {}};
  const std::string& first = args[1];
  if (json::is_valid_utf8(first) && is_command_word(first)) return {LaunchKind::Console, {}};
  std::error_code ec;
  // The error code overload is used so that a path that cannot be examined does not throw.
  if (!first.empty() && std::filesystem::exists(std::filesystem::path(first), ec)) return {LaunchKind::OpenWindow, {}};
  return {LaunchKind::UnknownCommand, json::utf8_lossy(first)};
}

// Looks at the raw arguments, so it gives a level even for a command line that parsing would
// refuse. With --json logging is off, which keeps log lines out of the JSON progress on stderr.
std::string headless_log_level(const ArgList& args) {
  if (classify_headless_command(args).kind == LaunchKind::OpenWindow) return "info";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json") return "off";
    // After "--" everything is a path, so in "batch -- --json" the last argument is a file name
    // and the level stays "warn".
    if (args[i] == "--") break;
  }
  return "warn";
}

// An absent command or one that is not valid UTF-8 becomes an empty word, which matches no command
// and ends in the error at the bottom. Help and version ignore further arguments, whereas mcp,
// status and presets refuse those they do not know.
std::expected<HeadlessCommand, HeadlessError> parse_command_line(const ArgList& args) {
  const std::string word = args.size() > 1 && json::is_valid_utf8(args[1]) ? args[1] : std::string();
  HeadlessCommand cmd;
  if (word == "-h" || word == "help" || word == "--help") {
    cmd.kind = CommandKind::Help;
    return cmd;
  }
  if (word == "-V" || word == "--version") {
    cmd.kind = CommandKind::Version;
    return cmd;
  }
  if (word == "mcp") {
    if (args.size() > 2) return std::unexpected(usage("mcp takes no options"));
    cmd.kind = CommandKind::Mcp;
    return cmd;
  }
  if (word == "status" || word == "presets") {
    cmd.kind = word == "status" ? CommandKind::Status : CommandKind::Presets;
    if (args.size() == 2) return cmd;
    if (args.size() == 3 && args[2] == "--json") {
      cmd.json = true;
      return cmd;
    }
    return std::unexpected(usage("only --json is accepted here"));
  }
  if (word == "batch") return parse_batch(args);
  return std::unexpected(usage(fmt::format("unknown command '{}'", word)));
}

// A plain search that reports no errors and returns the first match. The whole list is scanned
// without regard to the option table or to "--". A name at the very end has no value and gives
// none, while "name=" gives an empty string.
std::optional<std::string> find_option_value(const ArgList& args, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with(prefix) && json::is_valid_utf8(args[i])) return args[i].substr(prefix.size());
  }
  return std::nullopt;
}

// `next` is a reference into the caller's loop and advances only when the value is a separate
// argument. Whatever follows is taken, even if it starts with a dash, so "--model -x" yields "-x".
// Both forms refuse an empty value.
std::expected<std::string, HeadlessError> take_option_value(const std::optional<std::string>& inline_value,
                                                            ArgList::const_iterator& next, ArgList::const_iterator end,
                                                            std::string_view name) {
  std::string value;
  if (inline_value) {
    value = *inline_value;
  } else {
    if (next == end) return std::unexpected(usage(fmt::format("{} needs a value", name)));
    value = *next++;
  }
  if (value.empty()) return std::unexpected(usage(fmt::format("{} needs a non-empty value", name)));
  return value;
}

// The common gate for values used as text: the readers of formats, colours, numbers and switches
// call it first, so their error messages can quote the value as valid UTF-8.
std::expected<std::string, HeadlessError> option_value_text(std::string_view name, std::string_view raw) {
  if (!json::is_valid_utf8(raw)) return std::unexpected(invalid(fmt::format("{} value isn't valid Unicode", name)));
  return std::string(raw);
}

// Accepts decimal digits with one optional leading "+": "+90" gives 90, while "-5", "1.5", "+" and
// an empty value are refused.
std::expected<std::uint32_t, HeadlessError> option_value_number(std::string_view name, std::string_view raw) {
  auto text = option_value_text(name, raw);
  if (!text) return std::unexpected(text.error());
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after every digit also protects the 64-bit sum: it holds at most 4294967295 before a
    // step, so the next result stays below 43 billion. 4294967295 is accepted and 4294967296 is
    // refused.
    if (value > 0xFFFFFFFFull) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected(invalid(fmt::format("{} needs a whole number, got '{}'", name, *text)));
  return static_cast<std::uint32_t>(value);
}

// Ignores case and also takes yes, true, no and false, although the message names only on and off.
std::expected<bool, HeadlessError> option_value_on_off(std::string_view name, std::string_view raw) {
  auto text = option_value_text(name, raw);
  if (!text) return std::unexpected(text.error());
  const std::string v = text::ascii_lower(*text);
  if (v == "on" || v == "yes" || v == "true") return true;
  if (v == "off" || v == "no" || v == "false") return false;
  return std::unexpected(invalid(fmt::format("{} must be on or off, got '{}'", name, *text)));
}

namespace {

// Command lines in the help ("  Brisquel batch", "`Brisquel presets`", a leading "Brisquel batch —") name `program`.
std::string with_program(std::string text, std::string_view program) {
  if (program == "Brisquel") return text;
  for (std::string_view before : {"\n  ", "`", "\n"}) {
    const std::string from = std::string(before) + "Brisquel ";
    const std::string to = std::string(before) + std::string(program) + " ";
    // The position moves on by the length of the new text, so a program name that itself contains
    // "Brisquel " is not replaced again without end. For brisquel-cli, "\n  Brisquel mcp" becomes
    // "\n  brisquel-cli mcp".
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
      // A title line ("Brisquel — ...") names the product, not the command.
      if (text.compare(pos + from.size(), 3, "\u2014") == 0) continue;
      text.replace(pos, from.size(), to);
    }
  }
  // The first line has no line break before it, so the loop cannot find it. The 8 characters
  // replaced are the word "Brisquel"; the space after it stays.
  if (text.starts_with("Brisquel batch ")) text.replace(0, 8, program);
  return text;
}

}  // namespace

// Takes the part after the last "/", so /opt/app/brisquel-cli gives brisquel-cli, and a name
// without a slash is used whole. An empty argument list, an empty name or one above 64 bytes falls
// back to the product name.
std::string program_name(const ArgList& args) {
  if (args.empty()) return "Brisquel";
  const std::string_view zero = args.front();
  const std::string_view base = zero.substr(zero.rfind('/') == std::string_view::npos ? 0 : zero.rfind('/') + 1);
  std::string name = text::printable(base);
  if (name.empty() || name.size() > 64) return "Brisquel";
  return name;
}

// The literal is trimmed before the names are replaced, because with_program tests how the text
// begins.
std::string usage_text(std::string_view program) { return with_program(std::string(trim_literal(kUsage)), program); }

std::string batch_help_text(std::string_view program) {
  std::string text = with_program(std::string(trim_literal(kBatchHelp)), program);
  const std::string_view marker = "@LOGVAR@";
  if (auto pos = text.find(marker); pos != std::string::npos) text.replace(pos, marker.size(), logging::kFilterVar);
  return text;
}

}  // namespace brisquel::headless
