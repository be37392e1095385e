// `Brisquel mcp` as a process: standard output carries only protocol messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <map>

#include "base/json.hpp"
#include "base/process.hpp"
#include "support/paths.hpp"

using namespace brisquel;
namespace fs = std::filesystem;

namespace {

// Runs `Brisquel mcp` with pipes on both ends: writes `requests`, waits until `answers` lines came back, then closes
// standard input and collects the exit status. With `close_at_once` the input is closed right after the requests
// and every line up to the end of the output is collected.
struct McpRun {
  std::vector<std::string> lines;
  int exit_code = -1;
};

// The child gets its own home, data and temporary folders below `home`, and a PATH naming a folder
// that is not created here. Its standard error is not redirected. A chunk may bring more lines
// than `answers`, and they are all kept, so callers check the count.
McpRun run_mcp(const test::TempDir& home, const std::string& requests, size_t answers, bool close_at_once = false) {
  int in[2], out[2];
  // Close-on-exec drops the child's spare pipe ends at execve. Otherwise it would hold the write
  // end of its own input and never see that input end. The dup2 copies at 0 and 1 do not inherit
  // the flag and survive.
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  // The strings are built before the fork, so the child only has to point at them and make plain
  // system calls.
  const std::string exe = (test::bin_dir() / "Brisquel").string();
  const std::string home_env = "HOME=" + home.path.string();
  const std::string data_env = "XDG_DATA_HOME=" + (home.path / "data").string();
  const std::string path_env = "PATH=" + (home.path / "nobin").string();
  const std::string tmp_env = "TMPDIR=" + (home.path / "tmp").string();
  fs::create_directories(home.path / "tmp");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("mcp"), nullptr};
    char* envp[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>(data_env.c_str()),
                    const_cast<char*>(path_env.c_str()), const_cast<char*>(tmp_env.c_str()), nullptr};
    execve(exe.c_str(), argv, envp);
    // Reached only when execve fails. _exit skips the exit handlers and buffered output inherited
    // from the test process, and 127 then shows up as the exit code.
    _exit(127);
  }
  close(in[0]);
  // While the parent kept this write end open, reading from out[0] would never reach the end of
  // the output.
  close(out[1]);
  // The write blocks, so a request larger than the pipe's buffer returns only after the child has
  // read most of it. Answers are collected afterwards.
  EXPECT_EQ(write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  if (close_at_once) {
    close(in[1]);
    // Marks the descriptor as closed so that it is not closed a second time below; SIZE_MAX makes
    // the loop run until the output ends.
    in[1] = -1;
    answers = SIZE_MAX;
  }
  McpRun run;
  std::string pending;
  char buf[4096];
  while (run.lines.size() < answers) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // Reads do not line up with messages, so an incomplete tail stays in pending for the next
    // chunk: "a\nb" yields the line "a" and keeps "b".
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      run.lines.push_back(pending.substr(0, nl));
    }
  }
  // The end of input is the child's signal to finish, so it has to come before the drain, which
  // waits for the output to end.
  if (in[1] >= 0) close(in[1]);
  // Whatever arrives now, including a last line without a newline, lands in pending and fails the
  // check that follows.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) pending.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(pending, "") << "output after the last answer";
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal is reported as -1, which no normal exit status can equal.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

