// The restore view, wheel scaling of a background photo and the before/after slider, read back from
// what is drawn on screen and what reaches the back end.
import { expectEqual, expectTrue, imagePixels, screenshot, test, until, waitUntil } from "./harness.mjs";
import { fakeCalls } from "./fake.mjs";
import { near, openStudio, pixel, processAndWait } from "./studioPage.mjs";

// A custom 200x100 frame: the product's own shape, and the transform panel is offered.
const FRAME = { cropPresets: ["custom"], customPreset: { width: 200, height: 100 } };

const surfaceSize = (page) => page.getByTestId("preview-surface").evaluate((c) => ({ w: c.clientWidth, h: c.clientHeight }));

async function expectPixels(page, cases, what) {
  let got = [];
  const matches = async () => {
    got = [];
    for (const [x, y] of cases) got.push(await pixel(page, Math.round(x), Math.round(y)));
    return cases.every(([, , want, tol], j) => near(got[j], want, tol ?? 10));
  };
  try {
    await until(matches, what);
  } catch {
    throw new Error(`${what}: expected ${JSON.stringify(cases.map((c) => c[2]))}, got ${JSON.stringify(got)}`);
  }
}

async function waitValue(field, want) {
  let got;
  try {
    await until(async () => (got = await field.inputValue()) === want, "a field value");
  } catch {
    throw new Error(`${await field.getAttribute("aria-label")}: expected ${want}, got ${got}`);
  }
}

// Pixels of the page as shown on screen (a screenshot decoded in the page), at viewport positions.
async function screenPixels(page, points) {
  return imagePixels(page, `data:image/png;base64,${(await page.screenshot()).toString("base64")}`, points);
}

test("canvas: the restore view shows the original turned with the product, erased parts under a red veil", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" }, ...FRAME } });
  await processAndWait(page);
  const { w, h } = await surfaceSize(page);
  // Frame 200x100, product 65 % wide: 0.65 w x 0.325 w around the centre.
  const pw = 0.65 * w;
  const erased = [w / 2 - 0.375 * pw, h / 2]; // in the product's left quarter, which the erase returns cleared
  const kept = [w / 2 + 0.2 * pw, h / 2];
  const above = [w / 2, h / 2 - 0.25 * pw - 0.03 * w]; // outside the cut-out, inside the original's box

  await page.keyboard.press("e");
  const box = await page.getByTestId("preview-surface").boundingBox();
  await page.mouse.move(box.x + kept[0], box.y + kept[1]);
  await page.mouse.down();
  await page.mouse.move(box.x + kept[0] + 10, box.y + kept[1]);
  await page.mouse.up();
  await waitUntil(page, () => window.__brisquelFake.callsOf("apply_brush_stroke").length === 1);
  await expectPixels(page, [[...erased, [255, 255, 255], 3], [...kept, [220, 30, 30]], [...above, [255, 255, 255], 3]], "erase view");

  // Restore: the original photo (grey field, red block) aligned with the cut-out; what the mask
  // excludes is tinted by rgba(100, 0, 0, 0.6).
  await page.keyboard.press("r");
  await waitUntil(page, () => !document.querySelector("[data-testid=applying-badge]"));
  await expectPixels(page, [[...erased, [148, 12, 12]], [...kept, [220, 30, 30]], [...above, [96, 36, 36]]], "restore view");
  await screenshot(page, "studio-restore-view-veil");

  // A restore stroke paints 255.
  await page.mouse.move(box.x + erased[0], box.y + erased[1]);
  await page.mouse.down();
  await page.mouse.move(box.x + erased[0] + 5, box.y + erased[1]);
  await page.mouse.up();
  await waitUntil(page, () => window.__brisquelFake.callsOf("apply_brush_stroke").length === 2);
  expectEqual((await fakeCalls(page, "apply_brush_stroke"))[1].stroke.value, 255, "restore value");
  await waitUntil(page, () => !document.querySelector("[data-testid=applying-badge]"));

  // Turned by 90 degrees the original turns with the product: the cleared left quarter now lies above
  // the centre and the kept part below it.
  const rotation = page.getByRole("textbox", { name: "Rotation" });
  await rotation.click();
  await rotation.fill("90");
  await rotation.press("Enter");
  const d = 0.33 * pw;
  await expectPixels(page, [[w / 2, h / 2 - d, [148, 12, 12]], [w / 2, h / 2 + d, [220, 30, 30]]], "restore view turned");
  expectEqual(await page.locator("[data-testid=pixel-readout]").count(), 1, "touch-up still active");
});

