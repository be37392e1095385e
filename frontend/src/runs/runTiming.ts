// Progress that moves with the clock: a run's bar and remaining time from the photos finished so far, and one long
// step (the model run) shown as under way against how long it took before. Times are milliseconds of an injected
// clock.

import { secondsLeftText } from "../settings";

export interface RunTiming {
  startedAt: number;
  total: number;
  /** photos finished (done, failed or skipped) */
  finished: number;
  /** when the last one finished; `startedAt` before the first */
  lastAt: number;
}

export const startTiming = (total: number, now: number): RunTiming => ({ startedAt: now, total, finished: 0, lastAt: now });

export const photoFinished = (t: RunTiming, now: number): RunTiming => ({ ...t, finished: t.finished + 1, lastAt: now });

const perPhoto = (t: RunTiming): number | null => (t.finished > 0 ? (t.lastAt - t.startedAt) / t.finished : null);

/** Seconds left: the average of the finished photos for each photo left, less the time the current one has run. */
export function secondsLeft(t: RunTiming, now: number): number | null {
  const each = perPhoto(t);
  if (each === null || t.finished >= t.total) return null;
  const left = each * (t.total - t.finished) - Math.max(0, now - t.lastAt);
  // A photo slower than the average leaves the others their average.
  return Math.max(left, each * (t.total - t.finished - 1)) / 1000;
}

export function remainingLabel(t: RunTiming, now: number): string | null {
  const s = secondsLeft(t, now);
  return s === null ? null : secondsLeftText(s);
}

/** How far the run is, 0..1: the finished photos plus the part of the current one the average says has passed. */
export function runFraction(t: RunTiming, now: number): number {
  if (t.total <= 0) return 0;
  const each = perPhoto(t);
  const current = each && t.finished < t.total ? Math.min(0.95, Math.max(0, now - t.lastAt) / each) : 0;
  return Math.min(1, (t.finished + current) / t.total);
}

/** "12 s", "1 m 05 s". */
export function elapsedText(ms: number): string {
  const whole = Math.max(0, Math.floor(ms / 1000));
  if (whole < 60) return `${whole} s`;
  return `${Math.floor(whole / 60)} m ${String(whole % 60).padStart(2, "0")} s`;
}

// How long the last model runs took, for a bar that moves during the next one.
const STEP_MEMORY = 5;

export interface StepTimes {
  /** the median of the last few runs, or null before the first */
  typical(): number | null;
  record(ms: number): void;
}

export function createStepTimes(): StepTimes {
  const recent: number[] = [];
  return {
    typical() {
      if (recent.length === 0) return null;
      const sorted = [...recent].sort((a, b) => a - b);
      return sorted[Math.floor(sorted.length / 2)]!;
    },
    record(ms) {
      if (!(ms > 0)) return;
      recent.push(ms);
      if (recent.length > STEP_MEMORY) recent.shift();
    },
  };
}

/** The share of a step passed after `elapsed` ms, by its typical length; never full before the step ends. */
export const stepFraction = (elapsed: number, typical: number | null): number | null =>
  typical === null ? null : Math.min(0.95, Math.max(0, elapsed / typical));
