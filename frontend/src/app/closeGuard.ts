// Closing the window during a run asks first. While a run is under way the window passes the user's close to the
// page ("close-requested"); the page asks, and closes through the window once the user agrees.

import { useSyncExternalStore } from "react";
import { invoke, listen, type Invoke } from "../bridge";
import { pageRuns } from "../runs/pageRuns";
import { createObservable } from "../studio/observable";

export interface CloseGuardBridge {
  call: Invoke;
  listen: <T>(event: string, handler: (payload: T) => void) => () => void;
}

export interface CloseGuardState {
  /** the run the user is asked about, while asked */
  asking: string | null;
}

export function createCloseGuard(b: CloseGuardBridge, runs: Pick<typeof pageRuns, "current" | "subscribe"> = pageRuns) {
  const state = createObservable<CloseGuardState>({ asking: null });
  const close = () => {
    state.set({ asking: null });
    b.call("plugin:window|close").catch((e: unknown) => console.error("Failed to close the window:", e));
  };
  return {
    state: state.get,
    subscribe: state.subscribe,
    /** tells the window whether a run is under way and answers its close requests, until the returned function */
    attach(): () => void {
      let guarded = false;
      const follow = () => {
        const on = runs.current() !== null;
        if (on === guarded) return;
        guarded = on;
        b.call("plugin:window|guard_close", { guarded: on }).catch(() => {});
      };
      const unsubscribe = runs.subscribe(follow);
      follow();
      const unlisten = b.listen("close-requested", () => {
        const run = runs.current();
        if (run) state.set({ asking: run.label });
        else close();
      });
      return () => {
        unsubscribe();
        unlisten();
      };
    },
    stay: () => state.set({ asking: null }),
    /** stops the run and closes */
    stopAndClose() {
      runs.current()?.cancel();
      close();
    },
  };
}

export const closeGuard = createCloseGuard({ call: invoke, listen });

export function useCloseQuestion(): string | null {
  return useSyncExternalStore(closeGuard.subscribe, closeGuard.state).asking;
}
