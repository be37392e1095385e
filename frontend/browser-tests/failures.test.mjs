// Failures a seller can see: a bad photo never stops a run; it is marked with its reason on its tile, the run goes
// on, and the run ends with a summary of photos done, failed and not done. Quick Mode shows each photo's
// white-background warnings and the exports' notes; a photo without a thumbnail shows a broken-photo tile.
import { expectEqual, expectTrue, screenshot, test, waitUntil } from "./harness.mjs";
import { fakeCalls, fakeEmit, openWithFake } from "./fake.mjs";
import { installEditorFake } from "./editorFake.mjs";
import { openStudio, PHOTOS } from "./studioPage.mjs";

const tileStates = (page, testId) =>
  page.locator(`[data-testid=${testId}]`).evaluateAll((tiles) =>
    tiles.map((t) => {
      const reason = t.querySelector("[data-testid=tile-reason]");
      return reason ? `error: ${reason.textContent}` : t.textContent.includes("✓") || t.dataset.status === "done" ? "done" : "-";
    }),
  );

async function openQuick(page, baseUrl, opts) {
  await openWithFake(page, baseUrl, installEditorFake, { ...opts, settings: { mode: "quick", ...(opts.settings ?? {}) } });
  await page.getByTestId("drop-zone").waitFor();
  await fakeEmit(page, "drag-drop", { paths: PHOTOS, position: { x: 10, y: 10 } });
  await page.getByRole("button", { name: `Process ${PHOTOS.length} photos` }).waitFor();
}

const RUNS = [
  {
    name: "Process All",
    failing: (p) => ({ failPreview: [p] }),
    reason: (p) => `Cannot decode ${p}`,
    open: (page, baseUrl, opts) => openStudio(page, baseUrl, opts),
    start: (page) => page.getByRole("button", { name: "Process All" }).click(),
    tiles: "strip-tile",
    summary: "run-summary-text",
    text: "Finished. 2 photos processed, 1 failed, 0 not done.",
    sent: "process_single_preview",
  },
  {
    name: "Export All",
    failing: (p) => ({ failExport: [p], folder: "/out" }),
    reason: (p) => `Failed to write ${p}`,
    open: (page, baseUrl, opts) => openStudio(page, baseUrl, opts),
    start: (page) => page.getByRole("button", { name: "Export All" }).click(),
    tiles: "strip-tile",
    summary: "run-summary-text",
    text: "Finished. 2 photos exported, 1 failed, 0 not done.",
    sent: "export_single",
  },
  {
    name: "Quick",
    failing: (p) => ({ failExport: [p] }),
    reason: (p) => `Failed to write ${p}`,
    open: openQuick,
    start: (page) => page.getByRole("button", { name: `Process ${PHOTOS.length} photos` }).click(),
    tiles: "grid-tile",
    summary: "quick-summary-text",
    text: "Finished. 2 photos exported, 1 failed, 0 not done.",
    sent: "export_single",
  },
];

for (const run of RUNS) {
  for (const [where, bad] of [["first", 0], ["middle", 1], ["last", 2]]) {
    test(`failures: ${run.name} with the bad photo ${where} marks it with its reason and goes on`, async ({ page, baseUrl }) => {
      await run.open(page, baseUrl, run.failing(PHOTOS[bad]));
      await run.start(page);
      await page.getByTestId(run.summary).waitFor();
      expectEqual((await fakeCalls(page, run.sent)).map((a) => a.imagePath), PHOTOS, "every photo tried, in order");
      const want = PHOTOS.map((p, i) => (i === bad ? `error: ${run.reason(p)}` : "done"));
      await waitUntil(page, () => true);
      expectEqual(await tileStates(page, run.tiles), want, "tiles");
      expectEqual(await page.getByTestId(run.summary).innerText(), run.text, "summary");
      if (run.name !== "Quick") expectEqual(await page.getByTestId("export-toast").count(), 0, "no success toast");
      if (bad === 1) await screenshot(page, `failures-${run.name.toLowerCase().replace(" ", "-")}`);
    });
  }
}

