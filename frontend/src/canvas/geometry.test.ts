import { describe, expect, it } from 'vitest';
import {
  backgroundGeometry,
  backgroundRect,
  clampPan,
  displaySize,
  dragBackground,
  dragProduct,
  framePreset,
  panBy,
  placedProductRect,
  productRect,
  toClampedProductPixel,
  toOriginalPixel,
  toProductPixel,
  wheelBackground,
  wheelProduct,
  zoomAbout,
  type FrameRow,
} from './geometry';

const rows: FrameRow[] = [
  { id: 'amazon-main', name: 'Amazon Main', width: 2000, height: 2000, forceWhiteBg: true },
  { id: 'instagram-reel', name: 'Instagram Reel', width: 1080, height: 1920, forceWhiteBg: false },
];

describe('framePreset', () => {
  const prod = { width: 300, height: 200 };
  const canvas = { width: 1200, height: 800 };
  it.each([
    ['no preset, nothing known', {}, null, null, null],
    ['no preset uses product size', {}, prod, null, ['native', 'Original Size', 300, 200]],
    ['no preset prefers export canvas', {}, prod, canvas, ['native', 'Original Size', 1200, 800]],
    ['image-size before a preview', { cropPresets: ['image-size'] }, prod, null, ['image-size', 'Image Size', 300, 200]],
    ['image-size after a preview', { cropPresets: ['image-size'] }, prod, canvas, ['image-size', 'Image Size', 1200, 800]],
    ['custom with a size', { cropPresets: ['custom'], customPreset: { width: 640, height: 480 } }, prod, null, ['custom', 'Custom', 640, 480]],
    ['custom without a size falls back', { cropPresets: ['custom'] }, prod, null, ['native', 'Original Size', 300, 200]],
    ['only the first preset counts', { cropPresets: ['instagram-reel', 'amazon-main'] }, prod, null, ['instagram-reel', 'Instagram Reel', 1080, 1920]],
    ['unknown id', { cropPresets: ['nope'] }, null, canvas, ['native', 'Original Size', 1200, 800]],
  ] as const)('%s', (_n, config, p, c, want) => {
    const f = framePreset(config, rows, p, c);
    if (want === null) expect(f).toBeNull();
    else expect([f?.id, f?.name, f?.width, f?.height]).toEqual(want);
  });

  it('keeps the white flag of a row', () => {
    expect(framePreset({ cropPresets: ['amazon-main'] }, rows, null, null)?.forceWhiteBg).toBe(true);
  });
});

describe('displaySize', () => {
  it.each([
    [{ width: 2000, height: 2000 }, { width: 800, height: 600 }, { width: 600, height: 600 }],
    [{ width: 1080, height: 1920 }, { width: 800, height: 600 }, { width: 337, height: 600 }],
    [{ width: 1600, height: 900 }, { width: 801, height: 1000 }, { width: 801, height: 450 }],
    [{ width: 0, height: 900 }, { width: 801, height: 1000 }, { width: 0, height: 0 }],
  ])('%o in %o', (frame, area, want) => {
    expect(displaySize(frame, area)).toEqual(want);
  });
});

describe('productRect', () => {
  const display = { width: 400, height: 400 };
  it('fits a wide product by width and a tall one by height', () => {
    const wide = productRect({ productFillPercent: 50 }, display, 200, 100)!;
    expect([wide.scaledW, wide.scaledH, wide.prodLeft, wide.prodTop]).toEqual([200, 100, 100, 150]);
    const tall = productRect({ productFillPercent: 50 }, display, 100, 200)!;
    expect([tall.scaledW, tall.scaledH, tall.prodLeft, tall.prodTop]).toEqual([100, 200, 150, 100]);
  });

  it('applies scale, offsets and rotation', () => {
    const r = productRect(
      { productFillPercent: 50, productTransform: { scale: 2, rotation: 90, offsetX: 0.25, offsetY: -0.1 } },
      display,
      200,
      100,
    )!;
    expect(r.scaledW).toBe(400);
    expect(r.scaledH).toBe(200);
    expect(r.centerX).toBe(300);
    expect(r.centerY).toBeCloseTo(160);
    expect(r.rotation).toBeCloseTo(Math.PI / 2);
  });

  it('needs known sizes', () => {
    expect(productRect({}, display, 0, 100)).toBeNull();
    expect(productRect({}, { width: 0, height: 0 }, 10, 10)).toBeNull();
  });
});

