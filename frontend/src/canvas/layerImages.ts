// The layer images of a preview, decoded once per change of their text or raw layer.

import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { errorText, fetchLayer, releaseLayerBytes } from "../bridge";
import { sparePool } from "../bridge/sparePool";
import { layerType, type PreviewLayers, type RawLayer } from "../studio/layers";
import type { DecodeAnswer, DecodeAsk } from "./decodeWorker";

/** A decoded layer: a bitmap, or the in-memory canvas a raw layer's pixels were written into. */
export type LayerImage = ImageBitmap | HTMLCanvasElement;

// Decoded images: drawing one into the canvas never decodes on the page's thread.
export interface LayerImages {
  product: LayerImage | null;
  shadow: LayerImage | null;
  background: LayerImage | null;
  original: LayerImage | null;
  /** the layers these images belong to */
  layers: PreviewLayers | null;
}

const NONE: LayerImages = { product: null, shadow: null, background: null, original: null, layers: null };
export const SLOTS = ["product", "shadow", "background", "original"] as const;
export type Slot = (typeof SLOTS)[number];

/** How a layer becomes a bitmap. */
export interface LayerDecoders {
  /** an encoded image: its type and Base64 text; null when it does not decode */
  encoded(type: string, base64: string): Promise<ImageBitmap | null>;
  /** a layer kept as raw RGBA pixels by the back end; rejects when it cannot be fetched or has the wrong size */
  raw(layer: RawLayer): Promise<LayerImage>;
}

/** Loads and decodes an image on the page's thread, into a bitmap the canvas draws as it is (an image element would
 *  be decoded again, on the page's thread, by the canvas that draws it). */
function decodeOnPage(type: string, base64: string): Promise<ImageBitmap | null> {
  const img = new Image();
  img.src = `data:${type};base64,${base64}`;
  return img.decode().then(
    () => createImageBitmap(img).catch(() => null),
    () => null,
  );
}

// The decoding worker: made on first use; null once it cannot be had.
let worker: Worker | null | undefined;
const waiting = new Map<number, (bitmap: ImageBitmap | null) => void>();
let asks = 0;

function decodeWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = new Worker(new URL("./decodeWorker.ts", import.meta.url), { type: "module" });
  } catch {
    worker = null;
    return null;
  }
  worker.onmessage = (e: MessageEvent<DecodeAnswer>) => {
    const done = waiting.get(e.data.id);
    waiting.delete(e.data.id);
    done?.(e.data.bitmap);
  };
  // A worker that cannot run: what it was asked is decoded on the page, and so is everything after.
  worker.onerror = () => {
    worker = null;
    for (const done of waiting.values()) done(null);
    waiting.clear();
  };
  return worker;
}

/** Starts the decoding worker ahead of the first layer: its script and thread are had while the page waits for the
 *  user, not while a photo's first layers do. */
export function startDecoding(): void {
  decodeWorker();
}

/** Decodes an image into a bitmap, on a worker where the browser can: the bitmap's memory and the copy into it cost
 *  the page's thread 10-16 ms for a 1200 x 800 photo in the window's web view. Null when it does not decode. */
function decodeEncoded(type: string, base64: string): Promise<ImageBitmap | null> {
  const w = decodeWorker();
  if (!w) return decodeOnPage(type, base64);
  const id = ++asks;
  return new Promise<ImageBitmap | null>((resolve) => {
    waiting.set(id, resolve);
    w.postMessage({ id, type, base64 } satisfies DecodeAsk);
  }).then((bitmap) => bitmap ?? decodeOnPage(type, base64));
}

// Canvases of raw layers no longer shown, kept for the next layer of the same size.
const spareCanvases = sparePool<HTMLCanvasElement>(4);

/** A canvas of the given size for a raw layer's pixels: one given back earlier when one fits, or a new one. */
export function spareCanvas(width: number, height: number): HTMLCanvasElement {
  const spare = spareCanvases.take((c) => c.width === width && c.height === height);
  if (spare) return spare;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

const isCanvas = (image: LayerImage | null): image is HTMLCanvasElement =>
  !!image && typeof (image as Partial<HTMLCanvasElement>).getContext === "function";

/** Keeps the canvases of `before` that `after` no longer shows for the next raw layers. Only for images that were
 *  shown and then replaced: a canvas given back here is written over by a later layer. */
export function giveBackCanvases(before: LayerImages, after: LayerImages): void {
  for (const slot of SLOTS) {
    const image = before[slot];
    if (isCanvas(image) && !SLOTS.some((s) => after[s] === image)) spareCanvases.give(image);
  }
}

// Runs a function in a task of its own, soon: a message to itself, which the browser does not hold back as it does
// timers set from timers.
const pending: Array<() => void> = [];
let channel: MessageChannel | null = null;

function nextTask(work: () => void): void {
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => pending.shift()?.();
  }
  pending.push(work);
  channel.port2.postMessage(null);
}

// Raw layers are written a band of rows to a task, each after the one before: the reply's own work and each write
// are shorter tasks apart than together.
let lastWrite: Promise<unknown> = Promise.resolve();

function inTaskOfItsOwn<T>(work: () => T): Promise<T> {
  const run = lastWrite.then(
    () =>
      new Promise<T>((resolve, reject) =>
        nextTask(() => {
          try {
            resolve(work());
          } catch (e) {
            reject(e);
          }
        }),
      ),
  );
  lastWrite = run.catch(() => undefined);
  return run;
}

/** Rows of a raw layer written in one task: a whole 1200 x 1200 layer takes the window's web view 12-17 ms, most of
 *  it faulting in a new canvas's memory. */
const PUT_ROWS = 300;

