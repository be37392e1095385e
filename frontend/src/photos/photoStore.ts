// The page's one photo list, shared by both modes. It changes only through operations on one entry at a time,
// keyed by entry number and path, so a run that outlives a change cannot write an old copy of the list back.

import { useSyncExternalStore } from "react";
import { photoFileOf, type PhotoFile, type PhotoStatus } from "../settings";

export interface PhotoEntry extends PhotoFile {
  /** unique for the page load; a photo added again is a new entry */
  entry: number;
}

export interface StatusDetail {
  reason?: string;
  warnings?: string[];
}

export interface PhotoStore {
  list(): readonly PhotoEntry[];
  subscribe(listener: () => void): () => void;
  /** appends one pending entry per path */
  add(paths: readonly string[]): void;
  remove(entry: number): void;
  clear(): void;
  /** the list becomes these photos (a folder chosen by the user) */
  replace(paths: readonly string[]): void;
  /** sets the status (and its reason or warnings, else none) of an entry that still holds this path; otherwise
   * nothing changes */
  setStatus(entry: number, path: string, status: PhotoStatus, detail?: StatusDetail): void;
}

export function createPhotoStore(): PhotoStore {
  let entries: readonly PhotoEntry[] = [];
  let next = 1;
  const listeners = new Set<() => void>();
  const commit = (e: readonly PhotoEntry[]) => {
    entries = e;
    for (const l of [...listeners]) l();
  };
  const entriesOf = (paths: readonly string[]) => paths.map((p) => ({ ...photoFileOf(p), entry: next++ }));
  return {
    list: () => entries,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    add: (paths) => paths.length > 0 && commit([...entries, ...entriesOf(paths)]),
    remove(entry) {
      if (entries.some((e) => e.entry === entry)) commit(entries.filter((e) => e.entry !== entry));
    },
    clear: () => entries.length > 0 && commit([]),
    replace: (paths) => commit(entriesOf(paths)),
    setStatus(entry, path, status, detail) {
      const i = entries.findIndex((e) => e.entry === entry && e.path === path);
      if (i < 0) return;
      const old = entries[i]!;
      const reason = detail?.reason;
      const warnings = detail?.warnings && detail.warnings.length > 0 ? detail.warnings : undefined;
      if (old.status === status && old.reason === reason && (old.warnings ?? []).join("\n") === (warnings ?? []).join("\n")) return;
      const { reason: _r, warnings: _w, ...rest } = old;
      const copy = [...entries];
      copy[i] = { ...rest, status, ...(reason !== undefined ? { reason } : {}), ...(warnings ? { warnings } : {}) };
      commit(copy);
    },
  };
}

export function usePhotos(store: PhotoStore): readonly PhotoEntry[] {
  return useSyncExternalStore(store.subscribe, store.list);
}