test("failures: a cancelled Quick run says so and counts the photos not done", async ({ page, baseUrl }) => {
  const photos = [1, 2, 3, 4, 5].map((i) => `/shoot/p${i}.jpg`);
  await openWithFake(page, baseUrl, installEditorFake, {
    failExport: [photos[0]],
    exportDelay: Object.fromEntries(photos.map((p) => [p, 800])),
    settings: { mode: "quick" },
  });
  await page.getByTestId("drop-zone").waitFor();
  await fakeEmit(page, "drag-drop", { paths: photos, position: { x: 10, y: 10 } });
  await page.getByRole("button", { name: "Process 5 photos" }).click();
  await page.getByText("Processing 2/5").waitFor();
  await page.getByTestId("progress-panel").getByRole("button", { name: "Cancel" }).click();
  await page.getByTestId("quick-summary").waitFor();
  expectEqual(await page.getByTestId("quick-summary-text").innerText(), "Cancelled. 1 photo exported, 1 failed, 3 not done.", "summary");
  await screenshot(page, "failures-quick-cancelled");
});

test("failures: Quick shows each photo's white-background warnings, counts them and lists the exports' notes", async ({ page, baseUrl }) => {
  await openQuick(page, baseUrl, {
    whitePercent: { [PHOTOS[0]]: 84.53125, [PHOTOS[1]]: 99.2, [PHOTOS[2]]: 12 },
    notes: { [PHOTOS[1]]: ["Exported without Smart Upscale: The product is 2310x2310 pixels; Upscale 4x takes at most about 2048x2048."] },
  });
  await page.getByRole("button", { name: `Process ${PHOTOS.length} photos` }).click();
  await page.getByTestId("quick-summary").waitFor();
  expectEqual(await page.getByTestId("quick-summary-text").innerText(), "Done! 3 photos exported. 2 photos with white-background warnings.", "summary");
  const tileWarnings = await page.locator("[data-testid=grid-tile]").evaluateAll((ts) => ts.map((t) => t.querySelector("[data-testid=tile-warning]")?.textContent ?? ""));
  expectEqual(tileWarnings, ["Background may not pass: 84.5 % white, needs 95 %", "", "Background may not pass: 12.0 % white, needs 95 %"], "warnings on the tiles");
  const listed = await page.getByTestId("quick-warnings").innerText();
  expectTrue(listed.includes("a.jpg: Background may not pass: 84.5 % white, needs 95 %"), `first warning listed (${listed})`);
  expectTrue(listed.includes("b.jpg: Exported without Smart Upscale: The product is 2310x2310 pixels"), "the note listed");
  const box = await page.getByTestId("quick-warnings").boundingBox();
  expectTrue(box.height <= 130, `the list has a height limit (${box.height})`);
  await screenshot(page, "failures-quick-white-check");
});

test("failures: Studio's white checks are rounded and their list has a height limit", async ({ page, baseUrl }) => {
  const many = Array.from({ length: 12 }, (_, i) => `/photos/p${i}.jpg`);
  await openStudio(page, baseUrl, { open: many, folder: "/out", whitePercent: Object.fromEntries(many.map((p) => [p, 84.53125])) });
  await page.getByRole("button", { name: "Export All" }).click();
  await page.getByTestId("white-checks").waitFor();
  const first = await page.getByTestId("white-check").first().innerText();
  expectTrue(first.includes("Background may not pass: 84.5 % white, needs 95 %"), `rounded (${first})`);
  const box = await page.getByTestId("white-checks").boundingBox();
  expectTrue(box.height < 160, `the list does not squeeze the canvas (${box.height})`);
  await screenshot(page, "failures-studio-white-checks");
});

test("failures: a photo whose thumbnail cannot be made shows a broken-photo tile", async ({ page, baseUrl }) => {
  await openQuick(page, baseUrl, { failThumbnail: [PHOTOS[1]] });
  await page.getByTestId("broken-thumbnail").waitFor();
  expectEqual(await page.getByTestId("broken-thumbnail").count(), 1, "one broken tile");
  expectEqual(await page.locator("[data-testid=grid-tile] .animate-pulse-tile").count(), 0, "no tile pulses for ever");
  await screenshot(page, "failures-broken-thumbnail");
});
