// Page benchmark: the page's main thread during a scripted 20-photo Studio session on 24 MP photos, through the
// real back end (loopback test server) in Debian's Chromium. A long-task observer records every task over 50 ms;
// the Color Select preview (a click on the cut-out with the tool chosen) is timed on its own.
//
//   node bench/page_ui_thread.mjs [--model FILE]
//
// Needs build/bin/brisquel-test-server and frontend/dist (bash scripts/build.sh). Session: add 20 photos, select
// each in turn (its original loads), Process one, choose Erase and Color Select and click three times, remove
// the first photo and then the third (the later thumbnails must not be asked again), Process another.
import { copyFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser } from "../frontend/browser-tests/harness.mjs";
import { writeBenchPhoto } from "./page_photo.mjs";
import { installShell, makeWorkspace, realBackendReady, serverPath, standInModel, startServer } from "../frontend/browser-tests/real.mjs";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const model = arg("--model", standInModel());
if (!realBackendReady() && !model) {
  console.error(`needs ${serverPath} and a model`);
  process.exit(2);
}
const PHOTOS = 20;

const ws = makeWorkspace(
  { bgModelId: "birefnet-lite-fp32", mode: "studio", telemetryNoticeShown: true, dismissBrushHint: true, dismissGpuToast: true, removeBg: true, background: { bgType: "white" } },
  model,
);
const server = await startServer(ws.dataHome);
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  await page.goto(server.url);
  // One 6000 x 4000 photo drawn and encoded by the browser, copied under 20 names.
  const first = join(ws.photos, "photo00.jpg");
  await writeBenchPhoto(page, first);
  const files = [first];
  for (let i = 1; i < PHOTOS; i++) {
    const p = join(ws.photos, `photo${String(i).padStart(2, "0")}.jpg`);
    copyFileSync(first, p);
    files.push(p);
  }

  await page.addInitScript(installShell, { files, folder: ws.out, save: null });
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ at: e.startTime, ms: e.duration });
    }).observe({ type: "longtask", buffered: true });
    // Thumbnail requests, counted per photo.
    window.__thumbs = {};
    const orig = window.fetch;
    window.fetch = (url, init) => {
      const body = String(init?.body ?? "");
      if (body.includes('"cmd":"get_thumbnail"')) {
        const p = JSON.parse(body).args.imagePath;
        window.__thumbs[p] = (window.__thumbs[p] ?? 0) + 1;
      }
      return orig(url, init);
    };
  });
  await page.goto(server.url);
  const start = Date.now();
  await page.getByTestId("drop-zone").click({ timeout: 60000 });
  const tiles = page.locator("[data-testid=strip-tile]");
  await page.waitForFunction((n) => document.querySelectorAll("[data-testid=strip-tile] img").length === n, PHOTOS, { timeout: 300000, polling: 200 }).catch(() => {});
  for (let i = 0; i < PHOTOS; i++) {
    await tiles.nth(i).click();
    await page.waitForTimeout(150);
  }
  await tiles.nth(0).click();
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await page.getByRole("button", { name: "Erase" }).and(page.locator(":enabled")).waitFor({ timeout: 300000 });
  await page.getByRole("button", { name: "Erase" }).click();
  await page.getByRole("button", { name: "Color Select" }).click();
  const box = await page.getByTestId("preview-surface").boundingBox();
  const clicks = [];
  for (const [fx, fy] of [
    [0.5, 0.5],
    [0.45, 0.55],
    [0.55, 0.4],
  ]) {
    clicks.push(
      await page.evaluate(
        ([x, y]) => {
          const c = document.querySelector("[data-testid=preview-surface]");
          const t0 = performance.now();
          c.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, clientX: x, clientY: y }));
          return performance.now() - t0;
        },
        [box.x + box.width * fx, box.y + box.height * fy],
      ),
    );
  }
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  for (const i of [0, 2]) {
    await tiles.nth(i).hover();
    await tiles.nth(i).getByRole("button", { name: "Remove" }).click();
  }
  await tiles.nth(4).click();
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await page.getByRole("button", { name: "Erase" }).and(page.locator(":enabled")).waitFor({ timeout: 300000 });
  await page.waitForTimeout(500);
  const { longTasks, thumbs } = await page.evaluate(() => ({ longTasks: window.__longTasks, thumbs: window.__thumbs }));
  const asked = Object.values(thumbs);
  console.log(`session: ${PHOTOS} photos of 6000 x 4000, ${((Date.now() - start) / 1000).toFixed(1)} s`);
  console.log(`Color Select preview (click to selection shown, synchronous): ${clicks.map((c) => c.toFixed(1)).join(", ")} ms`);
  console.log(`thumbnails asked: ${asked.length} photos, at most ${Math.max(...asked)} per photo`);
  console.log(`main-thread tasks over 50 ms: ${longTasks.length}${longTasks.length ? `, longest ${Math.max(...longTasks.map((t) => t.ms)).toFixed(0)} ms [${longTasks.map((t) => t.ms.toFixed(0)).join(", ")}]` : ""}`);
} finally {
  await browser.close();
  server.stop();
  rmSync(ws.root, { recursive: true, force: true });
}
