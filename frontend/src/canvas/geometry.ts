// Pure geometry of the preview canvas: the frame, the product rectangle, the background
// photo placement, pointer-to-pixel mapping, drag / wheel arithmetic and the zoomed view.

/** The layer that drags and the wheel move. */
export type ActiveLayer = "product" | "background";

export interface Size {
  width: number;
  height: number;
}

export interface Transform {
  scale?: number;
  rotation?: number;
  offsetX?: number;
  offsetY?: number;
}

export interface FrameRow {
  id: string;
  name: string;
  width: number;
  height: number;
  forceWhiteBg: boolean;
}

export interface FrameInput {
  cropPresets?: readonly string[];
  customPreset?: { width: number; height: number };
}

const known = (s: Size | null | undefined): s is Size => !!s && s.width > 0 && s.height > 0;

/** The frame the canvas shows, shaped by the first chosen preset only. */
export function framePreset(
  config: FrameInput,
  rows: readonly FrameRow[],
  productSize: Size | null,
  exportCanvas: Size | null,
): FrameRow | null {
  const first = config.cropPresets?.[0];
  const photoSized = exportCanvas && known(exportCanvas) ? exportCanvas : known(productSize) ? productSize : null;
  if (first === 'custom' && config.customPreset) {
    return { id: 'custom', name: 'Custom', width: config.customPreset.width, height: config.customPreset.height, forceWhiteBg: false };
  }
  if (first === 'image-size') {
    return photoSized ? { id: 'image-size', name: 'Image Size', ...pick(photoSized), forceWhiteBg: false } : null;
  }
  const row = first ? rows.find((r) => r.id === first) : undefined;
  if (row) return row;
  return photoSized ? { id: 'native', name: 'Original Size', ...pick(photoSized), forceWhiteBg: false } : null;
}

const pick = (s: Size): Size => ({ width: s.width, height: s.height });

/** Largest rectangle of the frame's aspect ratio inside the area, in whole CSS pixels. */
export function displaySize(frame: Size, area: Size): Size {
  if (!known(frame) || area.width <= 0 || area.height <= 0) return { width: 0, height: 0 };
  const s = Math.min(area.width / frame.width, area.height / frame.height);
  return { width: Math.max(1, Math.floor(frame.width * s)), height: Math.max(1, Math.floor(frame.height * s)) };
}

// ---------------------------------------------------------------------------------------------
// Background photo

export interface BackgroundGeometry {
  coverScale: number;
  scale: number;
  fillFrameScale: number;
  minScale: number;
  maxScale: number;
  covers: boolean;
}

export function coverScale(native: Size, frame: Size): number {
  if (native.width <= 0 || native.height <= 0) return 1;
  return Math.max(frame.width / native.width, frame.height / native.height);
}

export function backgroundGeometry(native: Size, frame: Size, transform?: Transform): BackgroundGeometry {
  const cover = coverScale(native, frame);
  const scale = transform?.scale ?? cover;
  const fillFrameScale = Math.max(0.1, cover);
  return {
    coverScale: cover,
    scale,
    fillFrameScale,
    minScale: 0.1,
    maxScale: Math.max(4, fillFrameScale),
    covers: native.width * scale >= frame.width - 0.5 && native.height * scale >= frame.height - 0.5,
  };
}

/** Where the background photo lands on screen: centre, size and rotation (degrees). */
export function backgroundRect(
  native: Size,
  frame: Size,
  display: Size,
  transform: Transform | undefined,
  drag: { dx: number; dy: number } = { dx: 0, dy: 0 },
): { centerX: number; centerY: number; width: number; height: number; rotation: number } {
  const { scale } = backgroundGeometry(native, frame, transform);
  const k = frame.width > 0 ? display.width / frame.width : 0;
  return {
    centerX: display.width / 2 + (transform?.offsetX ?? 0) * scale * k + drag.dx,
    centerY: display.height / 2 + (transform?.offsetY ?? 0) * scale * k + drag.dy,
    width: native.width * scale * k,
    height: native.height * scale * k,
    rotation: transform?.rotation ?? 0,
  };
}

// ---------------------------------------------------------------------------------------------
// Product

export interface ProductRect {
  prodLeft: number;
  prodTop: number;
  scaledW: number;
  scaledH: number;
  centerX: number;
  centerY: number;
  /** radians */
  rotation: number;
}

