// Studio Mode: one photo at a time with its own look, a live preview composed on the page, touch-up,
// upscaling and export. Its state and flows live in `createStudio`; this component shows them.

import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { ModeProps } from "../app/modeProps";
import { useCommonFaces } from "../app/fontFaces";
import { useModelDownload } from "../app/useDownload";
import type { ActiveLayer } from "../canvas/geometry";
import { startDecoding } from "../canvas/layerImages";
import { PreviewCanvas } from "../canvas/PreviewCanvas";
import { useMaskBrush } from "../canvas/useMaskBrush";
import { TouchUpHint } from "../dialogs";
import { DropZone } from "../panels/DropZone";
import { StudioSettingsPanel } from "../panels/StudioSettingsPanel";
import { ThumbnailStrip } from "../panels/ThumbnailStrip";
import { useStaged } from "../panels/useStaged";
import { systemClock, UPSCALE_MODEL_ID, useDebouncedSettingsSave, wholePercent } from "../settings";
import { CompareView } from "./CompareView";
import type { Size } from "./layers";
import { useDepthModelGuard, useModelStatus } from "./models";
import type { UpscaleFit } from "./previewFlow";
import { createStudio, pageBridge, type Studio } from "./studio";
import { ExportDoneToast, ExportError, LowMemory, RunSummaryNotice, PreviewProgressOverlay, ProcessAllBanner, Toast, ViewTabs, WhiteChecks, type ViewMode } from "./StudioNotices";

// Why Upscale 4x cannot take the shown photo, when the back end says so.
function upscaleBlocked(fit: UpscaleFit | null, path: string | null, cutOut: boolean): string | null {
  if (!fit || fit.fits || fit.path !== path) return null;
  const reason = fit.reason ?? "The product is too large for Upscale 4x.";
  return cutOut ? reason : `${reason} Remove the background first: the cut-out alone may fit.`;
}

// The mode's controller, made once for the mounted component; unmounting ends its run.
function useStudio({ photos, savedSettings, bgModelId, onBgModelChange }: ModeProps): Studio {
  const modelChange = useRef(onBgModelChange);
  modelChange.current = onBgModelChange;
  const [studio] = useState(() =>
    createStudio({ bridge: pageBridge, clock: systemClock, photos, saved: savedSettings, bgModelId, onBgModelChange: (id) => modelChange.current(id) }),
  );
  useEffect(() => studio.attach(), [studio]);
  useEffect(startDecoding, []);
  // The background model is the page's one choice, shared with Quick Mode.
  useEffect(() => studio.settings.usePageModel(bgModelId), [studio, bgModelId]);
  return studio;
}

