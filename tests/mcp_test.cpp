/*
 * Tests the MCP server at three depths: single requests passed straight to the handler, the tool
 * functions with a shell script in place of the program, and the whole serving loop over pipes or
 * files. The scripts are steered by environment variables and leave log files behind, from which
 * the tests read how many children ran and how they ended. Since the environment belongs to the
 * whole process, the batch fixture sets it before a test and clears it afterwards. In the pipe
 * tests, closing the write end of the input is what lets the loop finish, and closing the write
 * end of the output is what lets the reader finish. Tool calls answer from their own threads, so
 * tests that mix them with other requests match answers by id or sort them first.
 */
#include "headless/mcp.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "headless/status.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"

using namespace brisquel;
using namespace brisquel::headless::mcp;
namespace fs = std::filesystem;

namespace {

// value() throws when the text does not parse, so a malformed literal or answer fails the test at
// once instead of being compared.
json::Value J(std::string_view text) { return json::parse(text).value(); }

// Skips the serving loop and its JSON-RPC envelope. The context is new for each call, so no
// progress token or cancellation carries over.
std::expected<json::Value, RpcError> call(McpServer& s, std::string_view method, std::string_view params) {
  RequestContext ctx;
  return handle_mcp_request(s, method, J(params), ctx);
}

// A stand-in for the program: a shell script whose behaviour the test chooses.
fs::path write_script(const fs::path& dir, const std::string& body) {
  // The name is fixed, so a second call with the same folder replaces the script. Tests use this
  // to change the program's behaviour halfway.
  fs::path p = dir / "Brisquel";
  std::ofstream(p) << "#!/bin/sh\n" << body;
  // The script is started by its path like a real binary, which needs the execute permission as
  // well as the #! line.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Runs the serving loop over pipes: each text is written on its own (a pause apart, so each arrives in reads of
// its own), then the input is closed. Returns the answers, one per output line.
std::vector<json::Value> serve_exchange(McpServer& s, const std::vector<std::string>& writes,
                                        const ServeOptions& options = {}) {
  // The test writes to in[1] and the server reads in[0]; the server writes to out[1] and the test
  // reads out[0].
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  // Writing and reading need threads of their own because a pipe holds a limited amount. With
  // 100000 bytes to send, a write on this thread before serve() could block for good, as nobody
  // would be reading yet.
  std::thread writer([&] {
    for (const auto& w : writes) {
      // write() may take fewer bytes than offered, so the loop goes on from `done` until the whole
      // text is in the pipe.
      for (size_t done = 0; done < w.size();) {
        const ssize_t n = write(in[1], w.data() + done, w.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // End of input is the signal for serve() to return; with this end left open the call below
    // would keep waiting.
    close(in[1]);
  });
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  });
  serve(s, in[0], out[1], options);
  // Has to come before reader.join(): the reader stops at end of file, which a pipe reports once
  // its last write end is closed.
  close(out[1]);
  writer.join();
  reader.join();
  close(in[0]);
  close(out[0]);
  std::vector<json::Value> answers;
  size_t start = 0;
  // Cuts the output at newlines and leaves `start` just after the last one. For "{}\n{" it ends at
  // 3 while the size is 4, which the check below reports.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    answers.push_back(J(text.substr(start, nl - start)));
  }
  EXPECT_EQ(start, text.size()) << "a partial line at the end";
  return answers;
}

// Returns a complete line with its newline, ready to be passed to serve_exchange. The doubled
// braces are fmt's way of writing literal ones.
std::string initialize_line(std::string_view version) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":0,"method":"initialize","params":{{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"t","version":"1"}}}}}})"
      "\n",
      version);
}

// Batch stand-in: two photo_done lines among noise, then writes $REPORT_TEXT to the --report-file.
const char* kBatchScript = R"(report=""
while [ $# -gt 0 ]; do case "$1" in --report-file) report="$2"; shift 2;; --) shift; break;; *) shift;; esac; done
echo "$(date +%s%N) start" >> "$RUN_LOG"
echo '{"event":"photo_started","index":1,"total":2,"input":"/p/a.jpg"}' >&2
echo '{"event":"photo_done","index":1,"total":2,"input":"/p/a.jpg","ok":true,"ms":5}' >&2
echo 'not json' >&2
echo '{"event":"photo_done","index":2,"total":2,"input":"/p/b.jpg","ok":false}' >&2
sleep "${BATCH_SLEEP:-0}"
echo "$report" > "$RUN_LOG.report"
[ -n "$NO_REPORT" ] && exit 2
printf '%s' "$REPORT_TEXT" > "$report"
echo "$(date +%s%N) end" >> "$RUN_LOG"
)";

}  // namespace

