// Composes the preview layers on the page: background, shadow, product, restore view, selection
// overlay; moves layers, zooms for touch-up and paints the mask.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { EditConfig } from "../settings";
import { PRESETS } from "../settings";
import { layerSrc, type PreviewLayers, type Size } from "../studio/layers";
import type { SelectionInput } from "./floodFill";
import {
  backgroundRect,
  displaySize,
  dragBackground,
  dragProduct,
  framePreset,
  panBy,
  productRect,
  shiftRect,
  toClampedProductPixel,
  toOriginalPixel,
  toProductPixel,
  wheelBackground,
  wheelProduct,
  zoomAbout,
  ZOOM_STEP,
  type PixelMapping,
  type ProductRect,
  type ZoomState,
} from "./geometry";
import { paintBackground, paintCheckerboard } from "./paint";
import { TouchUpToolbar } from "./TouchUpToolbar";
import type { MaskBrush } from "./useMaskBrush";
import { isTypingTarget } from "./keys";

export type ActiveLayer = "product" | "background";

export interface PreviewCanvasProps {
  layers: PreviewLayers;
  imagePath: string | null;
  config: EditConfig;
  onConfigChange: (changes: Partial<EditConfig>) => void;
  activeLayer: ActiveLayer;
  onActiveLayerChange: (l: ActiveLayer) => void;
  loading: boolean;
  maskBrush: MaskBrush;
  /** the frame's size, reported for the settings panel */
  onFrameChange?: (frame: Size | null) => void;
}

interface Loaded {
  product: HTMLImageElement | null;
  shadow: HTMLImageElement | null;
  background: HTMLImageElement | null;
  original: HTMLImageElement | null;
  /** the layers these images belong to */
  layers: PreviewLayers | null;
}

const NONE: Loaded = { product: null, shadow: null, background: null, original: null, layers: null };
const SLOTS = ["product", "shadow", "background", "original"] as const;
type Slot = (typeof SLOTS)[number];

/** Loads and decodes an image off the page's thread where the browser can. */
function loadImage(src: string): Promise<HTMLImageElement | null> {
  const img = new Image();
  img.src = src;
  return img.decode().then(
    () => img,
    () => null,
  );
}

/** Decodes each layer image once per change of its text (an unchanged text reuses the decoded image);
 *  the images arrive together with the layers they belong to, and older loads are discarded. */
function useLayerImages(layers: PreviewLayers): Loaded {
  const [loaded, setLoaded] = useState<Loaded>(NONE);
  const generation = useRef(0);
  const cache = useRef<Partial<Record<Slot, { text: string; image: Promise<HTMLImageElement | null> }>>>({});
  useEffect(() => {
    const gen = ++generation.current;
    const texts: Record<Slot, string | null> = {
      product: layers.productBase64,
      shadow: layers.shadowBase64,
      background: layers.backgroundBase64,
      original: layers.originalBase64,
    };
    const images = SLOTS.map((slot) => {
      const text = texts[slot];
      if (!text) {
        delete cache.current[slot];
        return Promise.resolve(null);
      }
      const hit = cache.current[slot];
      if (hit && hit.text === text) return hit.image;
      const image = loadImage(slot === "original" ? `data:image/jpeg;base64,${text}` : layerSrc(text)!);
      cache.current[slot] = { text, image };
      return image;
    });
    void Promise.all(images).then(([product, shadow, background, original]) => {
      if (gen === generation.current) setLoaded({ product: product!, shadow: shadow!, background: background!, original: original!, layers });
    });
  }, [layers]);
  return loaded;
}

function pixelsOf(img: HTMLImageElement): ImageData {
  const c = document.createElement("canvas");
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const ctx = c.getContext("2d", { willReadFrequently: true })!;
  ctx.drawImage(img, 0, 0);
  return ctx.getImageData(0, 0, c.width, c.height);
}

function dashedRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, dash: number[], color: string, width: number) {
  ctx.save();
  ctx.setLineDash(dash);
  ctx.strokeStyle = color;
  ctx.lineWidth = width;
  ctx.strokeRect(x, y, w, h);
  ctx.restore();
}