describe('pointer to product pixel', () => {
  const map = (config: Parameters<typeof productRect>[0], screenWidth = 400) => ({
    rect: productRect(config, { width: 400, height: 400 }, 1000, 500),
    productWidth: 1000,
    productHeight: 500,
    displayWidth: 400,
    screenWidth,
  });

  it('maps corners and undoes the zoom', () => {
    const m = map({ productFillPercent: 50 }); // rect 100..300 x 150..250
    expect(toProductPixel(m, 100, 150)).toEqual({ x: 0, y: 0 });
    expect(toProductPixel(m, 300, 250)).toEqual({ x: 1000, y: 500 });
    const zoomed = map({ productFillPercent: 50 }, 1600); // shown four times larger
    expect(toProductPixel(zoomed, 800, 800)).toEqual({ x: 500, y: 250 });
  });

  it('turns the position back before scaling', () => {
    // Turned 90° clockwise: the visual top-left corner is the product's bottom-left.
    const m = map({ productFillPercent: 50, productTransform: { rotation: 90 } });
    // visual box: width 100 (product height), height 200, centred at 200,200
    expect(toProductPixel(m, 150, 100)).toEqual({ x: 0, y: 500 });
    expect(toProductPixel(m, 250, 100)).toEqual({ x: 0, y: 0 });
  });

  it('leaves out-of-product positions unclamped, clamps on request and adds the crop offset', () => {
    const m = map({ productFillPercent: 50 });
    expect(toProductPixel(m, 0, 0)).toEqual({ x: -500, y: -750 });
    expect(toClampedProductPixel(m, 0, 0)).toEqual({ x: 0, y: 0 });
    expect(toClampedProductPixel(m, 399, 399)).toEqual({ x: 999, y: 499 });
    expect(toOriginalPixel(m, 399, 399, { x: 10, y: 20 })).toEqual({ x: 1009, y: 519 });
    expect(toOriginalPixel(m, 399, 399, null)).toEqual({ x: 999, y: 499 });
  });

  it('gives nothing while sizes are unknown', () => {
    expect(toProductPixel({ ...map({}), rect: null }, 1, 1)).toBeNull();
    expect(toProductPixel({ ...map({}), productWidth: 0 }, 1, 1)).toBeNull();
    expect(toProductPixel({ ...map({}), screenWidth: 0 }, 1, 1)).toBeNull();
  });
});

describe('background geometry', () => {
  it.each([
    // native, frame, transform, cover, scale, fill, max, covers
    [[1000, 1000], [2000, 2000], undefined, 2, 2, 2, 4, true],
    [[1000, 1000], [2000, 2000], { scale: 1 }, 2, 1, 2, 4, false],
    [[1000, 1000], [2000, 2000], { scale: 1.9998 }, 2, 1.9998, 2, 4, true],
    [[100, 100], [2000, 1000], { scale: 3 }, 20, 3, 20, 20, false],
    [[4000, 3000], [1000, 1000], undefined, 1 / 3, 1 / 3, 1 / 3, 4, true],
    [[0, 0], [1000, 1000], undefined, 1, 1, 1, 4, false],
    [[100000, 100000], [10, 10], undefined, 1e-4, 1e-4, 0.1, 4, true],
  ] as const)('native %o frame %o transform %o', (n, f, t, cover, scale, fill, max, covers) => {
    const g = backgroundGeometry({ width: n[0], height: n[1] }, { width: f[0], height: f[1] }, t);
    expect(g.coverScale).toBeCloseTo(cover);
    expect(g.scale).toBeCloseTo(scale);
    expect(g.fillFrameScale).toBeCloseTo(fill);
    expect(g.maxScale).toBeCloseTo(max);
    expect(g.covers).toBe(covers);
  });

  it('places the photo in screen pixels with its offsets and the live drag', () => {
    const r = backgroundRect({ width: 1000, height: 500 }, { width: 2000, height: 2000 }, { width: 500, height: 500 },
      { scale: 2, offsetX: 100, offsetY: -50, rotation: 30 }, { dx: 5, dy: 7 });
    expect(r).toEqual({ centerX: 250 + 50 + 5, centerY: 250 - 25 + 7, width: 500, height: 250, rotation: 30 });
  });
});

