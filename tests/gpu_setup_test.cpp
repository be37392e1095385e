#include <gtest/gtest.h>

#include <fstream>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "gpu/cuda_runtime.hpp"
#include "gpu/hardware.hpp"
#include "support/fake_gpu_tool.hpp"
#include "support/paths.hpp"

namespace hw = brisquel::hardware;
namespace dl = brisquel::download;
namespace fs = std::filesystem;
using brisquel::GpuSetupState;
using brisquel::models::session::ExecutionProvider;
using brisquel::test::FakeGpuTool;
using brisquel::test::NoGpuTool;
using brisquel::test::TempDir;

namespace {

const dl::GpuLibraryTable& table = dl::linux_gpu_libraries();

struct LogCapture {
  std::vector<std::string> messages;
  explicit LogCapture(const char* filter = "warn") {
    brisquel::logging::configure(filter);
    brisquel::logging::set_sink([this](std::string_view l) { messages.emplace_back(l.substr(l.find("] ") + 2)); });
  }
  ~LogCapture() {
    brisquel::logging::set_sink({});
    brisquel::logging::configure("off");
  }
};

// A data folder with the CUDA runtime and/or cuDNN in place.
struct DataDir {
  TempDir dir;
  fs::path path() const { return dir.path; }

  void save_runtime_version(const std::string& version) {
    brisquel::AppSettings s;
    s.cudaRuntimeVersion = version;
    ASSERT_TRUE(brisquel::settings::save_settings_at(dir.path / "settings.json", s).has_value());
  }
  void put_runtime_files(const std::vector<std::string>& names) {
    fs::create_directories(dl::cuda_runtime_dir_in(dir.path));
    for (const auto& n : names) std::ofstream(dl::cuda_runtime_dir_in(dir.path) / n) << "lib";
  }
  void install_runtime() {
    save_runtime_version("12.9.2");
    put_runtime_files(table.cuda_libraries);
  }
  void install_cudnn() {
    fs::create_directories(dl::cudnn_dir_in(dir.path));
    std::ofstream(dl::cudnn_dir_in(dir.path) / "libcudnn.so.9") << "lib";
  }
  void skip_setup(std::optional<bool> skipped, std::optional<uint32_t> flow) {
    brisquel::AppSettings s;
    s.gpuSetupSkipped = skipped;
    s.gpuSetupSkipFlow = flow;
    ASSERT_TRUE(brisquel::settings::save_settings_at(dir.path / "settings.json", s).has_value());
  }
};

std::string json_of(const GpuSetupState& s) {
  std::string out;
  brisquel::json::Writer w(out);
  brisquel::serialize_gpu_setup_state(w, s);
  return out;
}

}  // namespace

TEST(CudaRuntimeFolder, InstalledNeedsTheVersionAndEveryFile) {
  struct Row {
    const char* what;
    std::optional<std::string> version;
    std::vector<std::string> files;
    bool installed;
  };
  const std::vector<std::string> all = table.cuda_libraries;
  const std::vector<std::string> no_cufft(all.begin(), all.end() - 1);
  const Row rows[] = {
      {"complete", "12.9.2", all, true},        {"cufft missing", "12.9.2", no_cufft, false},
      {"no version", std::nullopt, all, false}, {"other version", "12.9.1", all, false},
      {"version only", "12.9.2", {}, false},
  };
  for (const auto& r : rows) {
    DataDir d;
    if (r.version) d.save_runtime_version(*r.version);
    d.put_runtime_files(r.files);
    EXPECT_EQ(brisquel::cuda_runtime::cuda_runtime_installed(d.path()), r.installed) << r.what;
  }
  EXPECT_FALSE(brisquel::cuda_runtime::cuda_runtime_installed(fs::path()));
}

