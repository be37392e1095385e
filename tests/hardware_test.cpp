#include "base/gpu_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "support/fake_gpu_tool.hpp"

namespace probe = brisquel::gpu_probe;
namespace logging = brisquel::logging;
using brisquel::test::FakeGpuTool;
using brisquel::test::NoGpuTool;
using namespace std::chrono_literals;

namespace {

struct LogCapture {
  std::vector<std::string> lines;
  explicit LogCapture(const char* filter) {
    logging::configure(filter);
    logging::set_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() {
    logging::set_sink({});
    logging::configure("off");
  }
  // Messages (the text after "] ") of every captured line.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(l.find("] ") + 2));
    return out;
  }
};

}  // namespace

TEST(GpuProbe, ReadsNameCapabilityAndDriverVersion) {
  FakeGpuTool tool;
  LogCapture log("info");
  EXPECT_EQ(probe::query_gpu_name(), "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(probe::query_compute_capability(), 8.9f);
  EXPECT_EQ(probe::query_driver_cuda_version(), "12.6");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[hardware] NVIDIA compute capability: 8.9",
                                                      "[hardware] NVIDIA driver CUDA version: Some(\"12.6\")"}));
  EXPECT_EQ(tool.calls(), (std::vector<std::string>{"--query-gpu=name --format=csv,noheader,nounits",
                                                    "--query-gpu=compute_cap --format=csv,noheader,nounits", ""}));
}

TEST(GpuProbe, NameAndCapabilityOutputShapes) {
  struct Row {
    std::string name_out;
    int name_status;
    std::optional<std::string> name;
    std::string cap_out;
    std::optional<float> cap;
  };
  const Row rows[] = {
      // Two GPUs: the first line is the first GPU.
      {"  Tesla T4  \r\nNVIDIA A100\n", 0, "Tesla T4", "7.5\n8.0\n", 7.5f},
      {"\n \n", 0, std::nullopt, "", std::nullopt},
      {"NVIDIA GeForce RTX 5090", 0, "NVIDIA GeForce RTX 5090", "12.0", 12.0f},
      {"GPU", 9, std::nullopt, "[N/A]\n", std::nullopt},
      {"GPU", 0, "GPU", "+7.0\n", 7.0f},
      {"GPU", 0, "GPU", "8.6 x\n", std::nullopt},
  };
  FakeGpuTool tool;
  for (const auto& r : rows) {
    tool.answers["--query-gpu=name"] = {r.name_out, r.name_status};
    tool.answers["--query-gpu=compute_cap"] = {r.cap_out};
    tool.install();
    EXPECT_EQ(probe::query_gpu_name(), r.name) << r.name_out;
    EXPECT_EQ(probe::query_compute_capability(), r.cap) << r.cap_out;
  }
}

TEST(GpuProbe, DriverSummaryVersionField) {
  struct Row {
    std::string summary;
    std::optional<std::string> version;
  };
  const Row rows[] = {
      {FakeGpuTool::summary_with("12.6     |"), "12.6"},
      {FakeGpuTool::summary_with("12.6|"), "12.6"},
      {FakeGpuTool::summary_with("13.0||  |"), "13.0"},
      {FakeGpuTool::summary_with("11.8"), "11.8"},
      {FakeGpuTool::summary_with("+12 |"), "+12"},
      {FakeGpuTool::summary_with("N/A      |"), std::nullopt},
      {FakeGpuTool::summary_with("   "), std::nullopt},
      {"| NVIDIA-SMI 560.94   Driver Version: 560.94 |\n", std::nullopt},
      {"CUDA Version:\n\n 12.4", "12.4"},
      {"CUDA Version: .5", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(probe::parse_driver_cuda_version(r.summary), r.version) << r.summary;

  FakeGpuTool tool;
  tool.answers[""] = {FakeGpuTool::summary_with("N/A |")};
  tool.install();
  LogCapture log("info");
  EXPECT_EQ(probe::query_driver_cuda_version(), std::nullopt);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[hardware] NVIDIA driver CUDA version: None"}));
}

TEST(GpuProbe, DriverSupportsCuda12) {
  const std::pair<const char*, bool> rows[] = {{"12.0", true},   {"13.1", true},  {"12", true},   {"+12.2", true},
                                               {"11.8", false},  {"", false},     {"x.1", false}, {".12", false},
                                               {"-12.0", false}, {"12a.0", false}};
  for (const auto& [v, expected] : rows) EXPECT_EQ(probe::driver_supports_cuda12(v), expected) << v;
}

TEST(GpuProbe, MissingFailingOrHangingToolReadsAsNothing) {
  {
    NoGpuTool none;
    EXPECT_EQ(probe::query_gpu_name(), std::nullopt);
    EXPECT_EQ(probe::query_compute_capability(), std::nullopt);
    EXPECT_EQ(probe::query_driver_cuda_version(), std::nullopt);
  }
  FakeGpuTool tool;
  tool.answers["--query-gpu=name"] = {"NVIDIA GeForce RTX 4070\n", 0, 30};
  tool.answers[""] = {FakeGpuTool::summary_with("12.6 |"), 1};
  tool.install();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(probe::query_gpu_name({.program = "nvidia-smi", .timeout = 300ms, .search_path = std::nullopt}),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Exit status 1 with a well-formed table still reads as nothing.
  EXPECT_EQ(probe::query_driver_cuda_version(), std::nullopt);
}

TEST(VramLog, OnlyWithTraceForItsTarget) {
  FakeGpuTool tool;
  {
    LogCapture log("debug");
    probe::log_vram_usage("app startup");
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(tool.calls().empty()) << "no process may start without trace logging";
  }
  {
    LogCapture log("info,brisquel_lib::hardware=trace");
    probe::log_vram_usage("after BG model load");
    EXPECT_EQ(
        log.messages(),
        (std::vector<std::string>{"[VRAM] after BG model load — used: 1024 MB, free: 11264 MB, total: 12288 MB"}));
    EXPECT_NE(log.lines.at(0).find("TRACE brisquel_lib::hardware]"), std::string::npos);
  }
  const std::string odd_shapes[] = {"1024, 11264\n", "1, 2, 3, 4\n", "", "\n1, 2, 3\n"};
  for (const auto& out : odd_shapes) {
    tool.answers["--query-gpu=memory.used,memory.free,memory.total"] = {out};
    tool.install();
    LogCapture log("trace");
    probe::log_vram_usage("x");
    EXPECT_TRUE(log.lines.empty()) << out;
  }
}
