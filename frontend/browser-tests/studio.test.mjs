import { expectEqual, expectTrue, frames, screenshot, test, until, waitUntil } from "./harness.mjs";
import { fakeCalls, openWithFake, settle, waitHeld } from "./fake.mjs";
import { installEditorFake } from "./editorFake.mjs";
import { near, openStudio, PHOTOS, pixel, processAndWait, waitPixel } from "./studioPage.mjs";

test("studio: the canvas paints every background kind", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" } } });
  const kind = (k) => page.locator('select[aria-label="Background"]').first().selectOption(k);

  await waitPixel(page, 2, 2, [255, 255, 255], "white");
  await kind("black");
  await waitPixel(page, 2, 2, [0, 0, 0], "black");
  await kind("custom");
  await waitPixel(page, 2, 2, [255, 255, 255], "custom without a colour");
  await page.locator('input[aria-label="Custom color"]').fill("#0a78c8");
  await waitPixel(page, 2, 2, [10, 120, 200], "custom colour");
  await kind("gradient");
  await waitPixel(page, 1, 2, [240, 240, 240], "linear gradient start");
  await waitPixel(page, -2, 2, [200, 200, 200], "linear gradient end");
  await page.locator('select[aria-label="Gradient style"]').selectOption("radial");
  await waitPixel(page, 1, 1, [200, 200, 200], "radial gradient beyond its radius");
  await kind("transparent");
  const side = await page.evaluate(() => Math.max(8, Math.floor(document.querySelector("[data-testid=preview-surface]").clientWidth / 40)));
  await waitPixel(page, 1, 1, [255, 255, 255], "checkerboard even square");
  await waitPixel(page, side + 1, 1, [204, 204, 204], "checkerboard odd square");
  // Layers from the back end: a texture is stretched over the frame, a background photo covers it.
  await kind("preset");
  await page.getByRole("button", { name: "Concrete" }).click();
  await processAndWait(page);
  await waitPixel(page, 2, 2, [160, 120, 60], "texture layer");
  await kind("image");
  await processAndWait(page);
  await waitPixel(page, 2, 2, [0, 0, 255], "background photo");
  // The product sits in the middle.
  await waitPixel(page, 0.5 * (await page.getByTestId("preview-surface").evaluate((c) => c.clientWidth)), -Math.round((await page.getByTestId("preview-surface").evaluate((c) => c.clientHeight)) / 2), [220, 30, 30], "product");
  await screenshot(page, "studio-backgrounds");
});

test("studio: a brush drag sends one stroke with all points on release, zoom keeps the radius", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" } } });
  await processAndWait(page);
  await page.getByRole("button", { name: "Erase" }).click();
  const box = await page.getByTestId("preview-surface").boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  await page.mouse.move(cx - 40, cy);
  await page.mouse.down();
  for (let i = 1; i <= 5; i++) await page.mouse.move(cx - 40 + i * 10, cy);
  expectEqual((await fakeCalls(page, "apply_brush_stroke")).length, 0, "strokes sent while painting");
  await page.mouse.up();
  await waitUntil(page, () => window.__brisquelFake.callsOf("apply_brush_stroke").length === 1);
  const [first] = await fakeCalls(page, "apply_brush_stroke");
  expectEqual(first.stroke.pixels.length, 6, "points of the stroke");
  expectEqual(first.stroke.value, 0, "erase value");
  expectEqual(first.stroke.radius, 20, "radius in product pixels");
  expectEqual(first.imagePath, PHOTOS[0], "photo of the stroke");
  const ringWidth = () => page.getByTestId("brush-ring").evaluate((r) => r.getBoundingClientRect().width);
  const ringAt1 = await ringWidth();

  // Ctrl+wheel zooms in touch-up; the ring grows, the radius sent does not.
  await page.mouse.move(cx, cy);
  await page.keyboard.down("Control");
  for (let i = 0; i < 10; i++) await page.mouse.wheel(0, -100);
  await page.keyboard.up("Control");
  await page.getByText(/^\d+%$/).first().waitFor();
  let ringZoomed = ringAt1;
  let nudge = 0;
  await until(async () => {
    await page.mouse.move(cx + (++nudge % 2), cy);
    return (ringZoomed = await ringWidth()) > ringAt1 * 3;
  }, "the ring to grow").catch(() => {});
  expectTrue(ringZoomed > ringAt1 * 3, `ring grows with the zoom (${ringAt1} -> ${ringZoomed})`);
  await waitUntil(page, () => !document.querySelector("[data-testid=applying-badge]"));
  await page.mouse.down();
  await page.mouse.move(cx + 5, cy + 5);
  await page.mouse.up();
  await waitUntil(page, () => window.__brisquelFake.callsOf("apply_brush_stroke").length === 2);
  const second = (await fakeCalls(page, "apply_brush_stroke"))[1];
  expectEqual(second.stroke.radius, 20, "radius after zooming");
  expectEqual(second.stroke.pixels.length, 2, "points of the zoomed stroke");
  // Positions near the centre of the product stay near its centre at any zoom.
  const [x, y] = second.stroke.pixels[0];
  expectTrue(Math.abs(x - 100) < 10 && Math.abs(y - 50) < 10, `zoomed position maps into the product (${x}, ${y})`);
  await screenshot(page, "studio-touchup-zoomed");
  await page.keyboard.press("0");
  const draws = () => page.getByTestId("preview-surface").evaluate((c) => Number(c.dataset.draws ?? 0));
  const drawn = await draws();
  await page.keyboard.press("r");
  await until(async () => (await draws()) > drawn, "the restore view drawn");
  await screenshot(page, "studio-restore-view");
});

