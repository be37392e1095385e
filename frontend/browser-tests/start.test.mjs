import { expectEqual, expectTrue, screenshot, test, waitUntil } from "./harness.mjs";
import { fakeCalls, fakeEmit, fakeListenerCount, openWithFake, screenOf, settle, waitHeld } from "./fake.mjs";

const GIB = 1024 * 1024 * 1024;

// Each row: what the back end says at start, and the screen the page must settle on.
const SCREENS = [
  {
    name: "loading while settings load",
    setup: () => (window.__BRISQUEL_FAKE_HANDLERS__ = { load_settings: () => window.__hold("load") }),
    screen: "loading",
    text: "Loading...",
    shot: "start-loading",
  },
  {
    name: "driver too old",
    setup: () =>
      (window.__BRISQUEL_FAKE_HANDLERS__ = {
        check_gpu_setup: () => ({ type: "DriverTooOld", gpuName: "RTX <b>2060</b>", driverCudaVersion: "11.4" }),
      }),
    screen: "gpu-setup",
    text: "Your driver supports CUDA 11.4; GPU acceleration needs CUDA 12 or newer.",
    shot: "start-gpu-driver",
  },
  {
    name: "unknown driver version",
    setup: () =>
      (window.__BRISQUEL_FAKE_HANDLERS__ = {
        check_gpu_setup: () => ({ type: "DriverTooOld", gpuName: "RTX 2060", driverCudaVersion: null }),
      }),
    screen: "gpu-setup",
    text: "Your NVIDIA driver version could not be read.",
  },
  {
    name: "no saved model: chooser",
    setup: null,
    screen: "model-chooser",
    text: "Welcome to Brisquel",
    shot: "start-model-chooser",
  },
  {
    name: "saved model on disk: main screen",
    setup: () =>
      (window.__BRISQUEL_FAKE_HANDLERS__ = {
        load_settings: () => ({ bgModelId: "ben2", telemetryNoticeShown: true }),
        check_models: () => [["birefnet-full", false], ["ben2", true]],
      }),
    screen: "main",
    text: "Product Photo Enhancer",
    shot: "start-main",
  },
  {
    name: "saved model deleted, another one on disk: taken silently",
    setup: () =>
      (window.__BRISQUEL_FAKE_HANDLERS__ = {
        load_settings: () => ({ bgModelId: "birefnet-full", telemetryNoticeShown: true }),
        check_models: () => [["birefnet-full", false], ["realesrgan-x4", true], ["birefnet-lite-fp32", true]],
      }),
    screen: "main",
    text: "Product Photo Enhancer",
    preload: "birefnet-lite-fp32",
  },
  {
    name: "settings cannot be loaded: the page still starts",
    setup: () => (window.__BRISQUEL_FAKE_HANDLERS__ = { load_settings: () => Promise.reject("no back end") }),
    screen: "model-chooser",
    text: "Welcome to Brisquel",
  },
];

for (const row of SCREENS) {
  test(`screen: ${row.name}`, async ({ page, baseUrl }) => {
    await openWithFake(page, baseUrl, row.setup ?? undefined);
    await page.getByText(row.text).first().waitFor();
    expectEqual(await screenOf(page), row.screen, "screen");
    if (row.preload) expectEqual(await fakeCalls(page, "preload_bg_model"), [{ bgModelId: row.preload }], "preload");
    if (row.shot) await screenshot(page, row.shot);
  });
}

