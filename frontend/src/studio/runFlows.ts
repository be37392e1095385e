// Studio's runs over photos and its exports: Process All, Export (the shown photo) and Export All. A run takes the
// photos listed and their settings as they are when it starts; later changes do not reach it. Done marks go to the
// photo's list entry, so a photo removed meanwhile is never marked.

import { errorText, type Invoke, type OpenDialogOptions, type SaveDialogOptions } from "../bridge";
import type { PhotoStore } from "../photos/photoStore";
import type { AmazonCheck, AppSettings } from "../records";
import type { ActiveRun } from "../runs/pageRuns";
import { runPhotosOf, startRun, type PhotoRun, type RunPhoto } from "../runs/photoRun";
import { reasonOf, runSummaryText } from "../runs/runSummary";
import { fileNameOf, folderOf, lastOutputDirOf, stemOf, type Clock, type EditConfig } from "../settings";
import { createObservable } from "./observable";
import type { PhotoSettings } from "./photoSettings";
import type { PreviewFlow } from "./previewFlow";
import type { ExportToast, RunProgress } from "./StudioNotices";
import { exportStep, processStep } from "./studioRuns";
import type { Ticket } from "./requestGate";

export interface RunDeps {
  call: Invoke;
  openDialog(o: OpenDialogOptions): Promise<string[]>;
  saveDialog(o: SaveDialogOptions): Promise<string | null>;
  clock: Clock;
  settings: PhotoSettings;
  preview: Pick<PreviewFlow, "begin" | "accept" | "grant" | "clearUpscale">;
  photos: PhotoStore;
  shown(): string | null;
  /** false when too little memory is free (the reason is shown by the caller) */
  guard(): Promise<boolean>;
  saveSettings(s: AppSettings): void;
  noteFailure(error: unknown): void;
  /** registers the run with the page, so leaving the mode asks first and cancels it */
  register(run: ActiveRun): () => void;
}

export interface RunsState {
  /** Process All's progress */
  processAll: RunProgress | null;
  /** Process All or Export All is going: the photos' settings are held */
  running: boolean;
  exporting: boolean;
  checks: AmazonCheck[];
  exportError: string | null;
  summary: string | null;
  exportToast: ExportToast | null;
}

const EXT: Record<string, [string, string]> = { png: ["png", "PNG"], webp: ["webp", "WebP"], jpeg: ["jpg", "JPEG"] };
export const EXPORT_TOAST_MS = 5000;

export type RunFlows = ReturnType<typeof createRunFlows>;