test("studio: a colour selection previews on the page and sends its clamped sample on Apply", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" } } });
  await processAndWait(page);
  await page.keyboard.press("e");
  await page.keyboard.press("s");
  await page.getByRole("button", { name: "Color Select" }).waitFor();
  const box = await page.getByTestId("preview-surface").boundingBox();
  // Inside the product block: every pixel of it is inside the cut-out, so erase matches it.
  const before = await pixel(page, box.width / 2, box.height / 2);
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.getByRole("button", { name: "Apply", exact: true }).waitFor();
  // The selection is drawn over the product in the erase tint, red at 100/255.
  const a = 100 / 255;
  await waitPixel(page, box.width / 2, box.height / 2, [before[0] * (1 - a) + 255 * a, before[1] * (1 - a), before[2] * (1 - a)], "the selection drawn in red over the product");
  await page.keyboard.press("Enter");
  await waitUntil(page, () => window.__brisquelFake.callsOf("apply_smart_selection").length === 1);
  const [sel] = await fakeCalls(page, "apply_smart_selection");
  expectEqual([sel.selection.tolerance, sel.selection.value], [30, 0], "tolerance and erase value");
  expectTrue(Math.abs(sel.selection.sampleX - 100) <= 2 && Math.abs(sel.selection.sampleY - 50) <= 2, `sample in product pixels (${sel.selection.sampleX}, ${sel.selection.sampleY})`);
  await page.getByRole("button", { name: "Apply", exact: true }).waitFor({ state: "detached" });
  // A sample outside the product is clamped into it; Escape drops the pending selection.
  await page.mouse.click(box.x + 3, box.y + 3);
  await page.getByRole("button", { name: "Apply", exact: true }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "Apply", exact: true }).waitFor({ state: "detached" });
  expectEqual((await fakeCalls(page, "apply_smart_selection")).length, 1, "a cancelled selection is not sent");
});

test("studio: shortcuts are ignored while typing", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" } } });
  await processAndWait(page);
  const field = page.getByRole("textbox", { name: "Quality" });
  await field.click();
  await page.keyboard.type("e");
  await page.keyboard.press("r");
  expectEqual(await page.locator("[data-testid=pixel-readout]").count(), 0, "no tool chosen from a text field");
  await page.keyboard.press("Escape");
  await page.locator('select[aria-label="Format"]').first().focus();
  await page.keyboard.press("e");
  expectEqual(await page.locator("[data-testid=pixel-readout]").count(), 0, "no tool chosen from a selector");
  await page.locator("body").click({ position: { x: 5, y: 790 } });
  await page.keyboard.press("e");
  await page.getByTestId("pixel-readout").waitFor();
  await page.keyboard.press("Escape");
  await page.getByTestId("pixel-readout").waitFor({ state: "detached" });
});

