import { errorText, invoke } from "../bridge";
import type { AppSettings } from "../records";
import type { EditConfig, PerPhotoSettings, SharedSettings } from "./config";
import { SAVE_DELAY_MS } from "./tables";
import { folderOf } from "./text";
import { savedSettings, type SettingsStore } from "./store";

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
};

// Sends keys to merge into the stored settings; on success the page's copy takes them too.
export async function saveSettings(settings: AppSettings, store: SettingsStore = savedSettings): Promise<void> {
  await invoke("save_settings", { settings });
  store.merge(settings);
}

// A save whose failure changes nothing for the user.
export function saveSettingsOnce(settings: AppSettings, store: SettingsStore = savedSettings): void {
  saveSettings(settings, store).catch(() => {});
}

export interface DebouncedSaver {
  // Cancels a pending save and schedules this one.
  schedule(settings: AppSettings): void;
  cancel(): void;
  pending(): boolean;
}

export function createDebouncedSaver(options: {
  save?: (settings: AppSettings) => Promise<void>;
  clock?: Clock;
  delayMs?: number;
  log?: (text: string, error: string) => void;
} = {}): DebouncedSaver {
  const clock = options.clock ?? systemClock;
  const save = options.save ?? ((s: AppSettings) => saveSettings(s));
  const delay = options.delayMs ?? SAVE_DELAY_MS;
  const log = options.log ?? ((t, e) => console.error(t, e));
  let timer: unknown = null;
  const cancel = () => {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  };
  return {
    schedule(settings) {
      cancel();
      const copy = structuredClone(settings);
      timer = clock.setTimeout(() => {
        timer = null;
        save(copy).catch((e: unknown) => log("Failed to save settings:", errorText(e)));
      }, delay);
    },
    cancel,
    pending: () => timer !== null,
  };
}

function withoutAbsent(o: Record<string, unknown>): AppSettings {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(o)) if (v !== undefined && v !== null) out[k] = v;
  return out as AppSettings;
}

// Whole numbers: the stored record rejects fractions.
const whole = (n: number) => Math.round(n);

// The photo shown supplies the per-photo values, the list the shared ones.
export function studioSettingsToSave(perPhoto: PerPhotoSettings, shared: SharedSettings): AppSettings {
  return withoutAbsent({
    removeBg: perPhoto.removeBg,
    bgModelId: shared.bgModelId,
    mode: "studio",
    background: perPhoto.background,
    shadow: perPhoto.shadow,
    lightingEnabled: perPhoto.lightingEnabled,
    lightingIntensity: whole(perPhoto.lightingIntensity),
    autoExposure: perPhoto.autoExposure,
    exportFormat: shared.exportFormat,
    jpegQuality: whole(shared.jpegQuality),
    cropPresets: shared.cropPresets,
    customPreset: shared.customPreset,
    productFillPercent: whole(perPhoto.productFillPercent),
  });
}

export function quickSettingsToSave(cfg: EditConfig): AppSettings {
  return withoutAbsent({
    bgModelId: cfg.bgModelId,
    mode: "quick",
    background: cfg.background,
    shadow: cfg.shadow,
    lightingEnabled: cfg.lightingEnabled,
    lightingIntensity: whole(cfg.lightingIntensity),
    autoExposure: cfg.autoExposure,
    exportFormat: cfg.exportFormat,
    jpegQuality: whole(cfg.jpegQuality),
    cropPresets: cfg.cropPresets,
    productFillPercent: whole(cfg.productFillPercent),
  });
}

// After a single export (a file) or an export of all photos (a folder).
export function lastOutputDirOf(chosen: { file: string } | { folder: string }): AppSettings {
  return { lastOutputDir: "file" in chosen ? folderOf(chosen.file) : chosen.folder };
}