TEST(GpuSetupState, EveryVerdict) {
  FakeGpuTool tool;
  {
    // Skipped: decided from the flag alone, without running the tool.
    DataDir d;
    const GpuSetupState skipped{GpuSetupState::Skipped{}};
    EXPECT_EQ(hw::gpu_setup_state(d.path(), true), skipped);
    EXPECT_TRUE(tool.calls().empty());
  }
  {
    DataDir d;
    const GpuSetupState nothing{GpuSetupState::NeedsGpuLibs{"NVIDIA GeForce RTX 4070", true, true, false, 1351 + 881}};
    EXPECT_EQ(hw::gpu_setup_state(d.path(), false), nothing);
    d.install_runtime();
    const GpuSetupState cudnn_only{GpuSetupState::NeedsGpuLibs{"NVIDIA GeForce RTX 4070", false, true, false, 881}};
    EXPECT_EQ(hw::gpu_setup_state(d.path(), false), cudnn_only);
    d.install_cudnn();
    const GpuSetupState ready{GpuSetupState::Ready{"NVIDIA GeForce RTX 4070"}};
    EXPECT_EQ(hw::gpu_setup_state(d.path(), false), ready);
    // The Windows table shows its own download sizes.
    const GpuSetupState windows{GpuSetupState::NeedsGpuLibs{"NVIDIA GeForce RTX 4070", true, true, false, 1366}};
    EXPECT_EQ(hw::gpu_setup_state(fs::path(), false, {}, dl::windows_gpu_libraries()), windows);
  }
  DataDir d;
  tool.answers[""] = {FakeGpuTool::summary_with("11.8   |")};
  tool.install();
  const GpuSetupState old_driver{GpuSetupState::DriverTooOld{"NVIDIA GeForce RTX 4070", "11.8"}};
  EXPECT_EQ(hw::gpu_setup_state(d.path(), false), old_driver);
  tool.answers[""] = {"No devices were found\n"};
  tool.install();
  const auto too_old = hw::gpu_setup_state(d.path(), false);
  const GpuSetupState no_version{GpuSetupState::DriverTooOld{"NVIDIA GeForce RTX 4070", std::nullopt}};
  EXPECT_EQ(too_old, no_version);
  const std::string too_old_json =
      "{\"type\":\"DriverTooOld\",\"gpuName\":\"NVIDIA GeForce RTX 4070\",\"driverCudaVersion\":null}";
  EXPECT_EQ(json_of(too_old), too_old_json);

  tool.answers["--query-gpu=name"] = {"", 6};
  tool.install();
  const GpuSetupState no_gpu{GpuSetupState::NoNvidiaGpu{}};
  EXPECT_EQ(hw::gpu_setup_state(d.path(), false), no_gpu);
  NoGpuTool none;
  EXPECT_EQ(json_of(hw::gpu_setup_state(d.path(), false)), "{\"type\":\"NoNvidiaGpu\"}");
}

TEST(GpuSetupState, SkipFlagsFromTheSettings) {
  struct Row {
    std::optional<bool> skipped;
    std::optional<uint32_t> flow;
    bool expected;
  };
  const Row rows[] = {
      {true, 2, true}, {true, std::nullopt, false}, {true, 1, false}, {false, 2, false}, {std::nullopt, 2, false}};
  for (const auto& r : rows) {
    brisquel::AppSettings s;
    s.gpuSetupSkipped = r.skipped;
    s.gpuSetupSkipFlow = r.flow;
    EXPECT_EQ(hw::gpu_setup_skipped(s), r.expected);
  }
}

TEST(GpuInfo, RecommendationFromProvidersAndCapability) {
  struct Row {
    const char* what;
    bool cuda, directml;
    std::optional<std::string> capability;  // none: the tool is missing
    std::string recommended;
    bool fp16;
    bool warned;
  };
  const Row rows[] = {
      {"CUDA, modern GPU", true, false, "8.9", "quality", true, false},
      {"CUDA, capability 7.0", true, false, "7.0", "quality", true, false},
      {"CUDA, old GPU", true, false, "6.1", "fast", false, true},
      {"CUDA, unreadable capability", true, false, "unknown", "fast", false, true},
      {"CUDA, tool missing", true, false, std::nullopt, "fast", false, true},
      {"DirectML only", false, true, "8.9", "quality", true, false},
      {"neither", false, false, "8.9", "fast", false, false},
  };
  for (const auto& r : rows) {
    std::optional<FakeGpuTool> tool;
    std::optional<NoGpuTool> none;
    if (r.capability) {
      tool.emplace();
      tool->answers["--query-gpu=compute_cap"] = {*r.capability + "\n"};
      tool->install();
    } else {
      none.emplace();
    }
    LogCapture log;
    const auto info = hw::detect_gpu_info_with({r.cuda, r.directml});
    EXPECT_EQ(info.has_cuda, r.cuda) << r.what;
    EXPECT_EQ(info.recommended_model, r.recommended) << r.what;
    EXPECT_EQ(info.supports_fp16, r.fp16) << r.what;
    EXPECT_FALSE(info.vram_mb.has_value());
    EXPECT_EQ(info.gpu_name.has_value(), r.capability.has_value()) << r.what;
    EXPECT_EQ(log.messages == std::vector<std::string>{"[hardware] CUDA available but GPU does not support FP16 — will "
                                                       "use FP32 models on CPU"},
              r.warned)
        << r.what;
    if (tool && !r.cuda) {
      // Without CUDA the capability is not asked for.
      EXPECT_EQ(tool->calls(), std::vector<std::string>{"--query-gpu=name --format=csv,noheader,nounits"}) << r.what;
    }
  }
}