export function productRect(
  config: { productFillPercent?: number; productTransform?: Transform },
  display: Size,
  productWidth: number,
  productHeight: number,
): ProductRect | null {
  if (productWidth <= 0 || productHeight <= 0 || display.width <= 0 || display.height <= 0) return null;
  const f = (config.productFillPercent ?? 65) / 100;
  const a = productWidth / productHeight;
  let w: number;
  let h: number;
  if (a > display.width / display.height) {
    w = display.width * f;
    h = w / a;
  } else {
    h = display.height * f;
    w = h * a;
  }
  const t = config.productTransform;
  const s = t?.scale ?? 1;
  w *= s;
  h *= s;
  return movedBy(t, display, display.width / 2, display.height / 2, w, h);
}

/** Where the back end reported the cut-out lies: the product layer (the photo cut to `layer` at `cropOffset`), the
 * product's tight box inside it, and the photo's size. */
export interface CutGeometry {
  layer: Size;
  cropOffset: { x: number; y: number };
  tight: Size;
  photo: Size;
}

/** The export's scale for a marketplace frame: the tight box takes the fill of the limiting side, never above 4. */
export function fitScale(fillPercent: number, frame: Size, tight: Size): number {
  const fill = Math.min(1, Math.max(0.05, fillPercent / 100));
  const ratios = [(fill * frame.width) / tight.width, (fill * frame.height) / tight.height].filter((r) => !Number.isNaN(r));
  return Math.min(4, ...ratios);
}

/** The product layer on screen where the export puts it: scaled by the fit on a marketplace frame (centred), or
 * unscaled where it stood in the photo on the photo-sized frame, then moved, scaled and turned by the transform. */
export function placedProductRect(
  config: { productFillPercent?: number; productTransform?: Transform },
  frame: FrameRow,
  display: Size,
  cut: CutGeometry,
): ProductRect | null {
  if (!known(frame) || display.width <= 0 || display.height <= 0 || !known(cut.layer) || !known(cut.tight)) return null;
  const k = display.width / frame.width;
  const photoSized = frame.id === "native";
  const fit = photoSized ? 1 : fitScale(config.productFillPercent ?? 65, frame, cut.tight);
  const t = config.productTransform;
  const s = t?.scale ?? 1;
  const w = cut.layer.width * fit * s * k;
  const h = cut.layer.height * fit * s * k;
  const baseX = photoSized ? (cut.cropOffset.x + cut.layer.width / 2) * k : display.width / 2;
  const baseY = photoSized ? (cut.cropOffset.y + cut.layer.height / 2) * k : display.height / 2;
  return movedBy(t, display, baseX, baseY, w, h);
}

/** A `w` x `h` product centred at (baseX, baseY), moved and turned by the transform. */
function movedBy(t: Transform | undefined, display: Size, baseX: number, baseY: number, w: number, h: number): ProductRect {
  const centerX = baseX + (t?.offsetX ?? 0) * display.width;
  const centerY = baseY + (t?.offsetY ?? 0) * display.height;
  return {
    prodLeft: centerX - w / 2,
    prodTop: centerY - h / 2,
    scaledW: w,
    scaledH: h,
    centerX,
    centerY,
    rotation: ((t?.rotation ?? 0) * Math.PI) / 180,
  };
}

/** The rectangle moved by a live drag delta. */
export function shiftRect(r: ProductRect, dx: number, dy: number): ProductRect {
  return { ...r, prodLeft: r.prodLeft + dx, prodTop: r.prodTop + dy, centerX: r.centerX + dx, centerY: r.centerY + dy };
}

export interface PixelMapping {
  rect: ProductRect | null;
  productWidth: number;
  productHeight: number;
  /** display (CSS) width of the canvas and its current on-screen width (which includes the zoom). */
  displayWidth: number;
  screenWidth: number;
}

/**
 * Pointer offset inside the canvas element (screen pixels) to a product pixel, unclamped.
 * Turned back by the product's rotation before scaling.
 */
export function toProductPixel(m: PixelMapping, px: number, py: number): { x: number; y: number } | null {
  const r = m.rect;
  if (!r || m.productWidth <= 0 || m.productHeight <= 0 || m.displayWidth <= 0 || m.screenWidth <= 0) return null;
  const k = m.displayWidth / m.screenWidth;
  const x0 = px * k - r.centerX;
  const y0 = py * k - r.centerY;
  const c = Math.cos(-r.rotation);
  const s = Math.sin(-r.rotation);
  const x = x0 * c - y0 * s + r.centerX;
  const y = x0 * s + y0 * c + r.centerY;
  return {
    x: Math.round(((x - r.prodLeft) / r.scaledW) * m.productWidth),
    y: Math.round(((y - r.prodTop) / r.scaledH) * m.productHeight),
  };
}