describe('drag and wheel', () => {
  it('dragging the product by half the display width adds 0.5', () => {
    expect(dragProduct(undefined, 200, -40, { width: 400, height: 400 })).toEqual({ scale: 1, rotation: 0, offsetX: 0.5, offsetY: -0.1 });
    expect(dragProduct({ scale: 1.5, rotation: 10, offsetX: 0.1 }, 40, 0, { width: 400, height: 400 }))
      .toEqual({ scale: 1.5, rotation: 10, offsetX: 0.2, offsetY: 0 });
  });

  it('dragging a background photo works in source pixels', () => {
    const t = dragBackground({ scale: 1 }, 100, 0, { width: 3000, height: 3000 }, { width: 2000, height: 2000 }, { width: 500, height: 500 });
    expect(t).toEqual({ scale: 1, rotation: 0, offsetX: 400, offsetY: 0 });
    // Without a transform the cover scale is in use (2000/1000 = 2), halving the source offset.
    const c = dragBackground(undefined, 100, 50, { width: 1000, height: 1000 }, { width: 2000, height: 2000 }, { width: 500, height: 500 });
    expect(c).toEqual({ scale: 2, rotation: 0, offsetX: 200, offsetY: 100 });
    // A zero scale adds nothing instead of dividing by zero.
    expect(dragBackground({ scale: 0 }, 100, 0, { width: 10, height: 10 }, { width: 10, height: 10 }, { width: 10, height: 10 }).offsetX).toBe(0);
  });

  it.each([
    [undefined, 100, 0.95],
    [undefined, -100, 1.05],
    [{ scale: 0.5 }, 100, 0.5],
    [{ scale: 2 }, -1, 2],
    [{ scale: 1.98 }, -1, 2],
  ])('product wheel from %o by %d gives %d', (t, delta, want) => {
    expect(wheelProduct(t, delta).scale).toBeCloseTo(want, 9);
  });

  it('background wheel multiplies and clamps to its range', () => {
    const native = { width: 1000, height: 1000 };
    const frame = { width: 2000, height: 2000 };
    expect(wheelBackground({ scale: 1, rotation: 5, offsetX: 3, offsetY: 4 }, -1, native, frame)).toEqual({ scale: 1.06, rotation: 5, offsetX: 3, offsetY: 4 });
    expect(wheelBackground({ scale: 1.06 }, 1, native, frame).scale).toBeCloseTo(1);
    expect(wheelBackground({ scale: 3.99 }, -1, native, frame).scale).toBe(4);
    expect(wheelBackground({ scale: 0.1 }, 1, native, frame).scale).toBe(0.1);
  });
});

