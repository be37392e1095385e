// Auto Apply: one preview 300 ms after the pipeline-relevant settings of the shown photo last changed.

import { systemClock, type Clock } from "../settings";

export type Timers = Pick<Clock, "setTimeout" | "clearTimeout">;

export const AUTO_APPLY_DELAY_MS = 300;

export interface AutoApply {
  /** A photo is shown; `lastApplied` is the fingerprint its shown result stands for ("" for none). */
  select(photo: string | null, lastApplied: string): void;
  /** The shown photo's flag or configuration may have changed. */
  update(photo: string | null, enabled: boolean, fingerprint: string): void;
  /** The flag was switched on: run once even when nothing changed. */
  switchedOn(): void;
  setLastApplied(fingerprint: string): void;
  lastApplied(): string;
  cancel(): void;
}

export function createAutoApply(run: (photo: string) => void, timers: Timers = systemClock, delay = AUTO_APPLY_DELAY_MS): AutoApply {
  let photo: string | null = null;
  let last = "";
  let pending: unknown = null;
  const cancel = () => {
    if (pending !== null) timers.clearTimeout(pending);
    pending = null;
  };
  return {
    select(p, lastApplied) {
      cancel();
      photo = p;
      last = lastApplied;
    },
    update(p, enabled, fingerprint) {
      if (p !== photo) {
        cancel();
        photo = p;
      }
      if (!enabled || p === null) {
        cancel();
        return;
      }
      if (fingerprint === last) return;
      last = fingerprint;
      cancel();
      pending = timers.setTimeout(() => {
        pending = null;
        run(p);
      }, delay);
    },
    switchedOn() {
      last = "";
    },
    setLastApplied(fp) {
      last = fp;
    },
    lastApplied: () => last,
    cancel,
  };
}
