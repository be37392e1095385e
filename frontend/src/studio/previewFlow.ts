// Studio's preview of the shown photo: showing a photo's stored result or its original, preview requests one at a
// time, Auto Apply, turning the source, mask edits and the upscaled product. Every request takes a ticket for its
// photo; a result lands only on the photo (and generation) it was made for.

import { errorText, type Invoke } from "../bridge";
import type { PhotoStore } from "../photos/photoStore";
import type { PreviewProgress } from "../records";
import { createStepTimes } from "../runs/runTiming";
import { reasonOf } from "../runs/runSummary";
import { UPSCALE_MODEL_ID, type EditConfig } from "../settings";
import type { MaskSend } from "../canvas/useMaskBrush";
import { createAutoApply, type Timers } from "./autoApply";
import { configFingerprint } from "./fingerprint";
import { EMPTY_LAYERS, hasProduct, knownLayers, layersFromResult, originalLayers, withHeldTexts, withMaskEdit, withUpscaledProduct, type PreviewLayers } from "./layers";
import { createObservable } from "./observable";
import type { PhotoSettings } from "./photoSettings";
import { createPreviewQueue } from "./previewQueue";
import { createRequestGate, type Ticket } from "./requestGate";

export type Listen = <T>(event: string, handler: (payload: T) => void) => () => void;

export interface PreviewDeps {
  call: Invoke;
  listen: Listen;
  timers: Timers;
  /** the clock's time in milliseconds */
  now(): number;
  settings: PhotoSettings;
  photos: PhotoStore;
  /** the photo the mode shows */
  shown(): string | null;
  /** the model is present afterwards, downloaded when it was not */
  ensureModel(id: string): Promise<void>;
  /** a failure the page may have to explain beyond the photo (a missing model) */
  noteFailure(error: unknown): void;
  /** a run holds the photos' settings: nothing may change them */
  locked(): boolean;
  /** previews ask for their layers as raw pixels the page fetches; text otherwise */
  rawLayers?(): boolean;
}

export interface PreviewState {
  layers: PreviewLayers;
  /** preview requests running or waiting */
  runs: number;
  /** the back end's progress of the shown photo's preview; never another photo's */
  progress: PreviewProgress | null;
  /** when that preview went out */
  progressSince: number;
  /** how long the last previews with a model run took (their median), for a bar that moves during the next */
  typicalRun: number | null;
  rotating: boolean;
  upscaling: boolean;
  upscaled: boolean;
  upscaleError: string | null;
  /** whether Upscale 4x can take the shown photo's cut-out (the photo's, before one is made); null until known */
  upscaleFit: UpscaleFit | null;
  loadFailure: { path: string; text: string } | null;
  /** a cut-out product has been shown */
  productShown: boolean;
}

export interface UpscaleFit {
  path: string;
  fits: boolean;
  reason: string | null;
}

interface Stored {
  layers: PreviewLayers;
  fingerprint: string;
}

export type PreviewFlow = ReturnType<typeof createPreviewFlow>;

