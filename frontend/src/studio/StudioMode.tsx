// Studio Mode: one photo at a time with its own look, a live preview composed on the page, touch-up,
// upscaling and export.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ModeProps } from "../app/modeProps";
import { downloadModel } from "../app/downloads";
import { useModelDownload } from "../app/useDownload";
import { errorText, invoke, listen, openDialog, revealItemInDir, saveDialog } from "../bridge";
import { PreviewCanvas, type ActiveLayer } from "../canvas/PreviewCanvas";
import { useMaskBrush, type MaskSend } from "../canvas/useMaskBrush";
import { TipRotator, TouchUpHint } from "../dialogs";
import { DropZone } from "../panels/DropZone";
import { StudioSettingsPanel } from "../panels/StudioSettingsPanel";
import { ThumbnailStrip } from "../panels/ThumbnailStrip";
import type { AmazonCheck, ExportResult, PreviewProgress, PreviewResult } from "../records";
import {
  defaultPerPhoto,
  defaultShared,
  fileNameOf,
  folderOf,
  lastOutputDirOf,
  mergeConfig,
  remainingText,
  saveSettingsOnce,
  splitChanges,
  stemOf,
  studioSettingsToSave,
  UPSCALE_MODEL_ID,
  useDebouncedSettingsSave,
  type EditConfig,
  type PerPhotoSettings,
  type PhotoFile,
  type SharedSettings,
} from "../settings";
import { createAutoApply } from "./autoApply";
import { CompareView } from "./CompareView";
import { configFingerprint } from "./fingerprint";
import { EMPTY_LAYERS, layersFromResult, originalLayers, withMaskEdit, withUpscaledProduct, type PreviewLayers, type Size } from "./layers";
import { memoryGuard } from "./memory";
import { modelStatuses, useDepthModelGuard, useModelStatus } from "./models";
import { removeAt } from "./photoList";
import { createPreviewQueue } from "./previewQueue";
import { createRequestGate, type Ticket } from "./requestGate";

interface Stored {
  layers: PreviewLayers;
  configStr: string;
}

interface ExportToast {
  message: string;
  revealPath: string;
}

const EXT: Record<string, [string, string]> = { png: ["png", "PNG"], webp: ["webp", "WebP"], jpeg: ["jpg", "JPEG"] };

