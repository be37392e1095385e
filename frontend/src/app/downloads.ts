// One app-wide registry of model downloads: one download per model at a time, progress by model id,
// and a failed automatic download is not started again for the same trigger.
import { errorText, invoke, listen } from "../bridge";
import type { ModelDownloadProgress } from "../records";

export interface DownloadState {
  running: boolean;
  progress: ModelDownloadProgress | null;
  error: string | null;
}

const IDLE: DownloadState = Object.freeze({ running: false, progress: null, error: null });

const running = new Map<string, Promise<void>>();
const states = new Map<string, DownloadState>();
const failedTriggers = new Map<string, Set<string>>();
const subscribers = new Set<() => void>();
let stopProgress: (() => void) | null = null;

function set(id: string, s: DownloadState) {
  states.set(id, s);
  subscribers.forEach((f) => f());
}

function onProgress(p: ModelDownloadProgress) {
  if (!p || typeof p.modelId !== "string") return;
  const cur = states.get(p.modelId);
  if (!cur?.running) return;
  set(p.modelId, { ...cur, progress: p });
}

export function downloadState(id: string): DownloadState {
  return states.get(id) ?? IDLE;
}

export function subscribeDownloads(fn: () => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

// Starts the download of `id`, or joins the one already running. Rejects with the back end's text. `replace`
// downloads even over a file that is there (a damaged one).
export function downloadModel(id: string, replace = false): Promise<void> {
  const existing = running.get(id);
  if (existing) return existing;
  failedTriggers.delete(id);
  if (!stopProgress) stopProgress = listen<ModelDownloadProgress>("model-download-progress", onProgress);
  set(id, { running: true, progress: null, error: null });
  const p = invoke("download_model_cmd", replace ? { modelId: id, replace } : { modelId: id })
    .then(
      () => set(id, { running: false, progress: downloadState(id).progress, error: null }),
      (e: unknown) => {
        set(id, { running: false, progress: null, error: errorText(e) });
        throw errorText(e);
      },
    )
    .finally(() => {
      running.delete(id);
      if (running.size === 0 && stopProgress) {
        stopProgress();
        stopProgress = null;
      }
    });
  running.set(id, p);
  return p;
}

// An automatic download: not started again after it failed for the same trigger.
// Returns null when it is not started.
export function autoDownloadModel(id: string, trigger: string): Promise<void> | null {
  if (running.has(id)) return running.get(id) ?? null;
  if (failedTriggers.get(id)?.has(trigger)) return null;
  return downloadModel(id).catch((e: unknown) => {
    let set = failedTriggers.get(id);
    if (!set) failedTriggers.set(id, (set = new Set()));
    set.add(trigger);
    throw e;
  });
}

export function isDownloading(id: string): boolean {
  return running.has(id);
}

// Tests only: forget every download.
export function resetDownloads(): void {
  running.clear();
  states.clear();
  failedTriggers.clear();
  stopProgress?.();
  stopProgress = null;
}
