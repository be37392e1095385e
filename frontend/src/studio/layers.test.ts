import { describe, expect, it } from 'vitest';
import type { PreviewResult } from '../records';
import { hasProduct, knownLayers, layersFromResult, withHeldTexts, withMaskEdit, withUpscaledProduct } from './layers';

const result = (over: Partial<PreviewResult>): PreviewResult => ({
  previewBase64: 'P',
  originalBase64: 'O',
  previewWidth: 300,
  previewHeight: 200,
  presetName: null,
  productBase64: 'L',
  shadowBase64: 'S',
  shadowWidth: 1200,
  shadowHeight: 1200,
  backgroundBase64: null,
  backgroundNativeWidth: null,
  backgroundNativeHeight: null,
  exportCanvasWidth: 3000,
  exportCanvasHeight: 2000,
  productWidth: 700,
  productHeight: 500,
  cropOffsetX: 1000,
  cropOffsetY: 600,
  originalWidth: 3000,
  originalHeight: 2000,
  tightBoxX: 30,
  tightBoxY: 20,
  tightBoxWidth: 640,
  tightBoxHeight: 460,
  shadowFit: 0.8,
  ...over,
});

describe('withMaskEdit', () => {
  it('takes the crop offset, grid and tight box the mask command returned', () => {
    const before = layersFromResult(result({}));
    // A colour selection restored table area: the cut-out grew up and to the left.
    const after = withMaskEdit(before, result({ cropOffsetX: 945, cropOffsetY: 560, productWidth: 820, productHeight: 560, tightBoxX: 31, tightBoxWidth: 760, shadowFit: 0.75, shadowRotation: 30 }));
    expect(after.cropOffset).toEqual({ x: 945, y: 560 });
    expect(after.maskGrid).toEqual({ width: 820, height: 560 });
    expect(after.tightBox).toEqual({ x: 31, y: 20, width: 760, height: 460 });
    expect(after.shadowFit).toBe(0.75);
    expect(after.shadowRotation).toBe(30);
    // The original stays; the composed preview is the reply's, none when the reply left it out.
    expect(after.originalSrc).toBe(before.originalSrc);
    expect(withMaskEdit(before, result({ previewBase64: 'Q' })).previewSrc).toBe('data:image/jpeg;base64,Q');
    expect(withMaskEdit(before, result({ previewBase64: '' })).previewSrc).toBeNull();
  });

  it('a shadow without its turn was drawn unturned', () => {
    expect(layersFromResult(result({})).shadowRotation).toBe(0);
    expect(layersFromResult(result({ shadowRotation: -45 })).shadowRotation).toBe(-45);
  });
});

describe('layers the page holds', () => {
  const named = { productToken: 'tL', shadowToken: 'tS', originalToken: 'tO' };
  const held = layersFromResult(result(named));

  it('names the texts it holds and nothing it cannot give back', () => {
    expect(knownLayers(held).sort()).toEqual(['tL', 'tO', 'tS']);
    expect(knownLayers(layersFromResult(result({})))).toEqual([]);
    // An upscaled product is no text the back end named.
    expect(knownLayers(withUpscaledProduct(held, 'U', 2800, 2000)).sort()).toEqual(['tO', 'tS']);
  });

  it.each([
    ['a left-out text held under its name', { productBase64: null, originalBase64: '' }, { product: 'L', original: 'O', shadow: 'S2' }],
    ['a left-out text under a name the page does not hold', { productBase64: null, productToken: 'other' }, { product: null, original: 'O', shadow: 'S2' }],
    ['a text sent again', { productBase64: 'L2', productToken: 'tL2' }, { product: 'L2', original: 'O', shadow: 'S2' }],
    ['a layer that went', { shadowBase64: null, shadowToken: null }, { product: 'L', original: 'O', shadow: null }],
  ])('draws %s', (_name, over, want) => {
    const sent = result({ ...named, shadowBase64: 'S2', shadowToken: 'tS2', ...over });
    const layers = layersFromResult(withHeldTexts(sent, held));
    expect({ product: layers.productBase64, original: layers.originalBase64, shadow: layers.shadowBase64 }).toEqual(want);
    // The names follow the texts drawn.
    if (want.product) expect(layers.tokens.product).toBe(sent.productToken);
  });

  it('keeps the original\'s name through a mask edit', () => {
    const edited = withMaskEdit(held, withHeldTexts(result({ ...named, productBase64: 'L3', productToken: 'tL3', originalBase64: '' }), held));
    expect(edited.tokens).toEqual({ product: 'tL3', shadow: 'tS', background: null, original: 'tO' });
    expect(edited.originalBase64).toBe('O');
  });
});

describe('a product sent as raw pixels', () => {
  const raw = (over: Partial<PreviewResult> = {}) =>
    result({ productBase64: null, productToken: 'r1', productRaw: { width: 700, height: 500 }, shadowToken: 'tS', originalToken: 'tO', ...over });

  it('is drawn from its token and size, named like a text and kept through a mask edit', () => {
    const layers = layersFromResult(raw());
    expect(layers.rawProduct).toEqual({ token: 'r1', width: 700, height: 500 });
    expect(layers.productBase64).toBeNull();
    expect(hasProduct(layers)).toBe(true);
    expect(layers.maskAvailable).toBe(true);
    expect(knownLayers(layers).sort()).toEqual(['r1', 'tO', 'tS']);
    const edited = withMaskEdit(layers, raw({ productToken: 'r2', productRaw: { width: 690, height: 500 } }));
    expect(edited.rawProduct).toEqual({ token: 'r2', width: 690, height: 500 });
    expect(edited.tokens.product).toBe('r2');
    // A text product replaces it, and so does an upscaled one.
    expect(withMaskEdit(edited, result({ productToken: 'tL' })).rawProduct).toBeNull();
    const upscaled = withUpscaledProduct(layers, 'U', 2800, 2000);
    expect(upscaled.rawProduct).toBeNull();
    expect(upscaled.productBase64).toBe('U');
  });

  it('takes the canvas shadow as raw pixels too, named by its token', () => {
    const layers = layersFromResult(raw({ shadowBase64: null, shadowRaw: { width: 1200, height: 1200 } }));
    expect(layers.rawShadow).toEqual({ token: 'tS', width: 1200, height: 1200 });
    expect(layers.tokens.shadow).toBe('tS');
    const edited = withMaskEdit(layers, raw({ shadowBase64: null, shadowToken: 'tS2', shadowRaw: { width: 1200, height: 1200 } }));
    expect(edited.rawShadow).toEqual({ token: 'tS2', width: 1200, height: 1200 });
    // A shadow text wins over a raw size, and no shadow leaves none.
    expect(layersFromResult(raw({ shadowBase64: 'S', shadowRaw: { width: 1200, height: 1200 } })).rawShadow).toBeNull();
    expect(withMaskEdit(edited, raw({ shadowBase64: null, shadowToken: null })).rawShadow).toBeNull();
  });

  it.each([
    ['no token', { productToken: null }],
    ['no size', { productRaw: null }],
    ['an empty size', { productRaw: { width: 0, height: 500 } }],
    ['a fractional size', { productRaw: { width: 700.5, height: 500 } }],
  ])('with %s is no product', (_name, over) => {
    const layers = layersFromResult(raw(over as Partial<PreviewResult>));
    expect(layers.rawProduct).toBeNull();
    expect(hasProduct(layers)).toBe(false);
    expect(layers.tokens.product).toBeNull();
  });
});
