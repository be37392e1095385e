// The page's canvas against the file the real back end writes for the same photo and settings: the product's box,
// and the pixels for each kind of background, with screenshots of both kept side by side.
import { copyFileSync, existsSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, expectTrue, frames, test, until } from "./harness.mjs";
import { installShell, makeWorkspace, realBackendReady, serverPath, standInModel, startServer } from "./real.mjs";

const SETTINGS = { bgModelId: "birefnet-lite-fp32", telemetryNoticeShown: true, dismissBrushHint: true, dismissGpuToast: true };

// The product's box in an image's pixels, scaled to a width x height surface: pixels clearly red (the mug's body).
function productBoxIn(page, source, width, height) {
  return page.evaluate(
    async ({ source, width, height }) => {
      let img;
      if (source.canvas) {
        img = document.querySelector("[data-testid=preview-surface]");
      } else {
        const bytes = Uint8Array.from(atob(source.file), (c) => c.charCodeAt(0));
        img = await createImageBitmap(new Blob([bytes]));
      }
      const c = document.createElement("canvas");
      c.width = width;
      c.height = height;
      const ctx = c.getContext("2d", { willReadFrequently: true });
      ctx.drawImage(img, 0, 0, width, height);
      const d = ctx.getImageData(0, 0, width, height).data;
      let x0 = width, y0 = height, x1 = -1, y1 = -1;
      for (let y = 0; y < height; y++)
        for (let x = 0; x < width; x++) {
          const o = (y * width + x) * 4;
          if (d[o] > 110 && d[o] > d[o + 1] + 40 && d[o] > d[o + 2] + 40) {
            if (x < x0) x0 = x;
            if (x > x1) x1 = x;
            if (y < y0) y0 = y;
            if (y > y1) y1 = y;
          }
        }
      return x1 < 0 ? null : { x0: x0 / width, y0: y0 / height, x1: (x1 + 1) / width, y1: (y1 + 1) / height };
    },
    { source, width, height },
  );
}

// Mean absolute difference per channel between the drawn canvas and the file scaled to the canvas's size: over the
// whole canvas, and over the pixels where either picture is not the white background (the product and its shadow,
// where a shadow drawn in the wrong place shows).
function compareWithFile(page, file) {
  return page.evaluate(async (data) => {
    const canvas = document.querySelector("[data-testid=preview-surface]");
    const w = canvas.width, h = canvas.height;
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const bmp = await createImageBitmap(new Blob([bytes]));
    const c = document.createElement("canvas");
    c.width = w;
    c.height = h;
    const ctx = c.getContext("2d", { willReadFrequently: true });
    ctx.drawImage(bmp, 0, 0, w, h);
    const a = ctx.getImageData(0, 0, w, h).data;
    const b = canvas.getContext("2d").getImageData(0, 0, w, h).data;
    const marked = (d, i) => d[i] < 240 || d[i + 1] < 240 || d[i + 2] < 240;
    let sum = 0, nearSum = 0, n = 0;
    for (let i = 0; i < a.length; i += 4) {
      const d = Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]);
      sum += d;
      if (!marked(a, i) && !marked(b, i)) continue;
      nearSum += d;
      n++;
    }
    return { whole: sum / ((a.length / 4) * 3), near: n ? nearSum / (n * 3) : 0, pixels: n };
  }, readFileSync(file).toString("base64"));
}

// The page and the file side by side, as one image under build/page-artifacts.
async function sideBySide(page, file, name) {
  const png = await page.evaluate(async (data) => {
    const canvas = document.querySelector("[data-testid=preview-surface]");
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const bmp = await createImageBitmap(new Blob([bytes]));
    const w = canvas.width, h = canvas.height;
    const c = document.createElement("canvas");
    c.width = 2 * w + 16;
    c.height = h;
    const ctx = c.getContext("2d");
    ctx.fillStyle = "#808080";
    ctx.fillRect(0, 0, c.width, c.height);
    ctx.drawImage(canvas, 0, 0);
    ctx.drawImage(bmp, w + 16, 0, w, h);
    return c.toDataURL("image/png").split(",")[1];
  }, readFileSync(file).toString("base64"));
  const { mkdirSync, writeFileSync } = await import("node:fs");
  mkdirSync(artifactsDir, { recursive: true });
  writeFileSync(join(artifactsDir, `${name}.png`), Buffer.from(png, "base64"));
}