test("gpu set-up: asks first, then downloads once, shows phases, bytes and extraction, then moves on", async ({ page, baseUrl }) => {
  await openWithFake(page, baseUrl, () => {
    window.__BRISQUEL_FAKE_HANDLERS__ = {
      check_gpu_setup: () => ({ type: "NeedsGpuLibs", gpuName: "RTX 4070", needsCudaRuntime: true, needsCudnn: true, needsOrtCuda: false, downloadMb: 1366 }),
      download_gpu_libs_cmd: () => window.__hold("gpu"),
      gpu_diagnostics_cmd: () => ({ gpuName: "RTX 4070", provider: "CUDA", driverCudaVersion: "12.4", cudaRuntimeStatus: "ok", cudnnStatus: "ok", ortCudaStatus: "ok", computeCapability: "8.9", status: "GPU active", gpuActive: true, setupSkipped: false }),
    };
  });
  await page.getByText("One-time download of GPU acceleration libraries from NVIDIA (~1.3 GB).", { exact: false }).waitFor();
  await page.getByText("NVIDIA GPU detected:").waitFor();
  // Nothing is fetched until the user says so.
  await page.getByTestId("gpu-ask").waitFor();
  await page.waitForTimeout(300);
  expectEqual((await fakeCalls(page, "download_gpu_libs_cmd")).length, 0, "no download before the click");
  await screenshot(page, "gpu-setup-ask");
  await page.getByRole("button", { name: "Download (1.3 GB)" }).click();
  await waitHeld(page, "gpu");
  await page.getByText("Starting...").waitFor();
  expectTrue((await page.getByText("Skip — use CPU instead").count()) === 0, "no skip while downloading");
  await screenshot(page, "gpu-setup-starting");

  await fakeEmit(page, "gpu-download-progress", { phase: "cuda-runtime", downloadedBytes: 200 * 1048576, totalBytes: GIB, percent: 19.53 });
  await page.getByText("Downloading CUDA runtime libraries...").waitFor();
  await page.getByText("20% (200 / 1024 MB)").waitFor();
  await fakeEmit(page, "gpu-download-progress", { phase: "cudnn", downloadedBytes: 700 * 1048576, totalBytes: GIB, percent: 68.4 });
  await page.getByText("Downloading cuDNN libraries...").waitFor();
  await page.getByText("68% (700 / 1024 MB)").waitFor();
  const width = await page.getByTestId("gpu-bar").evaluate((e) => e.style.width);
  expectEqual(width, "68.4%", "bar width");
  await screenshot(page, "gpu-setup-downloading");

  await fakeEmit(page, "gpu-extract-started", null);
  await page.getByText("Extracting GPU libraries...").waitFor();
  await page.getByText("This may take a minute.").waitFor();
  await screenshot(page, "gpu-setup-extracting");
  await fakeEmit(page, "gpu-extract-done", null);
  await page.getByText("Downloading cuDNN libraries...").waitFor();

  expectEqual(await fakeListenerCount(page, "gpu-download-progress"), 1, "listening while shown");
  await settle(page, "gpu", true, null);
  await page.getByText("Welcome to Brisquel").waitFor();
  expectEqual((await fakeCalls(page, "download_gpu_libs_cmd")).length, 1, "one download");
  for (const e of ["gpu-download-progress", "gpu-extract-started", "gpu-extract-done"]) {
    expectEqual(await fakeListenerCount(page, e), 0, `${e} listeners after the screen`);
  }
  await waitUntil(page, () => window.__brisquelFake.callsOf("gpu_diagnostics_cmd").length === 1);
});

