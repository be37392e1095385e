// Quick Mode: one look for a set of photos, exported in one pass into one folder.

import { useEffect, useMemo, useRef, useState } from "react";
import type { ModeProps } from "../app/modeProps";
import { errorText, invoke, openDialog } from "../bridge";
import { TipRotator } from "../dialogs";
import { DropZone } from "../panels/DropZone";
import { FileGrid } from "../panels/FileGrid";
import { QuickSettingsBar } from "../panels/QuickSettingsBar";
import {
  buildEditConfig,
  fileNameOf,
  photoFileOf,
  quickSettingsToSave,
  remainingText,
  UPSCALE_MODEL_ID,
  useDebouncedSettingsSave,
  type EditConfig,
} from "../settings";
import { modelStatuses, useDepthModelGuard } from "../studio/models";
import { outputClashes, processedBeside, processedInside } from "./outputRules";
import { runQuick, type QuickProgress } from "./quickRun";

export function ProgressPanel({ progress, startTime, cancelling, onCancel }: { progress: QuickProgress | null; startTime: number | null; cancelling: boolean; onCancel: () => void }) {
  const current = progress?.current ?? 0;
  const total = progress?.total ?? 0;
  const eta = startTime !== null && progress ? remainingText(startTime, current, total) : null;
  return (
    <div className="flex flex-col gap-2 rounded-lg bg-zinc-900 p-4" data-testid="progress-panel">
      <div className="flex items-center justify-between text-sm text-zinc-200">
        <span>{cancelling ? "Cancelling after current image..." : `Processing ${current}/${total}`}</span>
        <button type="button" className="rounded bg-zinc-800 px-3 py-1 text-xs hover:bg-zinc-700 disabled:opacity-50" disabled={cancelling} onClick={onCancel}>
          {cancelling ? "Cancelling..." : "Cancel"}
        </button>
      </div>
      <div className="h-1.5 overflow-hidden rounded bg-zinc-700">
        <div className="h-full bg-emerald-400 transition-all" style={{ width: `${total > 0 ? (current / total) * 100 : 0}%` }} />
      </div>
      <div className="flex justify-between text-xs text-zinc-400">
        <span className="truncate">{progress ? fileNameOf(progress.currentFile) : ""}</span>
        {eta && <span>{eta}</span>}
      </div>
      <TipRotator active />
    </div>
  );
}

export function QuickMode({ bgModelId, files, onFilesSelected, onFilesChanged, savedSettings, showBrushHint, onDismissBrushHint }: ModeProps) {
  const [tab, setTab] = useState<"single" | "batch">("single");
  const [config, setConfig] = useState<EditConfig>(() =>
    buildEditConfig(bgModelId, savedSettings, {
      removeBg: true,
      background: savedSettings?.background ?? { bgType: "white" },
      smartUpscale: true,
    }),
  );
  const [inputFolder, setInputFolder] = useState("");
  const [outputFolder, setOutputFolder] = useState("");
  const [processing, setProcessing] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const cancelFlag = useRef(false);
  const [progress, setProgress] = useState<QuickProgress | null>(null);
  const [startTime, setStartTime] = useState<number | null>(null);
  const [results, setResults] = useState<string[]>([]);
  const [finishedOnce, setFinishedOnce] = useState(false);
  const [clashText, setClashText] = useState<string | null>(null);
  const [upscaleOffered, setUpscaleOffered] = useState(false);
  const filesRef = useRef(files);
  filesRef.current = files;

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
    setClashText(null);
    setConfig((cfg) => ({ ...cfg, ...c }));
  };
  const depthDownloading = useDepthModelGuard(config.shadow.shadowType);
  const toSave = useMemo(() => quickSettingsToSave(config), [config]);
  useDebouncedSettingsSave(toSave);

  const clearAll = () => {
    onFilesChanged([]);
    setResults([]);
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
    onFilesChanged([]);
    try {
      const found = await invoke("scan_folder", { path: folder });
      if (Array.isArray(found) && found.length > 0) onFilesChanged(found.map(photoFileOf));
    } catch (e) {
      console.error("Failed to scan folder:", errorText(e));
    }
  };

  const chooseOutput = async () => {
    const [folder] = await openDialog({ directory: true, title: "Select output folder" });
    if (folder) setOutputFolder(folder);
  };

  const useUpscale = upscaleOffered && config.smartUpscale && config.cropPresets.length > 0 && config.background.bgType !== "none";
  const sentConfig: EditConfig = { ...config, smartUpscale: useUpscale };

  const exportPhoto = async (imagePath: string): Promise<string[]> => {
    if (!useUpscale) {
      return (await invoke("export_single", { imagePath, config: sentConfig, outputDir: outputFolder })).paths;
    }
    // The upscaled product lives in the photo's preview entry: build it, upscale, export, let it go.
    try {
      await invoke("process_single_preview", { imagePath, config: sentConfig, forceBgRemoval: false });
      await invoke("upscale_preview_cmd", { imagePath });
      return (await invoke("export_single", { imagePath, config: sentConfig, outputDir: outputFolder })).paths;
    } finally {
      invoke("evict_preview_cache", { imagePath }).catch(() => {});
    }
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
    cancelFlag.current = false;
    setProgress(null);
    setStartTime(Date.now());
    try {
      const r = await runQuick({
        files,
        exportPhoto,
        cancelled: () => cancelFlag.current,
        onStatuses: onFilesChanged,
        onProgress: setProgress,
        log: (t, e) => console.error(t, errorText(e)),
      });
      setResults(r.paths);
      if (!r.cancelled) setFinishedOnce(true);
    } finally {
      setProcessing(false);
      setCancelling(false);
      setProgress(null);
      setStartTime(null);
    }
  };

  const onRemove = (i: number) => {
    if (processing) return;
    const next = files.filter((_, j) => j !== i);
    onFilesChanged(next);
    if (next.length === 0) {
      setResults([]);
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
          <DropZone onFilesSelected={onFilesSelected} disabled={processing} />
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
        {n > 0 && <QuickSettingsBar config={config} onChange={change} upscaleOffered={upscaleOffered} />}
        {depthDownloading && <p className="text-xs text-amber-300">Downloading depth model for realistic shadows...</p>}
        {n > 0 && (
          <div className="flex items-center gap-2 text-xs text-zinc-400" data-testid="output-folder">
            <span>Output:</span>
            <span className="truncate text-zinc-200">{outputFolder}</span>
            <button type="button" className="text-emerald-400 hover:underline" onClick={() => void chooseOutput()}>
              Change
            </button>
          </div>
        )}
        {processing && <ProgressPanel progress={progress} startTime={startTime} cancelling={cancelling} onCancel={() => {
          cancelFlag.current = true;
          setCancelling(true);
        }} />}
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
        {results.length > 0 && (
          <div className="flex flex-col items-center gap-1 rounded-lg bg-emerald-950/40 p-3 text-sm text-emerald-200" data-testid="quick-summary">
            <span>{`Done! ${results.length} ${results.length === 1 ? "file" : "files"} exported.`}</span>
            <span className="text-xs text-emerald-400/80">{outputFolder}</span>
          </div>
        )}
      </div>
    </div>
  );
}
