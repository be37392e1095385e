#include "headless/mcp.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/logging.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "headless/status.hpp"

namespace brisquel::headless::mcp {
namespace {

constexpr std::string_view kTarget = "brisquel_lib::headless::mcp";
constexpr std::string_view kLatestKnownVersion = "2026-07-28";
// Revisions whose handshake and fields this server speaks, oldest first.
constexpr std::string_view kSpokenVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

constexpr std::string_view kProcessPhotosDescription =
    "Process product photos like Brisquel Quick Mode: remove the background, add a shadow, fix lighting, and crop "
    "for a marketplace. Returns a JSON report. If `remaining` is non-empty, call again with exactly those paths, "
    "output_dir set to the report's `out_dir`, and the same other options; photos that failed with "
    "gpu_out_of_memory are put back into `remaining`. If two calls in a row process nothing because of "
    "gpu_out_of_memory, stop and tell the user to close the Brisquel window or other GPU-heavy apps. If the report "
    "has a `suggestion`, tell the user and follow it only if they agree. If a call timed out or failed without a "
    "report, call again with the same paths and options plus skip_existing: true.";
constexpr std::string_view kListPresetsDescription =
    "List the marketplace presets (ID, name, size, rules) accepted by process_photos.";
constexpr std::string_view kStatusDescription =
    "Check whether Brisquel can process photos on this computer: GPU, downloaded models and the default look. Call "
    "this first; `problems` explains what to fix.";

constexpr std::string_view kInstructions =
    "Brisquel edits product photos on the user's own computer (photos never leave it).\n"
    "- Call `status` first. If `ready` is false, tell the user each problem's hint.\n"
    "- Paths must be files or folders on this computer (a connected folder), not chat attachments.\n"
    "- Output goes to <input folder>/processed unless output_dir is given.\n"
    "- Options left out use the user's last look in the Brisquel app.\n"
    "- If a result has a non-empty `remaining`, call process_photos again with exactly those paths,\n"
    "  output_dir set to the result's `out_dir`, and the same other options. Repeat until\n"
    "  `remaining` is empty. Photos that failed with gpu_out_of_memory are put back into\n"
    "  `remaining` too.\n"
    "- If two calls in a row make no progress (nothing processed) because of gpu_out_of_memory,\n"
    "  stop and tell the user to close the Brisquel window or other GPU-heavy apps\n"
    "  (browsers, games), then ask you to continue.\n"
    "- If a result has a `suggestion` (for example a lighter model after gpu_out_of_memory), tell\n"
    "  the user and follow it only if they agree: a different model changes the result.\n"
    "- If a process_photos call timed out or failed without a report, call it again with the\n"
    "  same paths and options plus skip_existing: true; photos already done are skipped.";

constexpr std::string_view kGpuStillFull =
    "GPU memory is still full after two calls in a row that processed nothing. Stop calling process_photos. Ask the "
    "user to close the Brisquel window and other GPU-heavy apps (browsers, games), then continue with the paths in "
    "`remaining` and skip_existing: true.";

ToolResult one_text(std::string text, bool is_error) { return ToolResult{{std::move(text)}, is_error}; }

json::Value optional_schema(std::string_view type, std::string_view description) {
  return json::Value{{"type", json::Value::array({std::string(type), "null"})}, {"description", description}};
}

json::Value bounded_integer_schema(std::string_view description, int minimum, int maximum) {
  json::Value v = optional_schema("integer", description);
  v["format"] = "uint32";
  v["minimum"] = minimum;
  v["maximum"] = maximum;
  return v;
}

std::string read_whole_file(const std::filesystem::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ok = false;
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  ok = !in.bad();
  return ss.str();
}

}  // namespace

json::Value empty_object_schema() {
  static const json::Value schema{{"type", "object"}, {"properties", json::Value::object()}};
  return schema;
}

json::Value process_photos_args_schema() {
  json::Value properties = json::Value::object();
  properties["paths"] =
      json::Value{{"type", "array"},
                  {"items", json::Value{{"type", "string"}}},
                  {"description", "Image files and/or folders (folders are not searched recursively)."}};
  properties["output_dir"] =
      optional_schema("string", "Output folder. Default: <folder of the first input>/processed.");
  properties["preset"] =
      optional_schema("string", "Marketplace preset ID from list_presets, or \"none\" for original size.");
  properties["background"] = optional_schema("string", "white, black, transparent, original, or a #RRGGBB colour.");
  properties["format"] = optional_schema("string", "jpg, png or webp.");
  properties["quality"] = bounded_integer_schema("Lossy quality 1-100.", 1, 100);
  properties["model"] = optional_schema("string", "Background-removal model ID (must be downloaded; see status).");
  properties["shadow"] = optional_schema("boolean", "Drop shadow on/off.");
  properties["lighting"] = optional_schema("boolean", "Automatic lighting correction on/off.");
  properties["fill"] =
      bounded_integer_schema("How much of the frame the product fills, 5-100 (not with amazon-main).", 5, 100);
  properties["skip_existing"] = optional_schema("boolean", "Skip photos whose output files already exist.");
  return json::Value{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                     {"title", "ProcessPhotosArgs"},
                     {"type", "object"},
                     {"properties", std::move(properties)},
                     {"required", json::Value::array({"paths"})}};
}

std::expected<ProcessPhotosArgs, RpcError> extract_process_photos_args(const json::Value* arguments) {
  static const json::Value empty = json::Value::object();
  auto args = process_photos_args_from_json_value(arguments != nullptr ? *arguments : empty);
  if (!args) return std::unexpected(RpcError{-32602, "failed to deserialize parameters: " + args.error()});
  return std::move(*args);
}

json::Value tool_result_value(const ToolResult& result) {
  json::Value content = json::Value::array();
  for (const auto& text : result.texts) content.push_back(json::Value{{"type", "text"}, {"text", text}});
  return json::Value{{"content", std::move(content)}, {"isError", result.is_error}};
}

McpServer new_mcp_server(std::filesystem::path exe) {
  McpServer server;
  server.exe = std::move(exe);
  if (auto home = paths::home_dir()) server.home = json::utf8_lossy(home->string());
  server.temp_dir = std::filesystem::temp_directory_path();

  json::Value schema = process_photos_args_schema();
  if (!schema.contains("type") || !schema["type"].is_string() || schema["type"] != "object") {
    std::fprintf(stderr, "Invalid input schema for `%s`: %s\n", "ProcessPhotosArgs", "the root type must be object");
    std::abort();
  }
  schema.erase("title");
  schema.erase("description");

  auto entry = [](std::string_view name, std::string_view description, json::Value input_schema, ToolFunction fn) {
    return ToolEntry{
        std::string(name),
        json::Value{{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}},
        std::move(fn)};
  };
  server.router.push_back(
      entry("process_photos", kProcessPhotosDescription, std::move(schema),
            [](McpServer& s, const json::Value* arguments, RequestContext& ctx) -> std::expected<ToolResult, RpcError> {
              auto args = extract_process_photos_args(arguments);
              if (!args) return std::unexpected(args.error());
              return process_photos_tool(s, ctx, *args);
            }));
  server.router.push_back(
      entry("list_presets", kListPresetsDescription, empty_object_schema(),
            [](McpServer&, const json::Value*, RequestContext&) -> std::expected<ToolResult, RpcError> {
              return list_presets_tool();
            }));
  server.router.push_back(
      entry("status", kStatusDescription, empty_object_schema(),
            [](McpServer& s, const json::Value*, RequestContext& ctx) -> std::expected<ToolResult, RpcError> {
              return status_tool(s, ctx);
            }));
  return server;
}

json::Value mcp_server_info() {
  return json::Value{{"protocolVersion", kLatestKnownVersion},
                     {"capabilities", json::Value{{"tools", json::Value::object()}}},
                     {"serverInfo", json::Value{{"name", kServerName}, {"version", BRISQUEL_VERSION}}},
                     {"instructions", kInstructions}};
}

std::string negotiate_protocol_version(std::string_view requested) {
  for (auto v : kSpokenVersions) {
    if (v == requested) return std::string(v);
  }
  return std::string(kSpokenVersions[std::size(kSpokenVersions) - 1]);
}

std::expected<json::Value, RpcError> handle_mcp_request(McpServer& server, std::string_view method,
                                                        const json::Value& params, RequestContext& ctx) {
  if (method == "initialize") {
    json::Value info = mcp_server_info();
    std::string requested;
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      requested = params["protocolVersion"].get<std::string>();
    }
    info["protocolVersion"] = negotiate_protocol_version(requested);
    return info;
  }
  if (method == "ping") return json::Value::object();
  if (method == "tools/list") {
    std::vector<const ToolEntry*> tools;
    for (const auto& t : server.router) tools.push_back(&t);
    std::sort(tools.begin(), tools.end(), [](const ToolEntry* a, const ToolEntry* b) { return a->name < b->name; });
    json::Value list = json::Value::array();
    for (const auto* t : tools) list.push_back(t->description);
    return json::Value{{"tools", std::move(list)}};
  }
  if (method == "tools/call") {
    std::string name;
    if (params.is_object() && params.contains("name") && params["name"].is_string()) {
      name = params["name"].get<std::string>();
    }
    const ToolEntry* tool = nullptr;
    for (const auto& t : server.router) {
      if (t.name == name) tool = &t;
    }
    if (tool == nullptr) return std::unexpected(RpcError{-32602, "tool not found"});
    const json::Value* arguments = nullptr;
    if (params.is_object() && params.contains("arguments") && !params["arguments"].is_null()) {
      arguments = &params["arguments"];
    }
    auto result = tool->function(server, arguments, ctx);
    if (!result) {
      if (result.error().code == -32602 && result.error().message.starts_with("failed to deserialize parameters:")) {
        return tool_result_value(one_text(result.error().message, true));
      }
      return std::unexpected(result.error());
    }
    return tool_result_value(*result);
  }
  if (method == "completion/complete")
    return json::Value{{"completion", json::Value{{"values", json::Value::array()}}}};
  if (method == "prompts/list") return json::Value{{"prompts", json::Value::array()}};
  if (method == "resources/list") return json::Value{{"resources", json::Value::array()}};
  if (method == "resources/templates/list") return json::Value{{"resourceTemplates", json::Value::array()}};
  if (method == "server/discover") {
    json::Value info = mcp_server_info();
    json::Value versions = json::Value::array();
    for (auto v : kSpokenVersions) versions.push_back(v);
    info.erase("protocolVersion");
    info["supportedVersions"] = std::move(versions);
    return info;
  }
  return std::unexpected(RpcError{-32601, std::string(method)});
}