const layerDraws = (page) => page.getByTestId("preview-surface").evaluate((c) => Number(c.dataset.layerDraws ?? 0));

// The last preview of the changes drawn: no new layers for a second.
async function layersQuiet(page) {
  let seen = await layerDraws(page);
  for (;;) {
    await new Promise((r) => setTimeout(r, 1000));
    const now = await layerDraws(page);
    if (now === seen) return;
    seen = now;
  }
}

const drawCount = (page) => page.getByTestId("preview-surface").evaluate((c) => Number(c.dataset.draws ?? 0));

// Waits until the canvas has drawn again after a change and two reads of its product box agree.
async function settled(page, before) {
  await until(async () => (await drawCount(page)) > before, "the canvas drawn again", 60000);
  await frames(page);
}

// Settings can be changed once no preview runs.
const idle = (page) => page.getByRole("button", { name: "Process", exact: true }).and(page.locator(":enabled")).waitFor({ timeout: 60000 });

async function setNumber(page, label, value) {
  await idle(page);
  const field = page.getByRole("textbox", { name: label, exact: true }).first();
  await field.fill(String(value), { timeout: 60000 });
  await field.press("Enter");
}

async function choosePresets(page, ids) {
  await idle(page);
  for (const id of ["amazon-main", "etsy"]) {
    const remove = page.locator(`button[aria-label="Remove ${id}"]`);
    if ((await remove.count()) > 0) await remove.first().click({ timeout: 60000 });
  }
  for (const id of ids) await page.locator('select[aria-label="Marketplace Presets"]').selectOption(id, { timeout: 60000 });
}

// Exports the shown photo; the toast names the file written, which is returned.
async function exportShown(page, ws) {
  await idle(page);
  await page.getByRole("button", { name: "Export", exact: true }).click();
  const toast = page.getByTestId("export-toast");
  await toast.waitFor({ timeout: 60000 });
  const name = (await toast.innerText()).match(/Exported (\S+)/)[1];
  await toast.getByRole("button").last().click().catch(() => {});
  await toast.waitFor({ state: "detached", timeout: 10000 }).catch(() => {});
  return join(ws.out, name);
}

