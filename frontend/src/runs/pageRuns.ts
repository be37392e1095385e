// The run the page has going, if any: leaving its mode asks first and cancels it.

import { useSyncExternalStore } from "react";

export interface ActiveRun {
  /** what the user is told is running */
  label: string;
  cancel(): void;
}

let current: ActiveRun | null = null;
const listeners = new Set<() => void>();
const notify = () => {
  for (const l of [...listeners]) l();
};

export const pageRuns = {
  current: (): ActiveRun | null => current,
  /** registers a run; the returned function ends its registration */
  begin(run: ActiveRun): () => void {
    current = run;
    notify();
    return () => {
      if (current !== run) return;
      current = null;
      notify();
    };
  },
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
};

export function useActiveRun(): ActiveRun | null {
  return useSyncExternalStore(pageRuns.subscribe, pageRuns.current);
}