TEST(McpCommand, ServesUntilInputEnds) {
  test::TempDir home;
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_presets","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"status"}})"
      "\n";
  // Four messages but three answers: the notification has no id and gets no reply.
  auto r = run_mcp(home, requests, 3);
  EXPECT_EQ(r.exit_code, 0);
  std::map<int, json::Value> by_id;
  for (const auto& line : r.lines) {
    auto m = json::parse(line);
    ASSERT_TRUE(m.has_value()) << "not a protocol message: " << line;
    // Answers are looked up by id, so the test does not depend on the order in which calls finish.
    by_id[(*m)["id"].get<int>()] = *m;
  }
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id[1]["result"]["protocolVersion"], "2025-11-25");

  process::Command presets_cmd;
  presets_cmd.program = test::bin_dir() / "Brisquel";
  presets_cmd.args = {"presets", "--json"};
  auto presets = process::run(presets_cmd).value();
  EXPECT_EQ(by_id[2]["result"]["isError"], false);
  // The tool's text must equal what the command line prints, apart from the final newline.
  EXPECT_EQ(by_id[2]["result"]["content"][0]["text"].get<std::string>() + "\n", presets.stdout_text);

  EXPECT_EQ(by_id[3]["result"]["isError"], false) << by_id[3].dump();
  auto status = json::parse(by_id[3]["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["ready"], false);  // no model downloaded in this home
}

TEST(McpCommand, ClosedInputEndsAtOnce) {
  test::TempDir home;
  // With zero answers wanted the read loop is skipped and the input is closed without a single
  // request.
  auto r = run_mcp(home, "", 0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.lines.empty());
}

TEST(McpCommand, ClosedInputLetsRunningCallsAnswerFirst) {
  test::TempDir home;
  // This file is never created, so the batch has a photo it must fail on. The path is spliced into
  // the JSON text as it stands and must need no escaping.
  const std::string missing = (home.path / "missing.jpg").string();
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_presets","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"status"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"process_photos","arguments":{"paths":[")" +
      missing +
      R"("]}}})"
      "\n";
  // The input closes right behind the last request, so calls may still be running at that moment;
  // all four answers must arrive nevertheless.
  auto r = run_mcp(home, requests, 0, true);
  EXPECT_EQ(r.exit_code, 0);
  std::map<int, json::Value> by_id;
  for (const auto& line : r.lines) {
    auto m = json::parse(line);
    ASSERT_TRUE(m.has_value()) << line;
    by_id[(*m)["id"].get<int>()] = *m;
  }
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id[2]["result"]["isError"], false);
  EXPECT_EQ(by_id[3]["result"]["isError"], false) << by_id[3].dump();
  // The batch child ran to its end and wrote its report; its private folder is gone.
  auto report = json::parse(by_id[4]["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(report.has_value()) << by_id[4].dump();
  EXPECT_EQ((*report)["ok"], false);
  EXPECT_TRUE(fs::is_empty(home.path / "tmp"));
}

TEST(McpCommand, AThousandPhotoContinuationCompletes) {
  // An agent continues a long job with the whole `remaining` list: a thousand long paths on the batch child's
  // command line. All but one photo were done by earlier calls.
  test::TempDir home;
  // The folder matches the XDG_DATA_HOME that run_mcp sets, so the child finds the model there.
  const fs::path models = home.path / "data" / "com.brisquel.desktop" / "models";
  fs::create_directories(models);
  fs::copy_file(test::test_models_dir() / "birefnet-lite-fp32.onnx", models / "birefnet-lite-fp32.onnx");
  const fs::path shots = home.path / "shots from the spring catalogue, sorted by the seller for the marketplace";
  const fs::path out = home.path / "out";
  fs::create_directories(shots);
  fs::create_directories(out);
  fs::copy_file(test::source_dir() / "samples" / "mug.jpg", shots / "original.jpg");
  json::Value paths = json::Value::array();
  for (int i = 1; i <= 1000; ++i) {
    const std::string stem =
        fmt::format("product photo {:04} of the spring catalogue, front view on the kitchen table", i);
    // Hard links give a thousand names to one stored photo, which avoids a thousand copies.
    fs::create_hard_link(shots / "original.jpg", shots / (stem + ".jpg"));
    // Every photo except number 500 already has its export, so skip_existing leaves exactly one to
    // process and 999 to skip.
    if (i != 500) std::ofstream(out / (stem + "_export.jpg")) << "done";
    paths.push_back((shots / (stem + ".jpg")).string());
  }
  const json::Value call{
      {"jsonrpc", "2.0"},
      {"id", 2},
      {"method", "tools/call"},
      {"params", json::Value{{"name", "process_photos"},
                             {"arguments",
                              json::Value{{"paths", paths}, {"output_dir", out.string()}, {"skip_existing", true}}}}}};
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n" +
      json::to_compact(call) + "\n";
  auto r = run_mcp(home, requests, 2);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.lines.size(), 2u);
  // Relies on the answer to initialize coming first, which leaves the tool's answer at index 1.
  auto answer = json::parse(r.lines[1]);
  ASSERT_TRUE(answer.has_value()) << r.lines[1];
  EXPECT_EQ((*answer)["result"]["isError"], false) << r.lines[1];
  auto report = json::parse((*answer)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(report.has_value()) << r.lines[1];
  EXPECT_EQ((*report)["processed"], 1);
  EXPECT_EQ((*report)["skipped"], 999);
  EXPECT_EQ((*report)["remaining"], json::Value::array());
  EXPECT_TRUE(
      fs::exists(out / "product photo 0500 of the spring catalogue, front view on the kitchen table_export.jpg"));
}

TEST(McpCommand, FiftyThousandPathsReachTheBatch) {
  // More paths than a command line holds (some 5 MB of them): the batch child still gets every one.
  test::TempDir home;
  const fs::path models = home.path / "data" / "com.brisquel.desktop" / "models";
  fs::create_directories(models);
  fs::copy_file(test::test_models_dir() / "birefnet-lite-fp32.onnx", models / "birefnet-lite-fp32.onnx");
  const fs::path shots = home.path / "shots from the spring catalogue, sorted by the seller for the marketplace";
  fs::create_directories(shots);
  fs::copy_file(test::source_dir() / "samples" / "mug.jpg", shots / "mug.jpg");
  json::Value paths = json::Value::array();
  // All 50,000 entries name the same file, so the volume lies in the path list and not in image
  // work. The report counts the photo once.
  for (int i = 0; i < 50000; ++i) paths.push_back((shots / "." / "mug.jpg").string());
  const json::Value call{
      {"jsonrpc", "2.0"},
      {"id", 2},
      {"method", "tools/call"},
      {"params",
       json::Value{{"name", "process_photos"},
                   {"arguments", json::Value{{"paths", paths}, {"output_dir", (home.path / "out").string()}}}}}};
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n" +
      json::to_compact(call) + "\n";
  auto r = run_mcp(home, requests, 2);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.lines.size(), 2u);
  auto answer = json::parse(r.lines[1]);
  ASSERT_TRUE(answer.has_value()) << r.lines[1];
  // The message is cut to 2000 characters because an answer may repeat a very long path list.
  EXPECT_EQ((*answer)["result"]["isError"], false) << r.lines[1].substr(0, 2000);
  auto report = json::parse((*answer)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(report.has_value()) << r.lines[1].substr(0, 2000);
  EXPECT_EQ((*report)["processed"], 1);
  EXPECT_TRUE(fs::exists(home.path / "out" / "mug_export.jpg"));
  // Whatever the batch placed in its temporary folder to receive this many paths must be gone once
  // the server has exited.
  EXPECT_TRUE(fs::is_empty(home.path / "tmp"));
}