describe('zoom and pan', () => {
  const display = { width: 400, height: 300 };
  const area = { width: 800, height: 600 };
  it('zooms about a point and keeps that point fixed', () => {
    const z = zoomAbout({ zoom: 1, panX: 0, panY: 0 }, 2, { x: 100, y: -50 }, display, area);
    expect(z).toEqual({ zoom: 2, panX: -100, panY: 50 });
    // From a panned view, in and out: the content under the point, (p - pan) / zoom, stays under it.
    const rows: [{ zoom: number; panX: number; panY: number }, number, { x: number; y: number }][] = [
      [{ zoom: 2, panX: 40, panY: -20 }, 4, { x: 100, y: -50 }],
      [{ zoom: 4, panX: -300, panY: 200 }, 2, { x: -120, y: 60 }],
      [{ zoom: 3, panX: 150, panY: 90 }, 3.5, { x: 0, y: 0 }],
    ];
    for (const [start, target, p] of rows) {
      const next = zoomAbout(start, target, p, display, area);
      expect(next.zoom).toBe(target);
      expect((p.x - next.panX) / next.zoom).toBeCloseTo((p.x - start.panX) / start.zoom, 9);
      expect((p.y - next.panY) / next.zoom).toBeCloseTo((p.y - start.panY) / start.zoom, 9);
    }
  });
  it('clamps the zoom, ignores unchanged values and resets the pan at 1', () => {
    const start = { zoom: 16, panX: 10, panY: 10 };
    expect(zoomAbout(start, 20, null, display, area)).toBe(start);
    expect(zoomAbout({ zoom: 1.15, panX: 30, panY: 5 }, 1.15 / 1.15, null, display, area)).toEqual({ zoom: 1, panX: 0, panY: 0 });
    expect(zoomAbout({ zoom: 2, panX: 30, panY: 5 }, 0.5, null, display, area)).toEqual({ zoom: 1, panX: 0, panY: 0 });
  });
  it('limits the pan to half of display × zoom + area', () => {
    expect(clampPan(5000, 2, 400, 800)).toBe(800);
    expect(clampPan(-5000, 2, 400, 800)).toBe(-800);
    expect(clampPan(50, 1, 400, 800)).toBe(0);
    expect(panBy({ zoom: 4, panX: 0, panY: 0 }, 10000, -3, display, area)).toEqual({ zoom: 4, panX: 1200, panY: -3 });
  });
});

describe('placedProductRect', () => {
  // A 300 x 200 photo whose product's tight box (120 x 60) lies at (6, 3) inside its 132 x 66 layer at (34, 107).
  const cut = { layer: { width: 132, height: 66 }, cropOffset: { x: 34, y: 107 }, tight: { width: 120, height: 60 }, photo: { width: 300, height: 200 } };
  const square = { id: 'sq', name: 'Square', width: 400, height: 400, forceWhiteBg: false };
  const photo = { id: 'native', name: 'Original Size', width: 300, height: 200, forceWhiteBg: false };
  it.each([
    // frame, fill, transform, display, expected centre and size on screen
    { name: 'fill of the tight box, centred', frame: square, fill: 70, t: undefined, display: { width: 400, height: 400 }, c: [200, 200], w: 132 * (280 / 120) },
    { name: 'capped at four times', frame: { ...square, width: 1000, height: 1000 }, fill: 100, t: undefined, display: { width: 200, height: 200 }, c: [100, 100], w: 132 * 4 * 0.2 },
    { name: 'scaled and moved', frame: square, fill: 70, t: { scale: 1.5, offsetX: 0.1, offsetY: -0.05 }, display: { width: 200, height: 200 }, c: [120, 90], w: 132 * (280 / 120) * 1.5 * 0.5 },
    { name: 'photo-sized: where it stood, fill ignored', frame: photo, fill: 70, t: undefined, display: { width: 600, height: 400 }, c: [(34 + 66) * 2, (107 + 33) * 2], w: 264 },
  ])('$name', ({ frame, fill, t, display, c, w }) => {
    const r = placedProductRect({ productFillPercent: fill, productTransform: t }, frame, display, cut)!;
    expect(r.centerX).toBeCloseTo(c[0]!, 6);
    expect(r.centerY).toBeCloseTo(c[1]!, 6);
    expect(r.scaledW).toBeCloseTo(w, 6);
    expect(r.scaledH).toBeCloseTo((w * 66) / 132, 6);
  });
  it('turns by the transform and refuses unknown sizes', () => {
    expect(placedProductRect({ productTransform: { rotation: 30 } }, square, { width: 400, height: 400 }, cut)!.rotation).toBeCloseTo(Math.PI / 6);
    expect(placedProductRect({}, square, { width: 0, height: 0 }, cut)).toBeNull();
    expect(placedProductRect({}, square, { width: 400, height: 400 }, { ...cut, tight: { width: 0, height: 60 } })).toBeNull();
  });
});
