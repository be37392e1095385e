import { describe, expect, it } from "vitest";
import { createPhotoStore } from "../photos/photoStore";
import type { PreviewResult } from "../records";
import type { Clock } from "../settings";
import { createPhotoSettings } from "./photoSettings";
import { createStudio, type StudioBridge } from "./studio";

// A back end whose replies the test hands out one by one, in any order.
function heldBackend() {
  const calls: { cmd: string; args: Record<string, unknown>; reply: (v: unknown) => void; fail: (e: unknown) => void }[] = [];
  const instant: Record<string, (args: Record<string, unknown>) => unknown> = {
    check_memory: () => [16e9, 8e9, 50],
    evict_preview_cache: () => null,
    preload_bg_model: () => null,
  };
  const call = ((cmd: string, args: Record<string, unknown> = {}) => {
    if (instant[cmd]) return Promise.resolve(instant[cmd]!(args));
    return new Promise((reply, fail) => calls.push({ cmd, args, reply, fail }));
  }) as unknown as StudioBridge["call"];
  const pending = (cmd: string) => calls.filter((c) => c.cmd === cmd);
  return { calls, call, pending, instant };
}

const result = (tag: string, product = true): PreviewResult =>
  ({ previewBase64: tag, originalBase64: `orig-${tag}`, previewWidth: 10, previewHeight: 10, productBase64: product ? `prod-${tag}` : null, productWidth: 10, productHeight: 10 }) as PreviewResult;

