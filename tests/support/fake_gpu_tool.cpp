/*
 * Builds a shell script from a table of canned answers and changes PATH so that a lookup of the
 * tool finds it, or finds nothing. The constructors save the caller's PATH before replacing it and
 * the destructors put it back, so overlapping values must end in reverse order of creation. PATH
 * belongs to the whole process, so child processes started meanwhile inherit the change. The
 * script and its call log share one temporary folder, through which calls() learns what ran.
 */
#include "support/fake_gpu_tool.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brisquel::test {
namespace {

// An unset PATH is kept apart from an empty one, so restore_path() can unset it again.
std::optional<std::string> get_path() {
  if (const char* p = std::getenv("PATH")) return std::string(p);
  return std::nullopt;
}

void restore_path(const std::optional<std::string>& old) {
  if (old)
    setenv("PATH", old->c_str(), 1);
  else
    unsetenv("PATH");
}

// Single-quoted for the shell.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

FakeGpuTool::FakeGpuTool() : old_path(get_path()) {
  answers = typical();
  install();
  // The colon is added only when a PATH existed, because an empty entry after it would mean the
  // current folder.
  const std::string path = dir.path.string() + (old_path ? ":" + *old_path : "");
  setenv("PATH", path.c_str(), 1);
}

FakeGpuTool::~FakeGpuTool() { restore_path(old_path); }

std::map<std::string, FakeGpuTool::Answer> FakeGpuTool::typical() {
  return {
      {"--query-gpu=name", {"NVIDIA GeForce RTX 4070\n"}},
      {"--query-gpu=compute_cap", {"8.9\n"}},
      {"--query-gpu=memory.used,memory.free,memory.total", {"1024, 11264, 12288\n"}},
      {"", {summary_with("12.6     |")}},
  };
}

std::string FakeGpuTool::summary_with(const std::string& cuda_field) {
  return "+-----------------------------------------------------------------------------------------+\n"
         "| NVIDIA-SMI 560.94                 Driver Version: 560.94         CUDA Version: " +
         cuda_field +
         "\n"
         "|-----------------------------------------+------------------------+----------------------+\n"
         "| GPU  Name                  Driver-Model | Bus-Id          Disp.A | Volatile Uncorr. ECC |\n"
         "|   0  NVIDIA GeForce RTX 4070      WDDM  |   00000000:01:00.0  On |                  N/A |\n"
         "+-----------------------------------------+------------------------+----------------------+\n";
}

void FakeGpuTool::install() {
  const auto script = dir.path / "nvidia-smi";
  const auto log = dir.path / "calls.log";
  std::ostringstream s;
  s << "#!/bin/sh\n";
  s << "echo \"$*\" >> " << quoted(log.string()) << "\n";
  // Only the first argument selects an answer; later ones are logged but do not matter.
  s << "case \"$1\" in\n";
  for (const auto& [key, answer] : answers) {
    s << "  " << quoted(key) << ")\n";
    if (answer.sleep_seconds > 0) s << "    sleep " << answer.sleep_seconds << "\n";
    // The '%s' format prints percent signs and backslashes unchanged and adds no newline, so each
    // answer brings its own.
    s << "    printf '%s' " << quoted(answer.out) << "\n";
    s << "    exit " << answer.status << " ;;\n";
  }
  s << "esac\nexit 1\n";
  // Written beside and renamed, so a running test never executes a half-written script.
  const auto tmp = dir.path / "nvidia-smi.tmp";
  {
    // The inner scope closes the file before the rename, since Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << s.str();
  }
  chmod(tmp.c_str(), 0755);
  std::filesystem::rename(tmp, script);
}

std::vector<std::string> FakeGpuTool::calls() const {
  std::vector<std::string> out;
  // Before the first run there is no log, and the failed open gives an empty list.
  std::ifstream f(dir.path / "calls.log");
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

NoGpuTool::NoGpuTool() : old_path(get_path()) { setenv("PATH", dir.path.c_str(), 1); }
NoGpuTool::~NoGpuTool() { restore_path(old_path); }

}  // namespace brisquel::test