test("canvas: after a mask edit that moves the cut-out, the restore view and its veil follow the new crop offset", async ({ page, baseUrl }) => {
  // The edit grows the cut-out to the left: the layer now starts at x = 40 of the original and is 260 wide.
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" }, ...FRAME }, maskEdit: { cropOffsetX: 40, productWidth: 260 } });
  await processAndWait(page);
  const { w, h } = await surfaceSize(page);
  await page.keyboard.press("e");
  const box = await page.getByTestId("preview-surface").boundingBox();
  await page.mouse.move(box.x + w / 2, box.y + h / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + w / 2 + 10, box.y + h / 2);
  await page.mouse.up();
  await waitUntil(page, () => window.__brisquelFake.callsOf("apply_brush_stroke").length === 1);
  await page.keyboard.press("r");
  await waitUntil(page, () => !document.querySelector("[data-testid=applying-badge]"));
  // The 260 x 100 layer at 65 % of the 200 x 100 frame's width; a point x of the original lies at
  // left + (x - 40) * k. At x = 70 the original's grey field is under the veil (the erased quarter of the layer);
  // at x = 150 its red block shows plainly. With the old offset (100) both would show the red block.
  const k = (0.65 * w) / 260;
  const at = (x) => w / 2 - (0.65 * w) / 2 + (x - 40) * k;
  await expectPixels(page, [[at(70), h / 2, [96, 36, 36]], [at(150), h / 2, [220, 30, 30]]], "restore view at the new crop offset");
  await screenshot(page, "studio-restore-view-moved");
});

test("canvas: encoded layers are decoded on a worker, and on the page where no worker can be had", async ({ page, browser, baseUrl }) => {
  // Counts the bitmaps the page's own thread makes; without workers, the page decodes the layers itself.
  const countBitmaps = (noWorker) => {
    if (noWorker) delete window.Worker;
    const make = window.createImageBitmap.bind(window);
    window.__pageBitmaps = 0;
    window.createImageBitmap = (...a) => {
      window.__pageBitmaps++;
      return make(...a);
    };
  };
  const other = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    for (const [p, noWorker] of [
      [page, false],
      [other, true],
    ]) {
      await p.addInitScript(countBitmaps, noWorker);
      await openStudio(p, baseUrl, { settings: { removeBg: true, background: { bgType: "white" }, ...FRAME } });
      await processAndWait(p);
      const { w, h } = await surfaceSize(p);
      // The cut-out's red body right of the centre, on the white frame.
      await expectPixels(p, [[w / 2 + 0.13 * w, h / 2, [220, 30, 30]], [w / 2, 4, [255, 255, 255], 3]], `the cut-out drawn (${noWorker ? "no worker" : "worker"})`);
      const made = await p.evaluate(() => window.__pageBitmaps);
      if (noWorker) expectTrue(made > 0, `the page decoded the layers itself (${made} bitmaps)`);
      else expectEqual(made, 0, "bitmaps made on the page's thread");
    }
  } finally {
    await other.close();
  }
});

