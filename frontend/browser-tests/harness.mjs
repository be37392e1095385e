// A small runner for page tests in Debian's Chromium: a static server for dist/, one browser, screenshots.
import { createServer } from "node:http";
import { mkdirSync, readFileSync, existsSync, statSync } from "node:fs";
import { extname, join, normalize, resolve, sep } from "node:path";
import { chromium } from "playwright-core";

const here = new URL(".", import.meta.url).pathname;
export const distDir = resolve(here, "..", "dist");
export const artifactsDir = resolve(process.env.BRISQUEL_PAGE_ARTIFACTS ?? resolve(here, "..", "..", "build", "page-artifacts"));
const chromiumPath = process.env.BRISQUEL_CHROMIUM ?? "/usr/bin/chromium";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

export function serveDist() {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    let rel = normalize(decodeURIComponent(url.pathname)).replace(/^[/\\]+/, "");
    if (rel === "") rel = "index.html";
    const file = join(distDir, rel);
    if (!file.startsWith(distDir + sep) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok({ server, url: `http://127.0.0.1:${server.address().port}` })));
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

const tests = [];
export function test(name, fn) {
  tests.push({ name, fn });
}

export function expectEqual(actual, expected, what = "value") {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

export function expectTrue(cond, what) {
  if (!cond) throw new Error(`expected: ${what}`);
}

// Waits until `check` returns a truthy value and returns it. The check runs from the test side, each time as
// its own evaluation (the page's content-security policy refuses the strings an in-page poll would evaluate);
// `check` is a page function (with `arg`) when `page` is given, a test-side async function otherwise. The limit
// is generous: a busy machine makes pages slow, never wrong.
export async function waitUntil(page, check, arg, what = "a condition", timeout = 20_000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = page ? await page.evaluate(check, arg) : await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Waits until a test-side async check is true.
export function until(check, what, timeout) {
  return waitUntil(null, check, undefined, what, timeout);
}

// Two animation frames of the page: what a state change drew is on screen.
export function frames(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(null)))));
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
}

// Runs every registered test, each with a fresh page; prints "N passed, N failed".
export async function runAll(context) {
  const only = process.env.BRISQUEL_PAGE_TEST;
  let passed = 0;
  let failed = 0;
  for (const t of tests) {
    if (only && !t.name.includes(only)) continue;
    const page = await context.browser.newPage({
      viewport: { width: 1280, height: 800 },
      permissions: ["clipboard-read", "clipboard-write"],
    });
    page.setDefaultTimeout(10_000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await t.fn({ ...context, page, errors });
      if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
      passed++;
      console.log(`ok   ${t.name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}\n     ${String(e?.stack ?? e).split("\n").slice(0, 6).join("\n     ")}`);
      try {
        await screenshot(page, `failed-${t.name.replace(/[^a-z0-9]+/gi, "-")}`);
      } catch {}
    } finally {
      await page.close();
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}

// Pixels (RGB) of an image address decoded in the page, at image positions; with `relative`, positions are shares of
// the image's width and height.
export function imagePixels(page, src, points, relative = false) {
  return page.evaluate(
    async ([data, pts, rel]) => {
      const img = new Image();
      img.src = data;
      await img.decode();
      const c = document.createElement("canvas");
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const x = c.getContext("2d");
      x.drawImage(img, 0, 0);
      const at = ([px, py]) => (rel ? [px * c.width, py * c.height] : [px, py]).map((v, i) => Math.min(Math.round(v), (i ? c.height : c.width) - 1));
      return pts.map((p) => [...x.getImageData(...at(p), 1, 1).data.slice(0, 3)]);
    },
    [src, points, relative],
  );
}
