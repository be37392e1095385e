import { expectEqual, expectTrue, screenshot, test, until, waitUntil } from "./harness.mjs";
import { fakeCalls, fakeEmit, openWithFake, settle, waitHeld } from "./fake.mjs";

// A back end with a model on disk, so the page goes straight to the main screen; `extra` lays more handlers on.
function mainScreen(extra) {
  return (extraSource) => {
    const base = {
      load_settings: () => ({ bgModelId: "birefnet-lite", telemetryNoticeShown: true, dismissBrushHint: true }),
      check_models: () => [["birefnet-lite", true]],
    };
    const more = extraSource ? new Function(`return (${extraSource})`)()() : {};
    window.__BRISQUEL_FAKE_HANDLERS__ = { ...base, ...more };
  };
}

async function openMain(page, baseUrl, extra) {
  await openWithFake(page, baseUrl, mainScreen(), extra ? extra.toString() : null);
  await page.getByTestId("header").waitFor();
}

const DIAG_CPU = () => ({
  gpu_diagnostics_cmd: () => ({
    gpuName: null, provider: "CPU", driverCudaVersion: null, cudaRuntimeStatus: "Not installed", cudnnStatus: "Not installed",
    ortCudaStatus: "Not available", computeCapability: null, status: "Running on CPU", gpuActive: false, setupSkipped: false,
  }),
});

test("mode switch: asks before leaving Studio with photos, Stay keeps it, Switch clears caches", async ({ page, baseUrl }) => {
  await openMain(page, baseUrl);
  // No photos: switches at once, no cache command.
  await page.getByRole("button", { name: "Quick", exact: true }).click();
  await page.getByTestId("quick-mode").waitFor();
  await page.getByRole("button", { name: "Studio", exact: true }).click();
  await page.getByTestId("studio-mode").waitFor();
  expectEqual(await page.getByTestId("confirm-dialog").count(), 0, "no question without photos");

  await fakeEmit(page, "drag-drop", { paths: ["/photos/mug.JPG", "/photos/notes.txt"], position: { x: 10, y: 10 } });
  await page.locator('[data-testid=strip-tile][title="mug.JPG"]').waitFor();
  await page.getByRole("button", { name: "Quick", exact: true }).click();
  const dialog = page.getByTestId("confirm-dialog");
  await dialog.getByText("Switch mode?").waitFor();
  await dialog.getByText("Switching away from Studio Mode will clear all preview caches and free memory. Your original images are not affected.").waitFor();
  expectEqual(await page.evaluate(() => document.activeElement?.textContent), "Stay", "Stay has the first focus");
  await screenshot(page, "dialog-confirm");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await page.getByTestId("studio-mode").waitFor();

  await page.getByRole("button", { name: "Quick", exact: true }).click();
  await page.getByRole("button", { name: "Stay" }).click();
  await page.getByTestId("studio-mode").waitFor();
  expectEqual((await fakeCalls(page, "clear_all_preview_caches")).length, 0, "no cache command when staying");

  await page.getByRole("button", { name: "Quick", exact: true }).click();
  await page.getByTestId("dialog-backdrop").click({ position: { x: 5, y: 5 } });
  await dialog.waitFor({ state: "detached" });

  await page.getByRole("button", { name: "Quick", exact: true }).click();
  await page.getByRole("button", { name: "Switch" }).click();
  await page.getByTestId("quick-mode").waitFor();
  await page.getByRole("button", { name: "Process 1 photo", exact: true }).waitFor();
  expectEqual((await fakeCalls(page, "clear_all_preview_caches")).length, 1, "caches cleared");
  // Quick to Studio never asks.
  await page.getByRole("button", { name: "Studio", exact: true }).click();
  await page.getByTestId("studio-mode").waitFor();
});