// A revision the server knows is echoed back. An unknown one, whether later (2026-07-28) or
// earlier (1999-01-01) than those, is answered with 2025-11-25, and the request still succeeds.
TEST(McpProtocol, InitializeNegotiatesTheVersion) {
  auto s = new_mcp_server("/nonexistent/Brisquel");
  const std::pair<const char*, const char*> rows[] = {
      {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
  };
  for (auto [requested, answered] : rows) {
    auto r =
        call(s, "initialize",
             fmt::format(R"({{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"t","version":"1"}}}})",
                         requested));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["protocolVersion"], answered) << requested;
    EXPECT_EQ((*r)["capabilities"], J(R"({"tools":{}})"));
    EXPECT_EQ((*r)["serverInfo"], J(R"({"name":"brisquel","version":")" BRISQUEL_VERSION R"("})"));
    std::string instructions = (*r)["instructions"];
    // Fifteen newlines and none at the end make sixteen lines of instructions. Adding or removing
    // a line in the server's text means changing this number.
    EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 15);
    EXPECT_FALSE(instructions.ends_with('\n'));
  }
}

// The list methods and completion answer with empty collections, so a client that asks gets a
// valid result. Methods the server does not offer fail with -32601, known MCP names and made-up
// ones alike.
TEST(McpProtocol, OtherMethods) {
  auto s = new_mcp_server("/nonexistent/Brisquel");
  struct Row {
    const char* method;
    const char* result;  // null: error -32601 with the method as message
  };
  const Row rows[] = {
      {"ping", "{}"},
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
      {"prompts/get", nullptr},
      {"resources/read", nullptr},
      {"logging/setLevel", nullptr},
      {"tasks/get", nullptr},
      {"foo/bar", nullptr},
  };
  for (const auto& r : rows) {
    auto got = call(s, r.method, "{}");
    if (r.result) {
      ASSERT_TRUE(got.has_value()) << r.method;
      EXPECT_EQ(*got, J(r.result)) << r.method;
    } else {
      ASSERT_FALSE(got.has_value()) << r.method;
      EXPECT_EQ(got.error().code, -32601);
      EXPECT_EQ(got.error().message, r.method);
    }
  }
  // Checked apart from the table because just two members of this answer are pinned. The revisions
  // are compared as an array, so their order counts.
  auto discover = call(s, "server/discover", "{}").value();
  EXPECT_EQ(discover["supportedVersions"], J(R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25"])"));
  EXPECT_EQ(discover["serverInfo"]["name"], "brisquel");
}