export function StudioMode({ bgModelId, files, onFilesSelected, onFilesChanged, savedSettings, showBrushHint, onDismissBrushHint }: ModeProps) {
  // Settings as they were when the mode opened: photos without their own settings start from these.
  const [saved] = useState(savedSettings);
  const [selectedIndex, setSelectedIndex] = useState(0);
  const [viewMode, setViewMode] = useState<"preview" | "compare">("preview");
  const [activeLayer, setActiveLayer] = useState<ActiveLayer>("product");
  const [shared, setShared] = useState<SharedSettings>(() => defaultShared(bgModelId, saved));
  const [perPhoto, setPerPhoto] = useState<Record<string, PerPhotoSettings>>({});
  const [autoApply, setAutoApply] = useState<Record<string, boolean>>({});
  const granted = useRef(new Set<string>());
  const [lowMemoryMessage, setLowMemoryMessage] = useState<string | null>(null);
  const [toastText, setToastText] = useState<string | null>(null);
  const [processAll, setProcessAll] = useState<{ current: number; total: number; startTime: number } | null>(null);
  const [processingAll, setProcessingAll] = useState(false);
  const [rotating, setRotating] = useState(false);
  const [layers, setLayers] = useState<PreviewLayers>(EMPTY_LAYERS);
  const [previewRuns, setPreviewRuns] = useState(0);
  const [previewProgress, setPreviewProgress] = useState<PreviewProgress | null>(null);
  const [upscaling, setUpscaling] = useState(false);
  const [upscaled, setUpscaled] = useState(false);
  const [upscaleError, setUpscaleError] = useState<string | null>(null);
  const [amazonValidations, setAmazonValidations] = useState<AmazonCheck[]>([]);
  const [exportError, setExportError] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const [exportToast, setExportToast] = useState<ExportToast | null>(null);
  const [frameSize, setFrameSize] = useState<Size | null>(null);
  const [productShown, setProductShown] = useState(false);

  const store = useRef(new Map<string, Stored>());
  const gate = useMemo(() => createRequestGate(), []);
  const processing = previewRuns > 0;

  const current: PhotoFile | undefined = files[selectedIndex];
  const path = current?.path ?? null;
  const photoSettings = (p: string): PerPhotoSettings => perPhoto[p] ?? defaultPerPhoto(saved);
  const configFor = (p: string) => mergeConfig(shared, photoSettings(p));
  const photoEntry = path ? perPhoto[path] : undefined;
  // One object per change of the settings, so the canvas redraws only when they change.
  const config: EditConfig = useMemo(() => mergeConfig(shared, photoEntry ?? defaultPerPhoto(saved)), [shared, photoEntry, saved]);
  const fingerprint = configFingerprint(config);
  const autoOn = path ? !!autoApply[path] : false;

  // Latest values for callbacks that outlive a render.
  const live = useRef({ path, config, files, shared, perPhoto });
  live.current = { path, config, files, shared, perPhoto };

  const isShown = (t: Ticket) => gate.shows(t, live.current.path);

  const applyChanges = useCallback(
    (changes: Partial<EditConfig>) => {
      const p = live.current.path;
      const split = splitChanges(changes);
      if (Object.keys(split.shared).length > 0) setShared((s) => ({ ...s, ...split.shared }));
      if (p && Object.keys(split.perPhoto).length > 0) {
        setPerPhoto((m) => ({ ...m, [p]: { ...(m[p] ?? defaultPerPhoto(saved)), ...split.perPhoto } }));
      }
    },
    [saved],
  );

  const setPhotoKeys = (p: string, keys: Partial<PerPhotoSettings>) =>
    setPerPhoto((m) => ({ ...m, [p]: { ...(m[p] ?? defaultPerPhoto(saved)), ...keys } }));

  const clearUpscale = (p: string | null) => {
    setUpscaled(false);
    setUpscaleError(null);
    if (p) setPhotoKeys(p, { smartUpscale: false });
  };

  const markDone = (upTo: number) => {
    const list = live.current.files;
    onFilesChanged(list.map((f, i) => (i <= upTo ? { ...f, status: "done" } : f)));
  };

  // ---- preview
  const keepResult = (t: Ticket, l: PreviewLayers, cfg: EditConfig) => {
    if (gate.isLatest(t)) store.current.set(t.path, { layers: l, configStr: configFingerprint(cfg) });
  };

  // Sends one preview with the photo's configuration as it is when the request goes out.
  const sendPreview = async (p: string, force: boolean) => {
    const cfg = live.current.config;
    const t = gate.begin(p);
    setPreviewProgress(null);
    try {
      const r = await invoke<PreviewResult>("process_single_preview", { imagePath: p, config: cfg, forceBgRemoval: force });
      const l = layersFromResult(r);
      keepResult(t, l, cfg);
      if (isShown(t)) setLayers(l);
    } catch (e) {
      console.error("Preview failed:", errorText(e));
    } finally {
      setPreviewProgress(null);
    }
  };
  // While a preview runs, only the newest request waits for it.
  const previews = useMemo(() => createPreviewQueue(sendPreview, () => live.current.path), []);

  const runPreview = useCallback(async (force: boolean) => {
    const p = live.current.path;
    if (!p) return;
    setPreviewRuns((n) => n + 1);
    try {
      await previews.request(p, force);
    } finally {
      setPreviewRuns((n) => n - 1);
    }
  }, []);

  const auto = useMemo(() => createAutoApply(() => void runPreview(false)), [runPreview]);
  useEffect(() => () => auto.cancel(), [auto]);

  // Selecting a photo shows its stored result, or its unprocessed original.
  useEffect(() => {
    setUpscaled(false);
    setUpscaleError(null);
    if (!path) {
      setLayers(EMPTY_LAYERS);
      auto.select(null, "");
      return;
    }
    setPhotoKeys(path, { smartUpscale: false });
    const fp = configFingerprint(configFor(path));
    const on = !!autoApply[path];
    const entry = store.current.get(path);
    if (entry) {
      setLayers(entry.layers);
      auto.select(path, entry.configStr === fp ? fp : on ? "" : fp);
      return;
    }
    setLayers(EMPTY_LAYERS);
    auto.select(path, on ? "" : fp);
    const t = gate.begin(path);
    invoke<PreviewResult>("load_original_preview", { imagePath: path, sourceRotation: configFor(path).sourceRotation ?? 0 }).then(
      (r) => {
        if (isShown(t)) setLayers(originalLayers(r));
      },
      (e) => console.error("Failed to load original:", errorText(e)),
    );
  }, [selectedIndex, path]);

  useEffect(() => {
    auto.update(path, autoOn, fingerprint);
  }, [auto, path, autoOn, fingerprint]);

  useEffect(() => {
    if (layers.productBase64) setProductShown(true);
  }, [layers.productBase64]);

  useEffect(
    () =>
      listen<PreviewProgress>("preview-progress", (p) => {
        if (p && typeof p.step === "string") setPreviewProgress(p);
      }),
    [],
  );

  const toggleAutoApply = () => {
    if (!path) return;
    const next = !autoOn;
    if (next) auto.switchedOn();
    setAutoApply((m) => ({ ...m, [path]: next }));
  };

  const grantAutoApply = (p: string, fp: string) => {
    if (granted.current.has(p)) return;
    granted.current.add(p);
    setAutoApply((m) => ({ ...m, [p]: true }));
    // The result just stored stands for this configuration; no second run.
    if (p === live.current.path) auto.setLastApplied(fp);
  };

  const guard = async (): Promise<boolean> => {
    const msg = await memoryGuard();
    setLowMemoryMessage(msg);
    return msg === null;
  };

  const onProcess = async () => {
    const p = live.current.path;
    if (!p || !(await guard())) return;
    const fp = configFingerprint(live.current.config);
    await runPreview(true);
    clearUpscale(p);
    grantAutoApply(p, fp);
  };

  const onProcessAll = async () => {
    if (!(await guard())) return;
    const list = live.current.files;
    setProcessingAll(true);
    setProcessAll({ current: 0, total: list.length, startTime: Date.now() });
    try {
      for (let i = 0; i < list.length; i++) {
        if (i > 0 && !(await guard())) break;
        const p = list[i]!.path;
        setProcessAll((s) => (s ? { ...s, current: i } : s));
        const cfg = mergeConfig(live.current.shared, live.current.perPhoto[p] ?? defaultPerPhoto(saved));
        const t = gate.begin(p);
        try {
          const r = await invoke<PreviewResult>("process_single_preview", { imagePath: p, config: cfg, forceBgRemoval: true });
          const l = layersFromResult(r);
          keepResult(t, l, cfg);
          if (isShown(t)) setLayers(l);
        } catch (e) {
          console.error("Process all failed:", errorText(e));
          break;
        }
        grantAutoApply(p, configFingerprint(cfg));
        markDone(i);
      }
    } finally {
      setProcessingAll(false);
      setProcessAll(null);
    }
  };

  const onApplyToAll = () => {
    const p = live.current.path;
    if (!p) return;
    const mine = photoSettings(p);
    const others = files.filter((f) => f.path !== p);
    setPerPhoto((m) => {
      const next = { ...m };
      for (const f of others) next[f.path] = structuredClone(mine);
      return next;
    });
    const n = files.length - 1;
    setToastText(`Settings applied to ${n} ${n === 1 ? "image" : "images"}`);
  };
  useEffect(() => {
    if (!toastText) return;
    const t = setTimeout(() => setToastText(null), 2000);
    return () => clearTimeout(t);
  }, [toastText]);

  const onAddFiles = async (paths: string[]) => {
    if (!(await guard())) return;
    onFilesSelected(paths);
  };

  const onRemove = (index: number) => {
    const r = removeAt(files, index, selectedIndex);
    const removed = files[index];
    if (!removed) return;
    if (r.pathGone) {
      const p = removed.path;
      store.current.delete(p);
      gate.drop(p);
      invoke("evict_preview_cache", { imagePath: p }).catch((e) => console.error("Failed to evict preview cache:", errorText(e)));
      setPerPhoto(({ [p]: _a, ...rest }) => rest);
      setAutoApply(({ [p]: _b, ...rest }) => rest);
      granted.current.delete(p);
    }
    onFilesChanged(r.files);
    setSelectedIndex(r.selectedIndex);
  };

  // ---- rotation
  const rotate = async (clockwise: boolean) => {
    const p = live.current.path;
    if (!p || rotating) return;
    setRotating(true);
    const t = gate.begin(p);
    try {
      const r = await invoke<PreviewResult>("rotate_source", { imagePath: p, clockwise });
      const old = live.current.config.sourceRotation ?? 0;
      applyChanges({ ...live.current.config, sourceRotation: (old + (clockwise ? 90 : 270)) % 360 });
      // The stored result shows the old orientation.
      store.current.delete(p);
      clearUpscale(p);
      if (isShown(t)) {
        const l = originalLayers(r);
        setLayers({ ...l, previewSrc: l.originalSrc });
      }
    } catch (e) {
      console.error("Rotate failed:", errorText(e));
    } finally {
      setRotating(false);
    }
  };

  // ---- touch-up
  const sendMask: MaskSend = async (cmd, args) => {
    const p = live.current.path;
    if (!p) return;
    const cfg = live.current.config;
    const t = gate.begin(p);
    const r = await invoke<PreviewResult>(cmd, { imagePath: p, ...args, config: cfg });
    // The back end dropped the upscaled product with the old mask.
    if (isShown(t)) clearUpscale(p);
    const base = store.current.get(p)?.layers ?? (isShown(t) ? layers : EMPTY_LAYERS);
    const next = withMaskEdit(base, r);
    keepResult(t, next, cfg);
    if (isShown(t)) setLayers((prev) => withMaskEdit(prev, r));
  };
  const maskBrush = useMaskBrush(layers.maskAvailable, sendMask);
  useEffect(() => {
    if (!layers.maskAvailable && maskBrush.activeTool) maskBrush.setTool(null);
  }, [layers.maskAvailable]);

  // ---- upscale
  const upscaleDl = useModelDownload(UPSCALE_MODEL_ID);
  const onUpscale = async () => {
    const p = live.current.path;
    if (!p) return;
    setUpscaling(true);
    setUpscaleError(null);
    const t = gate.begin(p);
    try {
      const all = await modelStatuses();
      const entry = all.find(([id]) => id === UPSCALE_MODEL_ID);
      if (entry && !entry[1]) await downloadModel(UPSCALE_MODEL_ID);
      const r = await invoke<[string, number, number]>("upscale_preview_cmd", { imagePath: p });
      invoke("preload_bg_model", { bgModelId: live.current.shared.bgModelId }).catch(() => {});
      if (isShown(t)) {
        setUpscaled(true);
        setLayers((prev) => withUpscaledProduct(prev, r[0], r[1], r[2]));
        setPhotoKeys(p, { smartUpscale: true });
      }
    } catch (e) {
      setUpscaleError(errorText(e));
      console.error("Upscale failed:", errorText(e));
    } finally {
      setUpscaling(false);
    }
  };

  // ---- export
  const beginExport = () => {
    setExporting(true);
    setAmazonValidations([]);
    setExportError(null);
    setExportToast(null);
  };
  const afterExportOf = (p: string) => {
    // An export uses up the upscaled product of its photo.
    if (p === live.current.path) clearUpscale(p);
  };

  const onExport = async () => {
    const p = live.current.path;
    const file = files[selectedIndex];
    if (!p || !file || !(await guard())) return;
    const cfg = live.current.config;
    const [ext, filterName] = EXT[cfg.exportFormat] ?? EXT.jpeg!;
    const chosen = await saveDialog({
      title: "Export image",
      defaultPath: `${folderOf(p)}/${stemOf(fileNameOf(p))}_export.${ext}`,
      filters: [{ name: filterName, extensions: [ext] }],
    });
    if (!chosen) return;
    const outputDir = folderOf(chosen);
    saveSettingsOnce(lastOutputDirOf({ file: chosen }));
    beginExport();
    try {
      const r = await invoke<ExportResult>("export_single", { imagePath: p, config: cfg, outputDir, outputPath: chosen });
      if (r.amazonWarnings.length > 0) setAmazonValidations(r.amazonWarnings);
      const idx = live.current.files.findIndex((f) => f.path === p);
      onFilesChanged(live.current.files.map((f, i) => (i === idx ? { ...f, status: "done" } : f)));
      setExportToast({
        message: r.paths.length === 1 ? `Exported ${fileNameOf(chosen)}` : `Exported ${r.paths.length} files`,
        revealPath: r.paths[0] ?? chosen,
      });
      afterExportOf(p);
    } catch (e) {
      setExportError(errorText(e));
      afterExportOf(p);
    } finally {
      setExporting(false);
    }
  };

  const onExportAll = async () => {
    const list = live.current.files;
    if (list.length === 0 || !(await guard())) return;
    const [folder] = await openDialog({ directory: true, title: "Select output folder", defaultPath: folderOf(list[0]!.path) });
    if (!folder) return;
    saveSettingsOnce(lastOutputDirOf({ folder }));
    beginExport();
    let count = 0;
    let lastPath: string | null = null;
    const warnings: AmazonCheck[] = [];
    try {
      for (let i = 0; i < list.length; i++) {
        const f = list[i]!;
        const cfg = mergeConfig(live.current.shared, live.current.perPhoto[f.path] ?? defaultPerPhoto(saved));
        let r: ExportResult;
        try {
          r = await invoke<ExportResult>("export_single", { imagePath: f.path, config: cfg, outputDir: folder });
        } finally {
          afterExportOf(f.path);
        }
        count += r.paths.length;
        if (r.paths.length > 0) lastPath = r.paths[r.paths.length - 1]!;
        for (const w of r.amazonWarnings) warnings.push({ ...w, presetId: `${f.name} — ${w.presetId}` });
        markDone(i);
      }
      setAmazonValidations(warnings);
      setExportToast({ message: `Exported ${count} files`, revealPath: lastPath ?? folder });
    } catch (e) {
      setExportError(errorText(e));
    } finally {
      setExporting(false);
    }
  };

  useEffect(() => {
    if (!exportToast) return;
    const t = setTimeout(() => setExportToast(null), 5000);
    return () => clearTimeout(t);
  }, [exportToast]);

  // ---- models and saving
  const models = useModelStatus(shared.bgModelId, config.removeBg);
  useDepthModelGuard(config.shadow.shadowType);
  const toSave = useMemo(() => studioSettingsToSave(path ? photoSettings(path) : defaultPerPhoto(saved), shared), [path, perPhoto, shared]);
  useDebouncedSettingsSave(toSave);

  // ---- layout
  const busy = processing || processingAll || exporting;
  const hasFiles = files.length > 0;

  if (!hasFiles) {
    return (
      <div className="flex h-full" data-testid="studio-mode">
        <aside className="flex w-72 flex-none items-start border-r border-zinc-800 p-4 text-sm text-zinc-400">Add images to get started</aside>
        <div className="flex flex-1 items-center justify-center p-8">
          <div className="w-full max-w-xl">
            <DropZone onFilesSelected={(p) => void onAddFiles(p)} />
          </div>
        </div>
        {lowMemoryMessage && <LowMemory text={lowMemoryMessage} onClose={() => setLowMemoryMessage(null)} />}
      </div>
    );
  }

  return (
    <div className="flex h-full min-h-0" data-testid="studio-mode">
      <aside className="flex w-72 flex-none flex-col border-r border-zinc-800">
        <ThumbnailStrip
          files={files}
          selectedIndex={selectedIndex}
          onSelect={setSelectedIndex}
          onRemove={onRemove}
          onAddFiles={(p) => void onAddFiles(p)}
          onPrev={() => setSelectedIndex((i) => Math.max(0, i - 1))}
          onNext={() => setSelectedIndex((i) => Math.min(files.length - 1, i + 1))}
          hasPrev={selectedIndex > 0}
          hasNext={selectedIndex < files.length - 1}
        />
        <StudioSettingsPanel
          config={config}
          onChange={applyChanges}
          onProcess={() => void onProcess()}
          onProcessAll={() => void onProcessAll()}
          onApplyToAll={onApplyToAll}
          fileCount={files.length}
          onExport={() => void onExport()}
          onExportAll={() => void onExportAll()}
          onUpscale={() => void onUpscale()}
          upscaling={upscaling}
          upscaled={upscaled}
          upscaleError={upscaleError}
          hasFiles={hasFiles}
          processing={busy}
          bgModelStatuses={models.bgModelStatuses}
          downloadingBgModel={models.downloadingBgModel}
          downloadPercent={upscaling && upscaleDl.running ? (upscaleDl.progress?.percent ?? 0) : models.downloadPercent}
          activeLayer={activeLayer}
          onActiveLayerChange={setActiveLayer}
          autoApply={autoOn}
          onAutoApplyToggle={toggleAutoApply}
          viewMode={viewMode}
          rotating={rotating}
          onRotateCW={() => void rotate(true)}
          onRotateCCW={() => void rotate(false)}
          bgNativeDims={layers.bgNativeDims}
          presetSize={frameSize}
        />
      </aside>
      <section className="relative flex min-w-0 flex-1 flex-col">
        {amazonValidations.length > 0 && (
          <div className="flex flex-col gap-1 border-b border-zinc-800 bg-zinc-900 p-2 text-xs" data-testid="white-checks">
            {amazonValidations.map((c, i) => (
              <div key={i} className="flex items-center gap-2">
                <span className={`rounded px-1 ${c.passed ? "bg-emerald-700 text-white" : "bg-amber-600 text-white"}`}>{c.passed ? "✓" : "⚠"}</span>
                <span className="font-medium text-zinc-200">{`${c.presetId}:`}</span>
                <span className="text-zinc-300">{c.message}</span>
                <span className="text-zinc-500">{`${Math.round(c.whitePercent ?? 0)}% white`}</span>
              </div>
            ))}
            <button type="button" className="self-end text-zinc-400 hover:text-white" onClick={() => setAmazonValidations([])}>
              dismiss
            </button>
          </div>
        )}
        {exportError && (
          <div className="flex items-center justify-between gap-2 bg-red-950 px-3 py-2 text-xs text-red-300" data-testid="export-error">
            <span>{exportError}</span>
            <button type="button" className="text-red-200 hover:text-white" onClick={() => setExportError(null)}>
              Dismiss
            </button>
          </div>
        )}
        <div className="flex gap-1 border-b border-zinc-800 px-3 py-2">
          {(
            [
              ["compare", "Before / After"],
              ["preview", "Preview"],
            ] as const
          ).map(([m, label]) => (
            <button
              key={m}
              type="button"
              onClick={() => setViewMode(m)}
              className={`rounded px-3 py-1 text-xs ${viewMode === m ? "bg-zinc-200 text-zinc-900" : "text-zinc-400 hover:bg-zinc-800"}`}
            >
              {label}
            </button>
          ))}
        </div>
        <div className="relative min-h-0 flex-1">
          {viewMode === "compare" ? (
            <CompareView before={layers.originalSrc} after={layers.previewSrc} loading={busy && !previewProgress} />
          ) : (
            <>
              <PreviewCanvas
                layers={layers}
                imagePath={path}
                config={config}
                onConfigChange={applyChanges}
                activeLayer={activeLayer}
                onActiveLayerChange={setActiveLayer}
                loading={busy && !previewProgress}
                maskBrush={maskBrush}
                onFrameChange={setFrameSize}
              />
              {showBrushHint && productShown && <TouchUpHint onDismiss={onDismissBrushHint} />}
            </>
          )}
          {busy && previewProgress && (
            <div className="absolute inset-0 z-10 flex flex-col items-center justify-center gap-3 bg-black/60" data-testid="preview-progress">
              <span className="h-8 w-8 animate-spin rounded-full border-4 border-zinc-500 border-t-emerald-400" />
              <span className="text-sm text-zinc-200">{previewProgress.step}</span>
              <div className="h-1.5 w-64 overflow-hidden rounded bg-zinc-700">
                <div className="h-full bg-emerald-400" style={{ width: `${previewProgress.percent}%` }} />
              </div>
              <span className="text-xs text-zinc-400">{`${previewProgress.percent}%`}</span>
              <TipRotator active />
            </div>
          )}
          {processAll && (
            <div className="absolute left-1/2 top-3 z-20 flex w-96 -translate-x-1/2 flex-col gap-2 rounded-lg bg-zinc-900/95 p-3 shadow-lg" data-testid="process-all">
              <div className="flex justify-between text-xs text-zinc-200">
                <span>{`Processing ${processAll.current + 1}/${processAll.total}`}</span>
                <span className="text-zinc-400">{remainingText(processAll.startTime, processAll.current, processAll.total) ?? ""}</span>
              </div>
              <div className="h-1.5 overflow-hidden rounded bg-zinc-700">
                <div className="h-full bg-emerald-400" style={{ width: `${(processAll.current / processAll.total) * 100}%` }} />
              </div>
              <TipRotator active />
            </div>
          )}
          {toastText && (
            <div className="absolute bottom-3 left-3 z-20 rounded bg-zinc-800 px-3 py-2 text-xs text-zinc-100 shadow" data-testid="toast">
              {toastText}
            </div>
          )}
          {exportToast && (
            <div className="absolute bottom-3 right-3 z-20 flex items-center gap-3 rounded bg-emerald-900 px-3 py-2 text-xs text-emerald-100 shadow" data-testid="export-toast">
              <span>{exportToast.message}</span>
              <button type="button" className="rounded bg-emerald-700 px-2 py-0.5 hover:bg-emerald-600" onClick={() => revealItemInDir(exportToast.revealPath).catch(() => {})}>
                Open folder
              </button>
              <button type="button" aria-label="Close" className="text-emerald-300 hover:text-white" onClick={() => setExportToast(null)}>
                ×
              </button>
            </div>
          )}
        </div>
        {lowMemoryMessage && <LowMemory text={lowMemoryMessage} onClose={() => setLowMemoryMessage(null)} />}
      </section>
    </div>
  );
}

function LowMemory({ text, onClose }: { text: string; onClose: () => void }) {
  return (
    <div className="absolute left-0 right-0 top-0 z-30 flex items-center justify-between bg-amber-700 px-3 py-2 text-xs text-white" data-testid="low-memory">
      <span>{text}</span>
      <button type="button" aria-label="Close" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
