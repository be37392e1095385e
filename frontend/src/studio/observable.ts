// A value that changes by whole replacement and tells its readers; React reads it with useSyncExternalStore.

export interface Observable<S> {
  get(): S;
  /** merges the keys into a new value and tells the readers when any of them changed */
  set(patch: Partial<S> | ((s: S) => Partial<S>)): void;
  subscribe(listener: () => void): () => void;
}

export function createObservable<S extends object>(initial: S): Observable<S> {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(patch) {
      const p = typeof patch === "function" ? patch(value) : patch;
      const keys = Object.keys(p) as (keyof S)[];
      if (keys.every((k) => Object.is(value[k], p[k]))) return;
      value = { ...value, ...p };
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