type Drag = { layer: ActiveLayer; startX: number; startY: number; dx: number; dy: number };

export function PreviewCanvas(props: PreviewCanvasProps) {
  const { layers, imagePath, config, onConfigChange, activeLayer, onActiveLayerChange, loading, maskBrush, onFrameChange } = props;
  const areaRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const overlayRef = useRef<HTMLCanvasElement>(null);
  const [area, setArea] = useState<Size>({ width: 0, height: 0 });
  const [zoom, setZoom] = useState<ZoomState>({ zoom: 1, panX: 0, panY: 0 });
  const [drag, setDrag] = useState<Drag | null>(null);
  const [pointer, setPointer] = useState<{ x: number; y: number } | null>(null);
  const [readout, setReadout] = useState<{ x: number; y: number } | null>(null);
  const stroke = useRef<[number, number][] | null>(null);
  const panning = useRef<{ x: number; y: number } | null>(null);
  const images = useLayerImages(layers);
  const drawCount = useRef(0);
  const layerDrawCount = useRef(0);
  const lastDrawn = useRef<Loaded | null>(null);
  const dpr = typeof window !== "undefined" ? window.devicePixelRatio || 1 : 1;

  const touchUp = maskBrush.active;
  const grid = layers.maskGrid;
  // Sizes keep their identity between renders, so unrelated renders draw nothing.
  const productSize = useMemo(
    () => layers.productDims ?? (images.product ? { width: images.product.naturalWidth, height: images.product.naturalHeight } : null),
    [layers.productDims, images.product],
  );
  const frame = useMemo(
    () => framePreset(config, PRESETS, productSize, layers.exportCanvas),
    [config.cropPresets, config.customPreset, productSize?.width, productSize?.height, layers.exportCanvas],
  );
  const display = useMemo(() => (frame ? displaySize(frame, area) : { width: 0, height: 0 }), [frame, area]);
  const isImageBg = config.background.bgType === "image" && !!config.background.imagePath;
  const bgNative: Size | null = useMemo(
    () => layers.bgNativeDims ?? (images.background ? { width: images.background.naturalWidth, height: images.background.naturalHeight } : null),
    [layers.bgNativeDims, images.background],
  );

  useEffect(() => {
    onFrameChange?.(frame ? { width: frame.width, height: frame.height } : null);
  }, [frame?.width, frame?.height]);

  // The area's size follows the layout.
  useLayoutEffect(() => {
    const el = areaRef.current;
    if (!el) return;
    const update = () => setArea({ width: el.clientWidth, height: el.clientHeight });
    update();
    const ro = new ResizeObserver(update);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Zoom resets when touch-up starts or ends or the photo changes.
  useEffect(() => setZoom({ zoom: 1, panX: 0, panY: 0 }), [touchUp, imagePath]);

  const rect: ProductRect | null = useMemo(() => {
    if (!productSize) return null;
    const r = productRect(config, display, productSize.width, productSize.height);
    return r && drag?.layer === "product" ? shiftRect(r, drag.dx, drag.dy) : r;
  }, [config.productFillPercent, config.productTransform, display, productSize?.width, productSize?.height, drag]);

  const mapping = useCallback(
    (): PixelMapping => ({
      rect,
      productWidth: grid?.width ?? 0,
      productHeight: grid?.height ?? 0,
      displayWidth: display.width,
      screenWidth: canvasRef.current?.getBoundingClientRect().width ?? 0,
    }),
    [rect, grid, display.width],
  );

  // Pixels for the colour selection, decoded once per layer text.
  const decoded = useRef<{ key: string; original: ImageData | null; product: ImageData | null }>({ key: "", original: null, product: null });
  const selectionInput = useCallback((): SelectionInput | null => {
    if (!images.original || !layers.originalDims || !grid) return null;
    const key = `${layers.originalBase64?.length}:${layers.productBase64?.length}:${layers.originalBase64?.slice(-32)}:${layers.productBase64?.slice(-32)}`;
    if (decoded.current.key !== key) {
      decoded.current = { key, original: pixelsOf(images.original), product: images.product && layers.maskAvailable ? pixelsOf(images.product) : null };
    }
    const d = decoded.current;
    if (!d.original) return null;
    return {
      gridWidth: layers.originalDims.width,
      gridHeight: layers.originalDims.height,
      original: d.original,
      product: d.product,
      productWidth: grid.width,
      productHeight: grid.height,
      cropOffsetX: layers.cropOffset?.x ?? 0,
      cropOffsetY: layers.cropOffset?.y ?? 0,
    };
  }, [images, layers, grid]);

  const restoreView = touchUp && maskBrush.activeTool === "restore" && !!images.original && !!layers.originalDims;

  // The red veil of the restore view: built only for that view and rebuilt only when the product layer
  // changes, at the decoded original's resolution (it is drawn scaled to the original's box anyway).
  const veil = useMemo(() => {
    if (!restoreView || !images.product || !images.original || !layers.originalDims || !grid || !layers.maskAvailable) return null;
    const c = document.createElement("canvas");
    c.width = images.original.naturalWidth;
    c.height = images.original.naturalHeight;
    const k = c.width / layers.originalDims.width;
    const ctx = c.getContext("2d")!;
    ctx.fillStyle = "rgba(100, 0, 0, 0.6)";
    ctx.fillRect(0, 0, c.width, c.height);
    ctx.globalCompositeOperation = "destination-out";
    ctx.drawImage(images.product, (layers.cropOffset?.x ?? 0) * k, (layers.cropOffset?.y ?? 0) * k, grid.width * k, grid.height * k);
    return c;
  }, [restoreView, images.product, images.original, layers.originalDims, layers.cropOffset, grid, layers.maskAvailable]);


  // The selection overlay as a small image in original or product pixels.
  const selectionLayer = useMemo(() => {
    const sel = maskBrush.pendingSelection;
    const od = layers.originalDims;
    if (!sel || !od || !grid) return null;
    const colour = maskBrush.activeTool === "erase" ? [255, 0, 0] : [0, 200, 0];
    const w = restoreView ? od.width : grid.width;
    const h = restoreView ? od.height : grid.height;
    const c = document.createElement("canvas");
    c.width = w;
    c.height = h;
    const ctx = c.getContext("2d")!;
    const img = ctx.createImageData(w, h);
    const cx = layers.cropOffset?.x ?? 0;
    const cy = layers.cropOffset?.y ?? 0;
    for (const i of sel.matchedPixels) {
      let x = i % od.width;
      let y = (i - x) / od.width;
      if (!restoreView) {
        x -= cx;
        y -= cy;
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
      }
      const o = (y * w + x) * 4;
      img.data[o] = colour[0]!;
      img.data[o + 1] = colour[1]!;
      img.data[o + 2] = colour[2]!;
      img.data[o + 3] = 100;
    }
    ctx.putImageData(img, 0, 0);
    return c;
  }, [maskBrush.pendingSelection, maskBrush.activeTool, layers.originalDims, layers.cropOffset, grid, restoreView]);

  // Drawing.
  useEffect(() => {
    const canvas = canvasRef.current;
    // One composition per result: the old one stays on screen until this result's images are in.
    if (!canvas || !frame || display.width <= 0 || images.layers !== layers) return;
    canvas.width = Math.round(display.width * dpr);
    canvas.height = Math.round(display.height * dpr);
    const overlay = overlayRef.current;
    if (overlay) {
      overlay.width = canvas.width;
      overlay.height = canvas.height;
    }
    const ctx = canvas.getContext("2d")!;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const W = display.width;
    const H = display.height;
    const bg = config.background;

    // 1. background
    if (images.background) {
      if (bg.bgType === "image") {
        paintCheckerboard(ctx, W, H);
        const native = bgNative ?? { width: images.background.naturalWidth, height: images.background.naturalHeight };
        const r = backgroundRect(native, frame, display, bg.imageTransform, drag?.layer === "background" ? drag : undefined);
        ctx.save();
        ctx.translate(r.centerX, r.centerY);
        ctx.rotate(((bg.imageTransform?.rotation ?? 0) * Math.PI) / 180);
        ctx.drawImage(images.background, -r.width / 2, -r.height / 2, r.width, r.height);
        ctx.restore();
      } else {
        ctx.drawImage(images.background, 0, 0, W, H);
      }
    } else {
      paintBackground(ctx, bg, W, H);
    }

    // 2-4. product and shadow, once every layer image is in
    const r = rect;
    if (r && images.product) {
      if (restoreView && images.original && layers.originalDims && grid) {
        const k = r.scaledW / grid.width;
        const cx = layers.cropOffset?.x ?? 0;
        const cy = layers.cropOffset?.y ?? 0;
        ctx.save();
        ctx.translate(r.centerX, r.centerY);
        ctx.rotate(r.rotation);
        const left = r.prodLeft - cx * k - r.centerX;
        const top = r.prodTop - cy * k - r.centerY;
        const w = layers.originalDims.width * k;
        const h = layers.originalDims.height * k;
        ctx.drawImage(images.original, left, top, w, h);
        if (veil) ctx.drawImage(veil, left, top, w, h);
        if (selectionLayer) ctx.drawImage(selectionLayer, left, top, w, h);
        ctx.restore();
      } else {
        ctx.save();
        ctx.translate(r.centerX, r.centerY);
        ctx.rotate(r.rotation);
        if (images.shadow) {
          const sd = layers.shadowDims;
          if (sd && sd.width > 0 && sd.height > 0) {
            const s = Math.max(r.scaledW, r.scaledH) / (0.8 * sd.width);
            ctx.drawImage(images.shadow, (-sd.width * s) / 2, (-sd.height * s) / 2, sd.width * s, sd.height * s);
          } else {
            ctx.drawImage(images.shadow, -r.scaledW / 2, -r.scaledH / 2, r.scaledW, r.scaledH);
          }
        }
        ctx.drawImage(images.product, -r.scaledW / 2, -r.scaledH / 2, r.scaledW, r.scaledH);
        if (selectionLayer) ctx.drawImage(selectionLayer, -r.scaledW / 2, -r.scaledH / 2, r.scaledW, r.scaledH);
        ctx.restore();
      }
    }

    // Counts finished compositions with a product, and those with newly loaded layers, for tests and the benchmark.
    if (r && images.product) {
      canvas.dataset.draws = String(++drawCount.current);
      if (lastDrawn.current !== images) {
        lastDrawn.current = images;
        canvas.dataset.layerDraws = String(++layerDrawCount.current);
      }
    }

    // 6. active layer outline
    if (!touchUp) {
      if (activeLayer === "product" && r) {
        ctx.save();
        ctx.translate(r.centerX, r.centerY);
        ctx.rotate(r.rotation);
        dashedRect(ctx, -r.scaledW / 2 - 2, -r.scaledH / 2 - 2, r.scaledW + 4, r.scaledH + 4, [4, 4], "rgba(52, 211, 153, 0.5)", 1.5);
        ctx.restore();
      } else if (activeLayer === "background") {
        dashedRect(ctx, 1, 1, W - 2, H - 2, [6, 4], "rgba(52, 211, 153, 0.35)", 2);
      }
    }
  }, [frame, display, dpr, config.background, images, rect, drag, restoreView, veil, selectionLayer, touchUp, activeLayer, layers, grid, bgNative]);

  // Pointer helpers
  const local = (e: { clientX: number; clientY: number }) => {
    const b = canvasRef.current!.getBoundingClientRect();
    return { x: e.clientX - b.left, y: e.clientY - b.top };
  };

  const paintDisc = (p: { x: number; y: number }) => {
    const o = overlayRef.current;
    if (!o || !rect || !grid) return;
    const b = o.getBoundingClientRect();
    const ctx = o.getContext("2d")!;
    const sx = o.width / b.width;
    const radius = Math.max(1, ((maskBrush.brushSize * rect.scaledW) / grid.width) * dpr);
    ctx.fillStyle = maskBrush.activeTool === "erase" ? "rgba(255, 0, 0, 0.25)" : "rgba(0, 200, 0, 0.25)";
    ctx.beginPath();
    ctx.arc(p.x * sx, p.y * sx, radius, 0, Math.PI * 2);
    ctx.fill();
  };

  const clearOverlay = () => {
    const o = overlayRef.current;
    o?.getContext("2d")?.clearRect(0, 0, o.width, o.height);
  };

  const endStroke = useCallback(() => {
    const pts = stroke.current;
    stroke.current = null;
    if (!pts) return;
    clearOverlay();
    if (pts.length > 0) void maskBrush.applyStroke(pts, Math.max(1, maskBrush.brushSize));
  }, [maskBrush]);

  const endDrag = useCallback(() => {
    setDrag((d) => {
      if (d && (d.dx !== 0 || d.dy !== 0)) {
        if (d.layer === "product") {
          onConfigChange({ productTransform: dragProduct(config.productTransform, d.dx, d.dy, display) });
        } else if (frame) {
          const native = bgNative ?? display;
          onConfigChange({
            background: { ...config.background, imageTransform: dragBackground(config.background.imageTransform, d.dx, d.dy, native, frame, display) },
          });
        }
      }
      return null;
    });
  }, [config, display, frame, bgNative, onConfigChange]);

  // Releases anywhere in the window end strokes, drags and pans.
  useEffect(() => {
    const up = () => {
      panning.current = null;
      endStroke();
      endDrag();
    };
    window.addEventListener("mouseup", up);
    return () => window.removeEventListener("mouseup", up);
  }, [endStroke, endDrag]);

  const onMouseDown = (e: React.MouseEvent) => {
    if (!canvasRef.current) return;
    const p = local(e);
    if (touchUp) {
      if (e.button === 1) {
        e.preventDefault();
        panning.current = { x: e.clientX, y: e.clientY };
        return;
      }
      if (maskBrush.brushMode === "simple") {
        const q = toProductPixel(mapping(), p.x, p.y);
        if (!q || maskBrush.processing) return;
        stroke.current = [[q.x, q.y]];
        paintDisc(p);
      } else {
        const input = selectionInput();
        const m = mapping();
        const orig = toOriginalPixel(m, p.x, p.y, layers.cropOffset);
        const prod = toClampedProductPixel(m, p.x, p.y);
        if (input && orig && prod) maskBrush.sampleAt(input, orig, prod);
      }
      return;
    }
    if (e.button !== 0) return;
    const layer: ActiveLayer = e.shiftKey ? (activeLayer === "product" ? "background" : "product") : activeLayer;
    if (layer === "background" && !isImageBg) return;
    setDrag({ layer, startX: e.clientX, startY: e.clientY, dx: 0, dy: 0 });
  };

  const onMouseMove = (e: React.MouseEvent) => {
    if (!canvasRef.current) return;
    const p = local(e);
    setPointer({ x: e.clientX - (areaRef.current?.getBoundingClientRect().left ?? 0), y: e.clientY - (areaRef.current?.getBoundingClientRect().top ?? 0) });
    setReadout(toClampedProductPixel(mapping(), p.x, p.y));
    if (panning.current) {
      const dx = e.clientX - panning.current.x;
      const dy = e.clientY - panning.current.y;
      panning.current = { x: e.clientX, y: e.clientY };
      setZoom((z) => panBy(z, dx, dy, display, area));
      return;
    }
    if (stroke.current) {
      const q = toProductPixel(mapping(), p.x, p.y);
      if (q) stroke.current.push([q.x, q.y]);
      paintDisc(p);
      return;
    }
    if (drag) {
      // The drag delta is measured in display pixels: screen movement divided by the zoom.
      setDrag({ ...drag, dx: (e.clientX - drag.startX) / zoom.zoom, dy: (e.clientY - drag.startY) / zoom.zoom });
    }
  };

  const onMouseLeave = () => {
    setPointer(null);
    setReadout(null);
    endStroke();
  };

  // Wheel: a native listener, so the page's scrolling can be suppressed.
  const wheelState = useRef({ touchUp, activeLayer, isImageBg, config, frame, bgNative, display, area, onConfigChange });
  wheelState.current = { touchUp, activeLayer, isImageBg, config, frame, bgNative, display, area, onConfigChange };
  useEffect(() => {
    const el = areaRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const s = wheelState.current;
      if (s.touchUp) {
        if (!e.ctrlKey) return;
        const b = el.getBoundingClientRect();
        const p = { x: e.clientX - b.left - b.width / 2, y: e.clientY - b.top - b.height / 2 };
        setZoom((z) => zoomAbout(z, e.deltaY < 0 ? z.zoom * ZOOM_STEP : z.zoom / ZOOM_STEP, p, s.display, s.area));
        return;
      }
      const layer: ActiveLayer = e.shiftKey ? (s.activeLayer === "product" ? "background" : "product") : s.activeLayer;
      // With Shift held the platform may turn the wheel sideways.
      const delta = e.deltaY !== 0 ? e.deltaY : e.shiftKey ? e.deltaX : 0;
      if (delta === 0) return;
      // Several wheel events can arrive before the next render: each builds on the one before.
      let changes: Partial<EditConfig> | null = null;
      if (layer === "product") {
        changes = { productTransform: wheelProduct(s.config.productTransform, delta) };
      } else if (s.isImageBg && s.frame) {
        const native = s.bgNative ?? s.display;
        changes = { background: { ...s.config.background, imageTransform: wheelBackground(s.config.background.imageTransform, delta, native, s.frame) } };
      }
      if (!changes) return;
      s.config = { ...s.config, ...changes };
      s.onConfigChange(changes);
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  // Keyboard shortcuts.
  const keyState = useRef({ maskBrush, touchUp, isImageBg, onActiveLayerChange, display, area });
  keyState.current = { maskBrush, touchUp, isImageBg, onActiveLayerChange, display, area };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTypingTarget(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
      const s = keyState.current;
      const b = s.maskBrush;
      if (!s.touchUp && (e.key === "1" || e.key === "2")) {
        if (e.key === "1") s.onActiveLayerChange("product");
        else if (s.isImageBg) s.onActiveLayerChange("background");
        return;
      }
      if (!b.hasMask) return;
      const zoomBy = (f: number | null) =>
        setZoom((z) => (f === null ? { zoom: 1, panX: 0, panY: 0 } : zoomAbout(z, z.zoom * f, null, s.display, s.area)));
      switch (e.key) {
        case "e":
        case "E":
          b.setTool(b.activeTool === "erase" ? null : "erase");
          break;
        case "r":
        case "R":
          b.setTool(b.activeTool === "restore" ? null : "restore");
          break;
        case "s":
        case "S":
          b.setBrushMode(b.brushMode === "simple" ? "smart" : "simple");
          break;
        case "[":
          b.setBrushSize(b.brushSize - 5);
          break;
        case "]":
          b.setBrushSize(b.brushSize + 5);
          break;
        case "0":
          if (b.activeTool) zoomBy(null);
          break;
        case "+":
        case "=":
          if (b.activeTool) zoomBy(ZOOM_STEP);
          break;
        case "-":
          if (b.activeTool) zoomBy(1 / ZOOM_STEP);
          break;
        case "Enter":
          if (b.pendingSelection) void b.applySelection();
          break;
        case "Escape":
          if (b.pendingSelection) b.cancelSelection();
          else b.setTool(null);
          break;
        default:
          return;
      }
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const cursor = touchUp ? (maskBrush.brushMode === "smart" ? "crosshair" : "none") : drag ? "grabbing" : "grab";
  const ringDiameter = rect && grid ? maskBrush.brushSize * ((rect.scaledW * zoom.zoom) / grid.width) * 2 : 0;
  const notices: string[] = [];
  if (frame?.forceWhiteBg) notices.push("White BG validated on export");
  if (config.cropPresets.includes("ebay")) notices.push("White background recommended for eBay");
  if (config.cropPresets.includes("etsy") && config.exportFormat === "png") notices.push("PNG may exceed Etsy's 1 MB upload limit");

  return (
    <div className="relative h-full w-full overflow-hidden bg-zinc-950" data-testid="preview-canvas">
      <div ref={areaRef} className="absolute inset-0 flex items-center justify-center" onContextMenu={(e) => e.preventDefault()}>
        {!frame ? (
          <p className="text-sm text-zinc-500">Select a marketplace preset to preview</p>
        ) : !layers.productBase64 && !loading ? (
          <p className="text-sm text-zinc-500">Failed to load image</p>
        ) : null}
        {frame && (
          <div
            className="relative"
            style={{
              width: display.width,
              height: display.height,
              transform: `translate(${zoom.panX}px, ${zoom.panY}px) scale(${zoom.zoom})`,
              transformOrigin: "center",
              transition: zoom.zoom === 1 ? "transform 150ms ease-out" : undefined,
              display: layers.productBase64 || loading ? undefined : "none",
            }}
          >
            <canvas
              ref={canvasRef}
              data-testid="preview-surface"
              style={{ width: display.width, height: display.height, cursor }}
              className="block shadow-lg"
              onMouseDown={onMouseDown}
              onMouseMove={onMouseMove}
              onMouseLeave={onMouseLeave}
            />
            <canvas ref={overlayRef} className="pointer-events-none absolute inset-0" style={{ width: display.width, height: display.height }} />
          </div>
        )}
      </div>
      {touchUp && maskBrush.brushMode === "simple" && pointer && ringDiameter > 0 && (
        <div
          data-testid="brush-ring"
          className="pointer-events-none absolute rounded-full"
          style={{
            left: pointer.x - ringDiameter / 2,
            top: pointer.y - ringDiameter / 2,
            width: ringDiameter,
            height: ringDiameter,
            border: `1.5px solid ${maskBrush.activeTool === "erase" ? "rgba(255,80,80,0.8)" : "rgba(80,220,80,0.8)"}`,
          }}
        />
      )}
      <div className="absolute left-2 top-2 flex flex-col items-start gap-1">
        {frame && (
          <div className="rounded bg-black/60 px-2 py-0.5 text-xs text-zinc-300" data-testid="frame-label">
            {`${frame.name} (${frame.width}×${frame.height})`}
          </div>
        )}
        {touchUp && (
          <div className="rounded bg-black/60 px-2 py-0.5 text-xs text-zinc-400" data-testid="pixel-readout">
            {`${readout ? `${readout.x}, ${readout.y}` : "—"} • ${Math.round(zoom.zoom * 100)}%`}
          </div>
        )}
        <TouchUpToolbar
          maskBrush={maskBrush}
          zoom={zoom.zoom}
          onResetZoom={() => setZoom({ zoom: 1, panX: 0, panY: 0 })}
          activeLayer={activeLayer}
          onActiveLayerChange={onActiveLayerChange}
          isImageBg={isImageBg}
        />
      </div>
      {notices.length > 0 && (
        <div className="absolute bottom-2 left-2 flex flex-col gap-1">
          {notices.map((n) => (
            <div key={n} className="rounded bg-amber-900/70 px-2 py-0.5 text-xs text-amber-200">
              {n}
            </div>
          ))}
        </div>
      )}
      {maskBrush.processing && (
        <div className="absolute bottom-3 left-1/2 flex -translate-x-1/2 items-center gap-2 rounded-full bg-black/70 px-3 py-1 text-xs text-zinc-200" data-testid="applying-badge">
          <span className="h-3 w-3 animate-spin rounded-full border-2 border-zinc-400 border-t-transparent" />
          Applying…
        </div>
      )}
      {loading && (
        <div className="absolute inset-0 flex items-center justify-center bg-black/30" data-testid="canvas-spinner">
          <span className="h-8 w-8 animate-spin rounded-full border-4 border-zinc-500 border-t-emerald-400" />
        </div>
      )}
    </div>
  );
}
