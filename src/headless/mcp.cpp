/*
 * Answers the requests of a tool protocol and does the heavy work in child processes of this same
 * program. A tools/call request is matched by name against the server's router; the function found
 * there parses the arguments, runs its tool and returns a ToolResult, which is wrapped into the
 * reply. For a batch the input paths go to the child in a file, progress comes back line by line
 * on stderr, and the report comes back in a second file. The server holds the state shared between
 * calls: a lock that lets one batch run at a time and a count of successive calls stopped by full
 * GPU memory.
 */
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

#include "base/atomic_file.hpp"
#include "base/logging.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "headless/status.hpp"

namespace brisquel::headless::mcp {
namespace {

constexpr std::string_view kTarget = "brisquel_lib::headless::mcp";
// Only a starting value for mcp_server_info: initialize replaces it with a revision from
// kSpokenVersions, and server/discover removes it in favour of the whole list.
constexpr std::string_view kLatestKnownVersion = "2026-07-28";
// Revisions whose handshake and fields this server speaks, oldest first.
constexpr std::string_view kSpokenVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// The calling program acts on this text, so the field and option names in it must stay in step
// with the report and with process_photos_args_schema. The same resume rules stand in
// kInstructions, and a change to one belongs in both.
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

// report_result puts this text ahead of the report, which still follows as a second text because
// the advice refers to its `remaining`.
constexpr std::string_view kGpuStillFull =
    "GPU memory is still full after two calls in a row that processed nothing. Stop calling process_photos. Ask the "
    "user to close the Brisquel window and other GPU-heavy apps (browsers, games), then continue with the paths in "
    "`remaining` and skip_existing: true.";

ToolResult one_text(std::string text, bool is_error) { return ToolResult{{std::move(text)}, is_error}; }

// The type is a pair such as ["string", "null"], so a client may send an explicit null for an
// option it doesn't want to set.
json::Value optional_schema(std::string_view type, std::string_view description) {
  return json::Value{{"type", json::Value::array({std::string(type), "null"})}, {"description", description}};
}

// In JSON Schema, minimum and maximum apply to numbers only, so null still passes beside the
// bounds.
json::Value bounded_integer_schema(std::string_view description, int minimum, int maximum) {
  json::Value v = optional_schema("integer", description);
  v["format"] = "uint32";
  v["minimum"] = minimum;
  v["maximum"] = maximum;
  return v;
}

// `ok` tells an unreadable file from an empty one, as both give an empty string: a file that can't
// be opened sets it to false, an empty one leaves it true.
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

// Only `paths` is required. Each other option may be left out, and one that is unset in
// ProcessPhotosArgs adds no flag to the child's command line, so the child's own default applies.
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

// A call without arguments is parsed as an empty object, so it takes the same route through the
// parser as any other call.
std::expected<ProcessPhotosArgs, RpcError> extract_process_photos_args(const json::Value* arguments) {
  static const json::Value empty = json::Value::object();
  auto args = process_photos_args_from_json_value(arguments != nullptr ? *arguments : empty);
  // handle_mcp_request recognises this failure by its code and by the exact start of the message,
  // so the wording must be changed in both places together.
  if (!args) return std::unexpected(RpcError{-32602, "failed to deserialize parameters: " + args.error()});
  return std::move(*args);
}

json::Value tool_result_value(const ToolResult& result) {
  json::Value content = json::Value::array();
  for (const auto& text : result.texts) content.push_back(json::Value{{"type", "text"}, {"text", text}});
  return json::Value{{"content", std::move(content)}, {"isError", result.is_error}};
}

// Builds the server with its three tools. The router's order doesn't show to clients, because
// tools/list sorts by name.
McpServer new_mcp_server(std::filesystem::path exe) {
  McpServer server;
  server.exe = std::move(exe);
  // Without a home folder `server.home` stays empty, and expand_home then leaves paths that begin
  // with a tilde as they are.
  if (auto home = paths::home_dir()) server.home = json::utf8_lossy(home->string());
  server.temp_dir = std::filesystem::temp_directory_path();

  json::Value schema = process_photos_args_schema();
  // A wrong root type would be a mistake in process_photos_args_schema and not in a client's
  // input, so the process ends at start-up, before it has answered a request.
  if (!schema.contains("type") || !schema["type"].is_string() || schema["type"] != "object") {
    std::fprintf(stderr, "Invalid input schema for `%s`: %s\n", "ProcessPhotosArgs", "the root type must be object");
    std::abort();
  }
  // The title names an internal type, and the tool entry built below carries a description of its
  // own, so neither key is needed at the schema's root.
  schema.erase("title");
  schema.erase("description");

  // The name is stored twice: as a plain string for the lookup in tools/call, and inside the JSON
  // object that tools/list sends out unchanged.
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

// A revision that is spoken here is echoed back; anything else, an empty string included, gets the
// last entry of the list. "2025-03-26" returns itself, while "2023-01-01" returns "2025-11-25".
// The list must therefore stay sorted with the newest last.
std::string negotiate_protocol_version(std::string_view requested) {
  for (auto v : kSpokenVersions) {
    if (v == requested) return std::string(v);
  }
  return std::string(kSpokenVersions[std::size(kSpokenVersions) - 1]);
}

// Two kinds of failure leave here. An RpcError is a protocol error, for an unknown method or tool,
// whereas a tool that ran and failed gives a normal result with isError set. `params` may be of
// any JSON type, so each branch that reads it tests for an object first.
std::expected<json::Value, RpcError> handle_mcp_request(McpServer& server, std::string_view method,
                                                        const json::Value& params, RequestContext& ctx) {
  if (method == "initialize") {
    json::Value info = mcp_server_info();
    // An absent or non-string version leaves this empty; it matches no spoken revision, so the
    // client is offered the newest one.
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
    // Pointers are sorted, not the entries, so the router itself keeps its order and no entry is
    // copied for the sort. The reply lists list_presets, process_photos, status.
    for (const auto& t : server.router) tools.push_back(&t);
    std::sort(tools.begin(), tools.end(), [](const ToolEntry* a, const ToolEntry* b) { return a->name < b->name; });
    json::Value list = json::Value::array();
    for (const auto* t : tools) list.push_back(t->description);
    return json::Value{{"tools", std::move(list)}};
  }
  if (method == "tools/call") {
    // An absent or non-string name stays empty, matches no entry and ends in the "tool not found"
    // error below.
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
    // Absent and null arguments both become a null pointer, which extract_process_photos_args
    // reads as an empty object.
    if (params.is_object() && params.contains("arguments") && !params["arguments"].is_null()) {
      arguments = &params["arguments"];
    }
    auto result = tool->function(server, arguments, ctx);
    if (!result) {
      // Bad arguments are returned as a tool result, because a client passes results on to the
      // model that wrote the call, and the model can then correct it. Other errors stay protocol
      // errors.
      if (result.error().code == -32602 && result.error().message.starts_with("failed to deserialize parameters:")) {
        return tool_result_value(one_text(result.error().message, true));
      }
      return std::unexpected(result.error());
    }
    return tool_result_value(*result);
  }
  // Only tools are announced as a capability, yet a client that asks for completions, prompts or
  // resources anyway gets a valid empty answer instead of "method not found".
  if (method == "completion/complete")
    return json::Value{{"completion", json::Value{{"values", json::Value::array()}}}};
  if (method == "prompts/list") return json::Value{{"prompts", json::Value::array()}};
  if (method == "resources/list") return json::Value{{"resources", json::Value::array()}};
  if (method == "resources/templates/list") return json::Value{{"resourceTemplates", json::Value::array()}};
  if (method == "server/discover") {
    json::Value info = mcp_server_info();
    json::Value versions = json::Value::array();
    for (auto v : kSpokenVersions) versions.push_back(v);
    // Discovery offers every spoken revision and settles on none, so the single version gives way
    // to the list.
    info.erase("protocolVersion");
    info["supportedVersions"] = std::move(versions);
    return info;
  }
  return std::unexpected(RpcError{-32601, std::string(method)});
}

ToolResult list_presets_tool() { return one_text(presets_json(), false); }

// Gives "Some(2)" for exit code 2 and "None" when there is no code, for instance because waiting
// for the child failed.
std::string exit_status_text(std::optional<int> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Runs the program's own status command and passes its JSON on. It doesn't take the batch lock, so
// it can answer while a batch is running. The exit code matters only when nothing was printed: a
// status that reports problems is still a successful answer, since its text says what to fix.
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
  // The text goes into a JSON reply, which must be valid UTF-8, so stray bytes are replaced.
  return one_text(json::utf8_lossy(result->stdout_text), false);
}

// Flag and value become two separate arguments, so a value with spaces or quotes needs no
// escaping. An unset value adds neither of them.
void push_option(std::vector<std::string>& args, std::string_view flag, const std::optional<std::string>& value) {
  if (!value) return;
  args.emplace_back(flag);
  args.push_back(*value);
}

// Paths arrive as JSON strings, so no shell has expanded the tilde. With the home folder /home/u,
// "~/a.jpg" becomes "/home/u/a.jpg".
std::string expand_home(std::string_view path, const std::optional<std::string>& home) {
  if (path.empty()) return {};
  if (!home || path.front() != '~') return std::string(path);
  if (path == "~" || path == "~/") return *home;
  if (path.starts_with("~/")) {
    std::string out = *home;
    // A home folder that already ends in a slash gets no second one: with "/" as home, "~/a.jpg"
    // becomes "/a.jpg".
    if (!out.ends_with('/')) out.push_back('/');
    out.append(path.substr(2));
    return out;
  }
  return std::string(path);  // ~user/... stays as it is
}

// Each path is followed by a NUL, the last one too, because a file name may hold a line break but
// not a NUL. Two photos give "a.jpg", NUL, "b.jpg", NUL.
std::string batch_input_list(const ProcessPhotosArgs& a, const std::optional<std::string>& home) {
  std::string list;
  for (const auto& p : a.paths) {
    list += expand_home(p, home);
    list.push_back('\0');
  }
  return list;
}

// Turns the parsed options into the child's command line. `input_list` is the path of the file
// holding the output of batch_input_list, not the list itself. The time budget makes a long batch
// stop between photos, so that the call returns a report whose `remaining` the client sends again.
std::vector<std::string> batch_child_args(const ProcessPhotosArgs& a, const std::string& report_path,
                                          const std::string& input_list, const std::optional<std::string>& home) {
  std::vector<std::string> args = {"batch",         "--json", "--report-file", report_path,
                                   "--time-budget", "40",     "--input-list",  input_list};
  auto text = [](const std::optional<uint32_t>& n) -> std::optional<std::string> {
    return n ? std::optional(std::to_string(*n)) : std::nullopt;
  };
  // Three states are kept apart: true sends "on", false sends "off", and unset sends nothing,
  // which leaves the choice to the child.
  auto on_off = [](const std::optional<bool>& b) -> std::optional<std::string> {
    return b ? std::optional<std::string>(*b ? "on" : "off") : std::nullopt;
  };
  // The output folder needs the same tilde expansion as the inputs.
  push_option(args, "--out", a.output_dir ? std::optional(expand_home(*a.output_dir, home)) : std::nullopt);
  push_option(args, "--preset", a.preset);
  push_option(args, "--bg", a.background);
  push_option(args, "--format", a.format);
  push_option(args, "--quality", text(a.quality));
  push_option(args, "--model", a.model);
  push_option(args, "--shadow", on_off(a.shadow));
  push_option(args, "--lighting", on_off(a.lighting));
  push_option(args, "--fill", text(a.fill));
  // This flag takes no value, so false and unset come to the same thing.
  if (a.skip_existing.value_or(false)) args.emplace_back("--skip-existing");
  return args;
}

// Decides whether a finished batch's report is a success for the client, and counts calls in a row
// that GPU memory stopped before a single photo was done. The count lives in the server, because
// each batch is a new process and can't know about the one before.
ToolResult report_result(const std::string& report, std::atomic<uint64_t>& gpu_full_streak) {
  auto parsed = json::parse(report);
  const bool gpu_full_nothing_done = parsed && parsed->is_object() && parsed->contains("stop_reason") &&
                                     (*parsed)["stop_reason"] == "gpu_memory_full" && parsed->contains("processed") &&
                                     (*parsed)["processed"].is_number_integer() && (*parsed)["processed"] == 0;
  if (gpu_full_nothing_done) {
    // fetch_add returns the old value, hence the + 1. The first such call gives 0 + 1 = 1 and its
    // report goes the usual way; the second gives 1 + 1 = 2 and is returned as an error with the
    // advice to stop. The count isn't cleared here, so further calls of this kind get the same
    // advice.
    if (gpu_full_streak.fetch_add(1) + 1 >= 2) return ToolResult{{std::string(kGpuStillFull), report}, true};
  } else {
    // A report of another kind, even one with failures, breaks the row, so the next full-memory
    // call counts as the first again.
    gpu_full_streak.store(0);
  }
  bool is_error = false;
  if (parsed && parsed->is_object() && parsed->contains("ok") && (*parsed)["ok"] == false) {
    const auto outputs = parsed->find("outputs");
    // A batch that failed in part but wrote some photos isn't marked as an error: the client
    // should read its outputs and carry on with `remaining`. Only "ok": false with no outputs is.
    const bool has_outputs = outputs != parsed->end() && outputs->is_array() && !outputs->empty();
    is_error = !has_outputs;
  }
  return one_text(report, is_error);
}

// Runs one batch from start to finish: take the lock, make a temporary folder, write the input
// list, start the child, relay its progress, read its report and remove the folder. Every return
// after the folder is made must remove it first, as no destructor does so.
ToolResult process_photos_tool(McpServer& server, RequestContext& ctx, const ProcessPhotosArgs& args) {
  auto guard = server.batch_lock->lock();
  // The wait for the lock can last as long as another call's batch, so cancelling is checked once
  // it is held and before a folder or a child exists.
  if (ctx.cancelled->load()) {
    return one_text("The request was cancelled before the batch started; nothing was processed.", true);
  }

  // The report lives in a private folder of its own.
  std::string folder_template = (server.temp_dir / "brisquel-mcp-XXXXXX").string();
  // mkdtemp writes the unique name over the X's in place, so the string must be writable and holds
  // the real path only after this call. The folder is open to its owner alone.
  if (::mkdtemp(folder_template.data()) == nullptr) {
    return one_text(fmt::format("Could not start Brisquel: {}", os_error_text(errno)), true);
  }
  const std::filesystem::path folder = folder_template;
  const std::filesystem::path report_path = folder / fmt::format("brisquel-report-{}.json", uuid::random_v4());
  // The paths go in a file beside it: a command line holds only some thousands of them.
  const std::filesystem::path list_path = folder / "inputs";
  if (auto written = atomic_file::write_file(list_path, batch_input_list(args, server.home)); !written) {
    std::error_code ec;
    // With an error code remove_all doesn't throw, so a failed clean-up can't hide the message
    // returned next.
    std::filesystem::remove_all(folder, ec);
    return one_text(fmt::format("Could not start Brisquel: {}", written.error()), true);
  }

  process::Command cmd;
  cmd.program = server.exe;
  cmd.args = batch_child_args(args, report_path.string(), list_path.string(), server.home);
  // The report comes back in a file, and this process's own stdout carries the protocol, so the
  // child's stdout is discarded.
  cmd.stdout_mode = process::Output::Null;
  // With --json the child writes its progress events to stderr, and they are read there line by
  // line.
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
  // A throw while waiting or while relaying progress must not leave the folder behind, and it
  // becomes an ordinary tool error instead of ending the server.
  try {
    process::RunOptions opts;
    // Each stderr line is used as it arrives and isn't needed afterwards, so the output of a long
    // batch isn't gathered in memory.
    opts.keep_stderr = false;
    opts.keep_stdout = false;
    // A cancelled call stops its batch as Ctrl+C would: the photo being made is finished, the rest left.
    opts.cancel = ctx.cancelled.get();
    opts.cancel_signal = SIGINT;
    opts.cancel_grace = server.cancel_grace;
    opts.on_stderr_line = [&](std::string_view line) {
      // Progress is sent only if the client gave a token to match it to its call, and no longer
      // once that call is cancelled.
      if (!ctx.progress_token || !ctx.send || ctx.cancelled->load()) return;
      auto event = json::parse(line);
      // Lines that aren't JSON and events of other kinds are passed over. Only a finished photo
      // moves the progress: index 3 of total 10 is sent as progress 3, total 10, with the photo's
      // path as the message.
      if (!event || !event->is_object() || !event->contains("event") || (*event)["event"] != "photo_done") return;
      const json::Value& e = *event;
      json::Value params{{"progressToken", *ctx.progress_token},
                         {"progress", e.contains("index") && e["index"].is_number() ? e["index"].get<double>() : 0.0}};
      if (e.contains("total") && e["total"].is_number()) params["total"] = e["total"].get<double>();
      if (e.contains("input") && e["input"].is_string()) params["message"] = e["input"];
      ctx.send(json::Value{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}});
    };
    auto finished = process::finish(*child, opts);
    // If waiting failed, the code stays empty but the report is read all the same: a child that
    // wrote its report has done its work.
    if (finished) exit_code = finished->exit_code;
    report = read_whole_file(report_path, report_ok);
    // The report is passed on as text inside a JSON reply, so one that isn't valid UTF-8 is
    // treated like no report.
    if (report_ok && !json::is_valid_utf8(report)) report_ok = false;
  } catch (const std::exception& e) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return one_text(fmt::format("The Brisquel batch task failed: {}", exception_text(e)), true);
  }
  std::error_code ec;
  // The report is in memory by now, so the folder can go whatever the outcome.
  std::filesystem::remove_all(folder, ec);
  guard.release();

  if (!report_ok) {
    // A run that left no report says nothing about GPU memory, so it breaks the row of full-memory
    // calls.
    server.gpu_full_streak->store(0);
    return one_text(fmt::format("Brisquel stopped without a report (exit status {}). Call `status`, then call "
                                "process_photos again with skip_existing: true.",
                                exit_status_text(exit_code)),
                    true);
  }
  return report_result(report, *server.gpu_full_streak);
}

// Runs the server on stdin and stdout. The path of the executable is needed before anything else,
// since the status and process_photos tools start it as their child; without it the command ends
// with code 2.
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
  // _exit flushes no stdio buffers and runs no destructors, so the buffers are flushed by hand
  // first. Leaving this way keeps the server object valid for a thread that may still be using it.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace brisquel::headless::mcp
