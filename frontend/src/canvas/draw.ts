// Drawing the preview: plain functions of the layers, the frame and the product's place on screen.

import type { BackgroundSetting } from "../records";
import type { PreviewLayers, Size } from "../studio/layers";
import { backgroundRect, type ActiveLayer, type ProductRect } from "./geometry";
import { selectionPixels, type SelectionMask } from "./floodFill";
import type { LayerImage, LayerImages } from "./layerImages";
import { paintBackground, paintCheckerboard } from "./paint";
import { PRESETS } from "../settings/tables";

export interface Scene {
  display: Size;
  frame: Size;
  background: BackgroundSetting;
  images: LayerImages;
  layers: PreviewLayers;
  /** the background photo's native size, when known */
  bgNative: Size | null;
  /** a drag of the background photo in progress, in display pixels */
  bgDrag: { dx: number; dy: number } | undefined;
  rect: ProductRect | null;
  /** the restore view: the whole original under the veil */
  restoreView: boolean;
  veil: HTMLCanvasElement | null;
  selection: HTMLCanvasElement | null;
  /** the outlined layer; null during touch-up */
  outline: ActiveLayer | null;
}

/** Draws one composition; true when it holds a product. */
export function drawScene(ctx: CanvasRenderingContext2D, s: Scene): boolean {
  drawBackground(ctx, s);
  const r = s.rect;
  const product = s.images.product;
  if (!r || !product) {
    drawOutline(ctx, s);
    return false;
  }
  const grid = s.layers.maskGrid;
  const od = s.layers.originalDims;
  if (s.restoreView && s.images.original && od && grid) {
    const k = r.scaledW / grid.width;
    const cx = s.layers.cropOffset?.x ?? 0;
    const cy = s.layers.cropOffset?.y ?? 0;
    ctx.save();
    ctx.translate(r.centerX, r.centerY);
    ctx.rotate(r.rotation);
    const left = r.prodLeft - cx * k - r.centerX;
    const top = r.prodTop - cy * k - r.centerY;
    const w = od.width * k;
    const h = od.height * k;
    ctx.drawImage(s.images.original, left, top, w, h);
    if (s.veil) ctx.drawImage(s.veil, left, top, w, h);
    if (s.selection) ctx.drawImage(s.selection, left, top, w, h);
    ctx.restore();
  } else {
    ctx.save();
    ctx.translate(r.centerX, r.centerY);
    if (s.images.shadow) drawShadow(ctx, s.images.shadow, r, s.layers);
    ctx.rotate(r.rotation);
    ctx.drawImage(product, -r.scaledW / 2, -r.scaledH / 2, r.scaledW, r.scaledH);
    const part = s.selection && grid ? productPart(s.selection, s.layers, grid) : null;
    if (s.selection && part) ctx.drawImage(s.selection, ...part, -r.scaledW / 2, -r.scaledH / 2, r.scaledW, r.scaledH);
    ctx.restore();
  }
  drawOutline(ctx, s);
  return true;
}

/** The shadow canvas about the product's centre. It was drawn for the product turned by `shadowRotation` with the
 * light fixed, so only a turn made since (until the next preview arrives) turns it. */
function drawShadow(ctx: CanvasRenderingContext2D, shadow: CanvasImageSource, r: ProductRect, layers: PreviewLayers): void {
  ctx.save();
  ctx.rotate(r.rotation - (layers.shadowRotation * Math.PI) / 180);
  const sd = layers.shadowDims;
  const fit = layers.shadowFit;
  if (sd && sd.width > 0 && sd.height > 0 && fit) {
    // The layer's larger side takes `fit` of the shadow canvas's side.
    const k = Math.max(r.scaledW, r.scaledH) / (fit * sd.width);
    ctx.drawImage(shadow, (-sd.width * k) / 2, (-sd.height * k) / 2, sd.width * k, sd.height * k);
  } else {
    ctx.drawImage(shadow, -r.scaledW / 2, -r.scaledH / 2, r.scaledW, r.scaledH);
  }
  ctx.restore();
}

function drawBackground(ctx: CanvasRenderingContext2D, s: Scene): void {
  const W = s.display.width;
  const H = s.display.height;
  const bg = s.background;
  const image = s.images.background;
  if (!image) {
    paintBackground(ctx, bg, W, H);
    return;
  }
  if (bg.bgType !== "image") {
    ctx.drawImage(image, 0, 0, W, H);
    return;
  }
  paintCheckerboard(ctx, W, H);
  const native = s.bgNative ?? { width: image.width, height: image.height };
  const r = backgroundRect(native, s.frame, s.display, bg.imageTransform, s.bgDrag);
  ctx.save();
  ctx.translate(r.centerX, r.centerY);
  ctx.rotate(((bg.imageTransform?.rotation ?? 0) * Math.PI) / 180);
  ctx.drawImage(image, -r.width / 2, -r.height / 2, r.width, r.height);
  ctx.restore();
}