/** Fetches a raw layer's bytes into a canvas kept in memory: no image codec on the way. */
async function fetchRaw(layer: RawLayer): Promise<LayerImage> {
  // For the window benchmark: when the page asks for a raw layer's bytes.
  performance.mark("brisquel:layer-asked");
  const bytes = await fetchLayer(layer.token, layer.width, layer.height);
  // For the window benchmark: when a raw layer's bytes are in.
  performance.mark("brisquel:layer-fetched");
  if (bytes.byteLength !== layer.width * layer.height * 4) {
    throw new Error(`${bytes.byteLength} bytes came for a layer of ${layer.width}x${layer.height}`);
  }
  // Written into a canvas kept in memory and drawn from there: the window's web view makes a bitmap of pixel data
  // slowly on the page's thread (over 100 ms for a 1200 x 1000 cut-out), and a bitmap of the canvas would be one
  // more copy (12-20 ms) before the first draw.
  const canvas = spareCanvas(layer.width, layer.height);
  const pixels = new ImageData(new Uint8ClampedArray(bytes.buffer, bytes.byteOffset, bytes.byteLength), layer.width, layer.height);
  const context = canvas.getContext("2d", { willReadFrequently: true })!;
  try {
    for (let first = 0; first < layer.height; first += PUT_ROWS) {
      const rows = Math.min(PUT_ROWS, layer.height - first);
      await inTaskOfItsOwn(() => context.putImageData(pixels, 0, 0, 0, first, layer.width, rows));
    }
  } finally {
    releaseLayerBytes(bytes);
  }
  performance.mark("brisquel:layer-put");
  return canvas;
}

export const browserDecoders: LayerDecoders = { encoded: decodeEncoded, raw: fetchRaw };

/** What one slot of the layers is drawn from: a text, a raw layer or nothing. */
function sourceOf(layers: PreviewLayers, slot: Slot): { key: string; load: (d: LayerDecoders) => Promise<LayerImage | null> } | null {
  if (slot === "original") {
    const text = layers.originalBase64;
    return text ? { key: text, load: (d) => d.encoded("image/jpeg", text) } : null;
  }
  const text = { product: layers.productBase64, shadow: layers.shadowBase64, background: layers.backgroundBase64 }[slot];
  if (text) return { key: text, load: (d) => d.encoded(layerType(text), text) };
  const raw = slot === "product" ? layers.rawProduct : slot === "shadow" ? layers.rawShadow : null;
  return raw ? { key: `raw:${raw.token}`, load: (d) => d.raw(raw) } : null;
}

export type LayerLoad = { images: LayerImages; failed: null } | { images: null; failed: { slots: Slot[]; reason: string } };

/** Decodes each slot once per change of its source (an unchanged text or raw layer reuses the decoded image). A
 *  raw layer that cannot be fetched fails the whole load and is fetched again by the next load that names it. */
export function createLayerLoader(decoders: LayerDecoders) {
  const cache: Partial<Record<Slot, { key: string; image: Promise<LayerImage | null> }>> = {};
  return async (layers: PreviewLayers): Promise<LayerLoad> => {
    const loads = SLOTS.map((slot) => {
      const source = sourceOf(layers, slot);
      if (!source) {
        delete cache[slot];
        return Promise.resolve(null);
      }
      const hit = cache[slot];
      if (hit && hit.key === source.key) return hit.image;
      // A photo not yet processed shows its original as the product too: one decode serves both slots.
      const twin = SLOTS.map((s) => cache[s]).find((e) => e?.key === source.key);
      const image = twin ? twin.image : source.load(decoders);
      const entry = { key: source.key, image };
      cache[slot] = entry;
      image.catch(() => {
        if (cache[slot] === entry) delete cache[slot];
      });
      return image;
    });
    const settled = await Promise.allSettled(loads);
    const rejected = settled.filter((s): s is PromiseRejectedResult => s.status === "rejected");
    if (rejected.length > 0) {
      const slots = SLOTS.filter((_, i) => settled[i]?.status === "rejected");
      return { images: null, failed: { slots, reason: errorText(rejected[0]!.reason) } };
    }
    const image = (i: number) => {
      const s = settled[i];
      return s?.status === "fulfilled" ? s.value : null;
    };
    return { images: { product: image(0), shadow: image(1), background: image(2), original: image(3), layers }, failed: null };
  };
}

/** The decoded images of the newest layers; older loads are discarded. When a layer of the newest layers cannot
 *  be had, `onFailed` is told (the images shown stay those of the layers before). */
export function useLayerImages(layers: PreviewLayers, onFailed?: (layers: PreviewLayers, reason: string) => void, decoders: LayerDecoders = browserDecoders): LayerImages {
  const [loaded, setLoaded] = useState<LayerImages>(NONE);
  const generation = useRef(0);
  const shown = useRef<LayerImages>(NONE);
  const loader = useRef<ReturnType<typeof createLayerLoader> | null>(null);
  const failed = useRef(onFailed);
  failed.current = onFailed;
  useEffect(() => {
    const gen = ++generation.current;
    loader.current ??= createLayerLoader(decoders);
    void loader.current(layers).then((r) => {
      if (r.failed) {
        console.error("Preview layers could not be loaded:", r.failed.reason);
        if (gen === generation.current) failed.current?.(layers, r.failed.reason);
        return;
      }
      // For the window benchmark: when a preview's layers are ready to draw.
      performance.mark("brisquel:layers-decoded");
      // Drawn in this task: a scheduled render would wait behind the window's next paint, which the page's other
      // changes at the reply (the spinner gone, the buttons enabled) make a slow one.
      if (gen !== generation.current) return;
      flushSync(() => setLoaded(r.images));
      giveBackCanvases(shown.current, r.images);
      shown.current = r.images;
    });
  }, [layers, decoders]);
  return loaded;
}