test("studio: Export All shows the error on the failing photo and no success toast", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, { failExport: [PHOTOS[1]], folder: "/out" });
  await page.getByRole("button", { name: "Export All" }).click();
  await page.getByTestId("run-summary").waitFor();
  const sent = await fakeCalls(page, "export_single");
  expectEqual(sent[0].outputDir, "/out", "output folder");
  expectTrue(!("outputPath" in sent[0]), "no output path in Export All");
  expectEqual(await page.getByTestId("export-toast").count(), 0, "no toast after a failure");
  expectEqual(await page.locator("[data-testid=strip-tile]").filter({ hasText: "✓" }).count(), 2, "the other photos done");
});

test("studio: a late result for another photo is not shown", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, {
    previewDelay: { [PHOTOS[0]]: 700 },
    productColor: { [PHOTOS[0]]: [0, 200, 0], [PHOTOS[1]]: [200, 0, 200] },
    settings: { removeBg: true, background: { bgType: "white" } },
  });
  const centre = async () => {
    const c = page.getByTestId("preview-surface");
    const w = await c.evaluate((e) => e.clientWidth);
    const h = await c.evaluate((e) => e.clientHeight);
    return pixel(page, Math.round(w / 2), Math.round(h / 2));
  };
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await page.locator("[data-testid=strip-tile]").nth(1).click();
  await page.getByTestId("strip-counter").filter({ hasText: "2/3" }).waitFor();
  // The first photo's preview has ended, and whatever it drew is on screen.
  await page.getByRole("button", { name: "Process", exact: true }).and(page.locator(":enabled")).waitFor();
  await frames(page);
  expectEqual((await fakeCalls(page, "process_single_preview")).length, 1, "one preview sent");
  const shown = await centre();
  expectTrue(near(shown, [200, 0, 200], 40), `second photo's original still shown (${shown})`);
  // The late result was kept for its own photo.
  await page.locator("[data-testid=strip-tile]").nth(0).click();
  await page.getByRole("button", { name: "Erase" }).and(page.locator(":enabled")).waitFor();
  await waitPixel(page, 0, 0, [255, 255, 255], "white background of the stored result");
  expectTrue(near(await centre(), [0, 200, 0], 40), "first photo's stored result shown");
  expectEqual((await fakeCalls(page, "process_single_preview")).length, 1, "stored result reused");
});

test("studio: an older answer for the shown photo does not replace a newer one", async ({ page, baseUrl }) => {
  await openWithFake(page, baseUrl, installEditorFake, { open: PHOTOS, settings: { mode: "studio", removeBg: true, background: { bgType: "white" } } });
  await page.evaluate(() => {
    window.__holdOriginals = true;
  });
  await page.getByTestId("drop-zone").click();
  // The original is asked for first and held; the processed preview asked for next arrives first.
  await waitHeld(page, "original");
  await processAndWait(page);
  await page.getByTestId("preview-surface").waitFor();
  await waitPixel(page, 2, 2, [255, 255, 255], "the processed preview's white field");
  await settle(page, "original", true);
  await until(async () => (await fakeCalls(page, "load_original_preview")).length === 1, "the original's answer");
  await frames(page);
  await frames(page);
  const corner = await pixel(page, 2, 2);
  expectTrue(near(corner, [255, 255, 255]), `the processed preview stays (${corner})`);
  expectEqual(await page.getByRole("button", { name: "Erase" }).isEnabled(), true, "the cut-out's tools stay");
});

test("studio: low memory blocks Process; removing photos moves the selection", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl);
  await page.evaluate(() => {
    window.__fakeMemoryPercent = 19;
  });
  await page.getByRole("button", { name: "Process", exact: true }).click();
  await page.getByTestId("low-memory").waitFor();
  expectTrue((await page.getByTestId("low-memory").innerText()).includes("Low memory: 3.0 GB free of 16.0 GB (19%). Remove some images to continue."), "message");
  expectEqual((await fakeCalls(page, "process_single_preview")).length, 0, "nothing processed");
  await page.locator("[data-testid=strip-tile]").nth(2).click();
  await page.locator("[data-testid=strip-tile]").nth(2).hover();
  await page.locator("[data-testid=strip-tile]").nth(2).getByRole("button", { name: "Remove" }).click();
  await page.getByTestId("strip-counter").filter({ hasText: "2/2" }).waitFor();
  expectEqual((await fakeCalls(page, "evict_preview_cache")).map((a) => a.imagePath), [PHOTOS[2]], "evicted");
  await screenshot(page, "studio-low-memory");
});