export function toClampedProductPixel(m: PixelMapping, px: number, py: number): { x: number; y: number } | null {
  const p = toProductPixel(m, px, py);
  if (!p) return null;
  return { x: clamp(p.x, 0, m.productWidth - 1), y: clamp(p.y, 0, m.productHeight - 1) };
}

export function toOriginalPixel(
  m: PixelMapping,
  px: number,
  py: number,
  cropOffset: { x: number; y: number } | null,
): { x: number; y: number } | null {
  const p = toClampedProductPixel(m, px, py);
  if (!p) return null;
  return { x: p.x + (cropOffset?.x ?? 0), y: p.y + (cropOffset?.y ?? 0) };
}

export const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));

// ---------------------------------------------------------------------------------------------
// Layer drag and wheel

/** Product transform after a drag of (dx, dy) CSS pixels on a display of the given size. */
export function dragProduct(t: Transform | undefined, dx: number, dy: number, display: Size): Required<Transform> {
  return {
    scale: t?.scale ?? 1,
    rotation: t?.rotation ?? 0,
    offsetX: (t?.offsetX ?? 0) + (display.width > 0 ? dx / display.width : 0),
    offsetY: (t?.offsetY ?? 0) + (display.height > 0 ? dy / display.height : 0),
  };
}

/** Background transform after a drag; offsets are in source pixels. */
export function dragBackground(
  t: Transform | undefined,
  dx: number,
  dy: number,
  native: Size,
  frame: Size,
  display: Size,
): Required<Transform> {
  const s = backgroundGeometry(native, frame, t).scale;
  const k = frame.width > 0 ? display.width / frame.width : 0;
  const sk = s * k;
  return {
    scale: s,
    rotation: t?.rotation ?? 0,
    offsetX: (t?.offsetX ?? 0) + (sk !== 0 ? dx / sk : 0),
    offsetY: (t?.offsetY ?? 0) + (sk !== 0 ? dy / sk : 0),
  };
}

/** Positive delta (wheel towards the user) shrinks. */
export function wheelProduct(t: Transform | undefined, deltaY: number): Required<Transform> {
  const step = deltaY > 0 ? -0.05 : 0.05;
  return {
    scale: round6(clamp((t?.scale ?? 1) + step, 0.5, 2)),
    rotation: t?.rotation ?? 0,
    offsetX: t?.offsetX ?? 0,
    offsetY: t?.offsetY ?? 0,
  };
}

export function wheelBackground(t: Transform | undefined, deltaY: number, native: Size, frame: Size): Required<Transform> {
  const g = backgroundGeometry(native, frame, t);
  const next = deltaY > 0 ? g.scale / 1.06 : g.scale * 1.06;
  return {
    scale: clamp(next, g.minScale, g.maxScale),
    rotation: t?.rotation ?? 0,
    offsetX: t?.offsetX ?? 0,
    offsetY: t?.offsetY ?? 0,
  };
}

const round6 = (v: number): number => Math.round(v * 1e6) / 1e6;

// ---------------------------------------------------------------------------------------------
// Zoomed view

export interface ZoomState {
  zoom: number;
  panX: number;
  panY: number;
}

export const ZOOM_STEP = 1.15;
export const ZOOM_MIN = 1;
export const ZOOM_MAX = 16;

export function clampPan(pan: number, zoom: number, displaySide: number, areaSide: number): number {
  if (zoom <= 1) return 0;
  const lim = (displaySide * zoom + areaSide) / 2;
  return clamp(pan, -lim, lim);
}

/**
 * Zoom to `target` about point p (relative to the area's centre). Returns the same object when the
 * clamped value does not change.
 */
export function zoomAbout(
  z: ZoomState,
  target: number,
  p: { x: number; y: number } | null,
  display: Size,
  area: Size,
): ZoomState {
  let next = clamp(target, ZOOM_MIN, ZOOM_MAX);
  if (Math.abs(next - 1) < 1e-9) next = 1;
  if (next === z.zoom) return z;
  if (next === 1) return { zoom: 1, panX: 0, panY: 0 };
  const px = p?.x ?? 0;
  const py = p?.y ?? 0;
  const f = next / z.zoom;
  return {
    zoom: next,
    panX: clampPan(px - (px - z.panX) * f, next, display.width, area.width),
    panY: clampPan(py - (py - z.panY) * f, next, display.height, area.height),
  };
}

export function panBy(z: ZoomState, dx: number, dy: number, display: Size, area: Size): ZoomState {
  return {
    zoom: z.zoom,
    panX: clampPan(z.panX + dx, z.zoom, display.width, area.width),
    panY: clampPan(z.panY + dy, z.zoom, display.height, area.height),
  };
}
