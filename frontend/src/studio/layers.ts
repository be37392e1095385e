// What the canvas shows for the current photo, filled from the back end's preview results.

import type { PreviewResult } from "../records";

export interface Size {
  width: number;
  height: number;
}

export interface PreviewLayers {
  previewSrc: string | null;
  originalSrc: string | null;
  originalBase64: string | null;
  productBase64: string | null;
  shadowBase64: string | null;
  backgroundBase64: string | null;
  /** size of the product image drawn (4x after an upscale) */
  productDims: Size | null;
  /** grid of the cut-out as the last preview or mask edit reported it; mask commands use it */
  maskGrid: Size | null;
  shadowDims: Size | null;
  originalDims: Size | null;
  bgNativeDims: Size | null;
  exportCanvas: Size | null;
  cropOffset: { x: number; y: number } | null;
  /** the product's tight box inside the product layer, in the layer's full-size pixels */
  tightBox: { x: number; y: number; width: number; height: number } | null;
  /** share of the shadow canvas's side that the product layer's larger side takes on it */
  shadowFit: number | null;
  /** the product turn (degrees) the shadow canvas was drawn for, with the light fixed */
  shadowRotation: number;
  maskAvailable: boolean;
  /** the back end's names of the texts above, where it named them */
  tokens: LayerTokens;
  /** the product sent as raw pixels instead of text: the page fetches it by its token */
  rawProduct: RawLayer | null;
  /** the canvas shadow sent as raw pixels instead of text */
  rawShadow: RawLayer | null;
}

/** A layer the back end keeps as raw RGBA pixels of this size, to be fetched by its token. */
export interface RawLayer {
  token: string;
  width: number;
  height: number;
}

export interface LayerTokens {
  product: string | null;
  shadow: string | null;
  background: string | null;
  original: string | null;
}

const NO_TOKENS: LayerTokens = { product: null, shadow: null, background: null, original: null };

export const EMPTY_LAYERS: PreviewLayers = {
  previewSrc: null,
  originalSrc: null,
  originalBase64: null,
  productBase64: null,
  shadowBase64: null,
  backgroundBase64: null,
  productDims: null,
  maskGrid: null,
  shadowDims: null,
  originalDims: null,
  bgNativeDims: null,
  exportCanvas: null,
  cropOffset: null,
  tightBox: null,
  shadowFit: null,
  shadowRotation: 0,
  maskAvailable: false,
  tokens: NO_TOKENS,
  rawProduct: null,
  rawShadow: null,
};

export function sizeOf(w: number | null | undefined, h: number | null | undefined): Size | null {
  return typeof w === "number" && typeof h === "number" && w > 0 && h > 0 ? { width: w, height: h } : null;
}

export const jpegSrc = (b64: string | null | undefined): string | null => (b64 ? `data:image/jpeg;base64,${b64}` : null);

/** The image type of an encoded layer's Base64 text, by its leading bytes (JPEG "/9j/", otherwise PNG). */
export const layerType = (b64: string): string => (b64.startsWith("/9j/") ? "image/jpeg" : "image/png");

/** A raw layer the result names: its token and a size of whole positive numbers. */
function rawOf(token: string | null | undefined, size: { width: number; height: number } | null | undefined): RawLayer | null {
  if (!token || !size || !Number.isInteger(size.width) || !Number.isInteger(size.height) || !sizeOf(size.width, size.height)) return null;
  return { token, width: size.width, height: size.height };
}

/** Whether the layers hold a product to draw, as text or as raw pixels. */
export const hasProduct = (l: PreviewLayers): boolean => !!l.productBase64 || !!l.rawProduct;