test("canvas: the wheel scales a background photo; the transform drawn is the one sent and saved", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "image", imagePath: "/photos/bg.jpg" }, ...FRAME } });
  await processAndWait(page);
  const { w, h } = await surfaceSize(page);
  // The 100x50 blue layer covers the 200x100 frame at scale 2 (the cover scale, 4 at most).
  const top = [w / 2, 2];
  const side = [0.05 * w, h / 2];
  const isChecker = (c) => near(c, [255, 255, 255], 3) || near(c, [204, 204, 204], 3);
  await expectPixels(page, [[...top, [0, 0, 255]], [...side, [0, 0, 255]]], "covering photo");

  await page.keyboard.press("2");
  await page.getByRole("heading", { name: "Background Transform" }).waitFor();
  const scaleField = page.getByRole("textbox", { name: "Scale" });
  const box = await page.getByTestId("preview-surface").boundingBox();
  await page.mouse.move(box.x + w / 2, box.y + h / 2);
  await page.mouse.wheel(0, 100); // towards the user: 2 / 1.06
  await waitValue(scaleField, "189%");
  // 94.3 of 100 frame rows covered: the checkerboard shows along the top edge, the photo at the side.
  let edge;
  await until(async () => isChecker((edge = await pixel(page, ...top))), "the checkerboard above the smaller photo").catch(() => {});
  expectTrue(isChecker(edge), `checkerboard above the smaller photo (${edge})`);
  await expectPixels(page, [[...side, [0, 0, 255]]], "photo still at the side");

  // Three wheel events delivered in one task each count.
  await page.evaluate(() => {
    const area = document.querySelector("[data-testid=preview-surface]");
    for (let i = 0; i < 3; i++) area.dispatchEvent(new WheelEvent("wheel", { deltaY: 100, bubbles: true, cancelable: true }));
  });
  await waitValue(scaleField, "158%");

  // Shift with the product active scales the background; the platform turns such a wheel sideways.
  await page.keyboard.press("1");
  await page.getByRole("heading", { name: "Product Transform" }).waitFor();
  await page.evaluate(() => {
    const area = document.querySelector("[data-testid=preview-surface]");
    area.dispatchEvent(new WheelEvent("wheel", { deltaX: 100, deltaY: 0, shiftKey: true, bubbles: true, cancelable: true }));
  });
  await page.keyboard.press("2");
  await waitValue(scaleField, "149%");

  await processAndWait(page);
  const want = 2 / 1.06 ** 5;
  const [, sent] = await fakeCalls(page, "process_single_preview");
  const t = sent.config.background.imageTransform;
  expectTrue(Math.abs(t.scale - want) < 1e-9, `scale sent ${t.scale}, expected ${want}`);
  expectEqual([t.rotation, t.offsetX, t.offsetY], [0, 0, 0], "rotation and offsets unchanged");
  expectEqual(sent.config.productTransform, undefined, "product untouched");
  // The debounced save carries the same transform.
  let saved;
  await until(async () => {
    saved = (await fakeCalls(page, "save_settings")).filter((c) => c.settings?.background).at(-1)?.settings.background.imageTransform;
    return saved?.scale === t.scale;
  }, "the saved transform").catch(() => {});
  expectEqual(saved, t, "saved transform");

  // Turning the wheel away from the user stops at the largest allowed scale, 4.
  await page.mouse.move(box.x + w / 2, box.y + h / 2);
  for (let i = 0; i < 20; i++) await page.mouse.wheel(0, -100);
  await waitValue(scaleField, "400%");
  await expectPixels(page, [[...top, [0, 0, 255]], [...side, [0, 0, 255]]], "enlarged photo covers the frame");
  await processAndWait(page);
  expectEqual((await fakeCalls(page, "process_single_preview")).at(-1).config.background.imageTransform.scale, 4, "largest scale sent");
  await screenshot(page, "studio-background-wheel");
});

test("compare: the divider follows the held pointer and splits the original from the result", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" } } });
  await processAndWait(page);
  await page.getByRole("button", { name: "Before / After" }).click();
  const view = page.getByTestId("compare-view");
  await view.getByAltText("Before").waitFor();
  await waitUntil(page, () => [...document.querySelectorAll("[data-testid=compare-view] img")].every((i) => i.complete && i.naturalWidth > 0));
  const b = await view.boundingBox();
  // Both 400x300 images are fitted into the view; row 50 is grey in the original and white in the result.
  const s = Math.min(b.width / 400, b.height / 300);
  const at = (ix, iy) => [b.x + (b.width - 400 * s) / 2 + ix * s, b.y + (b.height - 300 * s) / 2 + iy * s];
  const left = at(40, 50);
  const right = at(360, 50);
  const product = at(260, 150);
  const divider = () => view.getByTestId("compare-divider").boundingBox().then((r) => r.x + r.width / 2 - b.x);
  const GREY = [90, 90, 90];
  const WHITE = [255, 255, 255];
  const expectScreen = async (want, what) => {
    const got = await screenPixels(page, [left, right, product]);
    expectTrue(
      got.every((c, i) => near(c, want[i], 12)),
      `${what}: expected ${JSON.stringify(want)}, got ${JSON.stringify(got)}`,
    );
  };

  expectTrue(Math.abs((await divider()) - b.width / 2) <= 2, "divider starts in the middle");
  await expectScreen([GREY, WHITE, [220, 30, 30]], "before on the left, after on the right");
  await expectTrue((await view.getByText("Before", { exact: true }).count()) === 1 && (await view.getByText("After", { exact: true }).count()) === 1, "labels");

  // Held: the divider follows the pointer, also beyond the view's edge (clamped).
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(left[0] - 10, b.y + b.height / 2);
  expectTrue(Math.abs((await divider()) - (left[0] - 10 - b.x)) <= 2, "divider under the pointer");
  await expectScreen([WHITE, WHITE, [220, 30, 30]], "after on both sides");
  await page.mouse.move(b.x - 80, b.y + b.height / 2);
  expectTrue(Math.abs(await divider()) <= 2, "divider clamped to the left edge");
  await page.mouse.move(b.x + b.width + 80, b.y + 5);
  expectTrue(Math.abs((await divider()) - b.width) <= 2, "divider clamped to the right edge");
  await expectScreen([GREY, GREY, [220, 30, 30]], "before everywhere");
  await page.mouse.up();
  // Released: moving no longer drags.
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  expectTrue(Math.abs((await divider()) - b.width) <= 2, "divider stays after release");
  await screenshot(page, "studio-compare");
});
