// Studio Mode: one photo at a time with its own look, a live preview composed on the page, touch-up,
// upscaling and export.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ModeProps } from "../app/modeProps";
import { downloadModel } from "../app/downloads";
import { useModelDownload } from "../app/useDownload";
import { errorText, invoke, listen, openDialog, saveDialog } from "../bridge";
import type { ActiveLayer } from "../canvas/geometry";
import { PreviewCanvas } from "../canvas/PreviewCanvas";
import { useMaskBrush, type MaskSend } from "../canvas/useMaskBrush";
import { TouchUpHint } from "../dialogs";
import { DropZone } from "../panels/DropZone";
import { StudioSettingsPanel } from "../panels/StudioSettingsPanel";
import { ThumbnailStrip } from "../panels/ThumbnailStrip";
import type { AmazonCheck, PreviewProgress } from "../records";
import type { PhotoEntry } from "../photos/photoStore";
import { pageRuns } from "../runs/pageRuns";
import { runPhotosOf, startRun, type PhotoRun, type RunPhoto } from "../runs/photoRun";
import { reasonOf, runSummaryText } from "../runs/runSummary";
import { noteFailure } from "../app/modelProblem";
import {
  defaultPerPhoto,
  defaultShared,
  fileNameOf,
  folderOf,
  lastOutputDirOf,
  mergeConfig,
  saveSettingsOnce,
  splitChanges,
  stemOf,
  studioSettingsToSave,
  UPSCALE_MODEL_ID,
  useDebouncedSettingsSave,
  wholePercent,
  type EditConfig,
  type PerPhotoSettings,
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
import { ExportDoneToast, ExportError, LowMemory, RunSummaryNotice, PreviewProgressOverlay, ProcessAllBanner, Toast, ViewTabs, WhiteChecks, type ExportToast, type RunProgress, type ViewMode } from "./StudioNotices";
import { exportStep, processStep } from "./studioRuns";

interface Stored {
  layers: PreviewLayers;
  configStr: string;
}

const EXT: Record<string, [string, string]> = { png: ["png", "PNG"], webp: ["webp", "WebP"], jpeg: ["jpg", "JPEG"] };

export function StudioMode({ bgModelId, onBgModelChange, photos, files, savedSettings, showBrushHint, onDismissBrushHint }: ModeProps) {
  // Settings as they were when the mode opened: photos without their own settings start from these.
  const [saved] = useState(savedSettings);
  const [selectedIndex, setSelectedIndex] = useState(0);
  const [viewMode, setViewMode] = useState<ViewMode>("preview");
  const [activeLayer, setActiveLayer] = useState<ActiveLayer>("product");
  const [ownShared, setShared] = useState<SharedSettings>(() => defaultShared(bgModelId, saved));
  // The background model is the page's one choice, shared with Quick Mode.
  const shared = useMemo(() => ({ ...ownShared, bgModelId }), [ownShared, bgModelId]);
  const [perPhoto, setPerPhoto] = useState<Record<string, PerPhotoSettings>>({});
  const [autoApply, setAutoApply] = useState<Record<string, boolean>>({});
  const granted = useRef(new Set<string>());
  const [lowMemoryMessage, setLowMemoryMessage] = useState<string | null>(null);
  const [toastText, setToastText] = useState<string | null>(null);
  const [processAll, setProcessAll] = useState<RunProgress | null>(null);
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
  const [runSummary, setRunSummary] = useState<string | null>(null);
  const [loadFailure, setLoadFailure] = useState<{ path: string; text: string } | null>(null);
  const [exporting, setExporting] = useState(false);
  const [exportToast, setExportToast] = useState<ExportToast | null>(null);
  const [frameSize, setFrameSize] = useState<Size | null>(null);
  const [productShown, setProductShown] = useState(false);

  const store = useRef(new Map<string, Stored>());
  const gate = useMemo(() => createRequestGate(), []);
  const processing = previewRuns > 0;

  const current: PhotoEntry | undefined = files[selectedIndex];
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
      if (split.shared.bgModelId !== undefined) onBgModelChange(split.shared.bgModelId);
      if (Object.keys(split.shared).length > 0) setShared((s) => ({ ...s, ...split.shared }));
      if (p && Object.keys(split.perPhoto).length > 0) {
        setPerPhoto((m) => ({ ...m, [p]: { ...(m[p] ?? defaultPerPhoto(saved)), ...split.perPhoto } }));
      }
    },
    [saved, onBgModelChange],
  );

  const setPhotoKeys = (p: string, keys: Partial<PerPhotoSettings>) =>
    setPerPhoto((m) => ({ ...m, [p]: { ...(m[p] ?? defaultPerPhoto(saved)), ...keys } }));

  const clearUpscale = (p: string | null) => {
    setUpscaled(false);
    setUpscaleError(null);
    if (p) setPhotoKeys(p, { smartUpscale: false });
  };

  const markDone = (photo: RunPhoto) => photos.setStatus(photo.entry, photo.path, "done");
  const markFailed = (photo: RunPhoto, error: unknown) => {
    noteFailure(error);
    photos.setStatus(photo.entry, photo.path, "error", { reason: reasonOf(error) });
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
      const r = await invoke("process_single_preview", { imagePath: p, config: cfg, forceBgRemoval: force });
      const l = layersFromResult(r);
      keepResult(t, l, cfg);
      if (isShown(t)) setLayers(l);
      const f = live.current.files.find((x) => x.path === p);
      if (f?.status === "error") photos.setStatus(f.entry, p, "pending");
    } catch (e) {
      console.error("Preview failed:", errorText(e));
      // The photo says why on its tile and on the canvas.
      const f = live.current.files.find((x) => x.path === p);
      if (f && isShown(t)) markFailed({ entry: f.entry, path: p }, e);
    } finally {
      setPreviewProgress(null);
    }
  };
  const sendRef = useRef(sendPreview);
  sendRef.current = sendPreview;
  // While a preview runs, only the newest request waits for it.
  const previews = useMemo(() => createPreviewQueue((p, force) => sendRef.current(p, force), () => live.current.path), []);

  const runPreview = useCallback(async (force: boolean) => {
    const p = live.current.path;
    if (!p) return;
    setPreviewRuns((n) => n + 1);
    try {
      await previews.request(p, force);
    } finally {
      setPreviewRuns((n) => n - 1);
    }
  }, [previews]);

  const auto = useMemo(() => createAutoApply(() => void runPreview(false)), [runPreview]);
  useEffect(() => () => auto.cancel(), [auto]);

  // Selecting a photo shows its stored result, or its unprocessed original.
  const showSelected = (p: string | null) => {
    setUpscaled(false);
    setUpscaleError(null);
    if (!p) {
      setLayers(EMPTY_LAYERS);
      auto.select(null, "");
      return;
    }
    setPhotoKeys(p, { smartUpscale: false });
    const fp = configFingerprint(configFor(p));
    const on = !!autoApply[p];
    const entry = store.current.get(p);
    if (entry) {
      setLayers(entry.layers);
      auto.select(p, entry.configStr === fp ? fp : on ? "" : fp);
      return;
    }
    setLayers(EMPTY_LAYERS);
    auto.select(p, on ? "" : fp);
    const t = gate.begin(p);
    invoke("load_original_preview", { imagePath: p, sourceRotation: configFor(p).sourceRotation ?? 0 }).then(
      (r) => {
        if (isShown(t)) setLayers(originalLayers(r));
      },
      (e) => {
        console.error("Failed to load original:", errorText(e));
        if (isShown(t)) setLoadFailure({ path: p, text: reasonOf(e) });
      },
    );
  };
  const showRef = useRef(showSelected);
  showRef.current = showSelected;
  useEffect(() => showRef.current(path), [selectedIndex, path]);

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

  // A run takes the photos listed when it starts; one removed before its turn is passed over.
  const listed = (photo: RunPhoto) => photos.list().some((f) => f.entry === photo.entry);
  // The mode's run, registered with the page so leaving the mode asks first and ends it.
  const runRef = useRef<PhotoRun<unknown> | null>(null);
  const ownRun = (run: PhotoRun<unknown>, label: string) => {
    runRef.current = run;
    const unregister = pageRuns.begin({ label, cancel: run.cancel });
    return () => {
      unregister();
      if (runRef.current === run) runRef.current = null;
    };
  };
  useEffect(() => () => runRef.current?.cancel(), []);

  const configAt = (p: string) => mergeConfig(live.current.shared, live.current.perPhoto[p] ?? defaultPerPhoto(saved));

  const onProcessAll = async () => {
    if (!(await guard())) return;
    const list = runPhotosOf(live.current.files);
    setProcessingAll(true);
    setProcessAll({ current: 0, total: list.length, startTime: Date.now() });
    // A result counts only when no newer request for its photo went out after it.
    const tickets = new Map<number, Ticket>();
    setRunSummary(null);
    const run = startRun({
      photos: list,
      step: processStep(invoke, configAt),
      listed,
      before: async (_p, i) => i === 0 || (await guard()),
      started: (photo, i) => {
        tickets.set(photo.entry, gate.begin(photo.path));
        setProcessAll((s) => (s ? { ...s, current: i } : s));
      },
      done: (photo, r) => {
        const t = tickets.get(photo.entry)!;
        markDone(photo);
        // A photo removed meanwhile keeps nothing of this result.
        if (!gate.isLatest(t)) return;
        keepResult(t, r.layers, r.config);
        if (isShown(t)) setLayers(r.layers);
        grantAutoApply(photo.path, configFingerprint(r.config));
      },
      failed: (photo, e) => {
        console.error("Process all failed:", errorText(e));
        markFailed(photo, e);
      },
    });
    const end = ownRun(run, "Process All");
    try {
      const o = await run.finished;
      if (o.failed.length > 0 || o.cancelled || o.notDone.length > 0)
        setRunSummary(runSummaryText("processed", { done: o.done.length, failed: o.failed.length, notDone: o.notDone.length, cancelled: o.cancelled }));
    } finally {
      end();
      setProcessingAll(false);
      setProcessAll(null);
    }
  };

  const onApplyToAll = () => {
    const p = live.current.path;
    if (!p) return;
    const mine = photoSettings(p);
    const others = files.filter((f) => f.path !== p);
    // Each photo keeps its own turn of the source: a copied turn would turn a photo that is upright.
    setPerPhoto((m) => {
      const next = { ...m };
      for (const f of others) next[f.path] = { ...structuredClone(mine), sourceRotation: (m[f.path] ?? defaultPerPhoto(saved)).sourceRotation };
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
    photos.add(paths);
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
    photos.remove(removed.entry);
    setSelectedIndex(r.selectedIndex);
  };

  // ---- rotation
  // The turn belongs to the photo it was asked for, even when the selection has moved on meanwhile.
  const rotate = async (clockwise: boolean) => {
    const p = live.current.path;
    if (!p || rotating) return;
    setRotating(true);
    const t = gate.begin(p);
    const era = gate.era(p);
    try {
      const r = await invoke("rotate_source", { imagePath: p, clockwise });
      if (gate.era(p) !== era) return;
      setPerPhoto((m) => {
        const own = m[p] ?? defaultPerPhoto(saved);
        return { ...m, [p]: { ...own, sourceRotation: ((own.sourceRotation ?? 0) + (clockwise ? 90 : 270)) % 360, smartUpscale: false } };
      });
      // The stored result shows the old orientation.
      store.current.delete(p);
      if (isShown(t)) {
        setUpscaled(false);
        setUpscaleError(null);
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
    const r = await invoke(cmd, { imagePath: p, ...args, config: cfg });
    // The back end dropped the upscaled product with the old mask.
    if (isShown(t)) clearUpscale(p);
    const base = store.current.get(p)?.layers ?? (isShown(t) ? layers : EMPTY_LAYERS);
    const next = withMaskEdit(base, r);
    keepResult(t, next, cfg);
    if (isShown(t)) setLayers((prev) => withMaskEdit(prev, r));
  };
  const maskBrush = useMaskBrush(layers.maskAvailable, sendMask);
  const dropTool = !layers.maskAvailable && maskBrush.activeTool !== null;
  const setTool = maskBrush.setTool;
  useEffect(() => {
    if (dropTool) setTool(null);
  }, [dropTool, setTool]);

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
      const r = await invoke("upscale_preview_cmd", { imagePath: p });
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
      const r = await invoke("export_single", { imagePath: p, config: cfg, outputDir, outputPath: chosen });
      if (r.amazonWarnings.length > 0) setAmazonValidations(r.amazonWarnings);
      photos.setStatus(file.entry, p, "done");
      setExportToast({
        // The file the back end wrote, which may carry a preset's suffix the save dialog did not show.
        message: r.paths.length === 1 ? `Exported ${fileNameOf(r.paths[0]!)}` : `Exported ${r.paths.length} files`,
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
    setRunSummary(null);
    setExportError(null);
    const run = startRun({
      photos: runPhotosOf(list),
      step: exportStep(invoke, configAt, folder, afterExportOf),
      listed,
      done: (photo, r, i) => {
        const name = list[i]!.name;
        count += r.paths.length;
        if (r.paths.length > 0) lastPath = r.paths[r.paths.length - 1]!;
        for (const w of r.amazonWarnings) warnings.push({ ...w, presetId: `${name} — ${w.presetId}` });
        markDone(photo);
      },
      failed: (photo, e) => markFailed(photo, e),
    });
    const end = ownRun(run, "Export All");
    try {
      const o = await run.finished;
      setAmazonValidations(warnings);
      if (o.failed.length === 0 && !o.cancelled && o.notDone.length === 0) {
        setExportToast({ message: `Exported ${count} files`, revealPath: lastPath ?? folder });
      } else {
        setRunSummary(runSummaryText("exported", { done: o.done.length, failed: o.failed.length, notDone: o.notDone.length, cancelled: o.cancelled }));
      }
    } finally {
      end();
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
  const toSave = useMemo(() => studioSettingsToSave(photoEntry ?? defaultPerPhoto(saved), shared), [photoEntry, saved, shared]);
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
          downloadPercent={upscaling && upscaleDl.running ? wholePercent(upscaleDl.progress?.percent) : models.downloadPercent}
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
        {amazonValidations.length > 0 && <WhiteChecks checks={amazonValidations} onDismiss={() => setAmazonValidations([])} />}
        {exportError && <ExportError text={exportError} onDismiss={() => setExportError(null)} />}
        {runSummary && <RunSummaryNotice text={runSummary} onDismiss={() => setRunSummary(null)} />}
        <ViewTabs mode={viewMode} onMode={setViewMode} />
        {/* Preview requests running or waiting, read by tests. */}
        <div className="relative min-h-0 flex-1" data-preview-runs={previewRuns}>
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
                failure={current?.status === "error" ? (current.reason ?? "Failed") : loadFailure?.path === path ? loadFailure.text : null}
                maskBrush={maskBrush}
                onFrameChange={setFrameSize}
              />
              {showBrushHint && productShown && <TouchUpHint onDismiss={onDismissBrushHint} />}
            </>
          )}
          {busy && previewProgress && <PreviewProgressOverlay progress={previewProgress} />}
          {processAll && <ProcessAllBanner run={processAll} />}
          {toastText && <Toast text={toastText} />}
          {exportToast && <ExportDoneToast toast={exportToast} onClose={() => setExportToast(null)} />}
        </div>
        {lowMemoryMessage && <LowMemory text={lowMemoryMessage} onClose={() => setLowMemoryMessage(null)} />}
      </section>
    </div>
  );
}
