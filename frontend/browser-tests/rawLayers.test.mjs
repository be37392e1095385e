// The cut-out as raw pixels against the real back end: drawn as the PNG form draws it, and a cut-out the page cannot
// fetch is asked again as PNG instead of leaving the canvas blank.
import { rmSync } from "node:fs";
import { join } from "node:path";
import { expectEqual, expectTrue, screenshot, test, until } from "./harness.mjs";
import { installShell, makeWorkspace, realBackendReady, startServer } from "./real.mjs";

const SETTINGS = {
  bgModelId: "birefnet-lite-fp32",
  telemetryNoticeShown: true,
  dismissBrushHint: true,
  dismissGpuToast: true,
  mode: "studio",
  removeBg: true,
  background: { bgType: "white" },
  cropPresets: ["etsy"],
};

// Notes each command the page sends and its arguments; `refuse` names commands the server is not to see.
function watchCalls(page, refuse = new Set()) {
  const calls = [];
  return page
    .route("**/invoke", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      calls.push({ cmd: body.cmd, rawLayers: body.args?.rawLayers === true });
      if (refuse.has(body.cmd)) return route.fulfill({ status: 500, body: "refused by the test" });
      return route.continue();
    })
    .then(() => calls);
}

// The preview calls in order; a layer fetched in several bands of rows counts once.
const previewCalls = (calls) =>
  calls
    .filter((c) => c.cmd === "process_single_preview" || c.cmd === "preview_layer")
    .map((c) => [c.cmd, c.rawLayers])
    .filter((c, i, all) => !(c[0] === "preview_layer" && i > 0 && all[i - 1][0] === "preview_layer"));

// Processes the photo and returns the canvas's pixels once the cut-out is drawn.
async function processedPixels(page, server, photo, ws) {
  await page.addInitScript(installShell, { files: [photo], folder: ws.out, save: null });
  await page.goto(server.url);
  await page.getByTestId("drop-zone").click({ timeout: 30000 });
  await page.getByTestId("preview-surface").waitFor();
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await page.getByRole("button", { name: "Erase" }).and(page.locator(":enabled")).waitFor({ timeout: 120000 });
  const surface = page.getByTestId("preview-surface");
  await until(async () => (await surface.evaluate((c) => Number(c.dataset.layerDraws ?? 0))) > 0 && (await page.locator("[data-preview-runs='0']").count()) > 0, "the cut-out drawn", 60000);
  return surface.evaluate((c) => {
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let opaque = 0;
    for (let i = 3; i < d.length; i += 4) opaque += d[i] === 255 ? 1 : 0;
    return { width: c.width, height: c.height, opaque, data: Array.from(d) };
  });
}

if (realBackendReady()) {
  test("real: the cut-out as raw pixels draws what its PNG draws; one that cannot be fetched comes again as PNG", async ({ browser, page }) => {
    const ws = makeWorkspace(SETTINGS);
    const server = await startServer(ws.dataHome);
    const photo = join(ws.photos, "bottle.png");
    try {
      const rawCalls = await watchCalls(page);
      const raw = await processedPixels(page, server, photo, ws);
      expectEqual(
        previewCalls(rawCalls),
        [
          ["process_single_preview", true],
          ["preview_layer", false],
        ],
        "one preview asked for raw pixels, its cut-out fetched once",
      );
      await screenshot(page, "raw-layers-raw");

      // A page that cannot fetch the cut-out: the preview is asked again as PNG and drawn from it.
      const other = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      try {
        const pngCalls = await watchCalls(other, new Set(["preview_layer"]));
        const png = await processedPixels(other, server, photo, ws);
        expectEqual(
          previewCalls(pngCalls),
          [
            ["process_single_preview", true],
            ["preview_layer", false],
            ["process_single_preview", false],
          ],
          "the refused fetch asked the preview again as PNG",
        );
        await screenshot(other, "raw-layers-png");
        expectEqual([png.width, png.height], [raw.width, raw.height], "canvas size");
        expectTrue(raw.opaque > raw.width * raw.height * 0.5, `the canvas is drawn (${raw.opaque} opaque pixels)`);
        let differing = 0;
        for (let i = 0; i < raw.data.length; i++) differing += raw.data[i] !== png.data[i] ? 1 : 0;
        expectEqual(differing, 0, "canvas samples that differ between the raw and the PNG cut-out");
      } finally {
        await other.close();
      }
    } finally {
      server.stop();
      rmSync(ws.root, { recursive: true, force: true });
    }
  });
}