TEST(McpProtocol, ToolListAndSchemas) {
  auto s = new_mcp_server("/nonexistent/Brisquel");
  // The cursor does not change the outcome: the full list comes back, and a result of size 1 means
  // there is no cursor for a further page.
  auto list = call(s, "tools/list", R"({"cursor":"x"})").value();
  ASSERT_EQ(list.size(), 1u);
  const auto& tools = list["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "list_presets");
  EXPECT_EQ(tools[1]["name"], "process_photos");
  EXPECT_EQ(tools[2]["name"], "status");
  // Pins the number of members in a tool entry, so a field added to or dropped from one tool shows
  // up here.
  for (const auto& t : tools) EXPECT_EQ(t.size(), 3u) << t.dump();
  EXPECT_EQ(tools[0]["inputSchema"], J(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(tools[2]["inputSchema"], J(R"({"type":"object","properties":{}})"));

  const auto& schema = tools[1]["inputSchema"];
  // Comparing the text instead of the parsed value also pins the order of the members. 70 is the
  // length of the expected prefix, so the two must change together.
  EXPECT_EQ(json::to_compact(schema).substr(0, 70),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties")");
  EXPECT_FALSE(schema.contains("title"));
  EXPECT_EQ(schema["required"], J(R"(["paths"])"));
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["properties"].size(), 11u);
  // The type list allows null, so a client may send the option as null as well as leave it out;
  // the bounds apply to a number.
  EXPECT_EQ(
      json::to_compact(schema["properties"]["quality"]),
      R"({"description":"Lossy quality 1-100.","format":"uint32","maximum":100,"minimum":1,"type":["integer","null"]})");
  EXPECT_EQ(schema["properties"]["fill"]["minimum"], 5);
  EXPECT_EQ(
      json::to_compact(schema["properties"]["paths"]),
      R"({"description":"Image files and/or folders (folders are not searched recursively).","items":{"type":"string"},"type":"array"})");
  EXPECT_EQ(schema["properties"]["preset"]["description"],
            "Marketplace preset ID from list_presets, or \"none\" for original size.");
}

// Separates two kinds of failure. A name that matches no tool is a JSON-RPC error, and matching is
// exact: "Status" is not "status" and "process-photos" is not "process_photos". Arguments that do
// not fit a known tool give an ordinary result marked as an error, whose text the calling model
// can read.
TEST(McpProtocol, ToolCallRouting) {
  auto s = new_mcp_server("/nonexistent/Brisquel");
  for (const char* name : {"Status", "process-photos", ""}) {
    auto r = call(s, "tools/call", fmt::format(R"({{"name":"{}"}})", name));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, "tool not found");
  }
  // Arguments that do not decode become an error result, not a protocol error; nothing is started.
  for (const char* args : {R"({"name":"process_photos"})", R"({"name":"process_photos","arguments":{}})",
                           R"({"name":"process_photos","arguments":{"paths":3}})",
                           R"({"name":"process_photos","arguments":{"paths":["a"],"quality":90.5}})",
                           R"({"name":"process_photos","arguments":{"paths":["a"],"quality":"90"}})"}) {
    auto r = call(s, "tools/call", args);
    ASSERT_TRUE(r.has_value()) << args;
    EXPECT_EQ((*r)["isError"], true) << args;
    ASSERT_EQ((*r)["content"].size(), 1u);
    EXPECT_EQ((*r)["content"][0]["type"], "text");
    EXPECT_TRUE((*r)["content"][0]["text"].get<std::string>().starts_with("failed to deserialize parameters: "))
        << args;
  }
  // The text names the missing field, so the caller can tell which argument to add.
  auto missing = call(s, "tools/call", R"({"name":"process_photos","arguments":{}})").value();
  EXPECT_EQ(missing["content"][0]["text"], "failed to deserialize parameters: missing field `paths`");
}

TEST(McpTools, ExpandHome) {
  const std::optional<std::string> home = "/home/seller";
  struct Row {
    const char* path;
    std::optional<std::string> home;
    const char* expected;
  };
  const Row rows[] = {
      {"~", home, "/home/seller"},
      {"~/", home, "/home/seller"},
      {"~/out", home, "/home/seller/out"},
      {"~/a/b.jpg", home, "/home/seller/a/b.jpg"},
      {"~someone/x", home, "~someone/x"},
      {"/srv/~/x", home, "/srv/~/x"},
      {"", home, ""},
      {"~/out", std::nullopt, "~/out"},
      {"~/out", std::string("/"), "/out"},
  };
  // The tilde is replaced when it is the whole path or is followed by a slash; "~someone/x" and a
  // tilde further in stay as they are. Without a home the path is unchanged, and a home of "/"
  // gives "/out" rather than "//out".
  for (const auto& r : rows) EXPECT_EQ(expand_home(r.path, r.home), r.expected) << r.path;
}

// Checks how the tool's arguments become the child's command line. Options left unset add nothing,
// so the first, nearly empty call yields just the fixed part.
TEST(McpTools, BatchChildArguments) {
  ProcessPhotosArgs a;
  a.paths = {"-a.jpg", "~/b c.jpg"};
  EXPECT_EQ(batch_child_args(a, "/t/r.json", "/t/inputs", "/h"),
            (std::vector<std::string>{"batch", "--json", "--report-file", "/t/r.json", "--time-budget", "40",
                                      "--input-list", "/t/inputs"}));
  // Paths that look like options stay paths: they are not on the command line.
  EXPECT_EQ(batch_input_list(a, "/h"), std::string("-a.jpg\0/h/b c.jpg\0", 18));
  a.output_dir = "~/out";
  a.preset = "etsy";
  // An empty background is still a value that was set, so "--bg" is passed with an empty argument;
  // leaving the field unset would pass neither.
  a.background = "";
  a.format = "png";
  a.quality = 85;
  a.model = "birefnet-lite";
  // For shadow and lighting false is not the same as unset: it is sent as "off", so the child
  // learns of the choice.
  a.shadow = false;
  a.lighting = true;
  a.fill = 70;
  a.skip_existing = true;
  EXPECT_EQ(
      batch_child_args(a, "/t/r.json", "/t/inputs", "/h"),
      (std::vector<std::string>{
          "batch",     "--json", "--report-file",  "/t/r.json",     "--time-budget", "40",  "--input-list", "/t/inputs",
          "--out",     "/h/out", "--preset",       "etsy",          "--bg",          "",    "--format",     "png",
          "--quality", "85",     "--model",        "birefnet-lite", "--shadow",      "off", "--lighting",   "on",
          "--fill",    "70",     "--skip-existing"}));
  // Unlike shadow, skip_existing is a bare flag without a value, so false is expressed by leaving
  // it out.
  a.skip_existing = false;
  const auto without_skip = batch_child_args(a, "r", "i", "/h");
  EXPECT_EQ(std::count(without_skip.begin(), without_skip.end(), "--skip-existing"), 0);
}

// The streak counts reports in a row that stopped with gpu_memory_full. From the second on, a text
// with advice goes before the unchanged report, and a report with any other outcome sets the count
// back to 0.
TEST(McpTools, ReportRulesAndTheGpuFullStreak) {
  std::atomic<uint64_t> streak{0};
  const std::string full = R"({"ok":false,"stop_reason":"gpu_memory_full","processed":0,"outputs":[]})";
  const std::string progress = R"({"ok":true,"stop_reason":null,"processed":1,"outputs":["x"]})";

  auto r1 = report_result(full, streak);
  EXPECT_EQ(r1.texts, std::vector<std::string>{full});
  EXPECT_TRUE(r1.is_error);  // ok false, no outputs
  EXPECT_EQ(streak, 1u);
  // These are the second and third full reports, so the streak goes from 1 to 3 and the advice is
  // given both times, not just when the count reaches two.
  for (int i = 0; i < 2; ++i) {
    auto r = report_result(full, streak);
    ASSERT_EQ(r.texts.size(), 2u);
    EXPECT_TRUE(r.texts[0].starts_with("GPU memory is still full after two calls in a row"));
    EXPECT_EQ(r.texts[1], full);
    EXPECT_TRUE(r.is_error);
  }
  EXPECT_EQ(streak, 3u);
  auto ok = report_result(progress, streak);
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(streak, 0u);
  // One text again shows that the streak started afresh. This call also leaves it at 1, so the
  // first row below proves that even an empty report resets it.
  EXPECT_EQ(report_result(full, streak).texts.size(), 1u);

  struct Row {
    std::string report;
    bool is_error;
  };
  const Row rows[] = {
      {"", false},
      {"not json", false},
      {R"({"ok":false,"outputs":["a.jpg"]})", false},
      {R"({"ok":false,"outputs":[]})", true},
      {R"({"ok":false})", true},
      {R"({"ok":true,"outputs":[]})", false},
  };
  // A result is an error when the report says ok is false and lists no outputs; a missing list
  // counts as empty. Text that is not JSON is passed on as it is, without being marked as an
  // error.
  for (const auto& r : rows) {
    auto got = report_result(r.report, streak);
    EXPECT_EQ(got.is_error, r.is_error) << r.report;
    EXPECT_EQ(got.texts, std::vector<std::string>{r.report});
    EXPECT_EQ(streak, 0u);
  }
}

TEST(McpTools, StatusRunsTheProgramsOwnStatusCommand) {
  test::TempDir dir;
  // The script exits with 9 unless it is called with exactly "status --json", which pins the
  // command line. It prints the byte 0xFF, which is not valid UTF-8 and must reach the client as
  // the replacement character EF BF BD, since JSON text has to be valid. The line on stderr must
  // not show up in the result.
  auto s = new_mcp_server(write_script(
      dir.path,
      "[ \"$1 $2\" = 'status --json' ] || exit 9\nprintf '{\"ready\":false,\"x\":\"\\377\"}'\necho noise >&2\n"));
  RequestContext ctx;
  auto r = status_tool(s, ctx);
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.texts, std::vector<std::string>{"{\"ready\":false,\"x\":\"\xEF\xBF\xBD\"}"});

  // A child that ends without output makes the call fail, and the exit code is put into the text.
  s = new_mcp_server(write_script(dir.path, "exit 2\n"));
  r = status_tool(s, ctx);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.texts, std::vector<std::string>{"status produced no output (exit Some(2))"});

  // A program that cannot be started gets a message of its own, different from one that ran and
  // printed nothing.
  s = new_mcp_server(dir.path / "missing");
  r = status_tool(s, ctx);
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.texts.at(0).starts_with("Could not start Brisquel: ")) << r.texts.at(0);

  // A cancelled call kills its child.
  const fs::path started = dir.path / "started";
  // The file created by the script tells the test that the child is running. Cancelling earlier
  // could test a call that had not started its child yet.
  s = new_mcp_server(write_script(dir.path, fmt::format("touch '{}'\nsleep 30\n", started.string())));
  RequestContext cancelled;
  const auto t0 = std::chrono::steady_clock::now();
  // Runs on another thread because status_tool blocks until its child has ended, and the cancel
  // flag has to be set meanwhile.
  auto call = std::async(std::launch::async, [&] { return status_tool(s, cancelled); });
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancelled.cancelled->store(true);
  // A child ended by a signal has no exit code, hence None in place of a number.
  EXPECT_EQ(call.get().texts, std::vector<std::string>{"status produced no output (exit None)"});
  // The script would sleep for 30 seconds, so returning within 10 shows that the call did not wait
  // for it to finish by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// Gives each test its own folder, script and server. `dir` must stay the first member: members are