TEST(GpuInfo, ThisMachineWithoutTheDriverTool) {
  NoGpuTool none;
  const auto info = hw::detect_gpu_info();
  // The CPU build of ONNX Runtime offers neither CUDA nor DirectML.
  const brisquel::GpuInfo expected{false, std::nullopt, std::nullopt, "fast", false};
  EXPECT_EQ(info, expected);
  const std::string expected_json =
      R"({"hasCuda":false,"gpuName":null,"vramMb":null,"recommendedModel":"fast","supportsFp16":false})";
  EXPECT_EQ(brisquel::serialize_gpu_info(info), expected_json);
}

TEST(GpuDiagnostics, LibraryStatusTexts) {
  EXPECT_EQ(hw::format_lib_status(false, "12.9.2", "boom"), "Not downloaded");
  EXPECT_EQ(hw::format_lib_status(true, "12.9.2", std::nullopt), "Downloaded (12.9.2)");
  EXPECT_EQ(hw::format_lib_status(true, std::nullopt, std::nullopt), "Downloaded");
  EXPECT_EQ(hw::format_lib_status(true, "12.9.2", "no such file"), "Downloaded (12.9.2), failed to load: no such file");
  EXPECT_EQ(hw::format_lib_status(true, std::nullopt, "x"), "Downloaded, failed to load: x");
}

TEST(GpuDiagnostics, ProviderAndStatusRules) {
  struct Row {
    const char* what;
    bool gpu;
    std::string driver;  // the summary's version field
    bool runtime, cudnn;
    bool cuda_provider, directml;
    std::optional<ExecutionProvider> recorded;
    std::string provider, status;
    bool active;
  };
  const Row rows[] = {
      {"all in place", true, "12.6 |", true, true, true, false, std::nullopt, "CUDA (expected)", "GPU Active", true},
      {"pending restart", true, "12.6 |", true, true, false, false, std::nullopt, "CUDA (pending restart)",
       "GPU libraries ready — restart to activate", false},
      {"DirectML", false, "", false, false, false, true, std::nullopt, "DirectML (expected)", "GPU Active", true},
      {"no GPU", false, "", false, false, false, false, std::nullopt, "CPU only", "CPU Mode — No NVIDIA GPU detected",
       false},
      {"runtime missing", true, "12.6 |", false, false, true, false, std::nullopt, "CPU only",
       "CPU Mode — CUDA runtime not downloaded", false},
      {"old driver", true, "11.8 |", false, false, true, false, std::nullopt, "CPU only",
       "CPU Mode — NVIDIA driver too old (needs CUDA 12 support)", false},
      {"cuDNN missing", true, "12.6 |", true, false, true, false, std::nullopt, "CPU only",
       "CPU Mode — cuDNN not downloaded", false},
      {"runtime but no GPU", false, "", true, false, true, false, std::nullopt, "CPU only",
       "CPU Mode — No NVIDIA GPU detected", false},
      {"runtime, old driver", true, "11.8 |", true, true, true, false, std::nullopt, "CPU only",
       "CPU Mode — NVIDIA driver too old (needs CUDA 12 support)", false},
      {"CPU fallback while CUDA expected", true, "12.6 |", true, true, true, false, ExecutionProvider::Cpu, "CPU",
       "CPU Mode — CUDA failed to start (see log)", false},
      {"CPU fallback while DirectML expected", false, "", false, false, false, true, ExecutionProvider::Cpu, "CPU",
       "GPU Active", false},
      {"session on CUDA", true, "12.6 |", false, false, true, false, ExecutionProvider::Cuda, "CUDA", "GPU Active",
       true},
      {"session on DirectML", false, "", false, false, false, false, ExecutionProvider::DirectMl, "DirectML",
       "GPU Active", true},
  };
  for (const auto& r : rows) {
    std::optional<FakeGpuTool> tool;
    std::optional<NoGpuTool> none;
    if (r.gpu) {
      tool.emplace();
      tool->answers[""] = {FakeGpuTool::summary_with(r.driver)};
      tool->install();
    } else {
      none.emplace();
    }
    DataDir d;
    if (r.runtime) d.install_runtime();
    if (r.cudnn) d.install_cudnn();
    hw::RuntimeFacts facts{{r.cuda_provider, r.directml}, r.recorded, "1.29.0"};
    const auto diag = hw::gpu_diagnostics_with(d.path(), facts);
    EXPECT_EQ(diag.provider, r.provider) << r.what;
    EXPECT_EQ(diag.status, r.status) << r.what;
    EXPECT_EQ(diag.gpu_active, r.active) << r.what;
    EXPECT_EQ(diag.ort_cuda_status,
              r.cuda_provider ? "Ready (1.29.0)" : "Not part of this build (ONNX Runtime 1.29.0 runs on the CPU)")
        << r.what;
    EXPECT_EQ(diag.compute_capability, r.gpu ? std::optional<std::string>("8.9") : std::nullopt) << r.what;
  }
}

