// The Settings dialog from the header: usage statistics, the background model (download or a file), the models
// folder and the GPU set-up again; it holds the focus like every dialog.
import { expectEqual, screenshot, test, waitUntil } from "./harness.mjs";
import { fakeCalls, openWithFake } from "./fake.mjs";

const focusIn = (page) => page.evaluate(() => document.activeElement?.closest("[role=dialog]")?.getAttribute("data-testid") ?? null);

async function openSettings(page, baseUrl, gpuName) {
  await openWithFake(
    page,
    baseUrl,
    (gpu) => {
      const present = new Set(["birefnet-lite"]);
      window.__BRISQUEL_FAKE_HANDLERS__ = {
        load_settings: () => ({ bgModelId: "birefnet-lite", telemetryNoticeShown: true, dismissBrushHint: true }),
        check_models: () => ["birefnet-lite", "birefnet-lite-fp32", "ben2-fp32"].map((id) => [id, present.has(id)]),
        download_model_cmd: (a) => (present.add(a.modelId), null),
        use_model_file: (a) => (present.add(a.modelId), `/data/models/${a.modelId}.onnx`),
        "plugin:dialog|open": () => "/home/me/Downloads/ben2.onnx",
        detect_hardware: () => ({ hasCuda: false, gpuName: gpu, vramMb: null, recommendedModel: "fast", supportsFp16: false }),
        check_gpu_setup: () => (gpu ? { type: "NeedsGpuLibs", gpuName: gpu, needsCudaRuntime: true, needsCudnn: true, needsOrtCuda: false, downloadMb: 2250 } : { type: "NoNvidiaGpu" }),
      };
    },
    gpuName,
  );
  // A machine with a GPU first shows its set-up: skipped here.
  if (gpuName) await page.getByTestId("gpu-ask").getByRole("button", { name: "Skip — use CPU instead" }).click();
  await page.getByTestId("header").waitFor();
  await page.getByRole("button", { name: "Settings" }).click();
  const dialog = page.getByTestId("settings-dialog");
  await dialog.getByTestId("models-folder").filter({ hasText: "models" }).waitFor();
  return dialog;
}

test("settings: usage statistics, a model downloaded and a model file chosen, the models folder, focus held", async ({ page, baseUrl }) => {
  const dialog = await openSettings(page, baseUrl, null);
  expectEqual(await focusIn(page), "settings-dialog", "the dialog has the focus");
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press("Tab");
    expectEqual(await focusIn(page), "settings-dialog", `Tab ${i} stays in the dialog`);
  }
  expectEqual(await dialog.getByTestId("models-folder").innerText(), "/home/seller/.local/share/com.brisquel.desktop/models", "models folder");
  expectEqual(await dialog.getByTestId("settings-gpu").innerText(), "No GPU detected — FP32 models recommended for CPU.", "the chooser's GPU text");
  expectEqual(await dialog.getByRole("button", { name: "Set up GPU acceleration again" }).count(), 0, "no GPU set-up without a GPU");
  await screenshot(page, "settings-dialog");

  // Usage statistics: on unless turned off; the switch is saved.
  const stats = dialog.getByTestId("usage-stats");
  expectEqual(await stats.isChecked(), true, "on by default");
  await stats.uncheck();
  await waitUntil(page, () => window.__brisquelFake.callsOf("save_settings").some((c) => c.settings.telemetryOptOut === true), null, "opt-out saved");
  expectEqual(await stats.isChecked(), false, "shown off");

  // A model not on disk: downloaded, then used by both modes.
  const model = dialog.getByTestId("settings-model");
  await model.selectOption("birefnet-lite-fp32");
  await dialog.getByRole("button", { name: "Download", exact: true }).click();
  await waitUntil(page, () => window.__brisquelFake.callsOf("save_settings").some((c) => c.settings.bgModelId === "birefnet-lite-fp32"), null, "model choice saved");
  expectEqual(await fakeCalls(page, "download_model_cmd"), [{ modelId: "birefnet-lite-fp32" }], "one download");
  await dialog.getByRole("option", { name: "Fast FP32 (BiRefNet Lite) — in use" }).waitFor({ state: "attached" });
  expectEqual(await dialog.getByRole("button", { name: "Download", exact: true }).count(), 0, "no download for a model on disk");

  // A model file the user has: installed under the selected id.
  await model.selectOption("ben2");
  await dialog.getByRole("button", { name: "Choose a model file..." }).click();
  await waitUntil(page, () => window.__brisquelFake.callsOf("save_settings").some((c) => c.settings.bgModelId === "ben2"), null, "file's model saved");
  expectEqual(await fakeCalls(page, "use_model_file"), [{ modelId: "ben2", path: "/home/me/Downloads/ben2.onnx" }], "file installed");
  expectEqual((await fakeCalls(page, "preload_bg_model")).slice(-2), [{ bgModelId: "birefnet-lite-fp32" }, { bgModelId: "ben2" }], "each loaded");

  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
});

test("settings: with a GPU whose set-up was skipped, the same GPU text and the set-up again", async ({ page, baseUrl }) => {
  const dialog = await openSettings(page, baseUrl, "RTX 3060");
  const text = "NVIDIA GPU detected (RTX 3060), not set up for acceleration — running on the CPU, FP32 models recommended.";
  expectEqual(await dialog.getByTestId("settings-gpu").innerText(), text, "GPU text");
  await screenshot(page, "settings-dialog-gpu");
  await dialog.getByRole("button", { name: "Set up GPU acceleration again" }).click();
  await page.getByTestId("gpu-setup-overlay").getByTestId("gpu-ask").waitFor();
  expectEqual(await page.getByTestId("settings-dialog").count(), 0, "dialog closed");
  expectEqual((await fakeCalls(page, "reset_gpu_setup")).length, 1, "skip forgotten");
  expectEqual((await fakeCalls(page, "download_gpu_libs_cmd")).length, 0, "asks before downloading");
});