export function StudioMode(props: ModeProps) {
  const { files, showBrushHint, onDismissBrushHint } = props;
  const studio = useStudio(props);
  const { selectedIndex, lowMemory, toast } = useSyncExternalStore(studio.subscribe, studio.state);
  const { shared, autoApply } = useSyncExternalStore(studio.settings.subscribe, studio.settings.state);
  const preview = useSyncExternalStore(studio.preview.subscribe, studio.preview.state);
  const runs = useSyncExternalStore(studio.runs.subscribe, studio.runs.state);
  const [viewMode, setViewMode] = useState<ViewMode>("preview");
  useEffect(() => studio.preview.showCompare(viewMode === "compare"), [studio, viewMode]);
  const [activeLayer, setActiveLayer] = useState<ActiveLayer>("product");
  const [frameSize, setFrameSize] = useState<Size | null>(null);

  const current = files[selectedIndex];
  const path = current?.path ?? null;
  // The same object until the shown photo's settings change, so the canvas redraws only then.
  const config = studio.settings.configOf(path ?? "");
  const { layers, progress: previewProgress } = preview;

  const maskBrush = useMaskBrush(layers.maskAvailable, studio.preview.sendMask);
  const dropTool = !layers.maskAvailable && maskBrush.activeTool !== null;
  const setTool = maskBrush.setTool;
  useEffect(() => {
    if (dropTool) setTool(null);
  }, [dropTool, setTool]);

  const upscaleDl = useModelDownload(UPSCALE_MODEL_ID);
  const models = useModelStatus(shared.bgModelId, config.removeBg);
  useDepthModelGuard(config.shadow.shadowType);
  useDebouncedSettingsSave(studio.settings.toSave(path));

  // ---- layout
  const busy = preview.runs > 0 || runs.running || runs.exporting;
  const addFiles = (p: string[]) => void studio.addFiles(p);
  const lowMemoryNotice = lowMemory && <LowMemory text={lowMemory} onClose={studio.closeLowMemory} />;
  const hasFiles = files.length > 0;
  // The editing screen is built in stages, each a render of its own: the strip, the canvas, then the settings. Its
  // frame is there from the first: a box added later is painted whole with the stage that adds it. The strip waits for
  // the common font faces when photos come as the window opens.
  const facesLookedUp = useCommonFaces();
  const editing = useStaged(hasFiles && facesLookedUp);
  const canvasShown = useStaged(editing);
  const settingsShown = useStaged(canvasShown);
  if (!hasFiles) {
    return (
      <div className="flex h-full" data-testid="studio-mode">
        <aside className="flex w-72 flex-none items-start border-r border-zinc-800 p-4 text-sm text-zinc-400">Add images to get started</aside>
        <div className="flex flex-1 items-center justify-center p-8">
          <div className="w-full max-w-xl">
            <DropZone onFilesSelected={addFiles} />
          </div>
        </div>
        {lowMemoryNotice}
      </div>
    );
  }

  return (
    <div className="flex h-full min-h-0" data-testid="studio-mode">
      <aside className="flex w-72 flex-none flex-col border-r border-zinc-800">
        {editing && (
          <ThumbnailStrip
            files={files}
            selectedIndex={selectedIndex}
            onSelect={studio.select}
            onRemove={studio.remove}
            onAddFiles={addFiles}
            onPrev={() => studio.step(-1)}
            onNext={() => studio.step(1)}
            hasPrev={selectedIndex > 0}
            hasNext={selectedIndex < files.length - 1}
          />
        )}
        {settingsShown && (
          <StudioSettingsPanel
            config={config}
            onChange={studio.change}
            onProcess={() => void studio.process()}
            onProcessAll={() => void studio.runs.processAll()}
            onApplyToAll={studio.applyToAll}
            fileCount={files.length}
            onExport={() => void studio.runs.exportShown()}
            onExportAll={() => void studio.runs.exportAll()}
            onUpscale={() => void studio.preview.upscale()}
            upscaling={preview.upscaling}
            upscaled={preview.upscaled}
            upscaleError={preview.upscaleError}
            upscaleBlocked={upscaleBlocked(preview.upscaleFit, path, layers.maskAvailable)}
            hasFiles={hasFiles}
            processing={busy}
            locked={runs.running}
            bgModelStatuses={models.bgModelStatuses}
            downloadingBgModel={models.downloadingBgModel}
            downloadPercent={preview.upscaling && upscaleDl.running ? wholePercent(upscaleDl.progress?.percent) : models.downloadPercent}
            activeLayer={activeLayer}
            onActiveLayerChange={setActiveLayer}
            autoApply={path ? !!autoApply[path] : false}
            onAutoApplyToggle={studio.preview.toggleAutoApply}
            viewMode={viewMode}
            rotating={preview.rotating}
            onRotateCW={() => void studio.preview.rotate(true)}
            onRotateCCW={() => void studio.preview.rotate(false)}
            bgNativeDims={layers.bgNativeDims}
            presetSize={frameSize}
          />
        )}
      </aside>
      <section className="relative flex min-w-0 flex-1 flex-col">
        {runs.checks.length > 0 && <WhiteChecks checks={runs.checks} onDismiss={studio.runs.dismissChecks} />}
        {runs.exportError && <ExportError text={runs.exportError} onDismiss={studio.runs.dismissError} />}
        {runs.summary && <RunSummaryNotice text={runs.summary} onDismiss={studio.runs.dismissSummary} />}
        {editing && <ViewTabs mode={viewMode} onMode={setViewMode} />}
        {/* Preview requests running or waiting, read by tests. */}
        <div className="relative min-h-0 flex-1" data-preview-runs={preview.runs}>
          {!canvasShown ? null : viewMode === "compare" ? (
            <CompareView before={layers.originalSrc} after={layers.previewSrc} loading={busy && !previewProgress} />
          ) : (
            <>
              <PreviewCanvas
                layers={layers}
                imagePath={path}
                config={config}
                onConfigChange={studio.change}
                activeLayer={activeLayer}
                onActiveLayerChange={setActiveLayer}
                loading={busy && !previewProgress}
                failure={current?.status === "error" ? (current.reason ?? "Failed") : preview.loadFailure?.path === path ? preview.loadFailure.text : null}
                maskBrush={maskBrush}
                onFrameChange={setFrameSize}
                onLayersFailed={studio.preview.layersFailed}
              />
              {showBrushHint && preview.productShown && <TouchUpHint onDismiss={onDismissBrushHint} />}
            </>
          )}
          {busy && previewProgress && <PreviewProgressOverlay progress={previewProgress} since={preview.progressSince} typical={preview.typicalRun} />}
          {runs.processAll && <ProcessAllBanner run={runs.processAll} />}
          {toast && <Toast text={toast} />}
          {runs.exportToast && <ExportDoneToast toast={runs.exportToast} onClose={studio.runs.closeToast} />}
        </div>
        {lowMemoryNotice}
      </section>
    </div>
  );
}