test("GPU notice: shown when a ready GPU is not active; don't show again saves the dismissal", async ({ page, baseUrl }) => {
  await openMain(page, baseUrl, () => ({
    check_gpu_setup: () => ({ type: "Ready", gpuName: "RTX 3060" }),
    gpu_diagnostics_cmd: () => ({
      gpuName: "RTX 3060", provider: "CPU", driverCudaVersion: "12.2", cudaRuntimeStatus: "ok", cudnnStatus: "missing",
      ortCudaStatus: "failed", computeCapability: "8.6", status: "CUDA failed — running on CPU", gpuActive: false, setupSkipped: false,
    }),
  }));
  const notice = page.getByTestId("gpu-notice");
  await notice.getByText("GPU acceleration unavailable — running on CPU.").waitFor();
  await page.getByText("CPU only").waitFor();
  await screenshot(page, "main-gpu-notice");
  await notice.getByRole("checkbox").click();
  await notice.waitFor({ state: "detached" });
  // The mode saves its own settings too; the dismissal is a save of its own.
  const dismissals = async () => (await fakeCalls(page, "save_settings")).filter((a) => "dismissGpuToast" in a.settings);
  await until(async () => (await dismissals()).length > 0, "the dismissal's save");
  expectEqual(await dismissals(), [{ settings: { dismissGpuToast: true } }], "saved");
});

test("GPU notice: Diagnostics opens the dialog; a dismissed notice stays away", async ({ page, baseUrl }) => {
  await openMain(page, baseUrl, () => ({
    check_gpu_setup: () => ({ type: "Ready", gpuName: "RTX 3060" }),
    gpu_diagnostics_cmd: () => ({
      gpuName: "RTX 3060", provider: "CPU", driverCudaVersion: "12.2", cudaRuntimeStatus: "ok", cudnnStatus: "missing",
      ortCudaStatus: "failed", computeCapability: "8.6", status: "running on CPU", gpuActive: false, setupSkipped: false,
    }),
  }));
  await page.getByTestId("gpu-notice").getByRole("button", { name: "Diagnostics" }).click();
  await page.getByTestId("gpu-diagnostics").getByText("RTX 3060").waitFor();
  expectEqual(await page.getByTestId("gpu-notice").count(), 0, "notice hidden");
});

test("usage notice: only the buttons close it, each saves its keys", async ({ page, baseUrl }) => {
  for (const [button, settings] of [
    ["Got it", { telemetryNoticeShown: true }],
    ["Turn it off", { telemetryNoticeShown: true, telemetryOptOut: true }],
  ]) {
    await openWithFake(page, baseUrl, () => {
      window.__BRISQUEL_FAKE_HANDLERS__ = {
        load_settings: () => ({ bgModelId: "ben2" }),
        check_models: () => [["ben2", true]],
        save_settings: () => Promise.reject("read-only disk"),
      };
    });
    const notice = page.getByTestId("usage-notice");
    await notice.getByText("A note on usage stats").waitFor();
    await notice.getByText("on by default").waitFor();
    if (button === "Got it") await screenshot(page, "dialog-usage-notice");
    await page.keyboard.press("Escape");
    await page.getByTestId("dialog-backdrop").click({ position: { x: 5, y: 5 } });
    expectEqual(await notice.count(), 1, "Escape and backdrop do nothing");
    await notice.getByRole("button", { name: button }).click();
    await notice.waitFor({ state: "detached" });
    const noticeSaves = (await fakeCalls(page, "save_settings")).filter((a) => "telemetryNoticeShown" in a.settings);
    expectEqual(noticeSaves, [{ settings }], `${button} saves`);
  }
});

test("update dialog: notes as text, progress, Escape ignored while downloading, restart", async ({ page, baseUrl }) => {
  await openMain(page, baseUrl, () => ({
    "plugin:updater|check": () => ({ version: "2.1.0", currentVersion: "2.0.0", body: "Fixes:\n<script>window.__xss=1</script>\n- faster export" }),
    "plugin:updater|download_and_install": () => window.__hold("install"),
  }));
  const dialog = page.getByTestId("update-dialog");
  await dialog.getByText("Version 2.1.0").waitFor();
  const notes = await page.getByTestId("release-notes").textContent();
  expectTrue(notes.includes("<script>window.__xss=1</script>"), "release notes shown as text");
  await screenshot(page, "dialog-update");

  await dialog.getByRole("button", { name: "Install Now" }).click();
  await waitHeld(page, "install");
  await dialog.getByText("Starting download...").waitFor();
  expectTrue(await dialog.getByRole("button", { name: "Later" }).isDisabled(), "Later disabled while downloading");
  await page.keyboard.press("Escape");
  await page.getByTestId("dialog-backdrop").click({ position: { x: 5, y: 5 } });
  expectEqual(await dialog.count(), 1, "still open during the download");
  await fakeEmit(page, "updater-progress", { downloaded: 1048576, total: 4 * 1048576 });
  await dialog.getByText("1.0 / 4.0 MB (25%)").waitFor();
  expectEqual(await dialog.locator(".bg-indigo-500").evaluate((e) => e.style.width), "25%", "bar");
  await screenshot(page, "dialog-update-downloading");
  await settle(page, "install", true, null);
  await dialog.getByRole("button", { name: "Restart Now" }).click();
  await waitUntil(page, () => window.__brisquelFake.callsOf("plugin:process|restart").length === 1);
  expectEqual(await dialog.getByRole("button", { name: "Later" }).count(), 0, "Later hidden when ready");
  expectEqual(await page.evaluate(() => window.__xss ?? null), null, "no script ran");
});