// initialised in the order of declaration, and the script and the log path are both built from it.
class McpBatch : public ::testing::Test {
 protected:
  test::TempDir dir;
  McpServer server = new_mcp_server(write_script(dir.path, kBatchScript));
  fs::path run_log = dir.path / "runs.log";
  void SetUp() override {
    // Places the private report folders under the test's own folder, so they go away with it even
    // if a test fails.
    server.temp_dir = dir.path;
    setenv("RUN_LOG", run_log.c_str(), 1);
    setenv("REPORT_TEXT", R"({"ok":true,"processed":2,"outputs":["a"]})", 1);
    // An absent variable selects the script's default behaviour: no sleep, and a report at the
    // end. Clearing both here keeps values from outside the test from changing that.
    unsetenv("NO_REPORT");
    unsetenv("BATCH_SLEEP");
  }
  void TearDown() override {
    for (const char* v : {"RUN_LOG", "REPORT_TEXT", "NO_REPORT", "BATCH_SLEEP"}) unsetenv(v);
  }
  std::string report_path_used() {
    std::ifstream in(run_log.string() + ".report");
    std::string line;
    std::getline(in, line);
    return line;
  }
};

// The script prints one photo_started line, two photo_done lines and one line that is not JSON.
// Two messages must come out, so just the photo_done lines count as progress.
TEST_F(McpBatch, ProgressNotificationsAndTheReport) {
  std::vector<json::Value> sent;
  RequestContext ctx;
  // The client chooses the token and needs it back unchanged to match a notification to its call,
  // so the whole message is compared below.
  ctx.progress_token = json::Value("tok-1");
  ctx.send = [&](const json::Value& m) { sent.push_back(m); };
  ProcessPhotosArgs args;
  args.paths = {"/p/a.jpg", "/p/b.jpg"};
  auto r = process_photos_tool(server, ctx, args);
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.texts, std::vector<std::string>{R"({"ok":true,"processed":2,"outputs":["a"]})"});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0],
      J(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok-1","progress":1.0,"total":2.0,"message":"/p/a.jpg"}})"));
  EXPECT_EQ(sent[1]["params"]["message"], "/p/b.jpg");  // a failed photo counts as progress too
  // The report lived in a private folder that is gone now.
  fs::path report = report_path_used();
  EXPECT_TRUE(report.filename().string().starts_with("brisquel-report-"));
  EXPECT_EQ(report.filename().string().size(), std::string("brisquel-report-.json").size() + 36);
  EXPECT_TRUE(report.parent_path().filename().string().starts_with("brisquel-mcp-"));
  EXPECT_FALSE(fs::exists(report.parent_path()));

  // Without a progress token nothing is sent, and the report still comes back.
  sent.clear();
  RequestContext quiet;
  quiet.send = [&](const json::Value& m) { sent.push_back(m); };
  EXPECT_FALSE(process_photos_tool(server, quiet, args).is_error);
  EXPECT_TRUE(sent.empty());
}