export function createRunFlows(d: RunDeps) {
  const state = createObservable<RunsState>({
    processAll: null,
    running: false,
    exporting: false,
    checks: [],
    exportError: null,
    summary: null,
    exportToast: null,
  });
  let toastTimer: unknown = null;
  const showToast = (toast: ExportToast | null) => {
    if (toastTimer !== null) d.clock.clearTimeout(toastTimer);
    toastTimer = toast ? d.clock.setTimeout(() => showToast(null), EXPORT_TOAST_MS) : null;
    state.set({ exportToast: toast });
  };

  let active: PhotoRun<unknown> | null = null;
  const own = (run: PhotoRun<unknown>, label: string) => {
    active = run;
    state.set({ running: true });
    const unregister = d.register({ label, cancel: run.cancel });
    return () => {
      unregister();
      if (active === run) {
        active = null;
        state.set({ running: false });
      }
    };
  };

  // A run takes the photos listed when it starts; one removed before its turn is passed over.
  const listed = (photo: RunPhoto) => d.photos.list().some((f) => f.entry === photo.entry);
  const markDone = (photo: RunPhoto) => d.photos.setStatus(photo.entry, photo.path, "done");
  const markFailed = (photo: RunPhoto, error: unknown) => {
    d.noteFailure(error);
    d.photos.setStatus(photo.entry, photo.path, "error", { reason: reasonOf(error) });
  };
  // The settings of every photo as they are now: the run's own copy.
  const heldConfigs = (photos: readonly RunPhoto[]) => {
    const held = new Map(photos.map((p) => [p.path, d.settings.configOf(p.path)]));
    return (path: string): EditConfig => held.get(path) ?? d.settings.configOf(path);
  };
  const beginExport = () => {
    state.set({ exporting: true, checks: [], exportError: null });
    showToast(null);
  };
  // An export uses up the upscaled product of its photo.
  const afterExportOf = (p: string) => {
    if (p === d.shown()) d.preview.clearUpscale(p);
  };

  return {
    state: state.get,
    subscribe: state.subscribe,
    /** a run holds the photos' settings */
    locked: () => active !== null,

    async processAll() {
      if (active || !(await d.guard())) return;
      const list = runPhotosOf(d.photos.list());
      const now = d.clock.now();
      state.set({ processAll: { current: 0, total: list.length, startTime: now, lastAt: now }, summary: null });
      // A result counts only when no newer request for its photo went out after it.
      const tickets = new Map<number, Ticket>();
      const run = startRun({
        photos: list,
        step: processStep(d.call, heldConfigs(list)),
        listed,
        before: async (_p, i) => i === 0 || (await d.guard()),
        started: (photo, i) => {
          tickets.set(photo.entry, d.preview.begin(photo.path));
          state.set((s) => ({ processAll: s.processAll ? { ...s.processAll, current: i, lastAt: d.clock.now() } : null }));
        },
        done: (photo, r) => {
          markDone(photo);
          // A photo removed meanwhile keeps nothing of this result.
          if (d.preview.accept(tickets.get(photo.entry)!, r.layers, r.config)) d.preview.grant(photo.path, r.config);
        },
        failed: (photo, e) => {
          console.error("Process all failed:", errorText(e));
          markFailed(photo, e);
        },
      });
      const end = own(run, "Process All");
      try {
        const o = await run.finished;
        if (o.failed.length > 0 || o.cancelled || o.notDone.length > 0)
          state.set({ summary: runSummaryText("processed", { done: o.done.length, failed: o.failed.length, notDone: o.notDone.length, cancelled: o.cancelled }) });
      } finally {
        end();
        state.set({ processAll: null });
      }
    },

    async exportShown() {
      const p = d.shown();
      const file = d.photos.list().find((f) => f.path === p);
      if (!p || !file || active || !(await d.guard())) return;
      const config = d.settings.configOf(p);
      const [ext, filterName] = EXT[config.exportFormat] ?? EXT.jpeg!;
      const chosen = await d.saveDialog({
        title: "Export image",
        defaultPath: `${folderOf(p)}/${stemOf(fileNameOf(p))}_export.${ext}`,
        filters: [{ name: filterName, extensions: [ext] }],
      });
      if (!chosen) return;
      d.saveSettings(lastOutputDirOf({ file: chosen }));
      beginExport();
      try {
        const r = await d.call("export_single", { imagePath: p, config, outputDir: folderOf(chosen), outputPath: chosen });
        if (r.amazonWarnings.length > 0) state.set({ checks: r.amazonWarnings });
        d.photos.setStatus(file.entry, p, "done");
        showToast({
          // The file the back end wrote, which may carry a preset's suffix the save dialog did not show.
          message: r.paths.length === 1 ? `Exported ${fileNameOf(r.paths[0]!)}` : `Exported ${r.paths.length} files`,
          revealPath: r.paths[0] ?? chosen,
        });
      } catch (e) {
        state.set({ exportError: errorText(e) });
      } finally {
        afterExportOf(p);
        state.set({ exporting: false });
      }
    },

    async exportAll() {
      const files = d.photos.list();
      if (files.length === 0 || active || !(await d.guard())) return;
      const [folder] = await d.openDialog({ directory: true, title: "Select output folder", defaultPath: folderOf(files[0]!.path) });
      if (!folder || active) return;
      d.saveSettings(lastOutputDirOf({ folder }));
      beginExport();
      const list = files;
      const photos = runPhotosOf(list);
      let count = 0;
      let lastPath: string | null = null;
      const warnings: AmazonCheck[] = [];
      state.set({ summary: null });
      const run = startRun({
        photos,
        step: exportStep(d.call, heldConfigs(photos), folder, afterExportOf),
        listed,
        done: (photo, r, i) => {
          const name = list[i]!.name;
          count += r.paths.length;
          if (r.paths.length > 0) lastPath = r.paths[r.paths.length - 1]!;
          for (const w of r.amazonWarnings) warnings.push({ ...w, presetId: `${name} — ${w.presetId}` });
          markDone(photo);
        },
        failed: (photo, e) => markFailed(photo, e),
      });
      const end = own(run, "Export All");
      try {
        const o = await run.finished;
        state.set({ checks: warnings });
        if (o.failed.length === 0 && !o.cancelled && o.notDone.length === 0) showToast({ message: `Exported ${count} files`, revealPath: lastPath ?? folder });
        else state.set({ summary: runSummaryText("exported", { done: o.done.length, failed: o.failed.length, notDone: o.notDone.length, cancelled: o.cancelled }) });
      } finally {
        end();
        state.set({ exporting: false });
      }
    },

    dismissChecks: () => state.set({ checks: [] }),
    dismissError: () => state.set({ exportError: null }),
    dismissSummary: () => state.set({ summary: null }),
    closeToast: () => showToast(null),

    /** leaving the mode ends its run */
    dispose() {
      active?.cancel();
      if (toastTimer !== null) d.clock.clearTimeout(toastTimer);
    },
  };
}