// A build whose runtime has no CUDA provider library says so, whatever has been downloaded, and never promises that a
// download or a restart would help.
TEST(GpuDiagnostics, CudaProviderNotPartOfThisBuild) {
  struct Row {
    const char* what;
    bool gpu;
    bool runtime_and_cudnn;
    bool listed;
    std::string status;
  };
  const Row rows[] = {
      {"GPU, nothing downloaded", true, false, false, "CPU Mode — the CUDA provider is not part of this build"},
      {"GPU, libraries downloaded", true, true, true, "CPU Mode — the CUDA provider is not part of this build"},
      {"no GPU", false, false, false, "CPU Mode — No NVIDIA GPU detected"},
  };
  for (const auto& r : rows) {
    std::optional<FakeGpuTool> tool;
    std::optional<NoGpuTool> none;
    if (r.gpu) {
      tool.emplace();
      tool->answers[""] = {FakeGpuTool::summary_with("12.6 |")};
      tool->install();
    } else {
      none.emplace();
    }
    DataDir d;
    if (r.runtime_and_cudnn) {
      d.install_runtime();
      d.install_cudnn();
    }
    hw::RuntimeFacts facts{{r.listed, false}, std::nullopt, "1.29.0", false};
    const auto diag = hw::gpu_diagnostics_with(d.path(), facts);
    EXPECT_EQ(diag.ort_cuda_status, "Not part of this build (ONNX Runtime 1.29.0 runs on the CPU)") << r.what;
    EXPECT_EQ(diag.provider, "CPU only") << r.what;
    EXPECT_EQ(diag.status, r.status) << r.what;
    EXPECT_FALSE(diag.gpu_active) << r.what;
  }
  // This machine's runtime is the CPU build from the installer: no provider library beside it.
  const auto here = hw::current_runtime_facts();
  EXPECT_FALSE(here.cuda_library);
  EXPECT_FALSE(here.ort_version.empty());
}

TEST(GpuDiagnostics, PreloadErrorsSettingsAndJson) {
  FakeGpuTool tool;
  DataDir d;
  d.install_runtime();
  d.skip_setup(true, 2);  // merged into the same settings.json
  brisquel::cuda_runtime::record_gpu_preload_errors("Failed to preload `libcudart.so.12`: invalid ELF header",
                                                    "ignored: not present");
  const auto diag = hw::gpu_diagnostics_with(d.path(), {{true, false}, std::nullopt, "1.29.0"});
  brisquel::cuda_runtime::record_gpu_preload_errors(std::nullopt, std::nullopt);
  EXPECT_EQ(diag.cuda_runtime_status,
            "Downloaded (12.9.2), failed to load: Failed to preload `libcudart.so.12`: invalid ELF header");
  EXPECT_EQ(diag.cudnn_status, "Not downloaded");
  EXPECT_TRUE(diag.setup_skipped);
  const std::string expected_json =
      R"x({"gpuName":"NVIDIA GeForce RTX 4070","provider":"CPU only","driverCudaVersion":"12.6",)x"
      R"x("cudaRuntimeStatus":"Downloaded (12.9.2), failed to load: Failed to preload `libcudart.so.12`: )x"
      R"x(invalid ELF header","cudnnStatus":"Not downloaded","ortCudaStatus":"Ready (1.29.0)",)x"
      R"x("computeCapability":"8.9","status":"CPU Mode — cuDNN not downloaded","gpuActive":false,)x"
      R"x("setupSkipped":true})x";
  EXPECT_EQ(brisquel::serialize_gpu_diagnostics(diag), expected_json);
}

TEST(GpuDiagnostics, NoDataFolderLooksNothingUpInTheWorkingFolder) {
  // A working folder that holds what a data folder would: none of it may count.
  DataDir cwd_data;
  cwd_data.install_runtime();
  cwd_data.install_cudnn();
  cwd_data.skip_setup(true, 2);
  const auto old = fs::current_path();
  fs::current_path(cwd_data.path());
  NoGpuTool none;
  const auto diag = hw::gpu_diagnostics_with(fs::path(), {{false, false}, std::nullopt, "1.29.0"});
  const auto libs = hw::gpu_libs_present(fs::path());
  fs::current_path(old);
  EXPECT_EQ(diag.cuda_runtime_status, "Not downloaded");
  EXPECT_EQ(diag.cudnn_status, "Not downloaded");
  EXPECT_FALSE(diag.setup_skipped);
  EXPECT_FALSE(libs.cuda_runtime || libs.cudnn);
}
