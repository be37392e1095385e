// Studio offers Upscale 4x only where the cut-out fits the upscaler, and says why elsewhere; the model run is shown
// as under way with the clock, and a removed photo's progress never covers the next photo.
import { expectEqual, expectTrue, screenshot, test, waitUntil } from "./harness.mjs";
import { openStudio, PHOTOS, processAndWait } from "./studioPage.mjs";

const UPSCALE = [
  { name: "a small cut-out", size: [800, 400], offered: true, text: null },
  { name: "a cut-out at the limit", size: [2048, 1536], offered: true, text: null },
  { name: "a cut-out over the limit", size: [2310, 2310], offered: false, text: "The product is 2310x2310 pixels; Upscale 4x takes at most about 2048x2048." },
  { name: "a tall cut-out", size: [900, 4000], offered: false, text: "The product is 900x4000 pixels; Upscale 4x takes at most about 2048x2048." },
];

for (const row of UPSCALE) {
  test(`upscale: ${row.name} ${row.offered ? "is offered" : "is not offered, with the reason"}`, async ({ page, baseUrl }) => {
    await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" } }, upscaleSize: { [PHOTOS[0]]: row.size } });
    await processAndWait(page);
    const button = page.getByRole("button", { name: "Upscale 4x" });
    await waitUntil(page, (p) => window.__brisquelFake.callsOf("upscale_fit").filter((a) => a.imagePath === p).length >= 2, PHOTOS[0], "fit asked after the cut-out");
    await waitUntil(page, (want) => !document.querySelector("[data-testid=upscale-unavailable]") === want, row.offered, "the offer");
    expectEqual(await button.isEnabled(), row.offered, "button enabled");
    const reason = page.getByTestId("upscale-unavailable");
    expectEqual(await reason.count() ? await reason.innerText() : null, row.text, "reason as text");
    if (!row.offered) {
      await reason.scrollIntoViewIfNeeded();
      await screenshot(page, `upscale-not-offered-${row.size.join("x")}`);
    }
  });
}

test("upscale: the reason belongs to the photo shown; another photo that fits is offered", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" } }, upscaleSize: { [PHOTOS[0]]: [4443, 4000] } });
  // Before a cut-out the whole photo is measured, and the user is told the cut-out may fit.
  const reason = page.getByTestId("upscale-unavailable");
  await reason.waitFor();
  expectTrue((await reason.innerText()).endsWith("Remove the background first: the cut-out alone may fit."), "hint before a cut-out");
  await page.locator("[data-testid=strip-tile]").nth(1).click();
  await reason.waitFor({ state: "detached" });
  expectEqual(await page.getByRole("button", { name: "Upscale 4x" }).isEnabled(), true, "b fits");
});

test("progress: the model run moves with the clock, and a removed photo's overlay does not cover the next", async ({ page, baseUrl }) => {
  const start = new Date("2026-12-17T10:00:00Z");
  await page.clock.install({ time: start });
  await openStudio(page, baseUrl, {
    settings: { removeBg: true, background: { bgType: "white" } },
    progressSteps: [["Removing background...", 10]],
    previewDelay: Object.fromEntries(PHOTOS.map((p) => [p, 8_000])),
  });
  await page.clock.pauseAt(new Date(start.getTime() + 60_000));
  const elapsed = page.getByTestId("preview-elapsed");
  const bar = () => page.getByTestId("preview-bar").evaluate((e) => e.style.width);
  // The first run: nothing measured yet, the back end's percent and the time under way.
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await page.getByTestId("preview-progress").getByText("Removing background...").waitFor();
  await page.clock.runFor(3_000);
  await elapsed.filter({ hasText: "10% · 3 s" }).waitFor();
  await page.clock.runFor(5_000);
  await page.getByTestId("preview-progress").waitFor({ state: "detached" });
  // The second: a bar that moves by the 8 s the first one took.
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await page.getByTestId("preview-progress").waitFor();
  await page.clock.runFor(4_000);
  await elapsed.filter({ hasText: "50% · 4 s" }).waitFor();
  expectEqual(await bar(), "50%", "bar at half the measured run");
  // the bar glides over a second of real time
  await page.waitForTimeout(1_100);
  await screenshot(page, "studio-progress-moving");
  await page.clock.runFor(4_000);
  await page.getByTestId("preview-progress").waitFor({ state: "detached" });

  // Removed during its run: the next photo shows no overlay of it.
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await page.getByTestId("preview-progress").waitFor();
  const tile = page.locator("[data-testid=strip-tile]").first();
  await tile.hover();
  await tile.getByRole("button", { name: "Remove" }).click();
  await page.getByTestId("strip-counter").filter({ hasText: "1/2" }).waitFor();
  await page.clock.runFor(1_000);
  expectEqual(await page.getByTestId("preview-progress").count(), 0, "no overlay over the next photo");
  await screenshot(page, "studio-removed-photo-no-overlay");
  await page.clock.runFor(8_000);
});

test("progress: Process All counts down between photos from the photos done", async ({ page, baseUrl }) => {
  const start = new Date("2026-12-17T10:00:00Z");
  await page.clock.install({ time: start });
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" } }, previewDelay: Object.fromEntries(PHOTOS.map((p) => [p, 10_000])) });
  await page.clock.pauseAt(new Date(start.getTime() + 60_000));
  await page.getByRole("button", { name: "Process All" }).click();
  const eta = page.getByTestId("process-all-eta");
  await page.clock.runFor(3_000);
  await eta.filter({ hasText: "3 s elapsed" }).waitFor();
  await page.clock.runFor(7_500);
  await page.getByTestId("process-all").getByText("Processing 2/3").waitFor();
  await eta.filter({ hasText: "~20s remaining" }).waitFor();
  await page.clock.runFor(5_000);
  await eta.filter({ hasText: "~15s remaining" }).waitFor();
  expectEqual(await page.getByTestId("process-all-bar").evaluate((e) => e.style.width), "50%", "half way: one done, half the next by its average");
  await page.waitForTimeout(400);
  await screenshot(page, "studio-process-all-moving");
  await page.clock.runFor(15_000);
  await page.getByTestId("process-all").waitFor({ state: "detached" });
});
