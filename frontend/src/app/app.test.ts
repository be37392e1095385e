import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBackend, setTransport } from "../bridge";
import type { GpuSetupState } from "../records";
import { autoDownloadModel, downloadModel, downloadState, resetDownloads } from "./downloads";
import { firstDownloadedBgModel, hardwareLine, recommendedModelId } from "./models";
import { selectScreen } from "./screen";
import { runStartup, type StartupSink } from "./startup";

const NEEDS_LIBS: GpuSetupState = { type: "NeedsGpuLibs", gpuName: "G", needsCudaRuntime: true, needsCudnn: true, needsOrtCuda: false, downloadMb: 900 };

describe("screen selection", () => {
  it.each([
    [false, false, null, null, "loading"],
    [false, true, null, "m", "loading"],
    [true, false, NEEDS_LIBS, null, "gpu-setup"],
    [true, false, { type: "DriverTooOld", gpuName: "G", driverCudaVersion: null }, "m", "gpu-setup"],
    [true, false, { type: "Ready", gpuName: "G" }, null, "checking-gpu"],
    [true, false, null, "m", "checking-gpu"],
    [true, true, NEEDS_LIBS, null, "model-chooser"],
    [true, true, { type: "Skipped" }, "m", "main"],
  ] as const)("loaded %s, checked %s, %j, model %s -> %s", (settingsLoaded, gpuChecked, gpuSetupState, activeModelId, screen) => {
    expect(selectScreen({ settingsLoaded, gpuChecked, gpuSetupState, activeModelId })).toBe(screen);
  });
});

describe("model choice", () => {
  it.each([
    [true, "quality", "birefnet-full"],
    [true, "fast", "birefnet-lite"],
    [false, "quality", "birefnet-full-fp32"],
    [false, "fast", "birefnet-lite-fp32"],
    [false, "anything", "birefnet-lite-fp32"],
  ])("fp16 %s, %s -> %s", (supportsFp16, recommendedModel, id) => {
    expect(recommendedModelId({ supportsFp16, recommendedModel })).toBe(id);
  });

  it.each([
    [{ supportsFp16: true, hasCuda: true, gpuName: "G" }, "GPU detected — all models will run fast."],
    [{ supportsFp16: false, hasCuda: true, gpuName: "GTX 970" }, "Your GPU (GTX 970) doesn't support FP16 — FP32 models recommended."],
    // Present but not used (set-up skipped, or a build without the GPU provider): named, never "No GPU".
    [{ supportsFp16: false, hasCuda: false, gpuName: "RTX 3060" }, "NVIDIA GPU detected (RTX 3060), not set up for acceleration — running on the CPU, FP32 models recommended."],
    [{ supportsFp16: false, hasCuda: true, gpuName: null }, "No GPU detected — FP32 models recommended for CPU."],
    [{ supportsFp16: false, hasCuda: false, gpuName: null }, "No GPU detected — FP32 models recommended for CPU."],
  ])("hardware line %j", (info, line) => {
    expect(hardwareLine(info)).toBe(line);
  });

  it("takes the first downloaded background model in the back end's order", () => {
    expect(firstDownloadedBgModel([["birefnet-full", false], ["realesrgan-x4", true], ["ben2-fp32", true], ["ben2", true]])).toBe("ben2-fp32");
    expect(firstDownloadedBgModel([["depth-anything-v2-small", true]])).toBeNull();
  });
});

function recordingSink() {
  const events: unknown[][] = [];
  const sink = new Proxy({} as StartupSink, {
    get: (_t, name: string) => (...args: unknown[]) => events.push([name, ...args]),
  });
  return { sink, events };
}