export function createPreviewFlow(d: PreviewDeps) {
  const state = createObservable<PreviewState>({
    layers: EMPTY_LAYERS,
    runs: 0,
    progress: null,
    progressSince: 0,
    typicalRun: null,
    rotating: false,
    upscaling: false,
    upscaled: false,
    upscaleError: null,
    upscaleFit: null,
    loadFailure: null,
    productShown: false,
  });
  const results = new Map<string, Stored>();
  const gate = createRequestGate();
  const isShown = (t: Ticket) => gate.shows(t, d.shown());
  const setLayers = (layers: PreviewLayers) => state.set((s) => ({ layers, productShown: s.productShown || hasProduct(layers) }));
  const entryOf = (p: string) => d.photos.list().find((f) => f.path === p);
  const runTimes = createStepTimes();
  // The photo whose preview is with the back end: its progress shows only while it is the shown photo.
  let inFlight: string | null = null;
  // After the page could not fetch a raw layer, the next request takes its layers as text.
  let textNext = false;
  const layerForm = (): { rawLayers?: true } => {
    const raw = !textNext && !!d.rawLayers?.();
    textNext = false;
    return raw ? { rawLayers: true } : {};
  };
  let sawProgress = false;
  // The composed preview JPEG is asked for only while the Before/After view shows it.
  let compareShown = false;

  // Asks whether the upscaler can take the shown photo's cut-out as it is now; an older answer never lands.
  let fitAsked = 0;
  const checkFit = (p: string) => {
    const asked = ++fitAsked;
    d.call("upscale_fit", { imagePath: p }).then(
      (r) => {
        if (asked === fitAsked && p === d.shown()) state.set({ upscaleFit: { path: p, fits: r.fits, reason: r.reason } });
      },
      // Unknown (no cached photo): the upscale itself will say what is wrong.
      () => {
        if (asked === fitAsked) state.set({ upscaleFit: null });
      },
    );
  };

  /** keeps a result made with `config` when no newer request for its photo went out; shows it while the photo is
   * shown. False when the result is stale. */
  const accept = (t: Ticket, layers: PreviewLayers, config: EditConfig): boolean => {
    if (!gate.isLatest(t)) return false;
    results.set(t.path, { layers, fingerprint: configFingerprint(config) });
    if (isShown(t)) {
      setLayers(layers);
      checkFit(t.path);
    }
    return true;
  };

  const clearUpscale = (p: string | null) => {
    state.set({ upscaled: false, upscaleError: null });
    if (p) d.settings.setKeys(p, { smartUpscale: false });
  };

  // One preview with the photo's configuration as it is when the request goes out.
  const send = async (p: string, force: boolean) => {
    const config = d.settings.configOf(p);
    const t = gate.begin(p);
    const since = d.now();
    inFlight = p;
    sawProgress = false;
    state.set({ progress: null, progressSince: since });
    try {
      // Layers the page already holds for this photo are not sent again.
      const held = results.get(p)?.layers;
      const r = await d.call("process_single_preview", {
        imagePath: p,
        config,
        forceBgRemoval: force,
        knownLayers: knownLayers(held),
        composite: compareShown,
        ...layerForm(),
      });
      performance.mark("brisquel:preview-reply");
      // Only previews that ran the model (the back end reported its steps) measure a model run.
      if (sawProgress) runTimes.record(d.now() - since);
      accept(t, layersFromResult(withHeldTexts(r, held)), config);
      const f = entryOf(p);
      if (f?.status === "error") d.photos.setStatus(f.entry, p, "pending");
    } catch (e) {
      console.error("Preview failed:", errorText(e));
      // The photo says why on its tile and on the canvas.
      const f = entryOf(p);
      if (f && isShown(t)) {
        d.noteFailure(e);
        d.photos.setStatus(f.entry, p, "error", { reason: reasonOf(e) });
      }
    } finally {
      inFlight = null;
      state.set({ progress: null, typicalRun: runTimes.typical() });
    }
  };
  // While a preview runs, only the newest request waits for it.
  const queue = createPreviewQueue(send, d.shown);

  const request = async (force: boolean) => {
    const p = d.shown();
    if (!p) return;
    state.set((s) => ({ runs: s.runs + 1 }));
    try {
      await queue.request(p, force);
    } finally {
      state.set((s) => ({ runs: s.runs - 1 }));
    }
  };

  const auto = createAutoApply(() => void request(false), d.timers);

  // The Before/After view shows a cut-out whose composite the last reply left out: it is made now.
  const askComposite = () => {
    const l = state.get().layers;
    if (compareShown && l.maskAvailable && !l.previewSrc) void request(false);
  };

  // The result just made stands for this configuration: Auto Apply goes on without a second run.
  const grant = (p: string, config: EditConfig) => {
    if (d.settings.autoApplyGranted(p)) return;
    if (p === d.shown()) auto.setLastApplied(configFingerprint(config));
    d.settings.grantAutoApply(p);
  };

  return {
    state: state.get,
    subscribe: state.subscribe,
    accept,
    begin: (p: string) => gate.begin(p),
    clearUpscale,

    /** Shows a photo's stored result, or asks for its unprocessed original. */
    show(p: string | null) {
      // A preview of another photo (one just removed) keeps running, but its progress is not this photo's.
      state.set({ upscaled: false, upscaleError: null, upscaleFit: null, ...(inFlight !== p ? { progress: null } : {}) });
      fitAsked++;
      if (!p) {
        setLayers(EMPTY_LAYERS);
        auto.select(null, "");
        return;
      }
      const fp = configFingerprint(d.settings.configOf(p));
      const on = d.settings.autoApplyOn(p);
      d.settings.setKeys(p, { smartUpscale: false });
      const stored = results.get(p);
      if (stored) {
        setLayers(stored.layers);
        auto.select(p, stored.fingerprint === fp ? fp : on ? "" : fp);
        checkFit(p);
        askComposite();
        return;
      }
      setLayers(EMPTY_LAYERS);
      auto.select(p, on ? "" : fp);
      const t = gate.begin(p);
      d.call("load_original_preview", { imagePath: p, sourceRotation: d.settings.configOf(p).sourceRotation ?? 0 }).then(
        (r) => {
          if (!isShown(t)) return;
          setLayers(originalLayers(r));
          checkFit(p);
        },
        (e) => {
          console.error("Failed to load original:", errorText(e));
          if (isShown(t)) state.set({ loadFailure: { path: p, text: reasonOf(e) } });
        },
      );
    },

    /** The shown layers could not be had (a raw layer's fetch failed): the shown photo's preview is asked again,
     * its layers as text. */
    layersFailed(layers: PreviewLayers) {
      if (layers !== state.get().layers || !d.shown()) return;
      textNext = true;
      void request(false);
    },

    /** The shown photo's settings or Auto Apply flag may have changed. */
    settingsChanged() {
      const p = d.shown();
      auto.update(p, d.settings.autoApplyOn(p), p ? configFingerprint(d.settings.configOf(p)) : "");
    },

    toggleAutoApply() {
      const p = d.shown();
      if (!p) return;
      const next = !d.settings.autoApplyOn(p);
      if (next) auto.switchedOn();
      d.settings.setAutoApply(p, next);
    },

    grant,

    /** The Before/After view opened or closed. */
    showCompare(shown: boolean) {
      compareShown = shown;
      askComposite();
    },

    /** Process: a preview with background removal. */
    async process() {
      const p = d.shown();
      if (!p) return;
      const config = d.settings.configOf(p);
      await request(true);
      clearUpscale(p);
      grant(p, config);
    },

    // The turn belongs to the photo it was asked for, even when the selection has moved on meanwhile.
    async rotate(clockwise: boolean) {
      const p = d.shown();
      if (!p || state.get().rotating || d.locked()) return;
      state.set({ rotating: true });
      const t = gate.begin(p);
      const era = gate.era(p);
      try {
        const r = await d.call("rotate_source", { imagePath: p, clockwise });
        if (gate.era(p) !== era) return;
        d.settings.turned(p, clockwise);
        // The stored result shows the old orientation.
        results.delete(p);
        if (isShown(t)) {
          state.set({ upscaled: false, upscaleError: null });
          const l = originalLayers(r);
          setLayers({ ...l, previewSrc: l.originalSrc });
          checkFit(p);
        }
      } catch (e) {
        console.error("Rotate failed:", errorText(e));
      } finally {
        state.set({ rotating: false });
      }
    },

    sendMask: (async (cmd, args) => {
      const p = d.shown();
      if (!p) return;
      const config = d.settings.configOf(p);
      const t = gate.begin(p);
      const held = results.get(p)?.layers ?? state.get().layers;
      const r = withHeldTexts(
        await d.call(cmd, { imagePath: p, ...args, config, knownLayers: knownLayers(held), composite: compareShown, ...layerForm() }),
        held,
      );
      performance.mark("brisquel:preview-reply");
      // The back end dropped the upscaled product with the old mask.
      if (isShown(t)) clearUpscale(p);
      const base = results.get(p)?.layers ?? (isShown(t) ? state.get().layers : EMPTY_LAYERS);
      if (gate.isLatest(t)) results.set(p, { layers: withMaskEdit(base, r), fingerprint: configFingerprint(config) });
      if (isShown(t)) {
        setLayers(withMaskEdit(state.get().layers, r));
        checkFit(p);
      }
    }) as MaskSend,

    async upscale() {
      const p = d.shown();
      if (!p) return;
      state.set({ upscaling: true, upscaleError: null });
      const t = gate.begin(p);
      try {
        await d.ensureModel(UPSCALE_MODEL_ID);
        const r = await d.call("upscale_preview_cmd", { imagePath: p });
        d.call("preload_bg_model", { bgModelId: d.settings.state().shared.bgModelId }).catch(() => {});
        if (isShown(t)) {
          state.set({ upscaled: true });
          setLayers(withUpscaledProduct(state.get().layers, r[0], r[1], r[2]));
          d.settings.setKeys(p, { smartUpscale: true });
        }
      } catch (e) {
        state.set({ upscaleError: errorText(e) });
        console.error("Upscale failed:", errorText(e));
      } finally {
        state.set({ upscaling: false });
      }
    },

    /** The photo left the list: its results, requests and back-end cache go. */
    forget(p: string) {
      results.delete(p);
      gate.drop(p);
      d.call("evict_preview_cache", { imagePath: p }).catch((e) => console.error("Failed to evict preview cache:", errorText(e)));
    },

    /** listens to the back end's progress until the returned function is called */
    attach(): () => void {
      const unlisten = d.listen<PreviewProgress>("preview-progress", (p) => {
        if (!p || typeof p.step !== "string") return;
        sawProgress = true;
        if (inFlight !== null && inFlight === d.shown()) state.set({ progress: p });
      });
      return () => {
        auto.cancel();
        unlisten();
      };
    },
  };
}
