// Studio and Quick Mode against the real back end through the loopback test server.
import { existsSync, readdirSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { expectEqual, expectTrue, imagePixels, screenshot, test, until } from "./harness.mjs";
import { copyFileSync, readFileSync } from "node:fs";
import { decodeInPage, installShell, makeWorkspace, realBackendReady, serverPath, standInUpscaler, startServer, writeProductPng } from "./real.mjs";

const SETTINGS = { bgModelId: "birefnet-lite-fp32", telemetryNoticeShown: true, dismissBrushHint: true, dismissGpuToast: true };

async function withServer(mode, run) {
  const ws = makeWorkspace({ ...SETTINGS, mode });
  const server = await startServer(ws.dataHome);
  try {
    await run(ws, server);
  } finally {
    server.stop();
    rmSync(ws.root, { recursive: true, force: true });
  }
}

function writtenFiles(dir) {
  return readdirSync(dir, { recursive: true })
    .map((f) => join(dir, String(f)))
    .filter((f) => statSync(f).isFile())
    .sort();
}

if (!realBackendReady()) {
  console.log(`note: real back end tests not registered (${serverPath} or the stand-in model is missing)`);
} else {
  test("real: Studio Mode previews, changes the look, paints and exports", async ({ page }) => {
    await withServer("studio", async (ws, server) => {
      const photos = ["mug.jpg", "bottle.png"].map((f) => join(ws.photos, f));
      const saveTo = join(ws.out, "mug_export.png");
      await page.addInitScript(installShell, { files: photos, folder: ws.out, save: saveTo });
      await page.goto(server.url);
      await page.getByTestId("drop-zone").click({ timeout: 30000 });
      await page.getByTestId("preview-surface").waitFor();
      await page.getByText("Remove Background").click();
      await page.getByRole("button", { name: "Process", exact: true }).click();
      await page.getByRole("button", { name: "Erase" }).and(page.locator(":enabled")).waitFor({ timeout: 60000 });

      // Look: a black background and a floor shadow; Auto Apply is on after the first Process.
      const layerDraws = () => page.getByTestId("preview-surface").evaluate((c) => Number(c.dataset.layerDraws ?? 0));
      const drawnBefore = await layerDraws();
      await page.locator('select[aria-label="Background"]').first().selectOption("black");
      await page.locator('select[aria-label="Shadow"]').first().selectOption("floorShadow");
      await page.locator('select[aria-label="Format"]').first().selectOption("png");
      // Auto Apply previews the new look; the page draws it once every image of the result has decoded.
      await until(async () => (await layerDraws()) > drawnBefore, "the shadow's preview drawn", 60000);
      const readCorner = () =>
        page.evaluate(() => {
          const c = document.querySelector("[data-testid=preview-surface]");
          return [...c.getContext("2d").getImageData(2, 2, 1, 1).data.slice(0, 3)];
        });
      let corner;
      await until(async () => (corner = await readCorner()).every((v) => v === 0), "the black background", 60000).catch(() => {});
      expectEqual(corner, [0, 0, 0], "black background drawn by the page");
      await page.getByRole("button", { name: "Process", exact: true }).and(page.locator(":enabled")).waitFor({ timeout: 60000 });

      // One erase stroke through the middle of the product.
      await page.getByRole("button", { name: "Erase" }).click();
      const box = await page.getByTestId("preview-surface").boundingBox();
      await page.mouse.move(box.x + box.width / 2 - 30, box.y + box.height / 2);
      await page.mouse.down();
      for (let i = 1; i <= 6; i++) await page.mouse.move(box.x + box.width / 2 - 30 + i * 10, box.y + box.height / 2);
      await page.mouse.up();
      await page.getByTestId("applying-badge").waitFor({ state: "detached", timeout: 60000 });
      await page.keyboard.press("Escape");
      await screenshot(page, "real-studio");

      // Before/After: the previews above left the composite out; opening the view has it made for the look and the
      // mask as they are now (black around the product, the erased middle black too).
      await page.getByRole("button", { name: "Before / After" }).click();
      const after = page.getByTestId("compare-view").getByAltText("After");
      const afterPixels = async () => {
        const [corner, middle, below] = await imagePixels(page, await after.getAttribute("src"), [[0.005, 0.005], [0.5, 0.5], [0.5, 0.7]], true);
        return { corner, middle, below };
      };
      let seen;
      const erasedComposite = () => seen && seen.corner.every((v) => v < 12) && seen.middle[0] < 60 && seen.below[0] > 120;
      await until(async () => (seen = await afterPixels().catch(() => null)) && erasedComposite(), "the composite in Before/After", 60000).catch(() => {});
      expectTrue(erasedComposite(), `After shows the erased product on black: ${JSON.stringify(seen)}`);
      await screenshot(page, "real-studio-compare");
      await page.getByRole("button", { name: "Preview", exact: true }).click();

      await page.getByRole("button", { name: "Export", exact: true }).click();
      await page.getByTestId("export-toast").waitFor({ timeout: 60000 });
      expectTrue((await page.getByTestId("export-toast").innerText()).includes("Exported mug_export.png"), "export toast");
      expectTrue(existsSync(saveTo), "file written where chosen");
      const size = await decodeInPage(page, saveTo);
      expectTrue(size.width > 0 && size.height > 0, `exported file decodes (${JSON.stringify(size)})`);
      expectEqual(await page.getByTestId("export-error").count(), 0, "no export error");
    });
  });

  test("real: Quick Mode exports a set of photos into one folder", async ({ page }) => {
    await withServer("quick", async (ws, server) => {
      const photos = ["mug.jpg", "bottle.png", "sneaker.webp"].map((f) => join(ws.photos, f));
      await page.addInitScript(installShell, { files: photos, folder: ws.out, save: null });
      await page.goto(server.url);
      await page.getByTestId("drop-zone").click({ timeout: 30000 });
      await page.getByRole("button", { name: "Process 3 photos" }).waitFor();
      await page.locator('select[aria-label="Preset"]').selectOption("etsy");
      await page.getByRole("button", { name: "Change" }).click();
      await page.getByTestId("output-folder").filter({ hasText: ws.out }).waitFor();
      await page.getByRole("button", { name: "Process 3 photos" }).click();
      await page.getByText(/Processing \d\/3/).waitFor();
      await screenshot(page, "real-quick-processing");
      await page.getByTestId("quick-summary").waitFor({ timeout: 120000 });
      const files = writtenFiles(ws.out);
      expectEqual(files.map((f) => f.slice(ws.out.length + 1)), ["bottle_etsy.jpg", "mug_etsy.jpg", "sneaker_etsy.jpg"], "files written");
      for (const f of files) {
        const size = await decodeInPage(page, f);
        expectEqual(size, { width: 2000, height: 2000 }, `size of ${f}`);
      }
      expectEqual(await page.getByTestId("quick-summary-text").innerText(), "Done! 3 photos exported.", "summary");
      const st = await page.locator("[data-testid=grid-tile]").evaluateAll((ts) => ts.map((t) => t.dataset.status));
      expectEqual(st, ["done", "done", "done"], "statuses");
      await screenshot(page, "real-quick-done");
    });
  });

  if (standInUpscaler()) {
    // Smart Upscale with the stand-in upscaler (nearest neighbour, so an upscaled export differs from one scaled up
    // from the photo): the 2 MP photo's product is too small for Amazon Main and is upscaled from its cut-out; the
    // 12 MP photo has pixels enough and is exported without it. Both files are written, nothing fails.
    test("real: Quick Mode's Smart Upscale upscales the small photo's cut-out and leaves the large one", async ({ page }) => {
      await withServer("quick", async (ws, server) => {
        copyFileSync(standInUpscaler(), join(ws.dataHome, "com.brisquel.desktop", "models", "realesrgan-x4.onnx"));
        const small = writeProductPng(join(ws.photos, "small.png"), 1600, 1250, [550, 425, 1050, 825]);
        const large = writeProductPng(join(ws.photos, "large.png"), 4000, 3000, [800, 500, 3200, 2500]);
        const runInto = async (folder, upscale) => {
          await page.addInitScript(installShell, { files: [small, large], folder, save: null });
          await page.goto(server.url);
          await page.getByTestId("drop-zone").click({ timeout: 30000 });
          await page.getByRole("button", { name: "Process 2 photos" }).waitFor();
          await page.locator('select[aria-label="Preset"]').selectOption("amazon-main");
          const box = page.getByLabel("Smart Upscale");
          if ((await box.isChecked()) !== upscale) await box.click();
          await page.getByRole("button", { name: "Change" }).click();
          await page.getByTestId("output-folder").filter({ hasText: folder }).waitFor();
          await page.getByRole("button", { name: "Process 2 photos" }).click();
          await page.getByTestId("quick-summary").waitFor({ timeout: 180000 });
          // A dark product that fills the canvas fails the white-background check: warned, not failed.
          const summary = await page.getByTestId("quick-summary-text").innerText();
          expectTrue(summary.startsWith("Done! 2 photos exported."), `summary (upscale ${upscale}): ${summary}`);
          return writtenFiles(folder);
        };
        const withUp = join(ws.out, "with");
        const without = join(ws.out, "without");
        for (const d of [withUp, without]) rmSync(d, { recursive: true, force: true });
        const { mkdirSync } = await import("node:fs");
        mkdirSync(withUp);
        mkdirSync(without);
        const up = await runInto(withUp, true);
        await screenshot(page, "real-quick-smart-upscale");
        const plain = await runInto(without, false);
        expectEqual(up.map((f) => f.slice(withUp.length + 1)), ["large_amazon-main.jpg", "small_amazon-main.jpg"], "both files written");
        expectEqual(plain.map((f) => f.slice(without.length + 1)), ["large_amazon-main.jpg", "small_amazon-main.jpg"], "both files written without");
        for (const f of up) expectEqual(await decodeInPage(page, f), { width: 2000, height: 2000 }, `size of ${f}`);
        const same = (name) => readFileSync(join(withUp, name)).equals(readFileSync(join(without, name)));
        expectTrue(!same("small_amazon-main.jpg"), "the small photo's file comes from the upscaled cut-out");
        expectTrue(same("large_amazon-main.jpg"), "the large photo's file is the one without the upscale");
      });
    });
  }
}