test("update dialog: a failed install shows the error and returns to idle; Later closes", async ({ page, baseUrl }) => {
  await openMain(page, baseUrl, () => ({
    "plugin:updater|check": () => ({ version: "2.1.0", currentVersion: "2.0.0" }),
    "plugin:updater|download_and_install": () => Promise.reject("signature mismatch"),
  }));
  const dialog = page.getByTestId("update-dialog");
  await dialog.getByRole("button", { name: "Install Now" }).click();
  await dialog.getByText("signature mismatch").waitFor();
  expectEqual(await page.getByTestId("release-notes").count(), 0, "no notes box without notes");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
});

test("about dialog: version, credits open outside, Escape closes", async ({ page, baseUrl }) => {
  await openMain(page, baseUrl, () => ({ "plugin:app|version": () => "3.4.5" }));
  await page.getByRole("button", { name: "About" }).click();
  const dialog = page.getByTestId("about-dialog");
  await dialog.getByText("Product Photo Enhancer · Version 3.4.5").waitFor();
  for (const name of ["HFA2k", "BiRefNet", "BEN2", "IAT"]) await dialog.getByText(name, { exact: true }).waitFor();
  expectEqual(await page.evaluate(() => document.activeElement?.textContent), "Close", "Close has the first focus");
  await screenshot(page, "dialog-about");
  await dialog.getByRole("link", { name: "Apache 2.0" }).click();
  await waitUntil(page, () => window.__brisquelFake.callsOf("plugin:opener|open_url").length === 1);
  expectEqual(page.url().endsWith("/"), true, "the page did not navigate");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
});

test("about dialog: a failed version query leaves the version out", async ({ page, baseUrl }) => {
  await openMain(page, baseUrl, () => ({ "plugin:app|version": () => Promise.reject("no version") }));
  await page.getByRole("button", { name: "About" }).click();
  await page.getByTestId("about-dialog").getByText("Product Photo Enhancer", { exact: true }).waitFor();
});

test("diagnostics: rows with substitutes, nothing copied before loading, copy after", async ({ page, baseUrl }) => {
  await openMain(page, baseUrl, () => ({
    gpu_diagnostics_cmd: () => window.__hold("diag"),
  }));
  await page.getByRole("button", { name: "Diagnostics" }).click();
  const dialog = page.getByTestId("gpu-diagnostics");
  await dialog.getByText("Loading...").waitFor();
  expectTrue(await dialog.getByRole("button", { name: "Copy to Clipboard" }).isDisabled(), "no copy before loading");
  await waitHeld(page, "diag");
  await settle(page, "diag", true, {
    gpuName: null, provider: "CPU", driverCudaVersion: null, cudaRuntimeStatus: "Not installed", cudnnStatus: "Not installed",
    ortCudaStatus: "Not available", computeCapability: null, status: "Running on CPU", gpuActive: false, setupSkipped: true,
  });
  await dialog.getByText("Not detected").waitFor();
  await dialog.getByText("Unknown").waitFor();
  await dialog.getByText("N/A").waitFor();
  expectTrue((await page.getByTestId("diag-status").getAttribute("class")).includes("amber"), "status amber when inactive");
  expectEqual(await dialog.getByText("Set up GPU acceleration").count(), 0, "no set-up without a GPU");
  await screenshot(page, "dialog-diagnostics");
  await dialog.getByRole("button", { name: "Copy to Clipboard" }).click();
  await dialog.getByRole("button", { name: "Copied!" }).waitFor();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  expectEqual(
    copied,
    "GPU: Not detected\nProvider: CPU\nDriver CUDA: Unknown\nCUDA runtime: Not installed\ncuDNN: Not installed\nONNX Runtime CUDA: Not available\nCompute Capability: N/A\nStatus: Running on CPU",
    "clipboard",
  );
  await dialog.getByRole("button", { name: "Copy to Clipboard" }).waitFor({ timeout: 4000 });
  await page.getByTestId("dialog-backdrop").click({ position: { x: 5, y: 5 } });
  await dialog.waitFor({ state: "detached" });
});

