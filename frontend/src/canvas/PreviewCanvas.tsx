// The preview canvas: composes the layers (draw.ts), moves layers by drag and wheel (pointer.ts), zooms for
// touch-up, paints the mask and takes the canvas's shortcuts (shortcuts.ts).

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { EditConfig } from "../settings";
import { PRESETS } from "../settings";
import { hasProduct, type PreviewLayers, type Size } from "../studio/layers";
import { buildSelectionLayer, buildVeil, drawScene, frameNotices, paintDisc } from "./draw";
import {
  displaySize,
  framePreset,
  panBy,
  placedProductRect,
  productRect,
  shiftRect,
  toClampedProductPixel,
  toOriginalPixel,
  toProductPixel,
  zoomAbout,
  ZOOM_STEP,
  type ActiveLayer,
  type PixelMapping,
  type ProductRect,
  type ZoomState,
} from "./geometry";
import { useLayerImages, type LayerImages } from "./layerImages";
import { dragChange, layerFor, wheelChange } from "./pointer";
import { createSelectionSource } from "./selectionSource";
import { CANVAS_SHORTCUTS, handleShortcut } from "./shortcuts";
import { TouchUpToolbar } from "./TouchUpToolbar";
import type { MaskBrush } from "./useMaskBrush";

export type { ActiveLayer } from "./geometry";

export interface PreviewCanvasProps {
  layers: PreviewLayers;
  imagePath: string | null;
  config: EditConfig;
  onConfigChange: (changes: Partial<EditConfig>) => void;
  activeLayer: ActiveLayer;
  onActiveLayerChange: (l: ActiveLayer) => void;
  loading: boolean;
  /** why the photo could not be loaded or processed; the canvas says so only then */
  failure?: string | null;
  maskBrush: MaskBrush;
  /** the frame's size, reported for the settings panel */
  onFrameChange?: (frame: Size | null) => void;
  /** a layer of these layers could not be fetched: the caller may ask for them again in another form */
  onLayersFailed?: (layers: PreviewLayers) => void;
}

type Drag = { layer: ActiveLayer; startX: number; startY: number; dx: number; dy: number };

const NO_ZOOM: ZoomState = { zoom: 1, panX: 0, panY: 0 };

/** The element's size, following the layout. The first size comes with the observer's first report, after the
 * layout the browser does anyway: reading it at mount would force a layout of the whole page inside the render. */
