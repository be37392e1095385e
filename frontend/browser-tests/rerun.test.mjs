// Quick Mode's re-runs and progress: "Skip photos already exported" turns on after a run that did not go through,
// and the bar and the remaining time move with the clock from the photos finished so far.
import { expectEqual, screenshot, test, waitUntil } from "./harness.mjs";
import { fakeCalls, fakeEmit, openWithFake, settle, waitHeld } from "./fake.mjs";
import { installEditorFake } from "./editorFake.mjs";

const photos = [1, 2, 3, 4].map((i) => `/shoot/p${i}.jpg`);

async function openQuick(page, baseUrl, opts = {}) {
  await openWithFake(page, baseUrl, installEditorFake, { ...opts, settings: { mode: "quick" } });
  await page.getByTestId("drop-zone").waitFor();
  await fakeEmit(page, "drag-drop", { paths: photos, position: { x: 10, y: 10 } });
  await page.getByRole("button", { name: "Process 4 photos" }).waitFor();
}

const ENDS = [
  { name: "cancelled", opts: { holdExport: [photos[1]] }, cancel: true, summary: "Cancelled. 2 photos exported, 0 failed, 2 not done.", skip: true },
  { name: "failed", opts: { failExport: [photos[1]] }, cancel: false, summary: "Finished. 3 photos exported, 1 failed, 0 not done.", skip: true },
  { name: "clean", opts: {}, cancel: false, summary: "Done! 4 photos exported.", skip: false },
];

// Cancels while the second photo is being exported; that photo still finishes.
async function cancelDuringSecond(page) {
  await waitHeld(page, `export:${photos[1]}`);
  await page.getByTestId("progress-panel").getByRole("button", { name: "Cancel" }).click();
  await page.getByText("Cancelling after current image...").waitFor();
  await settle(page, `export:${photos[1]}`, true, null);
}

for (const end of ENDS) {
  test(`re-run: after a ${end.name} run "Skip photos already exported" is ${end.skip ? "on" : "off"}`, async ({ page, baseUrl }) => {
    await openQuick(page, baseUrl, end.opts);
    const skip = page.getByTestId("skip-existing");
    expectEqual(await skip.isChecked(), false, "off before the first run");
    await page.getByRole("button", { name: "Process 4 photos" }).click();
    if (end.cancel) await cancelDuringSecond(page);
    await page.getByTestId("quick-summary").waitFor();
    expectEqual(await page.getByTestId("quick-summary-text").innerText(), end.summary, "summary");
    expectEqual(await skip.isChecked(), end.skip, "skip after the run");
    expectEqual((await fakeCalls(page, "export_single")).some((a) => "skipExisting" in a), false, "first run overwrites");
  });
}

test("re-run: after a cancel the photos already exported are passed over and counted apart", async ({ page, baseUrl }) => {
  await openQuick(page, baseUrl, { holdExport: [photos[1]] });
  await page.getByRole("button", { name: "Process 4 photos" }).click();
  await cancelDuringSecond(page);
  await page.getByTestId("quick-summary").waitFor();
  await screenshot(page, "quick-skip-existing-offered");
  await page.getByRole("button", { name: "Process 4 photos" }).click();
  await page.getByTestId("quick-summary-text").filter({ hasText: "Done!" }).waitFor();
  expectEqual(await page.getByTestId("quick-summary-text").innerText(), "Done! 2 photos exported. 2 photos skipped, already exported.", "summary");
  const second = (await fakeCalls(page, "export_single")).slice(2);
  expectEqual(second.map((a) => [a.imagePath, a.skipExisting]), photos.map((p) => [p, true]), "every photo sent with skip");
  expectEqual(await page.getByTestId("quick-summary").innerText().then((t) => t.includes("2 files written")), true, "only new files counted");
  await screenshot(page, "quick-skip-existing-rerun");
  // The user may turn it off: then every photo is written again.
  await page.getByTestId("skip-existing").uncheck();
  await page.getByRole("button", { name: "Process 4 photos" }).click();
  await waitHeld(page, `export:${photos[1]}`);
  await settle(page, `export:${photos[1]}`, true, null);
  await page.getByTestId("quick-summary-text").filter({ hasText: "Done! 4 photos exported." }).waitFor();
});

test("progress: the bar and the remaining time move with the clock between photos", async ({ page, baseUrl }) => {
  const start = new Date("2026-12-17T10:00:00Z");
  await page.clock.install({ time: start });
  await openQuick(page, baseUrl, { exportDelay: Object.fromEntries(photos.map((p) => [p, 10_000])) });
  await page.clock.pauseAt(new Date(start.getTime() + 60_000));
  await page.getByRole("button", { name: "Process 4 photos" }).click();
  await page.getByText("Processing 1/4").waitFor();
  const eta = page.getByTestId("quick-eta");
  const bar = () => page.getByTestId("quick-bar").evaluate((e) => e.style.width);
  const at = async (ms, text, width) => {
    await page.clock.runFor(ms);
    await waitUntil(page, (t) => document.querySelector("[data-testid=quick-eta]")?.textContent === t, text, `"${text}"`);
    expectEqual(await bar(), width, `bar at "${text}"`);
  };
  // Before the first photo ends there is no average: the time under way is shown instead.
  await at(4_000, "4 s elapsed", "0%");
  await at(6_500, "~30s remaining", "25%");
  await page.getByText("Processing 2/4").waitFor();
  await at(5_000, "~25s remaining", "37.5%");
  await screenshot(page, "quick-progress-moving");
  await at(5_000, "~20s remaining", "50%");
  expectEqual(await eta.isVisible(), true, "estimate shown");
});