test("diagnostics: set up GPU again shows the set-up layer over the main screen", async ({ page, baseUrl }) => {
  await openMain(page, baseUrl, () => {
    let checks = 0;
    return {
      check_gpu_setup: () => (++checks === 1 ? { type: "Skipped" } : { type: "NeedsGpuLibs", gpuName: "RTX 3060", needsCudaRuntime: true, needsCudnn: true, needsOrtCuda: false, downloadMb: 2048 }),
      gpu_diagnostics_cmd: () => ({
        gpuName: "RTX 3060", provider: "CPU", driverCudaVersion: "12.2", cudaRuntimeStatus: "Not installed", cudnnStatus: "Not installed",
        ortCudaStatus: "Not available", computeCapability: "8.6", status: "GPU setup skipped", gpuActive: false, setupSkipped: true,
      }),
      download_gpu_libs_cmd: () => window.__hold("gpu"),
    };
  });
  await page.getByRole("button", { name: "Diagnostics" }).click();
  await page.getByRole("button", { name: "Set up GPU acceleration" }).click();
  const layer = page.getByTestId("gpu-setup-overlay");
  await layer.getByText("(~2.0 GB)", { exact: false }).waitFor();
  expectEqual(await page.getByTestId("gpu-diagnostics").count(), 0, "dialog closed");
  expectEqual((await fakeCalls(page, "reset_gpu_setup")).length, 1, "reset sent");
  await layer.getByRole("button", { name: "Download (2.0 GB)" }).click();
  await waitHeld(page, "gpu");
  await screenshot(page, "main-gpu-setup-layer");
  await settle(page, "gpu", true, null);
  await layer.waitFor({ state: "detached" });
  expectEqual(await fakeCalls(page, "preload_bg_model"), [{ bgModelId: "birefnet-lite" }, { bgModelId: "birefnet-lite" }], "preload again after set-up");
});

test("agent set-up: texts shown as text, copy blocks, development and AppImage lines", async ({ page, baseUrl }) => {
  await openMain(page, baseUrl, () => ({
    agent_setup_info: () => ({
      cliPath: "/x/brisquel-cli", mcpPath: "/x/Brisquel",
      claudeCodeSnippet: "Use <b>/x/brisquel-cli</b> batch\nsecond line",
      claudeDesktopJson: '{"mcpServers":{"brisquel":{"command":"/x/Brisquel","args":["mcp"]}}}',
      isDevBuild: true, isAppimage: true,
    }),
  }));
  await page.getByRole("button", { name: "Use with Claude" }).click();
  const dialog = page.getByTestId("agent-setup");
  await dialog.getByText("This is a development build; the paths point at it.").waitFor();
  await dialog.getByText("If you move the app, copy this again.").waitFor();
  const pre = dialog.locator("pre").first();
  expectEqual(await pre.textContent(), "Use <b>/x/brisquel-cli</b> batch\nsecond line", "snippet as text");
  expectEqual(await dialog.locator("pre b").count(), 0, "no markup");
  await screenshot(page, "dialog-agent-setup");
  await dialog.getByRole("button", { name: "Copy" }).nth(1).click();
  await dialog.getByRole("button", { name: "Copied!" }).waitFor();
  expectEqual(await page.evaluate(() => navigator.clipboard.readText()), '{"mcpServers":{"brisquel":{"command":"/x/Brisquel","args":["mcp"]}}}', "clipboard");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
});

test("agent set-up: a rejection shows its text", async ({ page, baseUrl }) => {
  await openMain(page, baseUrl, () => ({ agent_setup_info: () => Promise.reject("Cannot find the program path: gone") }));
  await page.getByRole("button", { name: "Use with Claude" }).click();
  await page.getByTestId("agent-setup").getByText("Cannot find the program path: gone").waitFor();
  expectEqual(await page.getByTestId("agent-setup").getByText("Loading...").count(), 0, "no loading line");
});
