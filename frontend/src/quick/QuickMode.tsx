// Quick Mode: one look for a set of photos, exported in one pass into one folder.

import { useEffect, useRef, useState } from "react";
import type { ModeProps } from "../app/modeProps";
import { errorText, invoke, openDialog } from "../bridge";
import { TipRotator } from "../dialogs";
import { DropZone } from "../panels/DropZone";
import { FileGrid } from "../panels/FileGrid";
import { QuickSettingsBar } from "../panels/QuickSettingsBar";
import { pageRuns } from "../runs/pageRuns";
import type { PhotoStep, RunPhoto } from "../runs/photoRun";
import { runSummaryText } from "../runs/runSummary";
import type { ExportResult } from "../records";
import { elapsedText, photoFinished, remainingLabel, runFraction, startTiming, type RunTiming } from "../runs/runTiming";
import { buildEditConfig, fileNameOf, UPSCALE_MODEL_ID, type EditConfig } from "../settings";
import { modelStatuses, useDepthModelGuard } from "../studio/models";
import { outputClashes, processedBeside, processedInside } from "./outputRules";
import { startQuickRun, type QuickProgress, type QuickRun, type QuickRunResult } from "./quickRun";

// Quick Mode's own look: it starts from its own defaults (background removal, white background, upscaling) and
// keeps what the user sets here for the page load. It never writes Studio's saved look; the background model is
// the page's one choice.
let remembered: EditConfig | null = null;
const quickDefaults = (bgModelId: string): EditConfig =>
  buildEditConfig(bgModelId, null, { removeBg: true, background: { bgType: "white" }, smartUpscale: true });

export function ProgressPanel({ progress, timing, cancelling, onCancel }: { progress: QuickProgress | null; timing: RunTiming | null; cancelling: boolean; onCancel: () => void }) {
  const current = progress?.current ?? 0;
  const total = progress?.total ?? 0;
  // The bar and the estimate move on with the clock between photos.
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  const eta = timing ? remainingLabel(timing, now) : null;
  const fraction = timing ? runFraction(timing, now) : 0;
  return (
    <div className="flex flex-col gap-2 rounded-lg bg-zinc-900 p-4" data-testid="progress-panel">
      <div className="flex items-center justify-between text-sm text-zinc-200">
        <span>{cancelling ? "Cancelling after current image..." : `Processing ${current}/${total}`}</span>
        <button type="button" className="rounded bg-zinc-800 px-3 py-1 text-xs hover:bg-zinc-700 disabled:opacity-50" disabled={cancelling} onClick={onCancel}>
          {cancelling ? "Cancelling..." : "Cancel"}
        </button>
      </div>
      <div className="h-1.5 overflow-hidden rounded bg-zinc-700">
        <div className="h-full bg-emerald-400 transition-all" style={{ width: `${(fraction * 100).toFixed(1)}%` }} data-testid="quick-bar" />
      </div>
      <div className="flex justify-between gap-2 text-xs text-zinc-400">
        <span className="truncate">{progress ? fileNameOf(progress.currentFile) : ""}</span>
        <span data-testid="quick-eta">{eta ?? (timing ? `${elapsedText(now - timing.startedAt)} elapsed` : "")}</span>
      </div>
      <TipRotator active />
    </div>
  );
}