function manualClock() {
  let now = 0;
  let timers: { at: number; fn: () => void; id: number }[] = [];
  let ids = 0;
  const clock: Clock = {
    now: () => now,
    setTimeout: (fn, ms) => {
      timers.push({ at: now + ms, fn, id: ++ids });
      return ids;
    },
    clearTimeout: (id) => (timers = timers.filter((t) => t.id !== id)),
  };
  const advance = (ms: number) => {
    now += ms;
    const due = timers.filter((t) => t.at <= now);
    timers = timers.filter((t) => t.at > now);
    for (const t of due) t.fn();
  };
  return { clock, advance };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

function setup(paths = ["/p/a.jpg", "/p/b.jpg", "/p/c.jpg"], rawLayers = false) {
  const backend = heldBackend();
  const { clock, advance } = manualClock();
  const photos = createPhotoStore();
  photos.add(paths);
  const saves: unknown[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const bridge: StudioBridge = {
    call: backend.call,
    listen: (<T,>(event: string, handler: (payload: T) => void) => {
      handlers.set(event, handler as (payload: unknown) => void);
      return () => handlers.delete(event);
    }) as StudioBridge["listen"],
    openDialog: async () => ["/out"],
    saveDialog: async () => "/out/a_export.jpg",
    ensureModel: async () => {},
    saveSettings: (s) => saves.push(s),
    noteFailure: () => {},
    register: () => () => {},
    rawLayers: () => rawLayers,
  };
  const studio = createStudio({ bridge, clock, photos, saved: null, bgModelId: "m", onBgModelChange: () => {} });
  const detach = studio.attach();
  const emit = (event: string, payload: unknown) => handlers.get(event)?.(payload);
  return { studio, photos, backend, advance, detach, emit, statusOf: (p: string) => photos.list().find((f) => f.path === p)?.status };
}

describe("photo settings", () => {
  it("keeps each photo's own settings apart and shares the shared ones", () => {
    const models: string[] = [];
    const s = createPhotoSettings(null, "m1", (id) => models.push(id));
    const before = s.configOf("/b");
    s.change("/a", { productFillPercent: 40, exportFormat: "png", bgModelId: "m2" });
    expect(s.configOf("/a").productFillPercent).toBe(40);
    expect(s.configOf("/b").productFillPercent).toBe(before.productFillPercent);
    // export format and model are shared by every photo
    expect(s.configOf("/b").exportFormat).toBe("png");
    expect(s.configOf("/b").bgModelId).toBe("m2");
    expect(models).toEqual(["m2"]);
    // the same object until the photo's settings change
    const a = s.configOf("/a");
    s.change("/b", { productFillPercent: 70 });
    expect(s.configOf("/a")).toBe(a);
    expect(s.configOf("/b")).not.toBe(before);
  });

  it("applies one photo's settings to the others, each keeping its own turn; a forgotten photo starts afresh", () => {
    const s = createPhotoSettings(null, "m", () => {});
    s.turned("/b", true);
    s.turned("/a", false);
    s.change("/a", { productFillPercent: 55 });
    s.applyToAll("/a", ["/a", "/b", "/c"]);
    expect(["/a", "/b", "/c"].map((p) => [s.configOf(p).productFillPercent, s.configOf(p).sourceRotation])).toEqual([
      [55, 270],
      [55, 90],
      [55, 0],
    ]);
    s.grantAutoApply("/b");
    s.forget("/b");
    expect(s.configOf("/b").sourceRotation).toBe(0);
    expect(s.autoApplyOn("/b")).toBe(false);
    expect(s.autoApplyGranted("/b")).toBe(false);
  });
});

describe("studio flows", () => {
  it("asks for the product as raw pixels, and once as text after the page could not fetch the shown one", async () => {
    const { studio, backend } = setup(["/p/a.jpg"], true);
    backend.pending("load_original_preview")[0]!.reply(result("a0", false));
    void studio.process();
    await flush();
    const first = backend.pending("process_single_preview")[0]!;
    expect(first.args.rawLayers).toBe(true);
    first.reply({ ...result("a1"), productBase64: null, productToken: "r1", productRaw: { width: 10, height: 10 } });
    await flush();
    const shown = studio.preview.state().layers;
    expect(shown.rawProduct).toEqual({ token: "r1", width: 10, height: 10 });
    // Layers no longer shown failing ask nothing.
    studio.preview.layersFailed({ ...shown });
    await flush();
    expect(backend.pending("process_single_preview")).toHaveLength(1);
    studio.preview.layersFailed(shown);
    await flush();
    const again = backend.pending("process_single_preview")[1]!;
    expect(again.args).toMatchObject({ imagePath: "/p/a.jpg", forceBgRemoval: false, knownLayers: expect.arrayContaining(["r1"]) });
    expect(again.args.rawLayers).toBeUndefined();
    again.reply(result("a2"));
    await flush();
    expect(studio.preview.state().layers.productBase64).toBe("prod-a2");
    expect(studio.preview.state().layers.rawProduct).toBeNull();
    // The next preview asks for raw pixels again.
    void studio.process();
    await flush();
    expect(backend.pending("process_single_preview")[2]!.args.rawLayers).toBe(true);
  });

  it("keeps a result for the photo it was made for: shown there later, never on the photo shown meanwhile", async () => {
    const { studio, backend } = setup();
    backend.pending("load_original_preview")[0]!.reply(result("a0", false));
    void studio.process();
    await flush();
    const asked = backend.pending("process_single_preview");
    expect(asked.map((c) => c.args.imagePath)).toEqual(["/p/a.jpg"]);
    studio.select(1);
    asked[0]!.reply(result("a1"));
    await flush();
    expect(studio.preview.state().layers.previewSrc).toBeNull();
    backend.pending("load_original_preview")[1]!.reply(result("b0", false));
    await flush();
    expect(studio.preview.state().layers.originalBase64).toBe("orig-b0");
    const loads = backend.pending("load_original_preview").length;
    studio.select(0);
    expect(studio.preview.state().layers.previewSrc).toBe("data:image/jpeg;base64,a1");
    expect(backend.pending("load_original_preview")).toHaveLength(loads);
    // Processing switched Auto Apply on for that photo only.
    expect(studio.settings.autoApplyOn("/p/a.jpg")).toBe(true);
    expect(studio.settings.autoApplyOn("/p/b.jpg")).toBe(false);
  });

  it("drops a run's result when a newer request for its photo went out, or when the photo was removed", async () => {
    const { studio, backend, photos, statusOf } = setup();
    backend.pending("load_original_preview")[0]!.reply(result("a0", false));
    void studio.runs.processAll();
    await flush();
    const first = backend.pending("process_single_preview")[0]!;
    expect(first.args.imagePath).toBe("/p/a.jpg");
    // A preview of the same photo asked after the run's request answers first; the run's answer comes late.
    void studio.preview.process();
    await flush();
    backend.pending("process_single_preview")[1]!.reply(result("newer"));
    await flush();
    first.reply(result("run-a"));
    await flush();
    expect(studio.preview.state().layers.previewSrc).toBe("data:image/jpeg;base64,newer");
    expect(statusOf("/p/a.jpg")).toBe("done");

    // b's turn: removed while its request is out
    const b = backend.pending("process_single_preview").find((c) => c.args.imagePath === "/p/b.jpg")!;
    studio.remove(1);
    b.reply(result("run-b"));
    await flush();
    // added again, b is a new photo: its original is asked for, not the dropped result shown
    photos.add(["/p/b.jpg"]);
    const loads = backend.pending("load_original_preview").length;
    studio.select(photos.list().length - 1);
    expect(studio.shown()).toBe("/p/b.jpg");
    expect(backend.pending("load_original_preview")).toHaveLength(loads + 1);
    expect(studio.preview.state().layers.previewSrc).toBeNull();
    backend.pending("process_single_preview").find((c) => c.args.imagePath === "/p/c.jpg")!.reply(result("run-c"));
    await flush();
    expect(photos.list().map((f) => [f.path, f.status])).toEqual([
      ["/p/a.jpg", "done"],
      ["/p/c.jpg", "done"],
      ["/p/b.jpg", "pending"],
    ]);
  });

  it("an older answer for the shown photo does not replace a newer one", async () => {
    const { studio, backend } = setup();
    backend.pending("load_original_preview")[0]!.reply(result("a0", false));
    void studio.preview.rotate(true);
    void studio.process();
    await flush();
    // The preview went out after the turn and answers first; the turn's late answer still records the turn.
    backend.pending("process_single_preview")[0]!.reply(result("newer"));
    await flush();
    backend.pending("rotate_source")[0]!.reply(result("turned", false));
    await flush();
    expect(studio.preview.state().layers.previewSrc).toBe("data:image/jpeg;base64,newer");
    expect(studio.settings.configOf("/p/a.jpg").sourceRotation).toBe(90);
  });

  it("a run keeps the settings it started with; changes wait until it ends", async () => {
    const { studio, backend } = setup();
    studio.change({ productFillPercent: 60 });
    void studio.runs.exportAll();
    await flush();
    const sentFill = () => backend.pending("export_single").map((c) => (c.args.config as { productFillPercent: number }).productFillPercent);
    expect(sentFill()).toEqual([60]);
    expect(studio.runs.locked()).toBe(true);
    studio.change({ productFillPercent: 20 });
    studio.applyToAll();
    expect(studio.settings.configOf("/p/a.jpg").productFillPercent).toBe(60);
    // a change that reached the settings anyway does not reach the run
    studio.settings.change("/p/b.jpg", { productFillPercent: 30 });
    backend.pending("export_single")[0]!.reply({ paths: ["/out/a.jpg"], amazonWarnings: [] });
    await flush();
    expect(sentFill()).toEqual([60, 65]);
    backend.pending("export_single")[1]!.reply({ paths: ["/out/b.jpg"], amazonWarnings: [] });
    await flush();
    backend.pending("export_single")[2]!.reply({ paths: ["/out/c.jpg"], amazonWarnings: [] });
    await flush();
    expect(studio.runs.locked()).toBe(false);
    expect(studio.runs.state().exportToast?.message).toBe("Exported 3 files");
    studio.change({ productFillPercent: 20 });
    expect(studio.settings.configOf("/p/a.jpg").productFillPercent).toBe(20);
  });

  it("the export toast and the Apply to All toast go away on the clock", async () => {
    const { studio, backend, advance } = setup(["/p/a.jpg", "/p/b.jpg"]);
    studio.applyToAll();
    expect(studio.state().toast).toBe("Settings applied to 1 image");
    advance(1999);
    expect(studio.state().toast).not.toBeNull();
    advance(1);
    expect(studio.state().toast).toBeNull();
    void studio.runs.exportShown();
    await flush();
    backend.pending("export_single")[0]!.reply({ paths: ["/out/a_export_etsy.jpg"], amazonWarnings: [] });
    await flush();
    expect(studio.runs.state().exportToast?.message).toBe("Exported a_export_etsy.jpg");
    advance(5000);
    expect(studio.runs.state().exportToast).toBeNull();
  });
});

describe("studio preview progress and upscale offer", () => {
  const fitOf = (backend: ReturnType<typeof heldBackend>, p: string) => backend.pending("upscale_fit").filter((c) => c.args.imagePath === p);

  it("shows progress only for the shown photo's preview: a removed photo's steps never cover the next", async () => {
    const { studio, backend, emit } = setup();
    backend.pending("load_original_preview")[0]!.reply(result("a0", false));
    void studio.process();
    await flush();
    emit("preview-progress", { step: "Removing background...", percent: 10 });
    expect(studio.preview.state().progress?.step).toBe("Removing background...");
    studio.remove(0);
    expect(studio.shown()).toBe("/p/b.jpg");
    expect(studio.preview.state().progress).toBeNull();
    // a's preview is still with the back end and still reports
    emit("preview-progress", { step: "Compositing...", percent: 80 });
    expect(studio.preview.state().progress).toBeNull();
    backend.pending("process_single_preview")[0]!.reply(result("a1"));
    await flush();
    // b's own preview shows its progress again
    void studio.process();
    await flush();
    emit("preview-progress", { step: "Removing background...", percent: 10 });
    expect(studio.preview.state().progress?.percent).toBe(10);
  });

  it("measures model runs on the clock: previews that ran the model, their median", async () => {
    const { studio, backend, emit, advance } = setup();
    backend.pending("load_original_preview")[0]!.reply(result("a0", false));
    const run = async (ms: number, model: boolean) => {
      void studio.process();
      await flush();
      expect(studio.preview.state().progressSince).toBe(clockAt);
      if (model) emit("preview-progress", { step: "Removing background...", percent: 10 });
      advance(ms);
      clockAt += ms;
      backend.pending("process_single_preview").at(-1)!.reply(result(`r${ms}`));
      await flush();
    };
    let clockAt = 0;
    expect(studio.preview.state().typicalRun).toBeNull();
    await run(8_000, true);
    expect(studio.preview.state().typicalRun).toBe(8_000);
    // cached results (no model run) are not model runs
    await run(200, false);
    await run(300, false);
    expect(studio.preview.state().typicalRun).toBe(8_000);
    await run(12_000, true);
    await run(9_000, true);
    expect(studio.preview.state().typicalRun).toBe(9_000);
  });

  it("asks for the composed preview only while Before/After shows it, and when it opens on a cut-out without one", async () => {
    const { studio, backend } = setup();
    backend.pending("load_original_preview")[0]!.reply(result("a0", false));
    await flush();
    const previews = () => backend.pending("process_single_preview");
    const bare = (tag: string) => ({ ...result(tag), previewBase64: "" });
    // Opened before any cut-out: nothing to compose.
    studio.preview.showCompare(true);
    studio.preview.showCompare(false);
    expect(previews()).toHaveLength(0);
    void studio.process();
    await flush();
    expect(previews()[0]!.args.composite).toBe(false);
    previews()[0]!.reply(bare("a1"));
    await flush();
    expect(studio.preview.state().layers.previewSrc).toBeNull();
    // Opened: the composite of the settings as they are, without the model.
    studio.preview.showCompare(true);
    await flush();
    expect(previews()).toHaveLength(2);
    expect(previews()[1]!.args).toMatchObject({ imagePath: "/p/a.jpg", forceBgRemoval: false, composite: true });
    previews()[1]!.reply(result("a2"));
    await flush();
    expect(studio.preview.state().layers.previewSrc).toBe("data:image/jpeg;base64,a2");
    // Open and holding it: a mask edit asks for it too; closed, neither asks.
    const edit = studio.preview.sendMask("reset_mask_refinement", {});
    await flush();
    expect(backend.pending("reset_mask_refinement")[0]!.args.composite).toBe(true);
    backend.pending("reset_mask_refinement")[0]!.reply(result("a3"));
    await edit;
    expect(studio.preview.state().layers.previewSrc).toBe("data:image/jpeg;base64,a3");
    studio.preview.showCompare(false);
    const closed = studio.preview.sendMask("reset_mask_refinement", {});
    await flush();
    expect(backend.pending("reset_mask_refinement").at(-1)!.args.composite).toBe(false);
    backend.pending("reset_mask_refinement").at(-1)!.reply(bare("a4"));
    await closed;
    // The edit's reply had none: the old composite is not kept for the new mask.
    expect(studio.preview.state().layers.previewSrc).toBeNull();
    expect(previews()).toHaveLength(2);
    // Opened again on a result without one: asked again.
    studio.preview.showCompare(true);
    await flush();
    expect(previews()).toHaveLength(3);
    expect(previews()[2]!.args.composite).toBe(true);
  });

  it("asks whether Upscale 4x fits after each new picture of the shown photo; an answer for another photo is dropped", async () => {
    const { studio, backend } = setup();
    backend.pending("load_original_preview")[0]!.reply(result("a0", false));
    await flush();
    // The whole photo before a cut-out: too large.
    fitOf(backend, "/p/a.jpg")[0]!.reply({ fits: false, width: 4000, height: 3000, reason: "The product is 4000x3000 pixels; Upscale 4x takes at most about 2048x2048." });
    await flush();
    expect(studio.preview.state().upscaleFit).toEqual({ path: "/p/a.jpg", fits: false, reason: "The product is 4000x3000 pixels; Upscale 4x takes at most about 2048x2048." });
    void studio.process();
    await flush();
    backend.pending("process_single_preview")[0]!.reply(result("a1"));
    await flush();
    expect(fitOf(backend, "/p/a.jpg")).toHaveLength(2);
    // Shown b before a's cut-out answer came: a's answer is not b's.
    studio.select(1);
    expect(studio.preview.state().upscaleFit).toBeNull();
    fitOf(backend, "/p/a.jpg")[1]!.reply({ fits: true, width: 900, height: 700, reason: null });
    await flush();
    expect(studio.preview.state().upscaleFit).toBeNull();
    // Back on a: its stored result is asked about again, and fits.
    studio.select(0);
    fitOf(backend, "/p/a.jpg")[2]!.reply({ fits: true, width: 900, height: 700, reason: null });
    await flush();
    expect(studio.preview.state().upscaleFit).toEqual({ path: "/p/a.jpg", fits: true, reason: null });
    // No cached photo to ask about: unknown, the upscale stays offered.
    void studio.preview.process();
    await flush();
    backend.pending("process_single_preview")[1]!.reply(result("a2"));
    await flush();
    fitOf(backend, "/p/a.jpg")[3]!.fail("No preview cache for this image");
    await flush();
    expect(studio.preview.state().upscaleFit).toBeNull();
  });
});
