// What Studio Mode shows over and around the preview: checks, errors, progress, toasts.

import { useEffect, useState } from "react";
import { revealItemInDir } from "../bridge";
import { TipRotator } from "../dialogs";
import type { AmazonCheck, PreviewProgress } from "../records";
import { elapsedText, remainingLabel, runFraction, stepFraction } from "../runs/runTiming";
import { whiteCheckText } from "../runs/runSummary";
import { wholePercent } from "../settings";

export interface ExportToast {
  message: string;
  revealPath: string;
}

export interface RunProgress {
  /** photos finished before the current one */
  current: number;
  total: number;
  startTime: number;
  /** when the current photo started */
  lastAt: number;
}

// The white-background checks of the last export, rounded for people; a long list scrolls instead of squeezing
// the canvas.
export function WhiteChecks({ checks, onDismiss }: { checks: AmazonCheck[]; onDismiss: () => void }) {
  return (
    <div className="flex flex-none flex-col gap-1 border-b border-zinc-800 bg-zinc-900 p-2 text-xs" data-testid="white-checks">
      <div className="thin-scroll flex max-h-24 flex-col gap-1 overflow-y-auto">
        {checks.map((c, i) => (
          <div key={i} className="flex items-center gap-2" data-testid="white-check">
            <span className={`rounded px-1 ${c.passed ? "bg-emerald-700 text-white" : "bg-amber-600 text-white"}`}>{c.passed ? "✓" : "⚠"}</span>
            <span className="font-medium text-zinc-200">{`${c.presetId}:`}</span>
            <span className="text-zinc-300">{whiteCheckText(c)}</span>
          </div>
        ))}
      </div>
      <button type="button" className="self-end text-zinc-400 hover:text-white" onClick={onDismiss}>
        dismiss
      </button>
    </div>
  );
}

// The end of a run that did not go through cleanly: its counts, until dismissed.
export function RunSummaryNotice({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <div className="flex flex-none items-center justify-between gap-2 bg-amber-950 px-3 py-2 text-xs text-amber-100" data-testid="run-summary">
      <span data-testid="run-summary-text">{text}</span>
      <button type="button" className="text-amber-300 hover:text-white" onClick={onDismiss}>
        dismiss
      </button>
    </div>
  );
}

export function ExportError({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <div className="flex items-center justify-between gap-2 bg-red-950 px-3 py-2 text-xs text-red-300" data-testid="export-error">
      <span>{text}</span>
      <button type="button" className="text-red-200 hover:text-white" onClick={onDismiss}>
        Dismiss
      </button>
    </div>
  );
}

export type ViewMode = "preview" | "compare";

export function ViewTabs({ mode, onMode }: { mode: ViewMode; onMode: (m: ViewMode) => void }) {
  const tabs = [
    ["compare", "Before / After"],
    ["preview", "Preview"],
  ] as const;
  return (
    <div className="flex gap-1 border-b border-zinc-800 px-3 py-2">
      {tabs.map(([m, label]) => (
        <button
          key={m}
          type="button"
          onClick={() => onMode(m)}
          className={`rounded px-3 py-1 text-xs ${mode === m ? "bg-zinc-200 text-zinc-900" : "text-zinc-400 hover:bg-zinc-800"}`}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

// The model run as under way: the time it has taken so far, and a bar that moves by how long the last runs took
// (the back end's own percent while nothing was measured yet).
export function PreviewProgressOverlay({ progress, since, typical }: { progress: PreviewProgress; since: number; typical: number | null }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  const elapsed = Math.max(0, now - since);
  const share = stepFraction(elapsed, typical);
  const percent = Math.max(wholePercent(progress.percent), share === null ? 0 : Math.round(share * 100));
  return (
    <div className="absolute inset-0 z-10 flex flex-col items-center justify-center gap-3 bg-black/60" data-testid="preview-progress">
      <span className="h-8 w-8 animate-spin rounded-full border-4 border-zinc-500 border-t-emerald-400" />
      <span className="text-sm text-zinc-200">{progress.step}</span>
      <div className="h-1.5 w-64 overflow-hidden rounded bg-zinc-700">
        <div className={`h-full bg-emerald-400 transition-all duration-1000 ${share === null ? "animate-pulse" : ""}`} style={{ width: `${percent}%` }} data-testid="preview-bar" />
      </div>
      <span className="text-xs text-zinc-400" data-testid="preview-elapsed">{`${percent}% · ${elapsedText(elapsed)}`}</span>
      <TipRotator active />
    </div>
  );
}

export function ProcessAllBanner({ run }: { run: RunProgress }) {
  // The bar and the estimate move on with the clock between photos.
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  const timing = { startedAt: run.startTime, total: run.total, finished: run.current, lastAt: run.lastAt };
  return (
    <div className="absolute left-1/2 top-3 z-20 flex w-96 -translate-x-1/2 flex-col gap-2 rounded-lg bg-zinc-900/95 p-3 shadow-lg" data-testid="process-all">
      <div className="flex justify-between text-xs text-zinc-200">
        <span>{`Processing ${run.current + 1}/${run.total}`}</span>
        <span className="text-zinc-400" data-testid="process-all-eta">
          {remainingLabel(timing, now) ?? `${elapsedText(now - run.startTime)} elapsed`}
        </span>
      </div>
      <div className="h-1.5 overflow-hidden rounded bg-zinc-700">
        <div className="h-full bg-emerald-400 transition-all" style={{ width: `${(runFraction(timing, now) * 100).toFixed(1)}%` }} data-testid="process-all-bar" />
      </div>
      <TipRotator active />
    </div>
  );
}

export function Toast({ text }: { text: string }) {
  return (
    <div className="absolute bottom-3 left-3 z-20 rounded bg-zinc-800 px-3 py-2 text-xs text-zinc-100 shadow" data-testid="toast">
      {text}
    </div>
  );
}

export function ExportDoneToast({ toast, onClose }: { toast: ExportToast; onClose: () => void }) {
  return (
    <div className="absolute bottom-3 right-3 z-20 flex items-center gap-3 rounded bg-emerald-900 px-3 py-2 text-xs text-emerald-100 shadow" data-testid="export-toast">
      <span>{toast.message}</span>
      <button type="button" className="rounded bg-emerald-700 px-2 py-0.5 hover:bg-emerald-600" onClick={() => revealItemInDir(toast.revealPath).catch(() => {})}>
        Open folder
      </button>
      <button type="button" aria-label="Close" className="text-emerald-300 hover:text-white" onClick={onClose}>
        ×
      </button>
    </div>
  );
}

export function LowMemory({ text, onClose }: { text: string; onClose: () => void }) {
  return (
    <div className="absolute left-0 right-0 top-0 z-30 flex items-center justify-between bg-amber-700 px-3 py-2 text-xs text-white" data-testid="low-memory">
      <span>{text}</span>
      <button type="button" aria-label="Close" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