test("gpu set-up: a rejected download offers retry and skip; skip reaches the app on CPU", async ({ page, baseUrl }) => {
  await openWithFake(page, baseUrl, () => {
    window.__BRISQUEL_FAKE_HANDLERS__ = {
      load_settings: () => ({ bgModelId: "birefnet-lite-fp32", telemetryNoticeShown: true }),
      check_models: () => [["birefnet-lite-fp32", true]],
      check_gpu_setup: () => ({ type: "NeedsGpuLibs", gpuName: "RTX 4070", needsCudaRuntime: true, needsCudnn: false, needsOrtCuda: false, downloadMb: 900 }),
      download_gpu_libs_cmd: () => window.__hold("gpu"),
    };
  });
  await page.getByText("(~900 MB)", { exact: false }).waitFor();
  await page.getByRole("button", { name: "Download (900 MB)" }).click();
  await waitHeld(page, "gpu");
  await settle(page, "gpu", false, "Download failed: <i>timeout</i>");
  await page.getByText("Download failed: <i>timeout</i>").waitFor();
  expectEqual(await page.locator("[data-testid=gpu-setup-screen] i").count(), 0, "error shown as text");
  await screenshot(page, "gpu-setup-error");

  await page.getByRole("button", { name: "Retry Download" }).click();
  await waitHeld(page, "gpu");
  expectEqual(await page.getByText("Download failed").count(), 0, "error cleared on retry");
  await settle(page, "gpu", false, "still failing");
  await page.getByText("still failing").waitFor();
  expectEqual((await fakeCalls(page, "download_gpu_libs_cmd")).length, 2, "one retry");

  await page.getByRole("button", { name: "Skip — use CPU instead" }).click();
  await page.getByTestId("header").waitFor();
  expectEqual((await fakeCalls(page, "skip_gpu_setup")).length, 1, "skip sent");
  await page.getByText("CPU only").waitFor();
  expectEqual(await fakeCalls(page, "preload_bg_model"), [{ bgModelId: "birefnet-lite-fp32" }, { bgModelId: "birefnet-lite-fp32" }], "preload at start and after set-up");
});

test("gpu set-up: skipping at the ask downloads nothing, and the chooser names the GPU it was told of", async ({ page, baseUrl }) => {
  await openWithFake(page, baseUrl, () => {
    window.__BRISQUEL_FAKE_HANDLERS__ = {
      check_gpu_setup: () => ({ type: "NeedsGpuLibs", gpuName: "RTX 4070", needsCudaRuntime: true, needsCudnn: true, needsOrtCuda: false, downloadMb: 2250 }),
      // The GPU provider is not loaded after a skip: the hardware probe still names the card.
      detect_hardware: () => ({ hasCuda: false, gpuName: "RTX 4070", vramMb: 12282, recommendedModel: "fast", supportsFp16: false }),
    };
  });
  await page.getByRole("button", { name: "Download (2.2 GB)" }).waitFor();
  await page.getByTestId("gpu-ask").getByRole("button", { name: "Skip — use CPU instead" }).click();
  await page.getByText("Welcome to Brisquel").waitFor();
  const line = await page.getByTestId("hardware-line").innerText();
  expectEqual(line, "NVIDIA GPU detected (RTX 4070), not set up for acceleration — running on the CPU, FP32 models recommended.", "one GPU text");
  expectEqual(await page.getByText("No GPU detected").count(), 0, "no contradiction");
  expectEqual((await fakeCalls(page, "download_gpu_libs_cmd")).length, 0, "nothing downloaded");
  expectEqual((await fakeCalls(page, "skip_gpu_setup")).length, 1, "skip saved");
  await screenshot(page, "gpu-setup-skipped-chooser");
});

test("gpu set-up: driver page link and continue without GPU", async ({ page, baseUrl }) => {
  await openWithFake(page, baseUrl, () => {
    window.__BRISQUEL_FAKE_HANDLERS__ = {
      check_gpu_setup: () => ({ type: "DriverTooOld", gpuName: "GTX 970", driverCudaVersion: "11.2" }),
      skip_gpu_setup: () => Promise.reject("settings locked"),
    };
  });
  await page.getByRole("button", { name: "Get NVIDIA Drivers" }).click();
  await waitUntil(page, () => window.__brisquelFake.callsOf("plugin:opener|open_url").length === 1);
  const [open] = await fakeCalls(page, "plugin:opener|open_url");
  expectTrue(open.url.startsWith("https://") && new URL(open.url).pathname === "/en-us/drivers/", `driver page ${open.url}`);
  await page.getByRole("button", { name: "Continue without GPU" }).click();
  await page.getByText("Welcome to Brisquel").waitFor();
  await page.getByText("No GPU detected — FP32 models recommended for CPU.").waitFor();
});