ToolResult list_presets_tool() { return one_text(presets_json(), false); }

std::string exit_status_text(std::optional<int> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

ToolResult status_tool(McpServer& server, RequestContext& ctx) {
  process::Command cmd;
  cmd.program = server.exe;
  cmd.args = {"status", "--json"};
  process::RunOptions opts;
  opts.cancel = ctx.cancelled.get();  // a dropped call leaves no child behind
  auto result = process::run(cmd, opts);
  if (!result) return one_text(fmt::format("Could not start Brisquel: {}", result.error()), true);
  if (result->stdout_text.empty()) {
    return one_text(fmt::format("status produced no output (exit {})", exit_status_text(result->exit_code)), true);
  }
  return one_text(json::utf8_lossy(result->stdout_text), false);
}

void push_option(std::vector<std::string>& args, std::string_view flag, const std::optional<std::string>& value) {
  if (!value) return;
  args.emplace_back(flag);
  args.push_back(*value);
}

std::string expand_home(std::string_view path, const std::optional<std::string>& home) {
  if (path.empty()) return {};
  if (!home || path.front() != '~') return std::string(path);
  if (path == "~" || path == "~/") return *home;
  if (path.starts_with("~/")) {
    std::string out = *home;
    if (!out.ends_with('/')) out.push_back('/');
    out.append(path.substr(2));
    return out;
  }
  return std::string(path);  // ~user/... stays as it is
}

std::vector<std::string> batch_child_args(const ProcessPhotosArgs& a, const std::string& report_path,
                                          const std::optional<std::string>& home) {
  std::vector<std::string> args = {"batch", "--json", "--report-file", report_path, "--time-budget", "40"};
  auto text = [](const std::optional<uint32_t>& n) -> std::optional<std::string> {
    return n ? std::optional(std::to_string(*n)) : std::nullopt;
  };
  auto on_off = [](const std::optional<bool>& b) -> std::optional<std::string> {
    return b ? std::optional<std::string>(*b ? "on" : "off") : std::nullopt;
  };
  push_option(args, "--out", a.output_dir ? std::optional(expand_home(*a.output_dir, home)) : std::nullopt);
  push_option(args, "--preset", a.preset);
  push_option(args, "--bg", a.background);
  push_option(args, "--format", a.format);
  push_option(args, "--quality", text(a.quality));
  push_option(args, "--model", a.model);
  push_option(args, "--shadow", on_off(a.shadow));
  push_option(args, "--lighting", on_off(a.lighting));
  push_option(args, "--fill", text(a.fill));
  if (a.skip_existing.value_or(false)) args.emplace_back("--skip-existing");
  args.emplace_back("--");
  for (const auto& p : a.paths) args.push_back(expand_home(p, home));
  return args;
}

ToolResult report_result(const std::string& report, std::atomic<uint64_t>& gpu_full_streak) {
  auto parsed = json::parse(report);
  const bool gpu_full_nothing_done = parsed && parsed->is_object() && parsed->contains("stop_reason") &&
                                     (*parsed)["stop_reason"] == "gpu_memory_full" && parsed->contains("processed") &&
                                     (*parsed)["processed"].is_number_integer() && (*parsed)["processed"] == 0;
  if (gpu_full_nothing_done) {
    if (gpu_full_streak.fetch_add(1) + 1 >= 2) return ToolResult{{std::string(kGpuStillFull), report}, true};
  } else {
    gpu_full_streak.store(0);
  }
  bool is_error = false;
  if (parsed && parsed->is_object() && parsed->contains("ok") && (*parsed)["ok"] == false) {
    const auto outputs = parsed->find("outputs");
    const bool has_outputs = outputs != parsed->end() && outputs->is_array() && !outputs->empty();
    is_error = !has_outputs;
  }
  return one_text(report, is_error);
}

ToolResult process_photos_tool(McpServer& server, RequestContext& ctx, const ProcessPhotosArgs& args) {
  auto guard = server.batch_lock->lock();
  if (ctx.cancelled->load()) {
    return one_text("The request was cancelled before the batch started; nothing was processed.", true);
  }

  // The report lives in a private folder of its own.
  std::string folder_template = (server.temp_dir / "brisquel-mcp-XXXXXX").string();
  if (::mkdtemp(folder_template.data()) == nullptr) {
    return one_text(fmt::format("Could not start Brisquel: {}", os_error_text(errno)), true);
  }
  const std::filesystem::path folder = folder_template;
  const std::filesystem::path report_path = folder / fmt::format("brisquel-report-{}.json", uuid::random_v4());

  process::Command cmd;
  cmd.program = server.exe;
  cmd.args = batch_child_args(args, report_path.string(), server.home);
  cmd.stdout_mode = process::Output::Null;
  cmd.stderr_mode = process::Output::Capture;
  auto child = process::spawn(cmd);
  if (!child) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return one_text(fmt::format("Could not start Brisquel: {}", child.error()), true);
  }

  std::optional<int> exit_code;
  bool report_ok = false;
  std::string report;
  try {
    process::RunOptions opts;
    opts.keep_stderr = false;
    opts.keep_stdout = false;
    // A cancelled call stops its batch as Ctrl+C would: the photo being made is finished, the rest left.
    opts.cancel = ctx.cancelled.get();
    opts.cancel_signal = SIGINT;
    opts.cancel_grace = server.cancel_grace;
    opts.on_stderr_line = [&](std::string_view line) {
      if (!ctx.progress_token || !ctx.send || ctx.cancelled->load()) return;
      auto event = json::parse(line);
      if (!event || !event->is_object() || !event->contains("event") || (*event)["event"] != "photo_done") return;
      const json::Value& e = *event;
      json::Value params{{"progressToken", *ctx.progress_token},
                         {"progress", e.contains("index") && e["index"].is_number() ? e["index"].get<double>() : 0.0}};
      if (e.contains("total") && e["total"].is_number()) params["total"] = e["total"].get<double>();
      if (e.contains("input") && e["input"].is_string()) params["message"] = e["input"];
      ctx.send(json::Value{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}});
    };
    auto finished = process::finish(*child, opts);
    if (finished) exit_code = finished->exit_code;
    report = read_whole_file(report_path, report_ok);
    if (report_ok && !json::is_valid_utf8(report)) report_ok = false;
  } catch (const std::exception& e) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return one_text(fmt::format("The Brisquel batch task failed: {}", e.what()), true);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  guard.release();

  if (!report_ok) {
    server.gpu_full_streak->store(0);
    return one_text(fmt::format("Brisquel stopped without a report (exit status {}). Call `status`, then call "
                                "process_photos again with skip_existing: true.",
                                exit_status_text(exit_code)),
                    true);
  }
  return report_result(report, *server.gpu_full_streak);
}

