// Studio Mode's state and flows outside the component: the selection, the photos' settings, the preview and the
// runs, wired to an injected back end and clock. The component reads the states and calls these operations.

import { downloadModel } from "../app/downloads";
import { noteFailure } from "../app/modelProblem";
import { invoke, listen, openDialog, prepareLayerBuffers, rawLayersAvailable, saveDialog, type Invoke, type OpenDialogOptions, type SaveDialogOptions } from "../bridge";
import type { PhotoStore } from "../photos/photoStore";
import type { AppSettings } from "../records";
import { pageRuns, type ActiveRun } from "../runs/pageRuns";
import { saveSettingsOnce, type Clock, type EditConfig } from "../settings";
import { memoryGuard } from "./memory";
import { modelStatuses } from "./models";
import { createObservable } from "./observable";
import { removeAt } from "./photoList";
import { createPhotoSettings } from "./photoSettings";
import { createPreviewFlow, type Listen } from "./previewFlow";
import { createRunFlows } from "./runFlows";

export interface StudioBridge {
  call: Invoke;
  listen: Listen;
  openDialog(o: OpenDialogOptions): Promise<string[]>;
  saveDialog(o: SaveDialogOptions): Promise<string | null>;
  /** the model is present afterwards, downloaded when it was not */
  ensureModel(id: string): Promise<void>;
  saveSettings(s: AppSettings): void;
  noteFailure(error: unknown): void;
  register(run: ActiveRun): () => void;
  /** previews may ask for their layers as raw pixels the page fetches */
  rawLayers?(): boolean;
}

export interface StudioOptions {
  bridge: StudioBridge;
  clock: Clock;
  photos: PhotoStore;
  /** settings as they were when the mode opened: photos without their own settings start from these */
  saved: AppSettings | null;
  bgModelId: string;
  onBgModelChange(id: string): void;
}

export interface StudioState {
  selectedIndex: number;
  lowMemory: string | null;
  toast: string | null;
}

export const TOAST_MS = 2000;

export const pageBridge: StudioBridge = {
  call: invoke,
  listen,
  openDialog,
  saveDialog,
  async ensureModel(id) {
    const entry = (await modelStatuses()).find(([m]) => m === id);
    if (entry && !entry[1]) await downloadModel(id);
  },
  saveSettings: saveSettingsOnce,
  noteFailure,
  register: pageRuns.begin,
  // Asked as each preview goes out: the first one's layers find their buffers made ready while it runs.
  rawLayers: () => {
    const raw = rawLayersAvailable();
    if (raw) prepareLayerBuffers();
    return raw;
  },
};

export type Studio = ReturnType<typeof createStudio>;

export function createStudio(o: StudioOptions) {
  const { bridge: b, clock, photos } = o;
  const state = createObservable<StudioState>({ selectedIndex: 0, lowMemory: null, toast: null });
  const shown = () => photos.list()[state.get().selectedIndex]?.path ?? null;
  const settings = createPhotoSettings(o.saved, o.bgModelId, o.onBgModelChange);

  const guard = async (): Promise<boolean> => {
    const text = await memoryGuard(b.call);
    state.set({ lowMemory: text });
    return text === null;
  };

  let locked = () => false;
  const preview = createPreviewFlow({
    call: b.call,
    listen: b.listen,
    timers: clock,
    now: clock.now,
    settings,
    photos,
    shown,
    ensureModel: b.ensureModel,
    noteFailure: b.noteFailure,
    locked: () => locked(),
    rawLayers: () => b.rawLayers?.() ?? false,
  });
  const runs = createRunFlows({
    call: b.call,
    openDialog: b.openDialog,
    saveDialog: b.saveDialog,
    clock,
    settings,
    preview,
    photos,
    shown,
    guard,
    saveSettings: b.saveSettings,
    noteFailure: b.noteFailure,
    register: b.register,
  });
  locked = runs.locked;

  // The shown photo follows the selection and the list; Auto Apply follows the shown photo's settings. An
  // operation that changes both the list and the selection is seen once, when it is over.
  let lastShown: string | null | undefined;
  let holding = false;
  const sync = () => {
    if (holding) return;
    const p = shown();
    if (p !== lastShown) {
      lastShown = p;
      preview.show(p);
    }
    preview.settingsChanged();
  };
  const atOnce = (change: () => void) => {
    holding = true;
    try {
      change();
    } finally {
      holding = false;
    }
    sync();
  };
  const select = (index: number) => state.set({ selectedIndex: Math.max(0, Math.min(index, photos.list().length - 1)) });

  let toastTimer: unknown = null;
  const toast = (text: string) => {
    if (toastTimer !== null) clock.clearTimeout(toastTimer);
    toastTimer = clock.setTimeout(() => {
      toastTimer = null;
      state.set({ toast: null });
    }, TOAST_MS);
    state.set({ toast: text });
  };

  return {
    state: state.get,
    subscribe: state.subscribe,
    settings,
    preview,
    runs,
    shown,

    select,
    step: (by: number) => select(state.get().selectedIndex + by),

    /** starts following the list, the selection and the back end's events; the returned function ends it all,
     * the running run included */
    attach(): () => void {
      const detachPreview = preview.attach();
      const unsubscribe = [photos.subscribe(sync), settings.subscribe(sync), state.subscribe(sync)];
      sync();
      return () => {
        for (const u of unsubscribe) u();
        if (toastTimer !== null) clock.clearTimeout(toastTimer);
        detachPreview();
        runs.dispose();
      };
    },

    /** settings from the panel or the canvas, for the shown photo; none while a run holds them */
    change(changes: Partial<EditConfig>) {
      if (runs.locked()) return;
      settings.change(shown(), changes);
    },

    applyToAll() {
      const p = shown();
      if (!p || runs.locked()) return;
      const paths = photos.list().map((f) => f.path);
      settings.applyToAll(p, paths);
      const n = paths.length - 1;
      toast(`Settings applied to ${n} ${n === 1 ? "image" : "images"}`);
    },

    async addFiles(paths: string[]) {
      if (await guard()) photos.add(paths);
    },

    remove(index: number) {
      const files = photos.list();
      const removed = files[index];
      if (!removed) return;
      const r = removeAt(files, index, state.get().selectedIndex);
      atOnce(() => {
        if (r.pathGone) {
          preview.forget(removed.path);
          settings.forget(removed.path);
        }
        photos.remove(removed.entry);
        state.set({ selectedIndex: r.selectedIndex });
      });
    },

    async process() {
      if (await guard()) await preview.process();
    },

    closeLowMemory: () => state.set({ lowMemory: null }),
  };
}
