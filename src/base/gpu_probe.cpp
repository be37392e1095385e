/*
 * Runs the driver's tool as a child process and picks single values out of its text. The queries
 * all go through run_gpu_tool, which turns a missing program or a failed run into an empty
 * optional that they pass on. Numbers must then parse in full, so an error message printed in
 * place of a value is not mistaken for one.
 */
#include "base/gpu_probe.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace brisquel::gpu_probe {
namespace {

// An unsigned 32-bit decimal number with an optional leading "+" and nothing else.
std::optional<uint32_t> parse_u32(std::string_view s) {
  // from_chars takes no leading plus, so one is removed here; a second one still fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The pointer test refuses trailing text such as "12x"; the error code covers overflow, as with
  // 4294967296.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Without a dot, find gives npos and substr keeps the whole text, so "12" and "12.6" both yield
// "12".
std::string_view major_part(std::string_view version) { return version.substr(0, version.find('.')); }

// A decimal float: optional sign, digits with an optional fraction and exponent, or the words inf, infinity,
// nan; nothing else around it.
std::optional<float> parse_f32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars would accept the minus left over from "+-1".
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  // from_chars also reads the form "nan(...)", which the parenthesis test keeps out.
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
  float v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> run_gpu_tool(const std::vector<std::string>& args, const GpuTool& tool) {
  auto program = process::find_in_path(tool.program, tool.search_path);
  if (!program) return std::nullopt;
  process::Command cmd;
  cmd.program = *program;
  cmd.args = args;
  cmd.stderr_mode = process::Output::Null;
  cmd.new_process_group = true;
  process::RunOptions opts;
  opts.timeout = tool.timeout;
  auto result = process::run(cmd, opts);
  if (!result || !result->success()) return std::nullopt;
  return json::utf8_lossy(result->stdout_text);
}

void log_vram_usage(std::string_view label, const GpuTool& tool) {
  if (!logging::enabled(logging::Level::Trace, kTarget)) return;
  auto out = run_gpu_tool({"--query-gpu=memory.used,memory.free,memory.total", "--format=csv,noheader,nounits"}, tool);
  if (!out) return;
  const auto line = text::trim(text::first_line(*out));
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const auto comma = line.find(',', start);
    // On the last field comma is npos, and npos - start still exceeds what is left, so substr
    // takes the rest.
    parts.push_back(text::trim(line.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3) return;
  logging::trace(kTarget, "[VRAM] {} — used: {} MB, free: {} MB, total: {} MB", label, parts[0], parts[1], parts[2]);
}

std::optional<std::string> query_gpu_name(const GpuTool& tool) {
  auto out = run_gpu_tool({"--query-gpu=name", "--format=csv,noheader,nounits"}, tool);
  if (!out) return std::nullopt;
  // Trimming the whole output first keeps a leading blank line from being taken as the name.
  const auto trimmed = text::trim(*out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(text::trim(text::first_line(trimmed)));
}

std::optional<float> query_compute_capability(const GpuTool& tool) {
  auto out = run_gpu_tool({"--query-gpu=compute_cap", "--format=csv,noheader,nounits"}, tool);
  if (!out || out->empty()) return std::nullopt;
  auto value = parse_f32(text::trim(text::first_line(*out)));
  if (!value) return std::nullopt;
  logging::info(kTarget, "[hardware] NVIDIA compute capability: {:.1f}", *value);
  return value;
}

std::optional<std::string> parse_driver_cuda_version(std::string_view summary) {
  constexpr std::string_view kField = "CUDA Version:";
  const auto at = summary.find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view token = text::first_word(summary.substr(at + kField.size()));
  if (token.empty()) return std::nullopt;
  while (!token.empty() && token.back() == '|') token.remove_suffix(1);
  // Only the major part has to be a number: "12.6" passes on 12, while "N/A", or a token emptied
  // by the stripping of bars, gives nothing.
  if (!parse_u32(major_part(token))) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> query_driver_cuda_version(const GpuTool& tool) {
  auto out = run_gpu_tool({}, tool);
  if (!out) return std::nullopt;
  auto version = parse_driver_cuda_version(*out);
  logging::info(kTarget, "[hardware] NVIDIA driver CUDA version: {}",
                version ? fmt::format("Some(\"{}\")", *version) : std::string("None"));
  return version;
}

bool driver_supports_cuda12(std::string_view version) {
  auto major = parse_u32(major_part(version));
  // The comparison is numeric, so "9.1" is below 12 although it sorts after it as text. An
  // unreadable version counts as unsupported.
  return major && *major >= 12;
}

}  // namespace brisquel::gpu_probe
