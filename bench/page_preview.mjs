// Page benchmark: from a slider change in Studio Mode to the new preview drawn, for a 24 MP photo through
// the real back end (loopback test server) in Debian's Chromium.
//
//   node bench/page_preview.mjs [--model FILE] [--runs N]
//
// Needs build/bin/brisquel-test-server and frontend/dist (bash scripts/build.sh). The model defaults to the
// tests' stand-in; pass the trained model written by the shared real-model tool for realistic figures.
// Two sliders are timed: Product Fill (composed by the page alone) and Shadow Intensity (a new preview from
// the back end; the time is counted from the request the page sends, after the Auto Apply pause, and the
// pause is reported apart).
import { rmSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser } from "../frontend/browser-tests/harness.mjs";
import { writeBenchPhoto } from "./page_photo.mjs";
import { installShell, makeWorkspace, realBackendReady, serverPath, standInModel, startServer } from "../frontend/browser-tests/real.mjs";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const runs = Number(arg("--runs", "5"));
const model = arg("--model", standInModel());
if (!realBackendReady() && !model) {
  console.error(`needs ${serverPath} and a model`);
  process.exit(2);
}

const ws = makeWorkspace(
  { bgModelId: "birefnet-lite-fp32", mode: "studio", telemetryNoticeShown: true, dismissBrushHint: true, dismissGpuToast: true, removeBg: true, background: { bgType: "white" }, cropPresets: ["etsy"] },
  model,
);
const server = await startServer(ws.dataHome);
const browser = await launchBrowser();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  // A 6000 x 4000 photo drawn and encoded by the browser.
  const photo = join(ws.photos, "photo24mp.jpg");
  await writeBenchPhoto(page, photo, { gradient: true });

  await page.addInitScript(installShell, { files: [photo], folder: ws.out, save: null });
  // Notes when each preview reply arrives, to split the time between the back end and the page. The
  // stream's task goes on after the page's handler returns (the browser's own event-stream work); the
  // page's share is its handler plus everything from the next task on.
  await page.addInitScript(() => {
    const Orig = window.EventSource;
    window.EventSource = class extends Orig {
      set onmessage(f) {
        super.onmessage = (ev) => {
          const reply = typeof ev.data === "string" && ev.data.includes('"previewBase64"');
          if (reply) {
            window.__replyAt = performance.now();
            window.__replyBytes = ev.data.length;
          }
          f(ev);
          if (reply) {
            window.__handlerDone = performance.now();
            const ch = new MessageChannel();
            ch.port1.onmessage = () => {
              window.__nextTask = performance.now();
            };
            ch.port2.postMessage(0);
          }
        };
      }
    };
  });
  await page.goto(server.url);
  await page.getByTestId("drop-zone").click({ timeout: 30000 });
  await page.getByTestId("preview-surface").waitFor();
  const t0 = Date.now();
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await page.getByRole("button", { name: "Erase" }).and(page.locator(":enabled")).waitFor({ timeout: 300000 });
  console.log(`first preview (model, lighting, layers): ${Date.now() - t0} ms`);

  // Waits in the page for the next finished composition after `act`; returns ms since the change.
  const timed = (field, value, requestCmd) =>
    page.evaluate(
      async ([field, value, requestCmd]) => {
        const canvas = document.querySelector("[data-testid=preview-surface]");
        const before = canvas.dataset.draws;
        const input = [...document.querySelectorAll("input[type=text]")].find((e) => e.getAttribute("aria-label") === field);
        const sent = { at: null, draws: null };
        const orig = window.fetch;
        window.fetch = (url, init) => {
          if (sent.at === null && String(url).includes("/invoke") && String(init?.body ?? "").includes(`"cmd":"${requestCmd}"`)) {
            sent.at = performance.now();
            sent.draws = canvas.dataset.layerDraws;
          }
          return orig(url, init);
        };
        const drawsAtStart = Number(canvas.dataset.draws);
        const start = performance.now();
        input.focus();
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        setter.call(input, String(value));
        input.dispatchEvent(new Event("input", { bubbles: true }));
        input.blur();
        await new Promise((resolve) => {
          // With a request, only a composition after it counts: the settings change itself redraws at once.
          const done = () => (requestCmd ? sent.at !== null && canvas.dataset.layerDraws !== sent.draws : canvas.dataset.draws !== before);
          const check = () => (done() ? resolve() : requestAnimationFrame(check));
          check();
        });
        // the frame is on screen after the next paint
        await new Promise((r) => requestAnimationFrame(() => r()));
        const end = performance.now();
        window.fetch = orig;
        const afterReply = end - (window.__replyAt ?? end);
        const streamGap = window.__nextTask && window.__handlerDone ? window.__nextTask - window.__handlerDone : 0;
        const draws = Number(canvas.dataset.draws) - drawsAtStart;
        return { total: end - start, fromRequest: sent.at === null ? null : end - sent.at, afterReply, pageShare: afterReply - streamGap, draws, bytes: window.__replyBytes ?? 0 };
      },
      [field, value, requestCmd],
    );

  const fill = [];
  const shadow = [];
  const pause = [];
  const page_ = [];
  const share = [];
  const draws = [];
  let bytes = 0;
  for (let i = 0; i < runs; i++) {
    fill.push((await timed("Product Fill", 60 + (i % 2) * 10, null)).total);
    const s = await timed("Shadow Intensity", 30 + (i % 2) * 20, "process_single_preview");
    shadow.push(s.fromRequest);
    pause.push(s.total - s.fromRequest);
    page_.push(s.afterReply);
    share.push(s.pageShare);
    draws.push(s.draws);
    bytes = s.bytes;
    await page.getByRole("button", { name: "Process", exact: true }).and(page.locator(":enabled")).waitFor({ timeout: 120000 });
  }
  console.log(`Product Fill change -> drawn (page only): median ${median(fill).toFixed(1)} ms over ${runs}`);
  console.log(`Shadow Intensity request -> new preview drawn (24 MP, real back end): median ${median(shadow).toFixed(1)} ms over ${runs} [${shadow.map((x) => x.toFixed(0)).join(", ")}]`);
  console.log(`  from the reply (${(bytes / 1048576).toFixed(1)} MB) to drawn: median ${median(page_).toFixed(1)} ms`);
  console.log(`  of which the page's own work (handler, render, decode, draw): median ${median(share).toFixed(1)} ms [${share.map((x) => x.toFixed(0)).join(", ")}]`);
  console.log(`  compositions drawn from the slider change to the new preview: [${draws.join(", ")}]`);
  console.log(`Auto Apply pause before the request: median ${median(pause).toFixed(1)} ms`);
} finally {
  await browser.close();
  server.stop();
  rmSync(ws.root, { recursive: true, force: true });
}
