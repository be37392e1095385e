// A fake back end for the editing modes: previews with real encoded layers drawn in the page, exports,
// mask edits, folder scans. Options (all optional):
//   settings: saved settings; failPreview / failExport: paths whose command rejects;
//   previewDelay / exportDelay: {path: ms}; holdExport: paths whose export waits until the test settles
//   "export:<path>"; folder: the folder dialog's answer;
//   save: the save dialog's answer; scan: {folder: [paths]}; productColor: {path: [r,g,b]};
//   whitePercent: {path: n} (an Amazon Main check of that share); notes: {path: [texts]}; failThumbnail: paths;
//   upscaleSize: {path: [w, h]} (the cut-out's size for the upscaler's limit, 2048 x 2048; 800 x 400 when absent);
//   progressSteps: [[step, percent], ...] sent as "preview-progress" while a preview runs;
//   maskEdit: result fields a mask command returns besides the erased product (a new crop offset, grid).
// While the page sets window.__holdPreviews, each preview waits until the test settles "preview";
// window.__holdOriginals does the same for the unprocessed original ("original").
export function installEditorFake(opts) {
  const o = opts ?? {};
  const encode = (w, h, draw, type) => {
    const c = document.createElement("canvas");
    c.width = w;
    c.height = h;
    draw(c.getContext("2d"), w, h);
    return c.toDataURL(type).split(",")[1];
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms ?? 0));
  const colorOf = (p) => (o.productColor ?? {})[p] ?? [220, 30, 30];
  const rgb = (c) => `rgb(${c[0]},${c[1]},${c[2]})`;
  // The original is 400x300: a grey field with a product block at (100,100) of 200x100; the composed
  // preview has the block on a white field, so the two differ.
  const photo = (p, field) =>
    encode(400, 300, (x) => {
      x.fillStyle = field;
      x.fillRect(0, 0, 400, 300);
      x.fillStyle = rgb(colorOf(p));
      x.fillRect(100, 100, 200, 100);
    }, "image/jpeg");
  const original = (p) => photo(p, "rgb(90,90,90)");
  const composed = (p) => photo(p, "rgb(255,255,255)");
  const product = (p, erased) =>
    encode(200, 100, (x) => {
      x.fillStyle = rgb(colorOf(p));
      x.fillRect(0, 0, 200, 100);
      if (erased) x.clearRect(0, 0, 50, 100);
    }, "image/png");
  const result = (p, config, extra) => {
    const bgType = config?.background?.bgType;
    const layer =
      bgType === "image"
        ? encode(100, 50, (x) => {
            x.fillStyle = "rgb(0,0,255)";
            x.fillRect(0, 0, 100, 50);
          }, "image/png")
        : bgType === "preset"
          ? encode(64, 64, (x) => {
              x.fillStyle = "rgb(160,120,60)";
              x.fillRect(0, 0, 64, 64);
            }, "image/png")
          : null;
    return {
      previewBase64: composed(p),
      originalBase64: original(p),
      previewWidth: 400,
      previewHeight: 300,
      presetName: null,
      productBase64: product(p, false),
      shadowBase64: null,
      shadowWidth: null,
      shadowHeight: null,
      backgroundBase64: layer,
      backgroundNativeWidth: layer ? (bgType === "image" ? 100 : 64) : null,
      backgroundNativeHeight: layer ? (bgType === "image" ? 50 : 64) : null,
      exportCanvasWidth: null,
      exportCanvasHeight: null,
      productWidth: 200,
      productHeight: 100,
      cropOffsetX: 100,
      cropOffsetY: 100,
      originalWidth: 400,
      originalHeight: 300,
      ...extra,
    };
  };
  // As the back end: no composed preview when the request says it is not wanted.
  const asked = (a) => (a.composite === false ? { previewBase64: "" } : {});
  const fails = (list, p) => (list ?? []).includes(p);
  const downloaded = new Set(o.downloaded ?? ["birefnet-lite-fp32", "ben2-fp32", "birefnet-full-fp32", "realesrgan-x4", "depth-anything-v2-small"]);
  // Files the exports wrote, for a re-run that skips them.
  const written = new Set();
  window.__BRISQUEL_FAKE_HANDLERS__ = {
    load_settings: () => ({ bgModelId: "birefnet-lite-fp32", telemetryNoticeShown: true, dismissBrushHint: true, ...(o.settings ?? {}) }),
    check_models: () =>
      ["birefnet-full", "ben2", "birefnet-lite", "birefnet-full-fp32", "birefnet-lite-fp32", "ben2-fp32", "realesrgan-x4", "depth-anything-v2-small"].map((id) => [id, downloaded.has(id)]),
    get_thumbnail: (a) => {
      if (fails(o.failThumbnail, a.imagePath)) throw `Failed to decode ${a.imagePath}`;
      return encode(32, 32, (x) => {
      x.fillStyle = rgb(colorOf(a.imagePath));
      x.fillRect(0, 0, 32, 32);
      }, "image/jpeg");
    },
    check_memory: () => {
      const pct = window.__fakeMemoryPercent ?? 60;
      return [17179869184, (17179869184 * pct) / 100, pct];
    },
    load_original_preview: async (a) => {
      if (window.__holdOriginals) await window.__hold("original");
      return { ...result(a.imagePath, null), productBase64: null, productWidth: null, productHeight: null, cropOffsetX: null, cropOffsetY: null };
    },
    process_single_preview: async (a, fake) => {
      for (const [step, percent] of o.progressSteps ?? []) fake.emit("preview-progress", { step, percent });
      await sleep((o.previewDelay ?? {})[a.imagePath]);
      if (window.__holdPreviews) await window.__hold("preview");
      if (fails(o.failPreview, a.imagePath)) throw `Cannot decode ${a.imagePath}`;
      return result(a.imagePath, a.config, asked(a));
    },
    apply_brush_stroke: (a) => result(a.imagePath, a.config, { productBase64: product(a.imagePath, true), ...asked(a), ...(o.maskEdit ?? {}) }),
    apply_smart_selection: (a) => result(a.imagePath, a.config, { productBase64: product(a.imagePath, true), ...asked(a), ...(o.maskEdit ?? {}) }),
    reset_mask_refinement: (a) => result(a.imagePath, a.config, asked(a)),
    rotate_source: (a) => result(a.imagePath, null),
    upscale_preview_cmd: (a) => [product(a.imagePath, false), 800, 400],
    upscale_fit: (a) => {
      const [width, height] = (o.upscaleSize ?? {})[a.imagePath] ?? [800, 400];
      const fits = width <= 2048 && height <= 2048;
      return { fits, width, height, reason: fits ? null : `The product is ${width}x${height} pixels; Upscale 4x takes at most about 2048x2048.` };
    },
    evict_preview_cache: () => null,
    export_single: async (a) => {
      const stem = a.imagePath.split("/").pop().replace(/\.[^.]*$/, "");
      const out = `${a.outputDir}/${stem}_export.jpg`;
      if (a.skipExisting && written.has(out)) return { paths: [out], amazonWarnings: [], skipped: true };
      if (fails(o.holdExport, a.imagePath)) await window.__hold(`export:${a.imagePath}`);
      await sleep((o.exportDelay ?? {})[a.imagePath]);
      if (fails(o.failExport, a.imagePath)) throw o.failExportText ?? `Failed to write ${a.imagePath}`;
      written.add(out);
      const white = (o.whitePercent ?? {})[a.imagePath];
      const amazonWarnings =
        white === undefined ? [] : [{ presetId: "amazon-main", passed: white >= 95, message: `raw ${white}% white`, whitePercent: white }];
      const notes = (o.notes ?? {})[a.imagePath];
      return { paths: [out], amazonWarnings, ...(notes ? { notes } : {}) };
    },
    scan_folder: (a) => (o.scan ?? {})[a.path] ?? [],
    download_model_cmd: (a) => {
      if (o.offline) throw "No internet connection. Connect and press Retry, or use a model file you already have.";
      downloaded.add(a.modelId);
      return null;
    },
    use_model_file: (a) => {
      if (fails(o.badModelFiles, a.path)) throw `${a.path.split("/").pop()} could not be loaded as the ${a.modelId} model (the file is damaged, incomplete or not a model): Protobuf parsing failed.`;
      downloaded.add(a.modelId);
      return `/data/models/${a.modelId}.onnx`;
    },
    "plugin:dialog|open": (a) => (a.options?.directory ? (o.folder ?? null) : (o.open ?? null)),
    "plugin:dialog|save": () => o.save ?? null,
  };
}
