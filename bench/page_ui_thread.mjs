// Page benchmark: the page's main thread during a scripted 20-photo Studio session on 24 MP photos, through the
// real back end (loopback test server) in Debian's Chromium. A long-task observer records every task over 50 ms;
// the Color Select preview (a click on the cut-out with the tool chosen) is timed on its own. A trace of the
// session names what ran in each long task: the trace's events by self time and the functions the sampling profiler
// found (--readable builds the page unminified into a folder of its own first, so the functions keep their names;
// --no-trace counts without tracing).
//
//   node bench/page_ui_thread.mjs [--model FILE] [--readable] [--no-trace] [--runs N]
//
// Needs build/bin/brisquel-test-server and frontend/dist (bash scripts/build.sh). Session: add 20 photos, select
// each in turn (its original loads), Process one, choose Erase and Color Select and click three times, remove
// the first photo and then the third (the later thumbnails must not be asked again), Process another.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { launchBrowser } from "../frontend/browser-tests/harness.mjs";
import { writeBenchPhoto } from "./page_photo.mjs";
import { longTasksIn, printLongTasks } from "./trace_tasks.mjs";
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
const trace = !process.argv.includes("--no-trace");
// The page built without minifying, served instead of frontend/dist.
let staticDir;
if (process.argv.includes("--readable")) {
  staticDir = mkdtempSync(join(tmpdir(), "brisquel-page-readable-"));
  const frontend = resolve(new URL(".", import.meta.url).pathname, "..", "frontend");
  execFileSync("npx", ["vite", "build", "--minify", "false", "--outDir", staticDir, "--emptyOutDir", "--logLevel", "warn"], { cwd: frontend, stdio: "inherit" });
}

const ws = makeWorkspace(
  { bgModelId: "birefnet-lite-fp32", mode: "studio", telemetryNoticeShown: true, dismissBrushHint: true, dismissGpuToast: true, removeBg: true, background: { bgType: "white" } },
  model,
);
const server = await startServer(ws.dataHome, staticDir);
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
  // The stall monitor the real-window benchmark uses, beside the long-task observer.
  await page.addInitScript({ path: join(new URL(".", import.meta.url).pathname, "stall_monitor.js") });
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
  if (trace)
    await browser.startTracing(page, {
      categories: ["toplevel", "devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "disabled-by-default-v8.cpu_profiler", "blink.user_timing"],
    });
  await page.goto(server.url);
  const start = Date.now();
  // Each scripted step leaves a mark; a long task is named by the last step before it.
  const step = (name) => page.evaluate((n) => performance.mark(`bench:${n}`), name);
  await step("add 20 photos");
  await page.getByTestId("drop-zone").click({ timeout: 60000 });
  const tiles = page.locator("[data-testid=strip-tile]");
  await page.waitForFunction((n) => document.querySelectorAll("[data-testid=strip-tile] img").length === n, PHOTOS, { timeout: 300000, polling: 200 }).catch(() => {});
  for (let i = 0; i < PHOTOS; i++) {
    await step(`select photo ${i + 1}`);
    await tiles.nth(i).click();
    await page.waitForTimeout(150);
  }
  await step("select photo 1, Process");
  await tiles.nth(0).click();
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await page.getByRole("button", { name: "Erase" }).and(page.locator(":enabled")).waitFor({ timeout: 300000 });
  await step("Erase");
  await page.getByRole("button", { name: "Erase" }).click();
  await page.waitForTimeout(300);
  await step("Color Select");
  await page.getByRole("button", { name: "Color Select" }).click();
  await page.waitForTimeout(300);
  const box = await page.getByTestId("preview-surface").boundingBox();
  const clicks = [];
  for (const [fx, fy] of [
    [0.5, 0.5],
    [0.45, 0.55],
    [0.55, 0.4],
  ]) {
    await step(`Color Select click ${clicks.length + 1}`);
    // From the press to the frame after the selection is drawn.
    clicks.push(
      await page.evaluate(
        ([x, y]) =>
          new Promise((done) => {
            const c = document.querySelector("[data-testid=preview-surface]");
            const drawn = c.dataset.draws;
            const t0 = performance.now();
            c.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, clientX: x, clientY: y }));
            const wait = () => (c.dataset.draws !== drawn ? requestAnimationFrame(() => done(performance.now() - t0)) : setTimeout(wait, 1));
            wait();
          }),
        [box.x + box.width * fx, box.y + box.height * fy],
      ),
    );
    await page.waitForTimeout(150);
  }
  await step("Escape twice, remove photos 1 and 3");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  for (const i of [0, 2]) {
    await tiles.nth(i).hover();
    await tiles.nth(i).getByRole("button", { name: "Remove" }).click();
  }
  await step("select another photo, Process");
  await tiles.nth(4).click();
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await page.getByRole("button", { name: "Erase" }).and(page.locator(":enabled")).waitFor({ timeout: 300000 });
  await page.waitForTimeout(500);
  const { longTasks, stalls, thumbs } = await page.evaluate(() => {
    const marks = performance.getEntriesByType("mark").filter((m) => m.name.startsWith("bench:"));
    const stepAt = (t) => marks.filter((m) => m.startTime <= t).pop()?.name.slice(6) ?? "page load";
    return { longTasks: window.__longTasks.map((t) => ({ ...t, step: stepAt(t.at) })), stalls: window.__stallsNamed(), thumbs: window.__thumbs };
  });
  const traceText = trace ? String(await browser.stopTracing()) : null;
  if (process.env.BENCH_TRACE_FILE && traceText) (await import("node:fs")).writeFileSync(process.env.BENCH_TRACE_FILE, traceText);
  const traced = traceText ? longTasksIn(JSON.parse(traceText)) : null;
  const asked = Object.values(thumbs);
  console.log(`session: ${PHOTOS} photos of 6000 x 4000, ${((Date.now() - start) / 1000).toFixed(1)} s${trace ? ", traced" : ""}`);
  console.log(`Color Select preview (press to the frame after the selection is drawn): ${clicks.map((c) => c.toFixed(1)).join(", ")} ms`);
  console.log(`thumbnails asked: ${asked.length} photos, at most ${Math.max(...asked)} per photo`);
  console.log(`main-thread tasks over 50 ms: ${longTasks.length}${longTasks.length ? `, longest ${Math.max(...longTasks.map((t) => t.ms)).toFixed(0)} ms` : ""}`);
  for (const t of longTasks) console.log(`  ${t.ms.toFixed(0)} ms at ${(t.at / 1000).toFixed(2)} s, after "${t.step}"`);
  console.log(`stalls over 50 ms seen by the page's timer loop (as in the real window): ${stalls.length}${stalls.length ? `, longest ${Math.max(...stalls.map((t) => t.ms)).toFixed(0)} ms` : ""}`);
  for (const t of stalls) console.log(`  ${t.ms.toFixed(0)} ms at ${(t.at / 1000).toFixed(2)} s, ${t.into.toFixed(0)} ms into "${t.step}"${t.calls.length ? `: ${t.calls.join("; ")}` : ""}`);
  if (traced) {
    console.log(`in the trace (tasks over 50 ms on the page's main thread, tracing's own cost included): ${traced.length}`);
    printLongTasks(traced);
  }
} finally {
  if (staticDir) rmSync(staticDir, { recursive: true, force: true });
  await browser.close();
  server.stop();
  rmSync(ws.root, { recursive: true, force: true });
}
