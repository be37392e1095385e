#pragma once
// The `mcp` command: a Model Context Protocol server on standard input and output (newline-delimited JSON-RPC 2.0)
// with the tools `process_photos`, `list_presets` and `status`. Photos are never processed in this process: the
// tools run the program's own `batch` and `status` commands as children.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/records.hpp"
#include "base/tasks/fifo_lock.hpp"

namespace brisquel::headless::mcp {

inline constexpr std::string_view kServerName = "brisquel";

struct RpcError {
  int code = 0;
  std::string message;
};

// What a tool call knows of its request.
struct RequestContext {
  json::Value id;
  std::optional<json::Value> progress_token;  // "_meta"."progressToken", a string or an integer
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::function<void(const json::Value& message)> send;  // the peer: sends one whole message
};

struct ToolResult {
  std::vector<std::string> texts;
  bool is_error = false;
};

struct McpServer;
using ToolFunction =
    std::function<std::expected<ToolResult, RpcError>(McpServer&, const json::Value* arguments, RequestContext&)>;
struct ToolEntry {
  std::string name;
  json::Value description;  // name, description, inputSchema
  ToolFunction function;
};

struct McpServer {
  std::filesystem::path exe;  // every child runs this file
  std::vector<ToolEntry> router;
  std::shared_ptr<tasks::FifoLock<>> batch_lock = std::make_shared<tasks::FifoLock<>>();
  std::shared_ptr<std::atomic<uint64_t>> gpu_full_streak = std::make_shared<std::atomic<uint64_t>>(0);
  // The user's home folder for "~" in paths; none leaves every path unchanged.
  std::optional<std::string> home;
  // Where each batch gets its private report folder.
  std::filesystem::path temp_dir;
  // How long a cancelled batch child may take to stop after SIGINT before it is killed.
  std::chrono::milliseconds cancel_grace{10000};
};

McpServer new_mcp_server(std::filesystem::path exe);
json::Value mcp_server_info();
std::string negotiate_protocol_version(std::string_view requested);

// Answers one request (not a notification). Tool calls run on the calling thread.
std::expected<json::Value, RpcError> handle_mcp_request(McpServer& server, std::string_view method,
                                                        const json::Value& params, RequestContext& ctx);

json::Value process_photos_args_schema();
json::Value empty_object_schema();
std::expected<ProcessPhotosArgs, RpcError> extract_process_photos_args(const json::Value* arguments);
json::Value tool_result_value(const ToolResult& result);

ToolResult status_tool(McpServer& server, RequestContext& ctx);
ToolResult list_presets_tool();
ToolResult process_photos_tool(McpServer& server, RequestContext& ctx, const ProcessPhotosArgs& args);

void push_option(std::vector<std::string>& args, std::string_view flag, const std::optional<std::string>& value);
std::string expand_home(std::string_view path, const std::optional<std::string>& home);
// The batch child's arguments; the photos go in the file `input_list`, written from batch_input_list (each path,
// with ~ expanded, ended by a NUL byte).
std::vector<std::string> batch_child_args(const ProcessPhotosArgs& args, const std::string& report_path,
                                          const std::string& input_list, const std::optional<std::string>& home);
std::string batch_input_list(const ProcessPhotosArgs& args, const std::optional<std::string>& home);
// The tool result for a batch report text, updating the streak of GPU-full calls that processed nothing.
ToolResult report_result(const std::string& report, std::atomic<uint64_t>& gpu_full_streak);
// "Some(2)" or "None".
std::string exit_status_text(std::optional<int> code);

// The longest request line the server reads; a longer one is answered with an error and skipped.
inline constexpr size_t kMaxLineBytes = size_t{32} << 20;

struct ServeOptions {
  size_t max_line_bytes = kMaxLineBytes;
};

// Whether a negotiated protocol revision takes JSON-RPC batch arrays.
bool batches_allowed(std::string_view protocol_version);

// Serves requests read from `in_fd` until it ends, writing to `out_fd`. Tool calls run on threads of their own;
// when the input ends, the call waits for them to write their answers before it returns.
void serve(McpServer& server, int in_fd, int out_fd, const ServeOptions& options = {});

// The `mcp` command: serves standard input and output; returns the process's exit status.
int run_mcp_command();

}  // namespace brisquel::headless::mcp