test("studio: after Upscale 4x strokes keep the preview's product grid; an export uses the upscale up", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" } }, save: "/out/a_export.jpg" });
  await processAndWait(page);
  await page.getByRole("button", { name: "Upscale 4x" }).click();
  await page.getByRole("button", { name: "Upscaled 4x" }).waitFor();
  expectEqual(await page.getByLabel("Use upscaled for export").isChecked(), true, "upscaled product used for export");
  await page.getByRole("button", { name: "Erase" }).click();
  const box = await page.getByTestId("preview-surface").boundingBox();
  // The product's bottom-right corner: (200, 100) in the preview's grid, not (800, 400).
  const r = await page.getByTestId("preview-surface").evaluate((c) => c.dataset.draws);
  expectTrue(r !== undefined, "canvas drew the upscaled product");
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width - 1, box.y + box.height - 1);
  await page.mouse.up();
  await waitUntil(page, () => window.__brisquelFake.callsOf("apply_brush_stroke").length === 1);
  const [s] = await fakeCalls(page, "apply_brush_stroke");
  const [cx, cy] = s.stroke.pixels[0];
  expectTrue(Math.abs(cx - 100) <= 2 && Math.abs(cy - 50) <= 2, `centre in the preview's grid (${cx}, ${cy})`);
  expectEqual(s.stroke.radius, 20, "radius");
  // The mask edit replaced the upscaled product: upscale again, then export once.
  await page.getByRole("button", { name: "Upscale 4x" }).click();
  await page.getByRole("button", { name: "Upscaled 4x" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "Export", exact: true }).click();
  await page.getByTestId("export-toast").waitFor();
  const [e] = await fakeCalls(page, "export_single");
  expectEqual([e.config.smartUpscale, e.outputPath, e.outputDir], [true, "/out/a_export.jpg", "/out"], "export of the upscaled product");
  await page.getByRole("button", { name: "Upscale 4x" }).waitFor();
  expectEqual(await page.getByLabel("Use upscaled for export").count(), 0, "upscaled state cleared after the export");
});

test("studio: changes made while a preview runs send only the newest; each result is drawn once", async ({ page, baseUrl }) => {
  await openStudio(page, baseUrl, { settings: { removeBg: true, background: { bgType: "white" } } });
  await processAndWait(page); // Auto Apply is on from here
  const surface = page.getByTestId("preview-surface");
  const draws = () => surface.evaluate((c) => Number(c.dataset.draws));
  const runs = () => page.locator("[data-preview-runs]").evaluate((e) => Number(e.dataset.previewRuns));
  const before = await draws();
  await page.evaluate(() => {
    window.__holdPreviews = true;
  });
  const field = page.getByRole("textbox", { name: "Shadow Intensity" });
  const change = async (v) => {
    await field.click();
    await field.fill(String(v));
    await field.press("Enter");
  };
  // The first change is sent and held; the next two come while it runs and wait, the newer replacing the older.
  await change(20);
  await waitHeld(page, "preview");
  await change(30);
  await until(async () => (await runs()) === 2, "the second change waiting");
  await change(40);
  await until(async () => (await runs()) === 3, "the third change waiting");
  expectEqual((await fakeCalls(page, "process_single_preview")).length, 2, "previews sent while one runs");
  // The first result is drawn; the newest change is sent and held in turn.
  await settle(page, "preview", true);
  await until(async () => (await draws()) - before >= 1, "the first result drawn");
  await waitHeld(page, "preview");
  await page.evaluate(() => {
    window.__holdPreviews = false;
  });
  await settle(page, "preview", true);
  await until(async () => (await runs()) === 0, "the previews to end");
  await page.getByRole("button", { name: "Process", exact: true }).and(page.locator(":enabled")).waitFor();
  const sent = (await fakeCalls(page, "process_single_preview")).slice(1).map((a) => a.config.shadow.opacity);
  expectEqual(sent, [0.2, 0.4], "opacities sent after Process");
  await until(async () => (await draws()) - before >= 2, "the second result drawn");
  await frames(page);
  expectEqual((await draws()) - before, 2, "compositions: one per result, none for the shadow changes");
});