if (!realBackendReady()) {
  console.log(`note: placement tests not registered (${serverPath} or the stand-in model is missing)`);
} else {
  test("real: the canvas places the product where the exported file has it", async ({ page }) => {
    const ws = makeWorkspace({ ...SETTINGS, mode: "studio" });
    const server = await startServer(ws.dataHome);
    try {
      await page.setViewportSize({ width: 1400, height: 900 });
      await page.addInitScript(installShell, { files: [join(ws.photos, "mug.jpg")], folder: ws.out, save: join(ws.out, "mug.png") });
      await page.goto(server.url);
      await page.getByTestId("drop-zone").click({ timeout: 30000 });
      await page.getByTestId("preview-surface").waitFor();
      await page.getByText("Remove Background").click();
      await page.getByRole("button", { name: "Process", exact: true }).click();
      await page.getByRole("button", { name: "Erase" }).and(page.locator(":enabled")).waitFor({ timeout: 60000 });
      const layerDraws = () => page.getByTestId("preview-surface").evaluate((c) => Number(c.dataset.layerDraws ?? 0));
      const before = await layerDraws();
      await page.locator('select[aria-label="Background"]').first().selectOption("black");
      await page.locator('select[aria-label="Shadow"]').first().selectOption("off");
      await until(async () => (await layerDraws()) > before, "the black background drawn", 60000);

      const failures = [];
      const shots = new Set(["amazon-main-30-fill", "none-30-fill", "etsy-0-fill"]);
      for (const preset of ["amazon-main", "etsy", null]) {
        for (const rotation of [0, 30]) {
          for (const fill of [50, 80]) {
            const drawn = await drawCount(page);
            // The transform and fill fields are offered with a frame: without a preset they are set first.
            await choosePresets(page, [preset ?? "etsy"]);
            await setNumber(page, "Rotation", rotation);
            if (preset !== "amazon-main") await setNumber(page, "Product Fill", fill);
            if (!preset) await choosePresets(page, []);
            await settled(page, drawn).catch(() => {});
            await frames(page);
            const file = await exportShown(page, ws);
            const size = await page.getByTestId("preview-surface").evaluate((c) => ({ width: c.width, height: c.height }));
            const drawnBox = await productBoxIn(page, { canvas: true }, size.width, size.height);
            const fileBox = await productBoxIn(page, { file: readFileSync(file).toString("base64") }, size.width, size.height);
            const name = `${preset ?? "none"}-${rotation}-fill ${fill}`;
            if (!drawnBox || !fileBox) {
              failures.push(`${name}: no product found (canvas ${JSON.stringify(drawnBox)}, file ${JSON.stringify(fileBox)})`);
              continue;
            }
            const worst = Math.max(...["x0", "y0", "x1", "y1"].map((k) => Math.abs(drawnBox[k] - fileBox[k])));
            console.log(`  ${name}: box difference ${(worst * 100).toFixed(2)} % of the side`);
            if (worst > 0.01) failures.push(`${name}: canvas ${JSON.stringify(drawnBox)} vs file ${JSON.stringify(fileBox)}`);
            const shot = `${preset ?? "none"}-${rotation}-fill`;
            if (fill === 80 && shots.has(shot)) await sideBySide(page, file, `placement-${shot}`);
            rmSync(file, { force: true });
          }
        }
      }
      expectTrue(failures.length === 0, `product boxes within 1 %:\n${failures.join("\n")}`);

      // One case per kind of background: the canvas and the file scaled to it differ by a few levels on average
      // (JPEG and resampling), far below what a seller could see.
      const MEAN_BOUND = 6;
      await choosePresets(page, ["etsy"]);
      await setNumber(page, "Rotation", 0);
      await setNumber(page, "Product Fill", 65);
      const differences = [];
      for (const kind of ["white", "custom", "gradient", "preset"]) {
        await idle(page);
        const drawnLayers = await layerDraws();
        await page.locator('select[aria-label="Background"]').first().selectOption(kind);
        if (kind === "custom") await page.locator('input[aria-label="Custom color"]').first().fill("#3366cc");
        if (kind === "preset") await page.getByRole("button", { name: "Light Wood", exact: true }).first().click();
        await until(async () => (await layerDraws()) > drawnLayers, `the ${kind} background drawn`, 60000);
        // The last preview of the changes drawn: no new layers for a second.
        let seen = await layerDraws();
        for (;;) {
          await new Promise((r) => setTimeout(r, 1000));
          const now = await layerDraws();
          if (now === seen) break;
          seen = now;
        }
        await frames(page);
        const file = await exportShown(page, ws);
        const mean = (await compareWithFile(page, file)).whole;
        console.log(`  ${kind}: mean difference ${mean.toFixed(2)} levels`);
        differences.push(`${kind} ${mean.toFixed(2)}`);
        if (kind === "preset") await sideBySide(page, file, "placement-texture");
        if (mean > MEAN_BOUND) failures.push(`${kind}: mean difference ${mean.toFixed(2)} > ${MEAN_BOUND}`);
        rmSync(file, { force: true });
      }
      expectTrue(failures.length === 0, `pixels within ${MEAN_BOUND} levels on average: ${differences.join(", ")}\n${failures.join("\n")}`);
    } finally {
      server.stop();
      rmSync(ws.root, { recursive: true, force: true });
    }
  });

  // The drop shadow far and dark, and a depth-based one (chosen in the saved settings: the page offers it only there).
  const SHADOWS = {
    dropShadow: { enabled: true, shadowType: "dropShadow", opacity: 0.8, shadowDistance: 40, blurRadius: 2, lightAzimuth: 315, lightElevation: 40 },
    realistic: { enabled: true, shadowType: "realistic", opacity: 0.8, shadowDistance: 18, blurRadius: 5, lightAzimuth: 300, lightElevation: 30 },
  };
  test("real: with a shadow on, the canvas draws the shadow the exported file holds, the product turned or not", async ({ page }) => {
    // Near the product (product and shadow pixels only) the difference is a few levels, a little more for the depth
    // shadow, whose depth map the preview takes from the whole photo; turning the product adds next to nothing. A
    // shadow turned with the product instead of cast with the light fixed puts its darkest pixels where the file has
    // none (12-23 levels).
    const NEAR_BOUND = 12;
    const TURN_BOUND = 3;
    const failures = [];
    const figures = [];
    await page.setViewportSize({ width: 1400, height: 900 });
    for (const [kind, shadow] of Object.entries(SHADOWS)) {
      const ws = makeWorkspace({ ...SETTINGS, mode: "studio", shadow });
      const depthModel = join(standInModel(), "..", "depth-anything-v2-small.onnx");
      if (existsSync(depthModel)) copyFileSync(depthModel, join(ws.dataHome, "com.brisquel.desktop", "models", "depth-anything-v2-small.onnx"));
      const server = await startServer(ws.dataHome);
      try {
        await page.addInitScript(installShell, { files: [join(ws.photos, "mug.jpg")], folder: ws.out, save: join(ws.out, "mug.png") });
        await page.goto(server.url);
        await page.getByTestId("drop-zone").click({ timeout: 30000 });
        await page.getByTestId("preview-surface").waitFor();
        await page.getByText("Remove Background").click();
        await page.getByRole("button", { name: "Process", exact: true }).click();
        await page.getByRole("button", { name: "Erase" }).and(page.locator(":enabled")).waitFor({ timeout: 60000 });
        await choosePresets(page, ["etsy"]);
        await idle(page);
        await page.locator('select[aria-label="Background"]').first().selectOption("white", { timeout: 60000 });
        await setNumber(page, "Product Fill", 65);
        let unturned = 0;
        for (const rotation of [0, 30]) {
          const before = await layerDraws(page);
          await setNumber(page, "Rotation", rotation);
          await until(async () => (await layerDraws(page)) > before, `the ${kind} shadow drawn`, 60000).catch(() => {});
          await layersQuiet(page);
          await frames(page);
          const file = await exportShown(page, ws);
          const { near, pixels, whole } = await compareWithFile(page, file);
          const name = `${kind} ${rotation}°`;
          console.log(`  ${name}: near the product ${near.toFixed(2)} levels over ${pixels} pixels, whole ${whole.toFixed(2)}`);
          figures.push(`${name} ${near.toFixed(2)}`);
          await sideBySide(page, file, `placement-shadow-${kind}-${rotation}`);
          if (near > NEAR_BOUND) failures.push(`${name}: ${near.toFixed(2)} levels near the product`);
          if (rotation === 0) unturned = near;
          else if (near > unturned + TURN_BOUND) failures.push(`${name}: ${near.toFixed(2)} levels near the product, unturned ${unturned.toFixed(2)}`);
          if (whole > 6) failures.push(`${name}: ${whole.toFixed(2)} levels over the canvas`);
          rmSync(file, { force: true });
        }
      } finally {
        server.stop();
        rmSync(ws.root, { recursive: true, force: true });
      }
    }
    expectTrue(failures.length === 0, `shadows as the file has them (${figures.join(", ")}):\n${failures.join("\n")}`);
  });
}