export function QuickMode({ bgModelId, photos, files, showBrushHint, onDismissBrushHint }: ModeProps) {
  const [tab, setTab] = useState<"single" | "batch">("single");
  const [ownConfig, setConfig] = useState<EditConfig>(() => remembered ?? quickDefaults(bgModelId));
  const config: EditConfig = { ...ownConfig, bgModelId };
  const [inputFolder, setInputFolder] = useState("");
  const [outputFolder, setOutputFolder] = useState("");
  const [processing, setProcessing] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const runRef = useRef<QuickRun | null>(null);
  const [progress, setProgress] = useState<QuickProgress | null>(null);
  const [timing, setTiming] = useState<RunTiming | null>(null);
  // After a cancelled or failed run, a re-run passes over the photos already exported unless the user says not to.
  const [skipExisting, setSkipExisting] = useState(false);
  const [results, setResults] = useState<QuickRunResult | null>(null);
  // The folder the last run wrote to, named by its summary.
  const [runFolder, setRunFolder] = useState("");
  const [finishedOnce, setFinishedOnce] = useState(false);
  const [clashText, setClashText] = useState<string | null>(null);
  const [upscaleOffered, setUpscaleOffered] = useState(false);
  // Leaving the mode ends its run (the page asked first).
  useEffect(() => () => runRef.current?.run.cancel(), []);

  // Smart Upscale is offered only when the upscaler is present, and then really upscales.
  useEffect(() => {
    modelStatuses().then(
      (all) => setUpscaleOffered(all.some(([id, ok]) => id === UPSCALE_MODEL_ID && ok)),
      () => setUpscaleOffered(false),
    );
  }, []);

  useEffect(() => {
    if (files.length > 0 && outputFolder === "") setOutputFolder(processedBeside(files[0]!.path));
  }, [files, outputFolder]);

  const change = (c: Partial<EditConfig>) => {
    // A run's settings stay as they were when it started.
    if (processing) return;
    setClashText(null);
    setConfig((cfg) => (remembered = { ...cfg, ...c }));
  };
  const depthDownloading = useDepthModelGuard(config.shadow.shadowType);

  const clearAll = () => {
    photos.clear();
    setResults(null);
    setOutputFolder("");
    setInputFolder("");
    setClashText(null);
  };

  const chooseInput = async () => {
    if (processing) return;
    const [folder] = await openDialog({ directory: true, title: "Select input folder" });
    if (!folder) return;
    setInputFolder(folder);
    setOutputFolder(processedInside(folder));
    photos.clear();
    try {
      const found = await invoke("scan_folder", { path: folder });
      if (Array.isArray(found)) photos.replace(found.filter((p): p is string => typeof p === "string"));
    } catch (e) {
      console.error("Failed to scan folder:", errorText(e));
    }
  };

  const chooseOutput = async () => {
    if (processing) return;
    const [folder] = await openDialog({ directory: true, title: "Select output folder" });
    if (folder && !runRef.current) setOutputFolder(folder);
  };

  const useUpscale = upscaleOffered && config.smartUpscale && config.cropPresets.length > 0 && config.background.bgType !== "none";
  const sentConfig: EditConfig = { ...config, smartUpscale: useUpscale };

  // One photo's export with the run's settings and folder. With Smart Upscale the back end upscales the cut-out
  // where the canvas needs it and the upscaler can take it, and says so in the result's notes where it did not.
  const exportStep =
    (cfg: EditConfig, outputDir: string, skip: boolean): PhotoStep<ExportResult> =>
    async ({ path: imagePath }, _cancelled, next) => {
      // The back end cuts the next photo out beside this export.
      const ahead = next ? { nextImagePath: next.path, nextSourceRotation: cfg.sourceRotation } : {};
      return invoke("export_single", { imagePath, config: cfg, outputDir, ...ahead, ...(skip ? { skipExisting: true } : {}) });
    };

  const onProcess = async () => {
    if (!outputFolder || processing) return;
    const clashes = outputClashes(
      files.map((f) => f.path),
      sentConfig,
    );
    if (clashes.length > 0) {
      setClashText(
        `These photos would write the same file in the output folder: ${clashes
          .map((c) => `${c.name} (${c.photos.map(fileNameOf).join(", ")})`)
          .join("; ")}. Remove or rename one of them before processing.`,
      );
      return;
    }
    setClashText(null);
    setProcessing(true);
    setCancelling(false);
    setProgress(null);
    setTiming(startTiming(files.length, Date.now()));
    setRunFolder(outputFolder);
    const q = startQuickRun({
      photos: files.map((f) => ({ entry: f.entry, path: f.path, name: f.name })),
      exportPhoto: exportStep(sentConfig, outputFolder, skipExisting),
      setStatus: (p: RunPhoto, status, detail) => photos.setStatus(p.entry, p.path, status, detail),
      listed: (p) => photos.list().some((f) => f.entry === p.entry),
      onProgress: setProgress,
      onFinished: () => setTiming((t) => t && photoFinished(t, Date.now())),
      log: (t, e) => console.error(t, errorText(e)),
    });
    runRef.current = q;
    const end = pageRuns.begin({ label: "Quick processing", cancel: q.run.cancel });
    try {
      const r = await q.finished;
      setResults(r);
      if (!r.cancelled) setFinishedOnce(true);
      if (r.cancelled || r.failed.length > 0) setSkipExisting(true);
    } finally {
      end();
      runRef.current = null;
      setProcessing(false);
      setCancelling(false);
      setProgress(null);
      setTiming(null);
    }
  };

  const onRemove = (entry: number) => {
    if (processing) return;
    photos.remove(entry);
    if (photos.list().length === 0) {
      setResults(null);
      setOutputFolder("");
    }
  };

  const n = files.length;
  const tabBtn = (t: "single" | "batch", label: string) => (
    <button
      type="button"
      onClick={() => {
        if (processing) return;
        setTab(t);
        clearAll();
      }}
      className={`rounded-md px-4 py-1.5 text-sm ${tab === t ? "bg-zinc-200 text-zinc-900" : "text-zinc-400 hover:bg-zinc-800"}`}
    >
      {label}
    </button>
  );

  return (
    <div className="h-full overflow-y-auto" data-testid="quick-mode">
      <div className="mx-auto flex max-w-4xl flex-col gap-4 p-6">
        <div className="flex justify-center gap-1 self-center rounded-lg bg-zinc-900 p-1">
          {tabBtn("single", "Single")}
          {tabBtn("batch", "Batch")}
        </div>
        {tab === "single" ? (
          <DropZone onFilesSelected={photos.add} disabled={processing} />
        ) : (
          <button
            type="button"
            data-testid="folder-box"
            disabled={processing}
            onClick={() => void chooseInput()}
            className="flex flex-col items-center gap-1 rounded-xl border-2 border-dashed border-zinc-700 px-8 py-10 hover:border-zinc-500 disabled:opacity-40"
          >
            {inputFolder ? (
              <>
                <span className="text-sm font-medium text-zinc-200">{`${n} ${n === 1 ? "image" : "images"} found`}</span>
                <span className="text-xs text-zinc-400">{inputFolder}</span>
                <span className="text-xs text-zinc-500">Click to change folder</span>
              </>
            ) : (
              <>
                <span className="text-sm font-medium text-zinc-200">Select input folder</span>
                <span className="text-xs text-zinc-500">All images (JPEG, PNG, WebP) will be processed</span>
              </>
            )}
          </button>
        )}
        {n > 0 && <QuickSettingsBar config={config} onChange={change} upscaleOffered={upscaleOffered} disabled={processing} />}
        {depthDownloading && <p className="text-xs text-amber-300">Downloading depth model for realistic shadows...</p>}
        {n > 0 && (
          <div className="flex items-center gap-2 text-xs text-zinc-400" data-testid="output-folder">
            <span>Output:</span>
            <span className="truncate text-zinc-200">{outputFolder}</span>
            <button type="button" className="text-emerald-400 hover:underline disabled:text-zinc-500 disabled:no-underline" disabled={processing} onClick={() => void chooseOutput()}>
              Change
            </button>
          </div>
        )}
        {n > 0 && (
          <label className="flex items-center gap-2 text-xs text-zinc-300">
            <input type="checkbox" checked={skipExisting} disabled={processing} onChange={(e) => setSkipExisting(e.target.checked)} data-testid="skip-existing" />
            Skip photos already exported
          </label>
        )}
        {processing && (
          <ProgressPanel
            progress={progress}
            timing={timing}
            cancelling={cancelling}
            onCancel={() => {
              runRef.current?.run.cancel();
              setCancelling(true);
            }}
          />
        )}
        {clashText && (
          <p className="rounded bg-red-950 px-3 py-2 text-xs text-red-300" data-testid="output-clash">
            {clashText}
          </p>
        )}
        <FileGrid files={files} {...(processing ? {} : { onRemove })} />
        {showBrushHint && finishedOnce && n > 0 && (
          <div className="flex items-center justify-between rounded-lg border border-zinc-700 bg-zinc-900 px-4 py-2 text-xs text-zinc-300" data-testid="quick-hint">
            <span>
              Tip: switch to <strong className="text-white">Studio Mode</strong> to touch up cutouts manually.
            </span>
            <button type="button" aria-label="Dismiss hint" className="text-zinc-400 hover:text-white" onClick={onDismissBrushHint}>
              ×
            </button>
          </div>
        )}
        {n > 0 && !processing && (
          <div className="flex gap-2">
            <button type="button" className="flex-1 rounded-lg bg-emerald-600 py-2 text-sm font-medium text-white hover:bg-emerald-500" onClick={() => void onProcess()}>
              {`Process ${n} ${n === 1 ? "photo" : "photos"}`}
            </button>
            <button type="button" className="rounded-lg bg-zinc-800 px-4 py-2 text-sm text-zinc-200 hover:bg-zinc-700" onClick={clearAll}>
              Clear
            </button>
          </div>
        )}
        {results && !processing && <QuickSummary result={results} outputFolder={runFolder} />}
      </div>
    </div>
  );
}