test("model chooser: recommended FP32 model, progress of the chosen model only, upscaler fetched after", async ({ page, baseUrl }) => {
  await openWithFake(page, baseUrl, () => {
    window.__BRISQUEL_FAKE_HANDLERS__ = {
      check_gpu_setup: () => ({ type: "Skipped" }),
      detect_hardware: () => ({ hasCuda: false, gpuName: null, vramMb: null, recommendedModel: "quality", supportsFp16: false }),
      download_model_cmd: (a) => (a.modelId === "realesrgan-x4" ? null : window.__hold(`model:${a.modelId}`)),
    };
  });
  await page.getByText("No GPU detected — FP32 models recommended for CPU.").waitFor();
  const cards = page.locator("[data-model-id]");
  expectEqual(
    await cards.evaluateAll((els) => els.map((e) => e.getAttribute("data-model-id"))),
    ["birefnet-full", "ben2", "birefnet-lite", "birefnet-full-fp32", "birefnet-lite-fp32", "ben2-fp32"],
    "background models in catalogue order",
  );
  const badge = page.getByText("Recommended for your hardware");
  expectEqual(await badge.count(), 1, "one badge");
  expectEqual(await page.locator('[data-model-id="birefnet-full-fp32"]').getAttribute("aria-checked"), "true", "recommended pre-selected");
  await screenshot(page, "model-chooser");

  await page.locator('[data-model-id="birefnet-lite"]').click();
  await page.getByRole("button", { name: "Download & Continue" }).click();
  await waitHeld(page, "model:birefnet-lite");
  await page.getByRole("button", { name: "Downloading..." }).waitFor();
  expectTrue(await page.locator('[data-model-id="ben2"]').isDisabled(), "cards locked during the download");
  await fakeEmit(page, "model-download-progress", { modelId: "ben2", downloadedBytes: 9, totalBytes: 10, percent: 90 });
  await fakeEmit(page, "model-download-progress", { modelId: "birefnet-lite", downloadedBytes: 60 * 1048576, totalBytes: 120 * 1048576, percent: 50 });
  await page.getByText("Downloading... 50% (60 / 120 MB)").waitFor();
  await screenshot(page, "model-chooser-downloading");

  await settle(page, "model:birefnet-lite", true, null);
  await page.getByTestId("header").waitFor();
  expectEqual((await fakeCalls(page, "download_model_cmd")).map((a) => a.modelId), ["birefnet-lite", "realesrgan-x4"], "downloads");
  expectEqual(await fakeCalls(page, "preload_bg_model"), [{ bgModelId: "birefnet-lite" }], "preload");
  expectEqual(await fakeListenerCount(page, "model-download-progress"), 0, "progress listener gone");
});

test("model chooser: a rejected download shows the error and allows another try", async ({ page, baseUrl }) => {
  await openWithFake(page, baseUrl, () => {
    window.__BRISQUEL_FAKE_HANDLERS__ = {
      get_available_models: () => [
        { id: "birefnet-lite-fp32", name: "<img src=x onerror=window.__xss=1>", description: "tiny", url: "https://x/", sizeMb: 224, sha256: null },
        { id: "ben2-fp32", name: "Balanced FP32 (BEN2)", description: "mid", url: "https://x/", sizeMb: 450, sha256: null },
      ],
      download_model_cmd: () => window.__hold("model"),
    };
  });
  await page.getByText("<img src=x onerror=window.__xss=1>").waitFor();
  await page.getByRole("button", { name: "Download & Continue" }).click();
  await waitHeld(page, "model");
  await settle(page, "model", false, "Download failed: HTTP 404");
  await page.getByText("Download failed: HTTP 404").waitFor();
  expectTrue(!(await page.locator('[data-model-id="ben2-fp32"]').isDisabled()), "cards enabled again");
  await page.locator('[data-model-id="ben2-fp32"]').click();
  await page.getByRole("button", { name: "Retry" }).click();
  await waitHeld(page, "model");
  expectEqual((await fakeCalls(page, "download_model_cmd")).map((a) => a.modelId), ["birefnet-lite-fp32", "ben2-fp32"], "user's tries only");
  expectEqual(await page.evaluate(() => window.__xss ?? null), null, "names are text");
});
