// Quick Mode's export run: one photo after another into one folder; a failed photo is marked with its reason and
// the run goes on; a cancel takes effect between photos. Statuses change one photo at a time, keyed by entry and
// path. Each photo's white-background warnings and the export's notes are kept for the summary.

import type { ExportResult } from "../records";
import type { PhotoStatus } from "../settings";
import type { StatusDetail } from "../photos/photoStore";
import { startRun, type PhotoRun, type PhotoStep, type RunPhoto } from "../runs/photoRun";
import { reasonOf, whiteCheckText } from "../runs/runSummary";
import { noteFailure } from "../app/modelProblem";

export interface QuickProgress {
  current: number;
  total: number;
  currentFile: string;
  step: string;
}

export interface QuickRunDeps {
  photos: readonly (RunPhoto & { name: string })[];
  /** exports one photo */
  exportPhoto: PhotoStep<ExportResult>;
  setStatus: (photo: RunPhoto, status: PhotoStatus, detail?: StatusDetail) => void;
  /** false when the photo has left the list */
  listed?: (photo: RunPhoto) => boolean;
  onProgress: (p: QuickProgress) => void;
  /** a photo is done with, exported, skipped or failed */
  onFinished?: () => void;
  log?: (text: string, error: unknown) => void;
}

/** One line of the summary about one photo. */
export interface PhotoLine {
  name: string;
  text: string;
}

export interface QuickRunResult {
  /** files written */
  paths: string[];
  /** photos exported */
  done: number;
  /** photos whose files were already there */
  skipped: number;
  failed: RunPhoto[];
  notDone: number;
  cancelled: boolean;
  /** photos exported with white-background warnings */
  warned: number;
  warnings: PhotoLine[];
  notes: PhotoLine[];
}

export interface QuickRun {
  run: PhotoRun<ExportResult>;
  finished: Promise<QuickRunResult>;
}

export function startQuickRun(d: QuickRunDeps): QuickRun {
  const log = d.log ?? ((t, e) => console.error(t, e));
  const total = d.photos.length;
  const warnings: PhotoLine[] = [];
  const notes: PhotoLine[] = [];
  let warned = 0;
  let skipped = 0;
  const finishedOne = d.onFinished ?? (() => {});
  for (const p of d.photos) d.setStatus(p, "pending");
  const run = startRun<ExportResult>({
    photos: d.photos,
    step: d.exportPhoto,
    ...(d.listed ? { listed: d.listed } : {}),
    started: (p, i) => {
      d.setStatus(p, "processing");
      d.onProgress({ current: i + 1, total, currentFile: p.path, step: "processing" });
    },
    done: (p, r, i) => {
      finishedOne();
      if (r.skipped) {
        skipped++;
        d.setStatus(p, "done");
        return;
      }
      const name = d.photos[i]!.name;
      const mine = (r.amazonWarnings ?? []).filter((c) => !c.passed).map(whiteCheckText);
      if (mine.length > 0) warned++;
      for (const text of mine) warnings.push({ name, text });
      for (const text of r.notes ?? []) notes.push({ name, text });
      d.setStatus(p, "done", { warnings: mine });
    },
    failed: (p, e, i) => {
      finishedOne();
      log(`Failed to process ${d.photos[i]!.name}:`, e);
      noteFailure(e);
      d.setStatus(p, "error", { reason: reasonOf(e) });
    },
  });
  const finished = run.finished.then((o) => {
    // A photo stopped half-way by the cancel is left as it was before the run: pending.
    for (const p of o.notDone) d.setStatus(p, "pending");
    return {
      paths: o.done.flatMap((x) => (x.result.skipped ? [] : x.result.paths)),
      done: o.done.length - skipped,
      skipped,
      failed: o.failed.map((f) => f.photo),
      notDone: o.notDone.length,
      cancelled: o.cancelled,
      warned,
      warnings,
      notes,
    };
  });
  return { run, finished };
}
