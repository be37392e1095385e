#pragma once
// A stand-in for the NVIDIA driver tool: an executable script named `nvidia-smi` in a temporary folder that
// is put first on PATH while the value lives. Each query answers with fixed text and exit status; a query
// without an answer exits with status 1. Every run appends its arguments to a log the test can read.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace brisquel::test {

struct FakeGpuTool {
  struct Answer {
    std::string out;
    int status = 0;
    int sleep_seconds = 0;  // waits before answering (for time-out tests)
  };

  TempDir dir;
  std::optional<std::string> old_path;
  // Keyed by the first argument ("--query-gpu=name", "--query-gpu=compute_cap",
  // "--query-gpu=memory.used,memory.free,memory.total"), "" for the summary table run without arguments.
  std::map<std::string, Answer> answers;

  // Puts the script's folder first on PATH (the rest of PATH stays behind it).
  FakeGpuTool();
  // Restores PATH.
  ~FakeGpuTool();

  // A typical single-GPU machine: name, compute capability 8.9, driver summary with CUDA 12.6, memory line.
  static std::map<std::string, Answer> typical();

  // Writes the script for the current answers; call after changing `answers`.
  void install();
  // Arguments of every run so far, one entry per run (arguments joined with single spaces).
  std::vector<std::string> calls() const;

  // A driver summary table as the tool prints it, with `cuda_field` after "CUDA Version:".
  static std::string summary_with(const std::string& cuda_field);
};

// Sets PATH to an empty folder while the value lives: no driver tool can be found.
struct NoGpuTool {
  TempDir dir;
  std::optional<std::string> old_path;
  NoGpuTool();
  ~NoGpuTool();
};

}  // namespace brisquel::test
