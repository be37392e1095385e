import type { AppSettings } from "../records";

// The page's copy of the saved settings. Every successful save is merged in, as the back end merges it
// into its file, so a mode shown later starts from what was really saved.
export interface SettingsStore {
  get(): AppSettings | null;
  replace(s: AppSettings | null): void;
  merge(saved: AppSettings): void;
  subscribe(fn: () => void): () => void;
}

export function createSettingsStore(initial: AppSettings | null = null): SettingsStore {
  let value = initial;
  const subs = new Set<() => void>();
  const notify = () => subs.forEach((f) => f());
  return {
    get: () => value,
    replace(s) {
      value = s;
      notify();
    },
    merge(saved) {
      const next: Record<string, unknown> = { ...(value ?? {}) };
      // Absent and null keys leave the stored value, as on the back end.
      for (const [k, v] of Object.entries(saved)) if (v !== null && v !== undefined) next[k] = structuredClone(v);
      value = next as AppSettings;
      notify();
    },
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}

export const savedSettings = createSettingsStore();