namespace {

// Writes whole messages, one per line, never interleaved.
struct Output {
  int fd;
  std::mutex mutex;
  // False once a write failed: the client is gone.
  bool send(const json::Value& message) {
    std::string line = json::to_compact(message);
    line.push_back('\n');
    std::lock_guard g(mutex);
    return write_all(fd, line).has_value();
  }
};

json::Value error_response(const json::Value& id, int code, std::string_view message) {
  return json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::Value{{"code", code}, {"message", message}}}};
}

// Requests being answered, with their cancellation signals by the id's JSON text.
struct InFlight {
  std::mutex mutex;
  std::condition_variable done;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancels;
  int running = 0;  // tool calls on threads of their own

  void cancel_all() {
    std::lock_guard g(mutex);
    for (auto& [id, flag] : cancels) flag->store(true);
  }
};

// Where the answer to one request goes: straight out, or into the array answering its batch.
using Deliver = std::function<void(std::optional<json::Value> response)>;

// Collects the answers of one batch and sends them as one array once every element is done.
struct BatchAnswers {
  std::mutex mutex;
  size_t pending = 0;
  json::Value responses = json::Value::array();
  std::function<void(const json::Value&)> send;

  void add(std::optional<json::Value> response) {
    std::lock_guard g(mutex);
    if (response) responses.push_back(std::move(*response));
    if (--pending == 0 && !responses.empty()) send(responses);
  }
};

