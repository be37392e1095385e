import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBackend, fetchLayer, LAYER_BAND_BYTES, LAYER_MAX_BYTES, prepareLayerBuffers, releaseLayerBytes, setTransport } from "../bridge";
import { EMPTY_LAYERS, type PreviewLayers, type RawLayer } from "../studio/layers";
import { browserDecoders, createLayerLoader, giveBackCanvases, spareCanvas, type LayerDecoders, type LayerImages } from "./layerImages";

// Bitmaps stand-ins: what each decode was asked for.
function recordingDecoders(failing: Set<string> = new Set()) {
  const asked: string[] = [];
  const decoders: LayerDecoders = {
    encoded: async (type, base64) => {
      asked.push(`${type} ${base64}`);
      return { base64 } as unknown as ImageBitmap;
    },
    raw: async (layer: RawLayer) => {
      asked.push(`raw ${layer.token}`);
      if (failing.has(layer.token)) throw new Error(`no layer ${layer.token}`);
      return { token: layer.token } as unknown as ImageBitmap;
    },
  };
  return { asked, decoders, failing };
}

const layers = (over: Partial<PreviewLayers>): PreviewLayers => ({ ...EMPTY_LAYERS, ...over });
const rawProduct = (token: string): RawLayer => ({ token, width: 2, height: 1 });

describe("layer loads", () => {
  it("decode each text and fetch each raw product once, until it changes", async () => {
    const { asked, decoders } = recordingDecoders();
    const load = createLayerLoader(decoders);
    const first = layers({ rawProduct: rawProduct("r1"), shadowBase64: "iVBORshadow", originalBase64: "/9jorig" });
    const a = await load(first);
    expect(a.failed).toBeNull();
    expect(a.images?.layers).toBe(first);
    expect((a.images?.product as unknown as { token: string }).token).toBe("r1");
    // A slider: only the shadow is new.
    await load({ ...first, shadowBase64: "iVBORshadow2" });
    // A stroke: a new raw product.
    await load({ ...first, shadowBase64: "iVBORshadow2", rawProduct: rawProduct("r2") });
    expect(asked).toEqual(["raw r1", "image/png iVBORshadow", "image/jpeg /9jorig", "image/png iVBORshadow2", "raw r2"]);
  });

  it("decode a text once when two slots show it (the original standing in for the product)", async () => {
    const { asked, decoders } = recordingDecoders();
    const load = createLayerLoader(decoders);
    const unprocessed = layers({ productBase64: "/9j/orig", originalBase64: "/9j/orig" });
    const r = await load(unprocessed);
    expect(r.images?.product).toBe(r.images?.original);
    // Processed: the product changes, the original is still the one decoded.
    await load({ ...unprocessed, productBase64: null, rawProduct: rawProduct("r1") });
    expect(asked).toEqual(["image/jpeg /9j/orig", "raw r1"]);
  });

  it("fail as a whole when a raw product cannot be had, and fetch it again next time", async () => {
    const { asked, decoders, failing } = recordingDecoders(new Set(["r1"]));
    const load = createLayerLoader(decoders);
    const shown = layers({ rawProduct: rawProduct("r1"), shadowBase64: "iVBORshadow" });
    const r = await load(shown);
    expect(r.images).toBeNull();
    expect(r.failed).toEqual({ slots: ["product"], reason: "no layer r1" });
    failing.clear();
    const again = await load(shown);
    expect(again.failed).toBeNull();
    expect(asked.filter((a) => a === "raw r1")).toHaveLength(2);
  });
});

describe("a raw product from the back end", () => {
  afterEach(() => setTransport(null));

  it.each([
    ["too few bytes", "AAAAAAAA", /6 bytes came for a layer of 2x1/],
    ["a layer no longer held", null, /no longer held/],
  ])("is refused with %s", async (_name, base64, error) => {
    const fake = new FakeBackend({
      preview_layer: () => {
        if (base64 === null) throw "The preview layer is no longer held";
        return base64;
      },
    });
    setTransport(fake.transport());
    await expect(browserDecoders.raw(rawProduct("r1"))).rejects.toThrow(error);
    expect(fake.callsOf("preview_layer")).toEqual([{ token: "r1" }]);
  });
});