function useElementSize(ref: React.RefObject<HTMLElement>): Size {
  const [size, setSize] = useState<Size>({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const update = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    const ro = new ResizeObserver(update);
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return size;
}

export function PreviewCanvas(props: PreviewCanvasProps) {
  const { layers, imagePath, config, onConfigChange, activeLayer, onActiveLayerChange, loading, maskBrush, onFrameChange, failure, onLayersFailed } = props;
  const areaRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const overlayRef = useRef<HTMLCanvasElement>(null);
  const area = useElementSize(areaRef);
  const [zoom, setZoom] = useState<ZoomState>(NO_ZOOM);
  const [drag, setDrag] = useState<Drag | null>(null);
  const [pointer, setPointer] = useState<{ x: number; y: number } | null>(null);
  const [readout, setReadout] = useState<{ x: number; y: number } | null>(null);
  const stroke = useRef<[number, number][] | null>(null);
  const panning = useRef<{ x: number; y: number } | null>(null);
  const [layerFailure, setLayerFailure] = useState<{ layers: PreviewLayers; reason: string } | null>(null);
  const images = useLayerImages(
    layers,
    useCallback(
      (failed: PreviewLayers, reason: string) => {
        setLayerFailure({ layers: failed, reason });
        onLayersFailed?.(failed);
      },
      [onLayersFailed],
    ),
  );
  const counts = useRef({ draws: 0, layerDraws: 0, last: null as LayerImages | null });
  const selectionSource = useMemo(() => createSelectionSource(), []);
  const dpr = typeof window !== "undefined" ? window.devicePixelRatio || 1 : 1;

  const touchUp = maskBrush.active;
  const grid = layers.maskGrid;
  // Sizes are compared by value, so unrelated renders draw nothing.
  const productW = layers.productDims?.width ?? images.product?.width ?? 0;
  const productH = layers.productDims?.height ?? images.product?.height ?? 0;
  const hasProductSize = !!layers.productDims || !!images.product;
  const { cropPresets, customPreset, productFillPercent, productTransform, background } = config;
  const frame = useMemo(
    () => framePreset({ cropPresets, customPreset }, PRESETS, hasProductSize ? { width: productW, height: productH } : null, layers.exportCanvas),
    [cropPresets, customPreset, hasProductSize, productW, productH, layers.exportCanvas],
  );
  const display = useMemo(() => (frame ? displaySize(frame, area) : { width: 0, height: 0 }), [frame, area]);
  const isImageBg = background.bgType === "image" && !!background.imagePath;
  const bgNative: Size | null = useMemo(
    () => layers.bgNativeDims ?? (images.background ? { width: images.background.width, height: images.background.height } : null),
    [layers.bgNativeDims, images.background],
  );

  const frameW = frame?.width;
  const frameH = frame?.height;
  useEffect(() => {
    onFrameChange?.(frameW !== undefined && frameH !== undefined ? { width: frameW, height: frameH } : null);
  }, [frameW, frameH, onFrameChange]);

  // Zoom resets when touch-up starts or ends or the photo changes.
  useEffect(() => setZoom(NO_ZOOM), [touchUp, imagePath]);

  // Placed as the export places it when the back end said where the cut-out lies; otherwise fitted by its layer.
  const { tightBox, cropOffset, originalDims } = layers;
  const rect: ProductRect | null = useMemo(() => {
    if (!hasProductSize) return null;
    const placed =
      frame && grid && tightBox && cropOffset && originalDims
        ? placedProductRect({ productFillPercent, productTransform }, frame, display, { layer: grid, cropOffset, tight: tightBox, photo: originalDims })
        : null;
    const r = placed ?? productRect({ productFillPercent, productTransform }, display, productW, productH);
    return r && drag?.layer === "product" ? shiftRect(r, drag.dx, drag.dy) : r;
  }, [productFillPercent, productTransform, display, hasProductSize, productW, productH, drag, frame, grid, tightBox, cropOffset, originalDims]);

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

  const restoreView = touchUp && maskBrush.activeTool === "restore" && !!images.original && !!layers.originalDims;

  // The red veil: built only for the restore view and rebuilt only when the product layer changes.
  const veil = useMemo(() => {
    if (!restoreView || !images.product || !images.original || !grid || !layers.maskAvailable) return null;
    return buildVeil(images.product, images.original, layers, grid);
  }, [restoreView, images.product, images.original, layers, grid]);

  const pending = maskBrush.pendingSelection;
  const erase = maskBrush.activeTool === "erase";
  const selectionLayer = useMemo(() => (pending ? buildSelectionLayer(pending.mask, erase) : null), [pending, erase]);

  // One composition per result: the old one stays on screen until this result's images are in.
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || !frame || display.width <= 0 || images.layers !== layers) return;
    canvas.width = Math.round(display.width * dpr);
    canvas.height = Math.round(display.height * dpr);
    const overlay = overlayRef.current;
    if (overlay) {
      overlay.width = canvas.width;
      overlay.height = canvas.height;
    }
    // Drawn in memory: the window's web view would otherwise hand every layer to the graphics card, and pay for it
    // on the page's thread (a Color Select overlay cost over 50 ms to draw there, in memory under 10).
    const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const withProduct = drawScene(ctx, {
      display,
      frame,
      background,
      images,
      layers,
      bgNative,
      bgDrag: drag?.layer === "background" ? drag : undefined,
      rect,
      restoreView,
      veil,
      selection: selectionLayer,
      outline: touchUp ? null : activeLayer,
    });
    // Counts finished compositions with a product, and those with newly loaded layers, for tests and the benchmark.
    if (withProduct) {
      const c = counts.current;
      canvas.dataset.draws = String(++c.draws);
      if (c.last !== images) {
        c.last = images;
        canvas.dataset.layerDraws = String(++c.layerDraws);
      }
    }
  }, [frame, display, dpr, background, images, rect, drag, restoreView, veil, selectionLayer, touchUp, activeLayer, layers, bgNative]);

  // Color Select reads the photo's and the cut-out's pixels: each read in a task of its own once the tool is chosen,
  // not on the press.
  const colourSelect = touchUp && maskBrush.brushMode === "smart";
  useEffect(() => {
    if (!colourSelect || images.layers !== layers) return;
    const original = setTimeout(() => selectionSource(images, layers, "original"), 0);
    const product = setTimeout(() => selectionSource(images, layers, "product"), 0);
    return () => {
      clearTimeout(original);
      clearTimeout(product);
    };
  }, [colourSelect, images, layers, selectionSource]);

  const local = (e: { clientX: number; clientY: number }) => {
    const b = canvasRef.current!.getBoundingClientRect();
    return { x: e.clientX - b.left, y: e.clientY - b.top };
  };

  const brushDisc = (p: { x: number; y: number }) => {
    const o = overlayRef.current;
    if (!o || !rect || !grid) return;
    paintDisc(o, p, Math.max(1, ((maskBrush.brushSize * rect.scaledW) / grid.width) * dpr), erase);
  };

  const endStroke = useCallback(() => {
    const pts = stroke.current;
    stroke.current = null;
    if (!pts) return;
    const o = overlayRef.current;
    o?.getContext("2d")?.clearRect(0, 0, o.width, o.height);
    if (pts.length > 0) void maskBrush.applyStroke(pts, Math.max(1, maskBrush.brushSize));
  }, [maskBrush]);

  const place = { config, isImageBg, frame, display, bgNative };
  const placeRef = useRef(place);
  placeRef.current = place;

  const endDrag = useCallback(() => {
    setDrag((d) => {
      const changes = d ? dragChange(placeRef.current, d.layer, d.dx, d.dy) : null;
      if (changes) onConfigChange(changes);
      return null;
    });
  }, [onConfigChange]);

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
        brushDisc(p);
      } else {
        const input = selectionSource(images, layers);
        const m = mapping();
        const orig = toOriginalPixel(m, p.x, p.y, layers.cropOffset);
        const prod = toClampedProductPixel(m, p.x, p.y);
        if (input && orig && prod) maskBrush.sampleAt(input, orig, prod);
      }
      return;
    }
    if (e.button !== 0) return;
    const layer = layerFor(e.shiftKey, activeLayer);
    if (layer === "background" && !isImageBg) return;
    setDrag({ layer, startX: e.clientX, startY: e.clientY, dx: 0, dy: 0 });
  };

  const onMouseMove = (e: React.MouseEvent) => {
    if (!canvasRef.current) return;
    const p = local(e);
    const areaBox = areaRef.current?.getBoundingClientRect();
    setPointer({ x: e.clientX - (areaBox?.left ?? 0), y: e.clientY - (areaBox?.top ?? 0) });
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
      brushDisc(p);
      return;
    }
    // The drag delta is measured in display pixels: screen movement divided by the zoom.
    if (drag) setDrag({ ...drag, dx: (e.clientX - drag.startX) / zoom.zoom, dy: (e.clientY - drag.startY) / zoom.zoom });
  };

  const onMouseLeave = () => {
    setPointer(null);
    setReadout(null);
    endStroke();
  };

  // Wheel and keys: native listeners reading the latest state, so the page's scrolling can be suppressed.
  const live = useRef({ touchUp, activeLayer, area, onConfigChange, maskBrush, onActiveLayerChange });
  live.current = { touchUp, activeLayer, area, onConfigChange, maskBrush, onActiveLayerChange };
  useEffect(() => {
    const el = areaRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const s = live.current;
      const p = placeRef.current;
      if (s.touchUp) {
        if (!e.ctrlKey) return;
        const b = el.getBoundingClientRect();
        const at = { x: e.clientX - b.left - b.width / 2, y: e.clientY - b.top - b.height / 2 };
        setZoom((z) => zoomAbout(z, e.deltaY < 0 ? z.zoom * ZOOM_STEP : z.zoom / ZOOM_STEP, at, p.display, s.area));
        return;
      }
      // With Shift held the platform may turn the wheel sideways.
      const delta = e.deltaY !== 0 ? e.deltaY : e.shiftKey ? e.deltaX : 0;
      if (delta === 0) return;
      const changes = wheelChange(p, layerFor(e.shiftKey, s.activeLayer), delta);
      if (!changes) return;
      // Several wheel events can arrive before the next render: each builds on the one before.
      placeRef.current = { ...p, config: { ...p.config, ...changes } };
      s.onConfigChange(changes);
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = live.current;
      handleShortcut(CANVAS_SHORTCUTS, e, {
        brush: s.maskBrush,
        touchUp: s.touchUp,
        isImageBg: placeRef.current.isImageBg,
        setActiveLayer: s.onActiveLayerChange,
        zoomBy: (f) => setZoom((z) => (f === null ? NO_ZOOM : zoomAbout(z, z.zoom * f, null, placeRef.current.display, s.area))),
      });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const cursor = touchUp ? (maskBrush.brushMode === "smart" ? "crosshair" : "none") : drag ? "grabbing" : "grab";
  const ringDiameter = rect && grid ? maskBrush.brushSize * ((rect.scaledW * zoom.zoom) / grid.width) * 2 : 0;
  const notices = frameNotices(config, !!frame?.forceWhiteBg);

  return (
    <div className="relative h-full w-full overflow-hidden bg-zinc-950" data-testid="preview-canvas">
      <div ref={areaRef} className="absolute inset-0 flex items-center justify-center" onContextMenu={(e) => e.preventDefault()}>
        {!frame ? (
          <p className="text-sm text-zinc-500">Select a marketplace preset to preview</p>
        ) : !hasProduct(layers) && !loading && failure ? (
          <p className="max-w-md px-4 text-center text-sm text-red-300" data-testid="canvas-failure">{`Failed to load image: ${failure}`}</p>
        ) : layerFailure?.layers === layers && !loading ? (
          <p className="absolute bottom-10 z-10 max-w-md rounded bg-black/70 px-4 py-1 text-center text-sm text-red-300" data-testid="canvas-failure">
            {`The new preview could not be shown: ${layerFailure.reason}`}
          </p>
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
              display: hasProduct(layers) || loading ? undefined : "none",
            }}
          >
            <canvas
              ref={canvasRef}
              data-testid="preview-surface"
              style={{ width: display.width, height: display.height, cursor }}
              className="block"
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
            border: `1.5px solid ${erase ? "rgba(255,80,80,0.8)" : "rgba(80,220,80,0.8)"}`,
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
          onResetZoom={() => setZoom(NO_ZOOM)}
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