TEST_F(McpBatch, NoReportAndNoProgram) {
  // Makes the script exit with 2 before it writes the report. The streak starts at 1 so that a
  // reset to 0 can be seen.
  setenv("NO_REPORT", "1", 1);
  server.gpu_full_streak->store(1);
  RequestContext ctx;
  ProcessPhotosArgs args;
  auto r = process_photos_tool(server, ctx, args);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.texts, std::vector<std::string>{"Brisquel stopped without a report (exit status Some(2)). Call `status`, "
                                              "then call process_photos again with skip_existing: true."});
  // The child did run and did not report full memory, so the row of full reports is broken.
  // Failing to start, as below, says nothing about the GPU and keeps the count.
  EXPECT_EQ(server.gpu_full_streak->load(), 0u);

  server.exe = dir.path / "missing";
  server.gpu_full_streak->store(1);
  r = process_photos_tool(server, ctx, args);
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.texts.at(0).starts_with("Could not start Brisquel: "));
  EXPECT_EQ(server.gpu_full_streak->load(), 1u);  // untouched
}

// The first call holds the batch lock while its script sleeps for 0.3 seconds. The second must
// wait and then run, whereas the third is already cancelled and must end without starting a child.
TEST_F(McpBatch, OneChildAtATimeAndCancelledWaitersStartNothing) {
  setenv("BATCH_SLEEP", "0.3", 1);
  ProcessPhotosArgs args;
  args.paths = {"/p/a.jpg"};
  RequestContext first_ctx, second_ctx, cancelled_ctx;
  auto first = std::async(std::launch::async, [&] { return process_photos_tool(server, first_ctx, args); });
  // Let the first call take the lock, then queue a second and a cancelled third.
  while (!fs::exists(run_log)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = std::async(std::launch::async, [&] { return process_photos_tool(server, second_ctx, args); });
  // Set before the call is made, so the result does not depend on how far the first two have got.
  cancelled_ctx.cancelled->store(true);
  auto third = process_photos_tool(server, cancelled_ctx, args);
  EXPECT_EQ(third.texts,
            std::vector<std::string>{"The request was cancelled before the batch started; nothing was processed."});
  EXPECT_TRUE(third.is_error);
  EXPECT_FALSE(first.get().is_error);
  EXPECT_FALSE(second.get().is_error);

  std::ifstream log(run_log);
  std::vector<std::string> events;
  // Drops the timestamp before the first space: "1700000000 start" becomes "start".
  for (std::string line; std::getline(log, line);) events.push_back(line.substr(line.find(' ') + 1));
  // Two children running at once would log start, start, end, end. This strict alternation also
  // shows that the third call ran nothing.
  EXPECT_EQ(events, (std::vector<std::string>{"start", "end", "start", "end"}));
}

// Raw JSON-RPC lines through the serving loop.
TEST(McpServe, RawExchanges) {
  auto s = new_mcp_server("/nonexistent/Brisquel");
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "{not json\n"
      R"({"jsonrpc":"2.0","id":"two","method":"prompts/get","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
      "\r\n";
  // All requests are written before serve() runs on this same thread. That works because they, and
  // later the answers, are small enough to fit in the pipes' buffers.
  ASSERT_EQ(write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  close(in[1]);
  serve(s, in[0], out[1]);
  close(in[0]);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);

  std::vector<json::Value> answers;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    answers.push_back(J(text.substr(start, nl - start)));
  }
  // Six lines go in and five answers come out: the notification has no id and gets none. The line
  // that is not JSON is answered and does not end the loop.
  ASSERT_EQ(answers.size(), 5u) << text;
  // Tool calls answer from threads of their own, so answers are matched by id.
  std::map<std::string, json::Value> by_id;
  // The key is the id's JSON text, so the string id keeps its quotes ("\"two\"") and cannot
  // collide with a number or null.
  for (const auto& a : answers) by_id[json::to_compact(a["id"])] = a;
  EXPECT_EQ(by_id["1"]["result"]["protocolVersion"], "2025-06-18");
  // No id can be read from a line that does not parse, so the error carries null.
  EXPECT_EQ(by_id["null"], J(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"));
  EXPECT_EQ(by_id["\"two\""], J(R"({"jsonrpc":"2.0","id":"two","error":{"code":-32601,"message":"prompts/get"}})"));
  EXPECT_EQ(by_id["3"], J(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"tool not found"}})"));
  EXPECT_EQ(by_id["4"], J(R"({"jsonrpc":"2.0","id":4,"result":{}})"));
}

// Sends two batch calls through the real loop and cancels the second while it waits for the lock.
// A cancelled request gets no answer at all, although the tool function itself returns an error
// text in that case.
TEST_F(McpBatch, CancelledWaiterGetsNoResponse) {
  setenv("BATCH_SLEEP", "0.3", 1);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  auto send = [&](std::string_view line) {
    std::string l(line);
    l.push_back('\n');
    ASSERT_EQ(write(in[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  };
  std::thread server_thread([&] { serve(server, in[0], out[1]); });
  // Wait for the log file after this request: it shows that call 10 has its child running and
  // holds the lock, so call 11 is sure to be the one that waits.
  send(
      R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"process_photos","arguments":{"paths":["/p/a.jpg"]}}})");
  while (!fs::exists(run_log)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  send(
      R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"process_photos","arguments":{"paths":["/p/b.jpg"]}}})");
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":11,"reason":"user"}})");
  // Input may end while call 10 is still working. serve() must finish that call and send its
  // answer before it returns.
  close(in[1]);
  server_thread.join();
  close(in[0]);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  // Exactly one line means request 11 got neither a result nor an error. It is also what allows
  // the whole text to be parsed as one value below.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  auto answer = J(text);
  EXPECT_EQ(answer["id"], 10);
  EXPECT_EQ(answer["result"]["isError"], false);
  std::ifstream log(run_log);
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;  // one start, one end
}