export function layersFromResult(r: PreviewResult): PreviewLayers {
  const product = sizeOf(r.productWidth, r.productHeight);
  const rawProduct = r.productBase64 ? null : rawOf(r.productToken, r.productRaw);
  const rawShadow = r.shadowBase64 ? null : rawOf(r.shadowToken, r.shadowRaw);
  return {
    previewSrc: jpegSrc(r.previewBase64),
    originalSrc: jpegSrc(r.originalBase64),
    originalBase64: r.originalBase64 || null,
    productBase64: r.productBase64 ?? null,
    shadowBase64: r.shadowBase64 ?? null,
    backgroundBase64: r.backgroundBase64 ?? null,
    productDims: product,
    maskGrid: product,
    shadowDims: sizeOf(r.shadowWidth, r.shadowHeight),
    originalDims: sizeOf(r.originalWidth, r.originalHeight),
    bgNativeDims: sizeOf(r.backgroundNativeWidth, r.backgroundNativeHeight),
    exportCanvas: sizeOf(r.exportCanvasWidth, r.exportCanvasHeight),
    cropOffset:
      r.cropOffsetX !== null && r.cropOffsetX !== undefined && r.cropOffsetY !== null && r.cropOffsetY !== undefined
        ? { x: r.cropOffsetX, y: r.cropOffsetY }
        : null,
    tightBox:
      typeof r.tightBoxX === "number" && typeof r.tightBoxY === "number" && sizeOf(r.tightBoxWidth, r.tightBoxHeight)
        ? { x: r.tightBoxX, y: r.tightBoxY, width: r.tightBoxWidth!, height: r.tightBoxHeight! }
        : null,
    shadowFit: typeof r.shadowFit === "number" && r.shadowFit > 0 ? r.shadowFit : null,
    shadowRotation: typeof r.shadowRotation === "number" && Number.isFinite(r.shadowRotation) ? r.shadowRotation : 0,
    maskAvailable: !!r.productBase64 || !!rawProduct,
    tokens: {
      product: r.productBase64 || rawProduct ? (r.productToken ?? null) : null,
      shadow: r.shadowBase64 || rawShadow ? (r.shadowToken ?? null) : null,
      background: r.backgroundBase64 ? (r.backgroundToken ?? null) : null,
      original: r.originalBase64 ? (r.originalToken ?? null) : null,
    },
    rawProduct,
    rawShadow,
  };
}

/** The names of the layer texts held, for a preview request: the back end leaves those texts out of its reply. */
export function knownLayers(held: PreviewLayers | null | undefined): string[] {
  if (!held) return [];
  return Object.values(held.tokens).filter((t): t is string => !!t);
}

/** The result with each text it left out taken from the layers held under the same name. */
export function withHeldTexts(r: PreviewResult, held: PreviewLayers | null | undefined): PreviewResult {
  const t = held?.tokens ?? NO_TOKENS;
  const from = (text: string | null | undefined, token: string | null | undefined, heldToken: string | null, heldText: string | null) =>
    !text && token && token === heldToken ? heldText : (text ?? null);
  return {
    ...r,
    productBase64: from(r.productBase64, r.productToken, t.product, held?.productBase64 ?? null),
    shadowBase64: from(r.shadowBase64, r.shadowToken, t.shadow, held?.shadowBase64 ?? null),
    backgroundBase64: from(r.backgroundBase64, r.backgroundToken, t.background, held?.backgroundBase64 ?? null),
    originalBase64: from(r.originalBase64, r.originalToken, t.original, held?.originalBase64 ?? null) ?? "",
  };
}

/** A mask edit replaces the product, shadow and background layers and where the cut-out lies (its crop offset,
 * grid and tight box: the edit may have moved them), and the composed preview (none when the reply left it out);
 * the original stays. */
export function withMaskEdit(prev: PreviewLayers, r: PreviewResult): PreviewLayers {
  const next = layersFromResult(r);
  return {
    ...prev,
    previewSrc: next.previewSrc,
    productBase64: next.productBase64,
    shadowBase64: next.shadowBase64,
    backgroundBase64: next.backgroundBase64,
    productDims: next.productDims,
    maskGrid: next.maskGrid,
    cropOffset: next.cropOffset ?? prev.cropOffset,
    tightBox: next.tightBox ?? prev.tightBox,
    shadowFit: next.shadowFit,
    shadowRotation: next.shadowRotation,
    shadowDims: next.shadowDims,
    bgNativeDims: next.bgNativeDims ?? prev.bgNativeDims,
    exportCanvas: next.exportCanvas ?? prev.exportCanvas,
    maskAvailable: next.maskAvailable,
    tokens: { ...next.tokens, original: prev.tokens.original },
    rawProduct: next.rawProduct,
    rawShadow: next.rawShadow,
  };
}

/** The unprocessed photo standing in for the product layer. */
export function originalLayers(r: PreviewResult): PreviewLayers {
  const dims = sizeOf(r.previewWidth, r.previewHeight);
  return {
    ...EMPTY_LAYERS,
    originalSrc: jpegSrc(r.originalBase64),
    originalBase64: r.originalBase64 || null,
    productBase64: r.originalBase64 || null,
    productDims: dims,
    maskGrid: dims,
  };
}

/** After a 4x upscale only the drawn product changes; the mask grid stays the preview's. */
export function withUpscaledProduct(prev: PreviewLayers, b64: string, width: number, height: number): PreviewLayers {
  return {
    ...prev,
    productBase64: b64,
    productDims: sizeOf(width, height) ?? prev.productDims,
    tokens: { ...prev.tokens, product: null },
    rawProduct: null,
  };
}
