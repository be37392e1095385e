// Quick Mode's export run: one photo after another into one folder; a failed photo is marked and the run goes
// on; a cancel takes effect between photos. Statuses change one photo at a time, keyed by entry and path.

import type { PhotoStatus } from "../settings";
import { startRun, type PhotoRun, type PhotoStep, type RunPhoto } from "../runs/photoRun";

export interface QuickProgress {
  current: number;
  total: number;
  currentFile: string;
  step: string;
}

export interface QuickRunDeps {
  photos: readonly (RunPhoto & { name: string })[];
  /** exports one photo and resolves with the written paths */
  exportPhoto: PhotoStep<string[]>;
  setStatus: (photo: RunPhoto, status: PhotoStatus) => void;
  /** false when the photo has left the list */
  listed?: (photo: RunPhoto) => boolean;
  onProgress: (p: QuickProgress) => void;
  log?: (text: string, error: unknown) => void;
}

export interface QuickRunResult {
  paths: string[];
  failed: RunPhoto[];
  cancelled: boolean;
}

export interface QuickRun {
  run: PhotoRun<string[]>;
  finished: Promise<QuickRunResult>;
}

export function startQuickRun(d: QuickRunDeps): QuickRun {
  const log = d.log ?? ((t, e) => console.error(t, e));
  const total = d.photos.length;
  for (const p of d.photos) d.setStatus(p, "pending");
  const run = startRun<string[]>({
    photos: d.photos,
    step: d.exportPhoto,
    ...(d.listed ? { listed: d.listed } : {}),
    started: (p, i) => {
      d.setStatus(p, "processing");
      d.onProgress({ current: i + 1, total, currentFile: p.path, step: "processing" });
    },
    done: (p) => d.setStatus(p, "done"),
    failed: (p, e, i) => {
      log(`Failed to process ${d.photos[i]!.name}:`, e);
      d.setStatus(p, "error");
    },
  });
  const finished = run.finished.then((o) => {
    // A photo stopped half-way by the cancel is left as it was before the run: pending.
    for (const p of o.notDone) d.setStatus(p, "pending");
    return { paths: o.done.flatMap((x) => x.result), failed: o.failed.map((f) => f.photo), cancelled: o.cancelled };
  });
  return { run, finished };
}