TEST(McpServe, RequestsLongerThanOneReadOrSplitAcrossWritesAreAnswered) {
  auto s = new_mcp_server("/nonexistent/Brisquel");
  const std::string long_ping =
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"pad":")" + std::string(20000, 'x') + "\"}}}\n";
  const std::string split = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_presets"}})"
                            "\n";
  // Covers three ways a line can arrive: longer than one read, cut after 30 characters with a
  // pause between the parts, and ended by the end of input instead of a newline.
  const auto answers = serve_exchange(
      s, {long_ping, split.substr(0, 30), split.substr(30), R"({"jsonrpc":"2.0","id":3,"method":"ping"})"});
  std::map<std::string, json::Value> by_id;
  for (const auto& a : answers) by_id[json::to_compact(a["id"])] = a;
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(by_id["1"], J(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(by_id["2"]["result"]["isError"], false);
  EXPECT_EQ(by_id["2"]["result"]["content"][0]["text"], headless::presets_json());
  EXPECT_EQ(by_id["3"], J(R"({"jsonrpc":"2.0","id":3,"result":{}})"));  // the last line needs no newline
}

TEST(McpServe, OversizedLinesGetAnErrorAndServingGoesOn) {
  auto s = new_mcp_server("/nonexistent/Brisquel");
  ServeOptions options;
  options.max_line_bytes = 4096;
  auto ping = [](int id, size_t pad) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping","params":{{"_meta":{{"pad":"{}"}}}}}})", id,
                       std::string(pad, 'x')) +
           "\n";
  };
  // Over the cap within one read, over it across many reads, and a line just under it.
  const auto answers = serve_exchange(s, {ping(1, 5000), ping(2, 100000), ping(3, 4000), ping(4, 0)}, options);
  // An oversized line gives one error, however many reads it takes, and its tail is not taken for
  // another request. The line is not parsed, so the id is null. Ping 3 has 4000 bytes of padding
  // and 70 around it, 4070 in all, and passes under the cap of 4096.
  ASSERT_EQ(answers.size(), 4u);
  const json::Value too_large = J(
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request too large: a message may hold at most 4096 bytes"}})");
  EXPECT_EQ(answers[0], too_large);
  EXPECT_EQ(answers[1], too_large);
  EXPECT_EQ(answers[2], J(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
  EXPECT_EQ(answers[3], J(R"({"jsonrpc":"2.0","id":4,"result":{}})"));

  // The cap holds while the line still arrives: the error comes before its end, nothing waits for it.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::thread server_thread([&] { serve(s, in[0], out[1], options); });
  // More than twice the cap and without a newline, so any answer must come from the size check and
  // not from reaching the end of the line.
  const std::string endless(10000, 'x');
  ASSERT_EQ(write(in[1], endless.data(), endless.size()), static_cast<ssize_t>(endless.size()));
  pollfd ready{out[0], POLLIN, 0};
  // Closing the input lets the server thread end so that it can be joined. Leaving the test with
  // the thread still joinable would terminate the whole process.
  if (poll(&ready, 1, 10000) != 1) {
    close(in[1]);
    server_thread.join();
    FAIL() << "no answer before the line ended";
  }
  char buf[4096];
  const ssize_t n = read(out[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(J(std::string(buf, static_cast<size_t>(n))), too_large);
  // "xyz" still belongs to the refused line and must be dropped up to its newline. The ping after
  // it is the first request to be read again.
  const std::string rest = "xyz\n" + ping(5, 0);
  ASSERT_EQ(write(in[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  close(in[1]);
  server_thread.join();
  // This process holds the write end itself, so the read loop below would wait for ever if it
  // stayed open.
  close(out[1]);
  std::string text;
  for (ssize_t k; (k = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(k));
  close(in[0]);
  close(out[0]);
  // The text parses as one value, so the end of the long line did not produce a second error.
  EXPECT_EQ(J(text), J(R"({"jsonrpc":"2.0","id":5,"result":{}})"));
}

// Processor time of the calling thread: unlike the wall clock, other work on the machine does not stretch it.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(McpServe, ALongLineIsSearchedForItsEndOnce) {
  // 48 MB read 8 KiB at a time: searching the whole buffered line after every read scans about 140 GB (many
  // seconds); searched once, the line takes a fraction of a second. Read from a file on this thread, so that only
  // the server's own work is timed.
  test::TempDir dir;
  const fs::path input = dir.path / "requests";
  // A blank line costs nothing to handle once found.
  std::ofstream(input, std::ios::binary) << std::string(size_t{48} << 20, ' ')
                                         << "\n"
                                            R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                            "\n";
  auto s = new_mcp_server("/nonexistent/Brisquel");
  ServeOptions options;
  // Raised above the 48 MB line, which would otherwise be refused for its size and its end would
  // not be searched for in the same way.
  options.max_line_bytes = size_t{64} << 20;
  const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  const fs::path output = dir.path / "answers";
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const auto t0 = thread_cpu_time();
  // Both ends are files, so no reader or writer thread is needed. The request is a ping because
  // tool calls run on other threads, whose time this clock would not count.
  serve(s, in, out, options);
  const auto took = thread_cpu_time() - t0;
  close(in);
  close(out);
  EXPECT_EQ(J(test::file_contents(output)), J(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_LT(took, std::chrono::milliseconds(3500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Revisions 2024-11-05 and 2025-03-26 get an answer for each element of a batch. Later ones, and a
// session without initialize, refuse the batch as a whole.
TEST(McpServe, BatchesFollowTheNegotiatedRevision) {
  // Five elements that should give four answers: a ping result, nothing for the notification, an
  // invalid request for the object used as id, the presets, and an error for initialize, which is
  // not allowed inside a batch.
  const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}},)"
                            R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"},)"
                            R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"list_presets"}},)"
                            R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{}}])"
                            "\n";
  const std::string notifications_only = R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"
                                         "\n";
  const std::string closing_ping = R"({"jsonrpc":"2.0","id":9,"method":"ping"})"
                                   "\n";
  const json::Value invalid = J(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  const json::Value presets_answer{
      {"jsonrpc", "2.0"}, {"id", "b"}, {"result", tool_result_value(ToolResult{{headless::presets_json()}, false})}};
  // Tool calls answer from threads of their own: answers, and the elements of a batch answer, in any order.
  auto normalised = [](std::vector<json::Value> answers) {
    std::vector<std::string> texts;
    for (auto& a : answers) {
      if (a.is_array()) std::sort(a.begin(), a.end(), [](const auto& x, const auto& y) { return x.dump() < y.dump(); });
      texts.push_back(a.dump());
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  struct Row {
    std::optional<std::string> version;  // none: no initialize
    bool answered_per_element;
  };
  const Row rows[] = {
      {"2024-11-05", true}, {"2025-03-26", true}, {"2025-06-18", false}, {"2025-11-25", false}, {std::nullopt, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.version.value_or("no initialize"));
    auto s = new_mcp_server("/nonexistent/Brisquel");
    std::vector<std::string> writes;
    if (r.version) writes.push_back(initialize_line(*r.version));
    // After the optional initialize come four lines: the mixed batch, a batch holding just a
    // notification, an empty batch and a single ping. The ping shows that the session goes on
    // after the refusals.
    writes.insert(writes.end(), {batch, notifications_only, "[]\n", closing_ping});
    auto answers = serve_exchange(s, writes);
    if (r.version) {
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers.front()["result"]["protocolVersion"], *r.version);
      // The initialize answer has been checked, so it is removed; the rest can then be compared
      // the same way with and without a handshake.
      answers.erase(answers.begin());
    }
    // An empty batch is one invalid request.
    std::vector<json::Value> expected = {invalid, J(R"({"jsonrpc":"2.0","id":9,"result":{}})")};
    if (r.answered_per_element) {
      // The notification gets nothing, in the batch or alone.
      json::Value each = json::Value::array(
          {J(R"({"jsonrpc":"2.0","id":1,"result":{}})"), invalid, presets_answer,
           J(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"initialize must not be part of a batch"}})")});
      expected.push_back(std::move(each));
    } else {
      const json::Value refusal{
          {"jsonrpc", "2.0"},
          {"id", nullptr},
          {"error", json::Value{{"code", -32600},
                                {"message", "Batch requests are not supported by protocol revision " +
                                                r.version.value_or("(none)")}}}};
      // Two refusals, one for the mixed batch and one for the batch of notifications, which would
      // get no answer under the older revisions. With the empty batch and the ping that makes four
      // answers.
      expected.push_back(refusal);
      expected.push_back(refusal);
    }
    EXPECT_EQ(normalised(answers), normalised(expected));
  }
}

// An id may be a string or an integer; an object, array, null, boolean or fraction is refused and
// answered with a null id. When the id is good but the version field is missing or is not the
// string "2.0", the error carries that id, so the client can match it. The number 2.0 does not
// pass for the string.
TEST(McpServe, IdsAndTheVersionFieldAreChecked) {
  struct Row {
    const char* request;
    const char* answer;
  };
  const char* kInvalid = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalid},
      {R"({"id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"1.0","id":"s","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":2.0,"id":8,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":"s","method":"ping"})", R"({"jsonrpc":"2.0","id":"s","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-3,"method":"ping"})", R"({"jsonrpc":"2.0","id":-3,"result":{}})"},
  };
  for (const auto& r : rows) {
    // A new server for each row keeps one refused request from influencing the next.
    auto s = new_mcp_server("/nonexistent/Brisquel");
    const auto answers = serve_exchange(s, {std::string(r.request) + "\n"});
    ASSERT_EQ(answers.size(), 1u) << r.request;
    EXPECT_EQ(answers[0], J(r.answer)) << r.request;
  }
}

// Batch stand-in that runs until stopped. On SIGINT it writes a cancelled report and ends, as the batch does
// after Ctrl+C; with IGNORE_INT it carries on.
const char* kLongBatchScript = R"(report=""
while [ $# -gt 0 ]; do case "$1" in --report-file) report="$2"; shift 2;; --) shift; break;; *) shift;; esac; done
echo "$report" > "$RUN_LOG.report"
if [ -n "$IGNORE_INT" ]; then trap '' INT; else
  trap 'echo interrupted >> "$RUN_LOG"; printf "%s" "{\"ok\":true,\"stop_reason\":\"cancelled\"}" > "$report"; exit 130' INT
fi
echo start >> "$RUN_LOG"
i=0
while [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
echo end >> "$RUN_LOG"
)";

TEST_F(McpBatch, CancellingARunningCallStopsItsChildLikeCtrlC) {
  server.exe = write_script(dir.path, kLongBatchScript);
  // The time a child gets between the interrupt and being killed. It is kept short here because
  // the second row has to wait it out.
  server.cancel_grace = std::chrono::milliseconds(500);
  struct Row {
    const char* name;
    bool ignores_int;
    const char* log;  // what the child did
  };
  const Row rows[] = {{"stops on SIGINT", false, "start\ninterrupted\n"}, {"killed after the grace", true, "start\n"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The loop below waits for "start" in this log, and the line left by the previous row would
    // end that wait too early.
    fs::remove(run_log);
    if (r.ignores_int) setenv("IGNORE_INT", "1", 1);
    RequestContext ctx;
    ProcessPhotosArgs args;
    args.paths = {"/p/a.jpg"};
    const auto t0 = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return process_photos_tool(server, ctx, args); });
    // The script sets its trap before it logs "start". Cancelling after that line has appeared
    // makes sure the signal meets the trap and not the shell's default handling.
    while (test::file_contents(run_log).find("start") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctx.cancelled->store(true);
    const ToolResult result = call.get();
    unsetenv("IGNORE_INT");
    // Left alone, the script loops 600 times for 0.05 seconds, about 30 seconds, so coming back
    // within 10 means it was stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // Neither row has an "end" line, so the script did not run to completion in either case.
    EXPECT_EQ(test::file_contents(run_log), r.log);
    if (r.ignores_int) {
      EXPECT_TRUE(result.texts.at(0).starts_with("Brisquel stopped without a report (exit status None)"));
    } else {
      // The report written by the trap is returned like that of a finished batch, so what was done
      // before the cancellation is not lost.
      EXPECT_EQ(result.texts, std::vector<std::string>{R"({"ok":true,"stop_reason":"cancelled"})"});
    }
    // The private report folder is removed in both cases, also when the child was killed and left
    // no report.
    EXPECT_FALSE(fs::exists(fs::path(report_path_used()).parent_path()));
  }
  // The lock was given back: the next call runs.
  server.exe = write_script(dir.path, kBatchScript);
  RequestContext next;
  ProcessPhotosArgs args;
  EXPECT_FALSE(process_photos_tool(server, next, args).is_error);
}