bool valid_id(const json::Value& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

bool batches_allowed(std::string_view protocol_version) {
  // JSON-RPC batches came with 2025-03-26 (2024-11-05 takes JSON-RPC as it is) and were dropped by 2025-06-18.
  return protocol_version == "2024-11-05" || protocol_version == "2025-03-26";
}

void serve(McpServer& server, int in_fd, int out_fd, const ServeOptions& options) {
  auto out = std::make_shared<Output>();
  out->fd = out_fd;
  auto in_flight = std::make_shared<InFlight>();
  // A client that stopped reading wants no more answers: running calls stop their children.
  auto send = [out, in_flight](const json::Value& message) {
    if (!out->send(message)) in_flight->cancel_all();
  };
  std::optional<std::string> protocol_version;  // once `initialize` was answered

  auto respond = [in_flight](const json::Value& id, std::expected<json::Value, RpcError> answer,
                             const Deliver& deliver) {
    const std::string key = json::to_compact(id);
    bool cancelled = false;
    {
      std::lock_guard g(in_flight->mutex);
      if (auto it = in_flight->cancels.find(key); it != in_flight->cancels.end()) {
        cancelled = it->second->load();
        in_flight->cancels.erase(it);
      }
    }
    if (cancelled) return deliver(std::nullopt);  // a cancelled request gets no response
    if (answer) return deliver(json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(*answer)}});
    deliver(error_response(id, answer.error().code, answer.error().message));
  };

  auto handle_message = [&](const json::Value& m, const Deliver& deliver, bool in_batch) {
    if (m.is_object() && !m.contains("method") && (m.contains("result") || m.contains("error"))) {
      return deliver(std::nullopt);  // a response to us: none expected
    }
    const bool has_id = m.is_object() && m.contains("id");
    const json::Value id = has_id && valid_id(m["id"]) ? m["id"] : json::Value(nullptr);
    if (!m.is_object() || !m.contains("jsonrpc") || m["jsonrpc"] != "2.0" || !m.contains("method") ||
        !m["method"].is_string() || (has_id && !valid_id(m["id"]))) {
      return deliver(error_response(id, -32600, "Invalid Request"));
    }
    const std::string method = m["method"].get<std::string>();
    const json::Value params = m.contains("params") ? m["params"] : json::Value::object();
    if (!has_id) {  // a notification
      if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
        std::lock_guard g(in_flight->mutex);
        if (auto it = in_flight->cancels.find(json::to_compact(params["requestId"])); it != in_flight->cancels.end()) {
          it->second->store(true);
        }
      }
      return deliver(std::nullopt);
    }
    if (in_batch && method == "initialize") {
      return deliver(error_response(id, -32600, "initialize must not be part of a batch"));
    }
    RequestContext ctx;
    ctx.id = id;
    ctx.send = send;
    if (params.is_object() && params.contains("_meta") && params["_meta"].is_object() &&
        params["_meta"].contains("progressToken")) {
      const json::Value& token = params["_meta"]["progressToken"];
      if (token.is_string() || token.is_number_integer()) ctx.progress_token = token;
    }
    {
      std::lock_guard g(in_flight->mutex);
      in_flight->cancels[json::to_compact(ctx.id)] = ctx.cancelled;
    }
    if (method != "tools/call") {
      auto answer = handle_mcp_request(server, method, params, ctx);
      if (method == "initialize" && answer) protocol_version = (*answer)["protocolVersion"].get<std::string>();
      return respond(ctx.id, std::move(answer), deliver);
    }
    {
      std::lock_guard g(in_flight->mutex);
      ++in_flight->running;
    }
    std::thread([&server, respond, deliver, in_flight, method, params, ctx]() mutable {
      std::expected<json::Value, RpcError> answer;
      try {
        answer = handle_mcp_request(server, method, params, ctx);
      } catch (const std::exception& e) {
        answer = std::unexpected(RpcError{-32603, e.what()});
      }
      respond(ctx.id, std::move(answer), deliver);
      std::lock_guard g(in_flight->mutex);
      --in_flight->running;
      in_flight->done.notify_all();
    }).detach();
  };

  const Deliver straight_out = [send](std::optional<json::Value> response) {
    if (response) send(*response);
  };

  auto handle_line = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto message = json::parse(line);
    if (!message) return send(error_response(nullptr, -32700, "Parse error"));
    if (!message->is_array()) return handle_message(*message, straight_out, false);
    if (message->empty()) return send(error_response(nullptr, -32600, "Invalid Request"));
    if (!protocol_version || !batches_allowed(*protocol_version)) {
      return send(error_response(nullptr, -32600,
                                 fmt::format("Batch requests are not supported by protocol revision {}",
                                             protocol_version.value_or("(none)"))));
    }
    auto batch = std::make_shared<BatchAnswers>();
    batch->pending = message->size();
    batch->send = send;
    const Deliver into_batch = [batch](std::optional<json::Value> response) { batch->add(std::move(response)); };
    for (const auto& element : *message) handle_message(element, into_batch, true);
  };

  auto oversized = [&] {
    send(error_response(nullptr, -32600,
                        fmt::format("Request too large: a message may hold at most {} bytes", options.max_line_bytes)));
  };

  // `scanned` is where the newline search resumes, so a long line is searched once, not once per read.
  std::string pending;
  size_t scanned = 0;
  bool skipping = false;  // the rest of an oversized line is dropped up to its newline
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; start = scanned = nl + 1) {
      if (skipping) {
        skipping = false;
      } else if (nl - start > options.max_line_bytes) {
        oversized();
      } else {
        handle_line(std::string_view(pending).substr(start, nl - start));
      }
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (!skipping && pending.size() > options.max_line_bytes) {
      oversized();
      skipping = true;
    }
    if (skipping) {
      pending.clear();
      scanned = 0;
    }
  }
  if (!pending.empty()) handle_line(pending);

  // Closed input: the calls still running finish and write their answers first.
  std::unique_lock g(in_flight->mutex);
  in_flight->done.wait(g, [&] { return in_flight->running == 0; });
}

int run_mcp_command() {
  auto exe = paths::executable_path();
  if (!exe) {
    logging::error(kTarget, "[mcp] cannot find own executable: {}", exe.error());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The server lives until the process ends.
  auto* server = new McpServer(new_mcp_server(std::move(*exe)));
  serve(*server, STDIN_FILENO, STDOUT_FILENO);
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace brisquel::headless::mcp
