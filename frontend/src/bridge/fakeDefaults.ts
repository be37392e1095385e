import type { FakeBackend, FakeHandler } from "./fake";
import type { AppSettings, ModelCatalogueEntry } from "../records";

export const FAKE_CATALOGUE: ModelCatalogueEntry[] = [
  { id: "birefnet-full", name: "Quality (BiRefNet Full)", description: "Best quality, 490 MB, requires GPU with 2GB+ VRAM", url: "https://models.invalid/birefnet-full.onnx", sizeMb: 490, sha256: null },
  { id: "ben2", name: "Balanced (BEN2)", description: "Strong quality, 235 MB, good balance of speed and accuracy, requires GPU", url: "https://models.invalid/ben2.onnx", sizeMb: 235, sha256: null },
  { id: "birefnet-lite", name: "Fast (BiRefNet Lite)", description: "Good quality, 115 MB, fastest inference, requires GPU", url: "https://models.invalid/birefnet-lite.onnx", sizeMb: 115, sha256: null },
  { id: "birefnet-full-fp32", name: "Quality FP32 (BiRefNet Full)", description: "Best quality, 928 MB, works on CPU and GPU", url: "https://models.invalid/birefnet-full-fp32.onnx", sizeMb: 928, sha256: null },
  { id: "birefnet-lite-fp32", name: "Fast FP32 (BiRefNet Lite)", description: "Good quality, 224 MB, works on CPU and GPU", url: "https://models.invalid/birefnet-lite-fp32.onnx", sizeMb: 224, sha256: null },
  { id: "ben2-fp32", name: "Balanced FP32 (BEN2)", description: "Strong quality, 450 MB, works on CPU and GPU", url: "https://models.invalid/ben2-fp32.onnx", sizeMb: 450, sha256: null },
  { id: "realesrgan-x4", name: "Upscaler", description: "Four-times upscaling", url: "https://models.invalid/realesrgan-x4.onnx", sizeMb: 67, sha256: null },
  { id: "depth-anything-v2-small", name: "Depth", description: "Depth for realistic shadows", url: "https://models.invalid/depth.onnx", sizeMb: 99, sha256: null },
];

// A back end without a GPU whose models download at once; tests lay their own handlers over it.
export function fakeDefaults(): Record<string, FakeHandler> {
  const settings: Record<string, unknown> = {};
  const downloaded = new Set<string>();
  return {
    load_settings: () => structuredClone(settings) as AppSettings,
    save_settings: (a) => {
      for (const [k, v] of Object.entries((a.settings ?? {}) as Record<string, unknown>)) {
        if (v !== null && v !== undefined) settings[k] = v;
      }
      return null;
    },
    check_gpu_setup: () => ({ type: "NoNvidiaGpu" }),
    gpu_diagnostics_cmd: () => ({
      gpuName: null,
      provider: "CPU",
      driverCudaVersion: null,
      cudaRuntimeStatus: "Not installed",
      cudnnStatus: "Not installed",
      ortCudaStatus: "Not available",
      computeCapability: null,
      status: "Running on CPU",
      gpuActive: false,
      setupSkipped: false,
    }),
    detect_hardware: () => ({ hasCuda: false, gpuName: null, vramMb: null, recommendedModel: "fast", supportsFp16: false }),
    get_available_models: () => structuredClone(FAKE_CATALOGUE),
    check_models: () => FAKE_CATALOGUE.map((m) => [m.id, downloaded.has(m.id)]),
    models_folder: () => "/home/seller/.local/share/com.brisquel.desktop/models",
    download_model_cmd: (a, fake: FakeBackend) => {
      const id = String(a.modelId);
      fake.emit("model-download-progress", { modelId: id, downloadedBytes: 1048576, totalBytes: 1048576, percent: 100 });
      downloaded.add(id);
      return null;
    },
    preload_bg_model: () => null,
    clear_all_preview_caches: () => null,
    reset_gpu_setup: () => null,
    skip_gpu_setup: () => null,
    download_gpu_libs_cmd: () => null,
    launch_paths: () => [],
    agent_setup_info: () => ({
      cliPath: "/opt/brisquel/brisquel-cli",
      mcpPath: "/opt/brisquel/Brisquel",
      claudeCodeSnippet: "Run /opt/brisquel/brisquel-cli batch --help to process photos.",
      claudeDesktopJson: '{\n  "mcpServers": {\n    "brisquel": { "command": "/opt/brisquel/Brisquel", "args": ["mcp"] }\n  }\n}',
      isDevBuild: false,
      isAppimage: false,
    }),
    "plugin:app|version": () => "0.0.0-dev",
    "plugin:updater|check": () => null,
    "plugin:opener|open_url": () => null,
    "plugin:opener|reveal_item_in_dir": () => null,
    "plugin:dialog|open": () => null,
    "plugin:dialog|save": () => null,
    "plugin:dialog|ask": () => false,
    "plugin:dialog|confirm": () => false,
    "plugin:dialog|message": () => null,
  };
}