describe("a large raw layer", () => {
  afterEach(() => setTransport(null));

  it("comes in bands of rows, put together in order", async () => {
    const width = 512;
    const height = 1100;
    const rows = LAYER_BAND_BYTES / (width * 4);
    const pixels = new Uint8Array(width * height * 4).map((_, i) => (i * 7 + (i >> 11)) & 255);
    const fake = new FakeBackend({
      preview_layer: (args) => {
        const { firstRow = 0, rowCount = height } = args as { firstRow?: number; rowCount?: number };
        return Buffer.from(pixels.subarray(firstRow * width * 4, (firstRow + rowCount) * width * 4)).toString("base64");
      },
    });
    setTransport(fake.transport());
    const bytes = await fetchLayer("big", width, height);
    const bands = [];
    for (let first = 0; first < height; first += rows) bands.push({ token: "big", firstRow: first, rowCount: Math.min(rows, height - first) });
    expect(bands.length).toBeGreaterThan(2);
    expect(fake.callsOf("preview_layer")).toEqual(bands);
    expect(bytes.byteLength).toBe(pixels.byteLength);
    expect(Buffer.from(bytes).equals(Buffer.from(pixels))).toBe(true);
  });

  it("comes in one piece where the window carries bytes, checked for its size", async () => {
    const width = 512;
    const height = 1100;
    const pixels = new Uint8Array(width * height * 4).map((_, i) => (i * 5 + (i >> 9)) & 255);
    const fake = new FakeBackend({ preview_layer: () => "" });
    const asked: string[] = [];
    const windowLike = (held: Uint8Array) => ({
      ...fake.transport(),
      bytes: async (name: string) => {
        asked.push(name);
        return held.slice();
      },
    });
    setTransport(windowLike(pixels));
    const bytes = await fetchLayer("big", width, height);
    expect(asked).toEqual(["big"]);
    expect(fake.callsOf("preview_layer")).toEqual([]);
    expect(Buffer.from(bytes).equals(Buffer.from(pixels))).toBe(true);

    setTransport(windowLike(pixels.subarray(0, pixels.length - 4)));
    await expect(fetchLayer("big", width, height)).rejects.toThrow("wrong size");
  });

  const windowBytes = (offered: Array<ArrayBuffer | undefined>) => ({
    ...new FakeBackend({}).transport(),
    bytes: async (name: string, into?: ArrayBuffer) => {
      offered.push(into);
      const size = Number(name);
      const out = into && into.byteLength >= size ? into : new ArrayBuffer(size);
      new Uint8Array(out, 0, size).fill(size & 255);
      return new Uint8Array(out, 0, size);
    },
  });

  it("is written into a buffer given back by an earlier layer that can hold it, never one still in use", async () => {
    const offered: Array<ArrayBuffer | undefined> = [];
    setTransport(windowBytes(offered));
    const a = await fetchLayer(String(2 * 3 * 4), 2, 3);
    const b = await fetchLayer(String(2 * 3 * 4), 2, 3);
    expect(offered).toEqual([undefined, undefined]);
    releaseLayerBytes(a);
    releaseLayerBytes(a);
    // Two at once: only one of them gets the one free buffer; a larger layer gets none.
    const [c, d] = await Promise.all([fetchLayer(String(2 * 3 * 4), 2, 3), fetchLayer(String(2 * 3 * 4), 2, 3)]);
    const e = await fetchLayer(String(4 * 3 * 4), 4, 3);
    expect(offered.slice(2)).toEqual([a.buffer, undefined, undefined]);
    expect(c.buffer).toBe(a.buffer);
    expect(d.buffer).not.toBe(a.buffer);
    // A smaller layer fits in a larger buffer, as a view of its own size.
    releaseLayerBytes(e);
    const f = await fetchLayer(String(1 * 3 * 4), 1, 3);
    expect(f.buffer).toBe(e.buffer);
    expect(f.byteLength).toBe(12);
    expect([b, c, d, f].every((x) => x.every((v) => v === (x.byteLength & 255)))).toBe(true);
  });

  it("finds two buffers of the largest layer's size made ready, once, and only where bytes come whole", async () => {
    vi.useFakeTimers();
    try {
      setTransport(new FakeBackend({}).transport());
      prepareLayerBuffers();
      expect(vi.getTimerCount()).toBe(0);
      const offered: Array<ArrayBuffer | undefined> = [];
      setTransport(windowBytes(offered));
      prepareLayerBuffers();
      prepareLayerBuffers();
      vi.runAllTimers();
      prepareLayerBuffers();
      expect(vi.getTimerCount()).toBe(0);
      const side = 1200;
      const layers = await Promise.all([0, 1, 2].map(() => fetchLayer(String(side * side * 4), side, side)));
      expect(offered.map((b) => b?.byteLength)).toEqual([LAYER_MAX_BYTES, LAYER_MAX_BYTES, undefined]);
      expect(new Set(layers.map((l) => l.buffer)).size).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("canvases of raw layers", () => {
  const canvas = (width: number, height: number) => ({ width, height, getContext: () => null }) as unknown as HTMLCanvasElement;
  const shown = (over: Partial<LayerImages>): LayerImages => ({ product: null, shadow: null, background: null, original: null, layers: null, ...over });

  it("are used again only once no longer shown, and only for a layer of their size", () => {
    const product = canvas(7, 5);
    const shadow = canvas(9, 9);
    const bitmap = { width: 7, height: 5 } as ImageBitmap;
    // A slider: the product stays, the shadow is replaced; the bitmap is never a canvas to write into.
    giveBackCanvases(shown({ product, shadow, background: bitmap }), shown({ product, shadow: canvas(9, 9) }));
    expect(spareCanvas(9, 9)).toBe(shadow);
    giveBackCanvases(shown({ product }), shown({ shadow: product }));
    giveBackCanvases(shown({ background: bitmap }), shown({}));
    globalThis.document = { createElement: () => canvas(0, 0) } as unknown as Document;
    try {
      const other = spareCanvas(7, 5);
      expect(other).not.toBe(product);
      expect([other.width, other.height]).toEqual([7, 5]);
    } finally {
      delete (globalThis as { document?: Document }).document;
    }
  });
});