function QuickSummary({ result, outputFolder }: { result: QuickRunResult; outputFolder: string }) {
  const text = runSummaryText("exported", {
    done: result.done,
    skipped: result.skipped,
    failed: result.failed.length,
    notDone: result.notDone,
    cancelled: result.cancelled,
    warned: result.warned,
  });
  const clean = !result.cancelled && result.failed.length === 0 && result.notDone === 0 && result.warned === 0;
  const files = result.paths.length;
  return (
    <div
      className={`flex flex-col items-center gap-1 rounded-lg p-3 text-sm ${clean ? "bg-emerald-950/40 text-emerald-200" : "bg-amber-950/40 text-amber-100"}`}
      data-testid="quick-summary"
    >
      <span data-testid="quick-summary-text">{text}</span>
      <span className="text-xs opacity-80">{`${files} ${files === 1 ? "file" : "files"} written to ${outputFolder}`}</span>
      {(result.warnings.length > 0 || result.notes.length > 0) && (
        <ul className="thin-scroll mt-1 max-h-32 w-full overflow-y-auto text-left text-xs" data-testid="quick-warnings">
          {result.warnings.map((w, i) => (
            <li key={`w${i}`} className="text-amber-300">{`${w.name}: ${w.text}`}</li>
          ))}
          {result.notes.map((n, i) => (
            <li key={`n${i}`} className="text-zinc-300" data-testid="quick-note">{`${n.name}: ${n.text}`}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
