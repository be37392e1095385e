// Studio's settings: the shared ones and each photo's own, keyed by path. A photo without its own settings starts
// from those saved when the mode opened. Every change names the photo it is for.

import type { AppSettings } from "../records";
import {
  defaultPerPhoto,
  defaultShared,
  mergeConfig,
  splitChanges,
  studioSettingsToSave,
  type EditConfig,
  type PerPhotoSettings,
  type SharedSettings,
} from "../settings";
import { createObservable } from "./observable";

export interface SettingsState {
  shared: SharedSettings;
  perPhoto: Readonly<Record<string, PerPhotoSettings>>;
  /** Auto Apply per photo */
  autoApply: Readonly<Record<string, boolean>>;
}

export interface PhotoSettings {
  state(): SettingsState;
  subscribe(listener: () => void): () => void;
  of(path: string): PerPhotoSettings;
  /** the photo's whole configuration; the same object until its settings change */
  configOf(path: string): EditConfig;
  /** changes from the panel or canvas for the photo shown (null: none shown, only shared keys apply) */
  change(path: string | null, changes: Partial<EditConfig>): void;
  setKeys(path: string, keys: Partial<PerPhotoSettings>): void;
  /** the page's background model, shared with Quick Mode */
  usePageModel(id: string): void;
  /** every other photo takes this photo's settings, each keeping its own turn of the source */
  applyToAll(from: string, paths: readonly string[]): void;
  /** a quarter turn of the source was made for this photo */
  turned(path: string, clockwise: boolean): void;
  forget(path: string): void;
  autoApplyOn(path: string | null): boolean;
  setAutoApply(path: string, on: boolean): void;
  /** the first processing of a photo switches its Auto Apply on, once */
  grantAutoApply(path: string): void;
  autoApplyGranted(path: string): boolean;
  /** what is saved as the last look while this photo is shown */
  toSave(path: string | null): AppSettings;
}

export function createPhotoSettings(saved: AppSettings | null, bgModelId: string, onBgModelChange: (id: string) => void): PhotoSettings {
  const base = defaultPerPhoto(saved);
  const state = createObservable<SettingsState>({ shared: defaultShared(bgModelId, saved), perPhoto: {}, autoApply: {} });
  const granted = new Set<string>();
  const configs = new Map<string, { shared: SharedSettings; own: PerPhotoSettings; config: EditConfig }>();

  const of = (path: string) => state.get().perPhoto[path] ?? base;
  const setKeys = (path: string, keys: Partial<PerPhotoSettings>) =>
    state.set((s) => ({ perPhoto: { ...s.perPhoto, [path]: { ...(s.perPhoto[path] ?? base), ...keys } } }));

  return {
    state: state.get,
    subscribe: state.subscribe,
    of,
    configOf(path) {
      const shared = state.get().shared;
      const own = of(path);
      const c = configs.get(path);
      if (c && c.shared === shared && c.own === own) return c.config;
      const config = mergeConfig(shared, own);
      configs.set(path, { shared, own, config });
      return config;
    },
    change(path, changes) {
      const split = splitChanges(changes);
      if (split.shared.bgModelId !== undefined) onBgModelChange(split.shared.bgModelId);
      if (Object.keys(split.shared).length > 0) state.set((s) => ({ shared: { ...s.shared, ...split.shared } }));
      if (path && Object.keys(split.perPhoto).length > 0) setKeys(path, split.perPhoto);
    },
    setKeys,
    usePageModel(id) {
      if (state.get().shared.bgModelId !== id) state.set((s) => ({ shared: { ...s.shared, bgModelId: id } }));
    },
    applyToAll(from, paths) {
      const mine = of(from);
      state.set((s) => {
        const next = { ...s.perPhoto };
        for (const p of paths) if (p !== from) next[p] = { ...structuredClone(mine), sourceRotation: (s.perPhoto[p] ?? base).sourceRotation };
        return { perPhoto: next };
      });
    },
    turned(path, clockwise) {
      const own = of(path);
      setKeys(path, { sourceRotation: ((own.sourceRotation ?? 0) + (clockwise ? 90 : 270)) % 360, smartUpscale: false });
    },
    forget(path) {
      granted.delete(path);
      configs.delete(path);
      state.set((s) => {
        const { [path]: _a, ...perPhoto } = s.perPhoto;
        const { [path]: _b, ...autoApply } = s.autoApply;
        return { perPhoto, autoApply };
      });
    },
    autoApplyOn: (path) => (path ? !!state.get().autoApply[path] : false),
    setAutoApply: (path, on) => state.set((s) => ({ autoApply: { ...s.autoApply, [path]: on } })),
    grantAutoApply(path) {
      if (granted.has(path)) return;
      granted.add(path);
      state.set((s) => ({ autoApply: { ...s.autoApply, [path]: true } }));
    },
    autoApplyGranted: (path) => granted.has(path),
    toSave: (path) => studioSettingsToSave(path ? of(path) : base, state.get().shared),
  };
}
