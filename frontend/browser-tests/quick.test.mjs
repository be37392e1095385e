import { expectEqual, expectTrue, screenshot, test } from "./harness.mjs";
import { fakeCalls, fakeEmit, openWithFake } from "./fake.mjs";
import { installEditorFake } from "./editorFake.mjs";

async function openQuick(page, baseUrl, opts = {}) {
  await openWithFake(page, baseUrl, installEditorFake, { ...opts, settings: { mode: "quick", ...(opts.settings ?? {}) } });
  await page.getByTestId("drop-zone").waitFor();
}

async function drop(page, paths) {
  await fakeEmit(page, "drag-drop", { paths, position: { x: 10, y: 10 } });
}

const statuses = (page) => page.locator("[data-testid=grid-tile]").evaluateAll((ts) => ts.map((t) => t.dataset.status));

test("quick: a failing photo is marked and the run goes on", async ({ page, baseUrl }) => {
  const photos = ["/shoot/a.jpg", "/shoot/b.jpg", "/other/c.jpg", "/shoot/notes.txt"];
  await openQuick(page, baseUrl, { failExport: ["/shoot/b.jpg"] });
  await drop(page, photos);
  await page.getByRole("button", { name: "Process 3 photos" }).waitFor();
  expectEqual(await page.getByTestId("output-folder").innerText().then((t) => t.includes("/shoot/processed")), true, "output beside the first photo");
  await page.getByRole("button", { name: "Process 3 photos" }).click();
  await page.getByTestId("quick-summary").waitFor();
  const sent = await fakeCalls(page, "export_single");
  expectEqual(sent.map((a) => a.imagePath), photos.slice(0, 3), "every photo exported in order");
  expectEqual(sent.every((a) => a.outputDir === "/shoot/processed" && !("outputPath" in a)), true, "one output folder, no output path");
  expectEqual(sent[0].config.removeBg, true, "background removal always on");
  expectEqual(await statuses(page), ["done", "error", "done"], "statuses");
  expectEqual(await page.getByTestId("quick-summary-text").innerText(), "Finished. 2 photos exported, 1 failed, 0 not done.", "summary");
  await screenshot(page, "quick-after-run");
});

test("quick: cancel during the second of five photos ends after it and leaves none processing", async ({ page, baseUrl }) => {
  const photos = [1, 2, 3, 4, 5].map((i) => `/shoot/p${i}.jpg`);
  await openQuick(page, baseUrl, { exportDelay: Object.fromEntries(photos.map((p) => [p, 1500])), settings: { dismissBrushHint: false } });
  await drop(page, photos);
  await page.getByRole("button", { name: "Process 5 photos" }).click();
  await page.getByText("Processing 2/5").waitFor();
  await screenshot(page, "quick-processing");
  await page.getByTestId("progress-panel").getByRole("button", { name: "Cancel" }).click();
  await page.getByText("Cancelling after current image...").waitFor();
  await page.getByTestId("quick-summary").waitFor();
  expectEqual((await fakeCalls(page, "export_single")).length, 2, "photos exported");
  expectEqual(await page.getByTestId("quick-summary-text").innerText(), "Cancelled. 2 photos exported, 0 failed, 3 not done.", "summary counts the photos");
  const st = await statuses(page);
  expectTrue(!st.includes("processing"), `no photo left processing (${st})`);
  expectEqual(st.slice(0, 2), ["done", "done"], "finished photos");
  expectEqual(await page.getByTestId("quick-hint").count(), 0, "no hint after a cancelled run");
});

test("quick: photos that would write the same file are refused before the run", async ({ page, baseUrl }) => {
  await openQuick(page, baseUrl);
  await drop(page, ["/a/IMG_1.jpg", "/b/IMG_1.jpg"]);
  await page.getByRole("button", { name: "Process 2 photos" }).click();
  await page.getByTestId("output-clash").waitFor();
  expectTrue((await page.getByTestId("output-clash").innerText()).includes("IMG_1_export.jpg"), "names the file");
  expectEqual((await fakeCalls(page, "export_single")).length, 0, "nothing exported");
});

test("quick: input folder sets the output folder and an empty folder counts 0 images", async ({ page, baseUrl }) => {
  await openQuick(page, baseUrl, { folder: "/in", scan: { "/in": ["/in/x.jpg", "/in/y.png"] } });
  await page.getByRole("button", { name: "Batch" }).click();
  await page.getByTestId("folder-box").click();
  await page.getByText("2 images found").waitFor();
  expectTrue((await page.getByTestId("output-folder").innerText()).includes("/in/processed"), "output inside the input folder");
  await page.evaluate(() => {
    window.__BRISQUEL_FAKE_HANDLERS__["plugin:dialog|open"] = () => "/empty";
    window.__brisquelFake.on("plugin:dialog|open", () => "/empty");
  });
  await page.getByTestId("folder-box").click();
  await page.getByText("0 images found").waitFor();
});

test("quick: Smart Upscale is one export per photo; the back end upscales where it can help", async ({ page, baseUrl }) => {
  await openQuick(page, baseUrl);
  await drop(page, ["/shoot/a.jpg", "/shoot/b.jpg"]);
  await page.locator('select[aria-label="Preset"]').selectOption("etsy");
  expectEqual(await page.getByLabel("Smart Upscale").isChecked(), true, "starts on");
  await page.getByRole("button", { name: "Process 2 photos" }).click();
  await page.getByTestId("quick-summary").waitFor();
  const order = await page.evaluate(() =>
    window.__brisquelFake.calls
      .filter((c) => ["process_single_preview", "upscale_preview_cmd", "export_single", "evict_preview_cache"].includes(c.cmd))
      .map((c) => `${c.cmd}:${c.args.imagePath.split("/").pop()}`),
  );
  expectEqual(order, ["export_single:a.jpg", "export_single:b.jpg"], "calls per photo");
  expectEqual((await fakeCalls(page, "export_single"))[0].config.smartUpscale, true, "export asks for the upscale");
});

test("quick: without the upscaler Smart Upscale is not offered and not sent", async ({ page, baseUrl }) => {
  await openQuick(page, baseUrl, { downloaded: ["birefnet-lite-fp32"] });
  await drop(page, ["/shoot/a.jpg"]);
  await page.locator('select[aria-label="Preset"]').selectOption("etsy");
  expectEqual(await page.getByLabel("Smart Upscale").count(), 0, "not offered");
  await page.getByRole("button", { name: "Process 1 photo" }).click();
  await page.getByTestId("quick-summary").waitFor();
  expectEqual((await fakeCalls(page, "export_single"))[0].config.smartUpscale, false, "sent off");
  expectEqual((await fakeCalls(page, "upscale_preview_cmd")).length, 0, "no upscale");
});