describe("start-up", () => {
  afterEach(() => setTransport(null));

  const diag = (gpuActive: boolean) => ({ gpuName: "G", provider: "x", driverCudaVersion: null, cudaRuntimeStatus: "", cudnnStatus: "", ortCudaStatus: "", computeCapability: null, status: "", gpuActive, setupSkipped: false });

  it("follows the saved settings: hints, mode, GPU, model, update", async () => {
    const fake = new FakeBackend({
      load_settings: () => ({ mode: "quick", dismissBrushHint: true, bgModelId: "ben2", dismissGpuToast: null }),
      check_gpu_setup: () => ({ type: "Ready", gpuName: "G" }),
      gpu_diagnostics_cmd: () => diag(false),
      check_models: () => [["ben2", true]],
      preload_bg_model: () => null,
      "plugin:updater|check": () => null,
    });
    setTransport(fake.transport());
    const { sink, events } = recordingSink();
    await runStartup(sink);
    await new Promise((r) => setTimeout(r, 0));
    const names = events.map((e) => e[0]);
    expect(events).toContainEqual(["hints", false, true]);
    expect(events).toContainEqual(["mode", "quick"]);
    expect(events).toContainEqual(["activeModel", "ben2"]);
    expect(events).toContainEqual(["gpuActive", false]);
    expect(names).toContain("gpuNotice");
    expect(names.indexOf("gpuChecked")).toBeLessThan(names.indexOf("settingsLoaded"));
    expect(fake.callsOf("preload_bg_model")).toEqual([{ bgModelId: "ben2" }]);
  });

  it.each([
    ["NoNvidiaGpu", [["gpuActive", false], ["gpuChecked"]]],
    ["Skipped", [["gpuActive", false], ["gpuChecked"]]],
    ["NeedsGpuLibs", []],
  ])("GPU state %s", async (type, expected) => {
    const fake = new FakeBackend({
      load_settings: () => ({ mode: "weird" }),
      check_gpu_setup: () => (type === "NeedsGpuLibs" ? NEEDS_LIBS : { type }),
      "plugin:updater|check": () => null,
    });
    setTransport(fake.transport());
    const { sink, events } = recordingSink();
    await runStartup(sink);
    expect(events.filter((e) => e[0] === "gpuActive" || e[0] === "gpuChecked")).toEqual(expected);
    expect(events.map((e) => e[0])).not.toContain("mode");
    expect(fake.callsOf("check_models")).toEqual([]);
  });

  it("logs failures by their texts and always ends loaded", async () => {
    const fake = new FakeBackend({
      load_settings: () => ({ bgModelId: "ben2", dismissGpuToast: true }),
      check_gpu_setup: () => Promise.reject("probe crashed"),
      check_models: () => Promise.reject("models folder missing"),
    });
    setTransport(fake.transport());
    const { sink, events } = recordingSink();
    await runStartup(sink);
    expect(events).toContainEqual(["log", "GPU setup check failed:", "probe crashed"]);
    expect(events).toContainEqual(["log", "Failed to load settings:", "models folder missing"]);
    expect(events).toContainEqual(["gpuChecked"]);
    expect(events.at(-1)).toEqual(["settingsLoaded"]);
    expect(fake.callsOf("plugin:updater|check")).toEqual([]);
  });

  it.each([
    [["/shoot/mug.jpg", "/shoot/notes.txt", "/shoot/bag.HEIC"], [["openPhotos", ["/shoot/mug.jpg", "/shoot/bag.HEIC"]]]],
    [["/shoot/notes.txt"], []],
    [[], []],
    ["not a list", []],
  ])("opens the photos it was started with: %j", async (launched, expected) => {
    const fake = new FakeBackend({
      load_settings: () => ({}),
      check_gpu_setup: () => ({ type: "NoNvidiaGpu" }),
      launch_paths: () => launched as string[],
      "plugin:updater|check": () => null,
    });
    setTransport(fake.transport());
    const { sink, events } = recordingSink();
    await runStartup(sink);
    expect(events.filter((e) => e[0] === "openPhotos")).toEqual(expected);
    expect(events.at(-1)).toEqual(["settingsLoaded"]);
  });

  it("a dismissed GPU notice stays away; a failed update check is logged", async () => {
    const fake = new FakeBackend({
      load_settings: () => ({ dismissGpuToast: true }),
      check_gpu_setup: () => ({ type: "Ready", gpuName: "G" }),
      gpu_diagnostics_cmd: () => diag(false),
      "plugin:updater|check": () => Promise.reject("offline"),
    });
    setTransport(fake.transport());
    const { sink, events } = recordingSink();
    await runStartup(sink);
    await new Promise((r) => setTimeout(r, 0));
    expect(events.map((e) => e[0])).not.toContain("gpuNotice");
    expect(events).toContainEqual(["log", "Update check skipped:", "offline"]);
  });
});

describe("model download registry", () => {
  let fake: FakeBackend;
  let finish: ((ok: boolean) => void)[];
  beforeEach(() => {
    resetDownloads();
    finish = [];
    fake = new FakeBackend({
      download_model_cmd: () => new Promise((res, rej) => finish.push((ok) => (ok ? res(null) : rej("HTTP 500")))),
    });
    setTransport(fake.transport());
  });
  afterEach(() => {
    resetDownloads();
    setTransport(null);
  });

  it("runs one download per model, joined by later callers, progress read by model id", async () => {
    const a = downloadModel("ben2");
    const b = downloadModel("ben2");
    const c = downloadModel("birefnet-lite");
    expect(fake.callsOf("download_model_cmd")).toEqual([{ modelId: "ben2" }, { modelId: "birefnet-lite" }]);
    fake.emit("model-download-progress", { modelId: "birefnet-lite", downloadedBytes: 5, totalBytes: 10, percent: 50 });
    // Progress for a model that is not downloading is no download.
    fake.emit("model-download-progress", { modelId: "birefnet-full", downloadedBytes: 5, totalBytes: 10, percent: 50 });
    expect(downloadState("birefnet-full")).toEqual({ running: false, progress: null, error: null });
    expect(downloadState("ben2").progress).toBeNull();
    expect(downloadState("birefnet-lite").progress?.percent).toBe(50);
    finish.forEach((f) => f(true));
    await Promise.all([a, b, c]);
    expect(downloadState("ben2").running).toBe(false);
    expect(fake.listenerCount("model-download-progress")).toBe(0);
  });

  it("does not repeat a failed automatic download for the same trigger; the user may retry", async () => {
    const first = autoDownloadModel("depth", "shadow:realistic");
    finish[0]?.(false);
    await expect(first).rejects.toBe("HTTP 500");
    expect(downloadState("depth").error).toBe("HTTP 500");
    expect(autoDownloadModel("depth", "shadow:realistic")).toBeNull();
    const other = autoDownloadModel("depth", "shadow:hyperRealistic");
    expect(other).not.toBeNull();
    finish[1]?.(false);
    await expect(other).rejects.toBe("HTTP 500");
    const retry = downloadModel("depth");
    finish[2]?.(true);
    await retry;
    expect(fake.callsOf("download_model_cmd")).toHaveLength(3);
    expect(autoDownloadModel("depth", "shadow:realistic")).not.toBeNull();
  });
});

describe("tips", () => {
  it("shows every tip once before any repeats", async () => {
    const { tipSource, shuffled } = await import("../dialogs/tips");
    const tips = ["a", "b", "c", "d", "e"];
    const next = tipSource(tips);
    expect(new Set(Array.from({ length: tips.length }, next)).size).toBe(tips.length);
    expect(new Set(Array.from({ length: tips.length }, next)).size).toBe(tips.length);
    const rnd = vi.fn(() => 0.999999);
    expect(shuffled([1, 2, 3], rnd).sort()).toEqual([1, 2, 3]);
  });
});
