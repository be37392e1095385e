// Studio Mode on the editing fake: opening it with photos, reading the preview surface back.
import { fakeCalls, openWithFake } from "./fake.mjs";
import { installEditorFake } from "./editorFake.mjs";

export const PHOTOS = ["/photos/a.jpg", "/photos/b.jpg", "/photos/c.jpg"];

export async function openStudio(page, baseUrl, opts = {}) {
  await openWithFake(page, baseUrl, installEditorFake, { open: PHOTOS, ...opts, settings: { mode: "studio", ...(opts.settings ?? {}) } });
  await page.getByTestId("drop-zone").click();
  await page.getByTestId("preview-surface").waitFor();
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=strip-tile]").length > 0);
}

// Pixel of the preview surface at CSS position (x, y); negative values count from the far edge.
export function pixel(page, x, y) {
  return page.evaluate(
    ([x, y]) => {
      const c = document.querySelector("[data-testid=preview-surface]");
      const r = window.devicePixelRatio || 1;
      const px = Math.round((x < 0 ? c.clientWidth + x : x) * r);
      const py = Math.round((y < 0 ? c.clientHeight + y : y) * r);
      return [...c.getContext("2d").getImageData(px, py, 1, 1).data.slice(0, 3)];
    },
    [x, y],
  );
}

export const near = (a, b, tol = 6) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

export async function waitPixel(page, x, y, want, what) {
  let got;
  for (let i = 0; i < 40; i++) {
    got = await pixel(page, x, y);
    if (near(got, want)) return;
    await page.waitForTimeout(50);
  }
  throw new Error(`${what}: expected about ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
}

export async function processAndWait(page) {
  const before = (await fakeCalls(page, "process_single_preview")).length;
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await page.waitForFunction((n) => window.__brisquelFake.callsOf("process_single_preview").length > n, before);
  await page.getByRole("button", { name: "Erase" }).and(page.locator(":enabled")).waitFor();
}

// Polls `check` from the test side (the page's security policy stops in-page polling) until it is true.
export async function until(page, check, what) {
  for (let i = 0; i < 100; i++) {
    if (await check()) return;
    await page.waitForTimeout(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}
