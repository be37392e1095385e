// Quick Mode's export loop: one photo after another into one folder; a failed photo is marked and the
// loop goes on; a cancel takes effect between photos.

import type { PhotoFile, PhotoStatus } from "../settings";

export interface QuickProgress {
  current: number;
  total: number;
  currentFile: string;
  step: string;
}

export interface QuickRunDeps {
  files: readonly PhotoFile[];
  /** exports one photo and resolves with the written paths */
  exportPhoto: (path: string) => Promise<string[]>;
  cancelled: () => boolean;
  onStatuses: (files: PhotoFile[]) => void;
  onProgress: (p: QuickProgress) => void;
  log?: (text: string, error: unknown) => void;
}

export interface QuickRunResult {
  paths: string[];
  failed: Set<number>;
  cancelled: boolean;
}

export async function runQuick(d: QuickRunDeps): Promise<QuickRunResult> {
  const total = d.files.length;
  const paths: string[] = [];
  const failed = new Set<number>();
  const log = d.log ?? ((t, e) => console.error(t, e));
  const statusAt = (i: number, under: number, cur: PhotoStatus): PhotoStatus =>
    failed.has(i) ? "error" : i < under ? "done" : i === under ? "processing" : cur;
  let stoppedAt = -1;
  for (let i = 0; i < total; i++) {
    if (d.cancelled()) {
      stoppedAt = i;
      break;
    }
    const f = d.files[i]!;
    d.onProgress({ current: i + 1, total, currentFile: f.path, step: "processing" });
    d.onStatuses(d.files.map((x, j) => ({ ...x, status: statusAt(j, i, x.status) })));
    try {
      paths.push(...(await d.exportPhoto(f.path)));
    } catch (e) {
      log(`Failed to process ${f.name}:`, e);
      failed.add(i);
    }
  }
  const cancelled = stoppedAt >= 0 || d.cancelled();
  if (cancelled) {
    // Photos that ran are settled; those never started go back to pending, so none stays "processing".
    const ran = stoppedAt >= 0 ? stoppedAt : total;
    d.onStatuses(d.files.map((x, j) => ({ ...x, status: j < ran ? (failed.has(j) ? "error" : "done") : "pending" })));
  } else {
    d.onStatuses(d.files.map((x, j) => ({ ...x, status: failed.has(j) ? "error" : "done" })));
  }
  return { paths, failed, cancelled };
}