function drawOutline(ctx: CanvasRenderingContext2D, s: Scene): void {
  const r = s.rect;
  if (s.outline === "product" && r) {
    ctx.save();
    ctx.translate(r.centerX, r.centerY);
    ctx.rotate(r.rotation);
    dashedRect(ctx, -r.scaledW / 2 - 2, -r.scaledH / 2 - 2, r.scaledW + 4, r.scaledH + 4, [4, 4], "rgba(52, 211, 153, 0.5)", 1.5);
    ctx.restore();
  } else if (s.outline === "background") {
    dashedRect(ctx, 1, 1, s.display.width - 2, s.display.height - 2, [6, 4], "rgba(52, 211, 153, 0.35)", 2);
  }
}

function dashedRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, dash: number[], color: string, width: number) {
  ctx.save();
  ctx.setLineDash(dash);
  ctx.strokeStyle = color;
  ctx.lineWidth = width;
  ctx.strokeRect(x, y, w, h);
  ctx.restore();
}

/** The red veil of the restore view at the decoded original's resolution: red outside the product. */
export function buildVeil(product: LayerImage, original: LayerImage, layers: PreviewLayers, grid: Size): HTMLCanvasElement | null {
  const od = layers.originalDims;
  if (!od) return null;
  const c = document.createElement("canvas");
  c.width = original.width;
  c.height = original.height;
  const k = c.width / od.width;
  const ctx = c.getContext("2d")!;
  ctx.fillStyle = "rgba(100, 0, 0, 0.6)";
  ctx.fillRect(0, 0, c.width, c.height);
  ctx.globalCompositeOperation = "destination-out";
  ctx.drawImage(product, (layers.cropOffset?.x ?? 0) * k, (layers.cropOffset?.y ?? 0) * k, grid.width * k, grid.height * k);
  return c;
}

/** The selection overlay over the whole original, at the preview grid's resolution. */
export function buildSelectionLayer(mask: SelectionMask, erase: boolean): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = mask.width;
  c.height = mask.height;
  // A canvas kept in memory: writing pixels into one held by the graphics card costs the window a stall.
  c.getContext("2d", { willReadFrequently: true })!.putImageData(new ImageData(selectionPixels(mask, erase), mask.width, mask.height), 0, 0);
  return c;
}

/** The part of the selection layer over the product box: source rectangle in the layer's pixels. */
function productPart(selection: HTMLCanvasElement, layers: PreviewLayers, grid: Size): [number, number, number, number] | null {
  const od = layers.originalDims;
  if (!od || od.width <= 0 || od.height <= 0) return null;
  const kx = selection.width / od.width;
  const ky = selection.height / od.height;
  return [(layers.cropOffset?.x ?? 0) * kx, (layers.cropOffset?.y ?? 0) * ky, grid.width * kx, grid.height * ky];
}

/** A brush disc on the stroke overlay, at a point in CSS pixels of the surface. */
export function paintDisc(overlay: HTMLCanvasElement, p: { x: number; y: number }, radius: number, erase: boolean): void {
  const b = overlay.getBoundingClientRect();
  const ctx = overlay.getContext("2d")!;
  const sx = overlay.width / b.width;
  ctx.fillStyle = erase ? "rgba(255, 0, 0, 0.25)" : "rgba(0, 200, 0, 0.25)";
  ctx.beginPath();
  ctx.arc(p.x * sx, p.y * sx, radius, 0, Math.PI * 2);
  ctx.fill();
}

/** The pixels of a decoded image, scaled down to at most the given size. */
export function pixelsOf(img: LayerImage, maxWidth = img.width, maxHeight = img.height): ImageData {
  const c = document.createElement("canvas");
  c.width = Math.max(1, Math.min(img.width, Math.round(maxWidth)));
  c.height = Math.max(1, Math.min(img.height, Math.round(maxHeight)));
  const ctx = c.getContext("2d", { willReadFrequently: true })!;
  ctx.drawImage(img, 0, 0, c.width, c.height);
  return ctx.getImageData(0, 0, c.width, c.height);
}

/** The notes under the preview for the chosen presets. */
export function frameNotices(config: { cropPresets: readonly string[]; exportFormat: string }, forceWhiteBg: boolean): string[] {
  const chosen = PRESETS.filter((p) => config.cropPresets.includes(p.id));
  const notices: string[] = [];
  if (forceWhiteBg) notices.push("White BG validated on export");
  for (const p of chosen) if (p.notice) notices.push(p.notice);
  if (config.exportFormat === "png") for (const p of chosen) if (p.pngNotice) notices.push(p.pngNotice);
  return notices;
}
