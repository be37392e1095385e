// Studio Mode on the editing fake: opening it with photos, reading the preview surface back.
import { fakeCalls, openWithFake } from "./fake.mjs";
import { until, waitUntil } from "./harness.mjs";
import { installEditorFake } from "./editorFake.mjs";

export const PHOTOS = ["/photos/a.jpg", "/photos/b.jpg", "/photos/c.jpg"];

export async function openStudio(page, baseUrl, opts = {}) {
  await openWithFake(page, baseUrl, installEditorFake, { open: PHOTOS, ...opts, settings: { mode: "studio", ...(opts.settings ?? {}) } });
  await page.getByTestId("drop-zone").click();
  await page.getByTestId("preview-surface").waitFor();
  await waitUntil(page, () => document.querySelectorAll("[data-testid=strip-tile]").length > 0);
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
  try {
    await until(async () => near((got = await pixel(page, x, y)), want), what);
  } catch {
    throw new Error(`${what}: expected about ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
  }
}

export async function processAndWait(page) {
  const before = (await fakeCalls(page, "process_single_preview")).length;
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await waitUntil(page, (n) => window.__brisquelFake.callsOf("process_single_preview").length > n, before);
  await page.getByRole("button", { name: "Erase" }).and(page.locator(":enabled")).waitFor();
}
