import type { Size } from "../canvas/geometry";
import type { ActiveLayer } from "../canvas/geometry";
import {
  addPreset,
  CUSTOM_PRESET_DEFAULT,
  fillFixingPreset,
  modelLabel,
  PRESETS,
  removePreset,
  setRemoveBg,
  takesShadow,
  type EditConfig,
} from "../settings";
import { BackgroundControl, selectCls, type Changes } from "./BackgroundControl";
import { NumberField } from "./NumberField";
import { RANGES } from "./numberRules";
import { FormatSelect, ShadowSelect } from "./QuickSettingsBar";
import { SliderRow } from "./SliderRow";
import { Tip } from "./Tip";
import { TransformPanel } from "./TransformPanel";
import { useStaged } from "./useStaged";

export interface StudioSettingsPanelProps {
  config: EditConfig;
  onChange: (c: Changes) => void;
  onProcess: () => void;
  onProcessAll: () => void;
  onApplyToAll: () => void;
  fileCount: number;
  onExport: () => void;
  onExportAll: () => void;
  onUpscale: () => void;
  upscaling: boolean;
  upscaled: boolean;
  upscaleError: string | null;
  /** why Upscale 4x cannot take this photo; the button is not offered then */
  upscaleBlocked: string | null;
  hasFiles: boolean;
  processing: boolean;
  /** Process All or Export All is under way */
  locked: boolean;
  bgModelStatuses: [string, boolean][];
  downloadingBgModel: boolean;
  downloadPercent: number | null;
  activeLayer: ActiveLayer;
  onActiveLayerChange: (l: ActiveLayer) => void;
  autoApply: boolean;
  onAutoApplyToggle: () => void;
  viewMode: "preview" | "compare";
  rotating: boolean;
  onRotateCW: () => void;
  onRotateCCW: () => void;
  bgNativeDims: Size | null;
  presetSize: Size | null;
}

const Step = ({ title, children }: { title: string; children: React.ReactNode }) => (
  <section className="flex flex-col gap-3 border-b border-zinc-800 pb-4">
    <h3 className="text-xs font-semibold uppercase tracking-wide text-emerald-400">{title}</h3>
    {children}
  </section>
);

const Check = ({ label, tip, checked, onChange }: { label: string; tip: string; checked: boolean; onChange: (v: boolean) => void }) => (
  <label className="flex items-center gap-2 text-xs text-zinc-200" title={tip}>
    <input type="checkbox" className="accent-emerald-500" checked={checked} onChange={(e) => onChange(e.target.checked)} />
    {label}
  </label>
);

const Spinner = () => <span className="inline-block h-3 w-3 animate-spin rounded-full border-2 border-current border-t-transparent" />;

export function StudioSettingsPanel(p: StudioSettingsPanelProps) {
  const { config, onChange } = p;
  const kind = config.background.bgType;
  const bgShown = takesShadow(kind);
  const shadowType = config.shadow.shadowType;
  const presets = config.cropPresets;
  const fixedFill = fillFixingPreset(presets);
  const isImageBg = kind === "image" && !!config.background.imagePath;
  const custom = config.customPreset ?? CUSTOM_PRESET_DEFAULT;
  const setShadow = (s: Partial<EditConfig["shadow"]>) => onChange({ shadow: { ...config.shadow, ...s } });
  const busy = p.processing;
  const disabledMain = !p.hasFiles || busy;
  const btn = "rounded px-3 py-1.5 text-xs font-medium disabled:cursor-not-allowed disabled:opacity-40";

  const chipLabel = (id: string): string => {
    if (id === "custom") return `Custom (${config.customPreset?.width ?? 1000}×${config.customPreset?.height ?? 1000})`;
    if (id === "image-size") return p.presetSize && presets[0] === "image-size" ? `Image Size (${p.presetSize.width}×${p.presetSize.height})` : "Image Size";
    return PRESETS.find((r) => r.id === id)?.name ?? id;
  };

  const transformTarget = p.activeLayer === "background" ? "the background" : "the product";
  const showTransform = presets.length > 0 && (p.activeLayer === "product" || isImageBg);
  // Steps 2 and 3 come in a render of their own after the panel first shows.
  const allSteps = useStaged(true);

  return (
    <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto p-3" data-testid="studio-settings">
      {/* A run holds the settings it started with: none of them can change until it ends. */}
      <fieldset className="contents" disabled={p.locked} data-testid="studio-settings-fields">
      <Step title="Step 1 — Processing">
        <Check label="Remove Background" tip="Use AI to isolate the product from its background" checked={config.removeBg} onChange={(v) => onChange(setRemoveBg(config, v))} />
        <Check label="Color Correction" tip="Auto white balance, exposure, and contrast enhancement" checked={config.lightingEnabled} onChange={(v) => onChange({ lightingEnabled: v })} />
        {config.removeBg && bgShown && (
          <label className="flex items-center justify-between gap-2">
            <Tip text="Add a drop shadow under the product">Shadow</Tip>
            <ShadowSelect config={config} onChange={onChange} />
          </label>
        )}
        <button
          type="button"
          title={p.upscaleBlocked ?? "Increase resolution 4x using AI upscaling (HFA2k)"}
          disabled={p.processing || p.upscaling || !p.hasFiles || (p.upscaleBlocked !== null && !p.upscaled)}
          onClick={p.onUpscale}
          className={`${btn} flex items-center justify-center gap-2 ${p.upscaled ? "bg-emerald-800 text-emerald-100" : "bg-zinc-800 text-zinc-200 hover:bg-zinc-700"}`}
        >
          {p.upscaling ? (
            <>
              <Spinner />
              {p.downloadPercent !== null ? `Downloading model... ${p.downloadPercent}%` : "Upscaling..."}
            </>
          ) : p.upscaled ? (
            "Upscaled 4x"
          ) : (
            "Upscale 4x"
          )}
        </button>
        {p.upscaleBlocked && !p.upscaled && (
          <p className="text-xs text-zinc-400" data-testid="upscale-unavailable">
            {p.upscaleBlocked}
          </p>
        )}
        {p.upscaleError && <p className="text-xs text-red-400">{p.upscaleError}</p>}
        {p.upscaled && (
          <Check label="Use upscaled for export" tip="Export at the upscaled resolution instead of original" checked={config.smartUpscale} onChange={(v) => onChange({ smartUpscale: v })} />
        )}
      </Step>

      {allSteps && (
        <>
          <Step title="Step 2 — Settings">
            <BackgroundControl config={config} onChange={onChange} showTransparent={config.removeBg} />
            {config.removeBg && (
              <div className="flex flex-col gap-1">
                <span className="flex items-center gap-2">
                  <Tip text="Quality is most accurate but slowest, Fast trades accuracy for speed">BG Removal Model</Tip>
                  {p.downloadingBgModel && <span className="text-xs text-amber-300">{p.downloadPercent !== null ? `${p.downloadPercent}%` : "downloading..."}</span>}
                </span>
                <select aria-label="BG Removal Model" className={selectCls} value={config.bgModelId} onChange={(e) => onChange({ bgModelId: e.target.value })}>
                  {p.bgModelStatuses.some(([id]) => id === config.bgModelId) ? null : <option value={config.bgModelId}>{modelLabel(config.bgModelId)}</option>}
                  {p.bgModelStatuses.map(([id, ok]) => (
                    <option key={id} value={id}>
                      {`${modelLabel(id)}${ok ? "" : " (not downloaded)"}`}
                    </option>
                  ))}
                </select>
              </div>
            )}
            {bgShown && shadowType !== "off" && (
              <SliderRow
                label="Shadow Intensity" tip="How dark and visible the shadow appears"
                value={Math.round(config.shadow.opacity * 100)}
                min={RANGES.shadowIntensity.min}
                max={RANGES.shadowIntensity.max}
                suffix="%"
                onChange={(v) => setShadow({ opacity: v / 100 })}
              />
            )}
            {bgShown && (shadowType === "dropShadow" || shadowType === "floorShadow") && (
              <SliderRow label="Softness" tip="How soft or sharp the shadow edge is" value={Math.round(config.shadow.blurRadius ?? 5)} min={RANGES.softness.min} max={RANGES.softness.max} onChange={(v) => setShadow({ blurRadius: v })} />
            )}
            {bgShown && (shadowType === "realistic" || shadowType === "hyperRealistic") && (
              <SliderRow
                label="Light Angle" tip="Direction the light comes from, affects shadow placement"
                value={Math.round(config.shadow.lightAzimuth ?? 315)}
                min={RANGES.lightAngleRealistic.min}
                max={RANGES.lightAngleRealistic.max}
                suffix="°"
                onChange={(v) => setShadow({ lightAzimuth: v })}
              />
            )}
            {bgShown && shadowType === "dropShadow" && (
              <SliderRow
                label="Shadow Distance" tip="How far the drop shadow is offset (down-left)"
                value={Math.round(config.shadow.shadowDistance ?? 18)}
                min={RANGES.shadowDistance.min}
                max={RANGES.shadowDistance.max}
                suffix="px"
                onChange={(v) => setShadow({ shadowDistance: v })}
              />
            )}
            {bgShown && shadowType === "floorShadow" && (
              <>
                <SliderRow label="Light Angle" tip="Direction the floor shadow falls" value={Math.round(config.shadow.lightAzimuth ?? 4)} min={RANGES.lightAngleFloor.min} max={RANGES.lightAngleFloor.max} suffix="°" onChange={(v) => setShadow({ lightAzimuth: v })} />
                <SliderRow
                  label="Light Height" tip="How high the light sits — lower casts a longer shadow, higher a shorter one"
                  value={Math.round(config.shadow.lightElevation ?? 51)}
                  min={RANGES.lightHeight.min}
                  max={RANGES.lightHeight.max}
                  suffix="°"
                  onChange={(v) => setShadow({ lightElevation: v })}
                />
              </>
            )}
            {config.lightingEnabled && (
              <>
                <SliderRow
                  label="Color Correction" tip="Strength of white balance and contrast adjustments"
                  value={config.lightingIntensity}
                  min={RANGES.lightingIntensity.min}
                  max={RANGES.lightingIntensity.max}
                  suffix="%"
                  onChange={(v) => onChange({ lightingIntensity: v })}
                />
                <Check label="Auto-fix exposure" tip="Use AI to correct under/overexposed photos" checked={config.autoExposure} onChange={(v) => onChange({ autoExposure: v })} />
              </>
            )}
            <div className="flex flex-col gap-1">
              <Tip text="Crop and resize to standard marketplace dimensions">Marketplace Presets</Tip>
              <select aria-label="Marketplace Presets" className={selectCls} value="" onChange={(e) => e.target.value && onChange(addPreset(config, e.target.value))}>
                <option value="">Add a preset...</option>
                {PRESETS.filter((r) => !presets.includes(r.id)).map((r) => (
                  <option key={r.id} value={r.id}>{`${r.name} (${r.width}×${r.height})`}</option>
                ))}
                {!presets.includes("image-size") && <option value="image-size">Image Size (match input)</option>}
                {!presets.includes("custom") && <option value="custom">Custom</option>}
              </select>
              <div className="flex flex-wrap gap-1" data-testid="preset-chips">
                {presets.map((id) => (
                  <span key={id} className="flex items-center gap-1 rounded-full bg-zinc-800 px-2 py-0.5 text-xs text-zinc-200">
                    {chipLabel(id)}
                    <button type="button" aria-label={`Remove ${id}`} className="text-zinc-400 hover:text-red-400" onClick={() => onChange(removePreset(config, id))}>
                      ×
                    </button>
                  </span>
                ))}
              </div>
            </div>
            {presets.includes("custom") && (
              <div className="flex items-center gap-2 text-xs text-zinc-300">
                Width
                <NumberField label="Width" value={custom.width} min={RANGES.customSide.min} max={RANGES.customSide.max} onChange={(v) => onChange({ customPreset: { ...custom, width: v } })} />
                Height
                <NumberField label="Height" value={custom.height} min={RANGES.customSide.min} max={RANGES.customSide.max} onChange={(v) => onChange({ customPreset: { ...custom, height: v } })} />
              </div>
            )}
            {presets.length > 0 && (
              <SliderRow
                label="Product Fill" tip="How much of the canvas the product should occupy"
                after={fixedFill ? ` (${fixedFill.name} req.)` : undefined}
                value={fixedFill?.fixedFillPercent ?? config.productFillPercent}
                min={RANGES.productFill.min}
                max={RANGES.productFill.max}
                suffix="%"
                disabled={!!fixedFill}
                onChange={(v) => onChange({ productFillPercent: v })}
              />
            )}
          </Step>

          <section className="flex flex-col gap-3 border-b border-zinc-800 pb-4">
            {p.viewMode === "compare" ? (
              <>
                <h3 className="text-xs font-semibold uppercase tracking-wide text-zinc-400">Source Rotation</h3>
                <div className="flex gap-2">
                  <button type="button" className={`${btn} bg-zinc-800 text-zinc-200 hover:bg-zinc-700`} title="Rotate 90° counter-clockwise" disabled={p.rotating || !p.hasFiles} onClick={p.onRotateCCW}>
                    90° CCW
                  </button>
                  <button type="button" className={`${btn} bg-zinc-800 text-zinc-200 hover:bg-zinc-700`} title="Rotate 90° clockwise" disabled={p.rotating || !p.hasFiles} onClick={p.onRotateCW}>
                    90° CW
                  </button>
                </div>
              </>
            ) : showTransform ? (
              <TransformPanel config={config} onChange={onChange} activeLayer={p.activeLayer} onActiveLayerChange={p.onActiveLayerChange} isImageBg={isImageBg} bgNativeSize={p.bgNativeDims} presetSize={p.presetSize} />
            ) : (
              <>
                <h3 className="text-xs font-semibold uppercase tracking-wide text-zinc-400">{p.activeLayer === "background" ? "Background Transform" : "Product Transform"}</h3>
                <p className="rounded border border-dashed border-zinc-700 p-2 text-xs text-zinc-500">
                  {presets.length > 0
                    ? "Choose an image background to scale, rotate, and position it. Solid colors and transparent backgrounds have nothing to transform."
                    : `Select a marketplace preset in Step 2 to scale, rotate, and position ${transformTarget}. Without one, the image exports at its original size and these adjustments would not be applied.`}
                </p>
              </>
            )}
          </section>

          <Step title="Step 3 — Export">
            <label className="flex items-center justify-between gap-2">
              <Tip text="JPEG for smaller files, PNG for transparency, WebP for web optimization">Format</Tip>
              <FormatSelect config={config} onChange={onChange} />
            </label>
            {config.exportFormat !== "png" && (
              <SliderRow label="Quality" tip="Higher means better quality but larger file size" value={config.jpegQuality} min={RANGES.quality.min} max={RANGES.quality.max} onChange={(v) => onChange({ jpegQuality: v })} />
            )}
          </Step>
        </>
      )}
      </fieldset>

      <div className="flex flex-col gap-2">
        {p.fileCount > 1 && (
          <button type="button" className={`${btn} bg-zinc-800 text-zinc-200 hover:bg-zinc-700`} disabled={busy} onClick={p.onApplyToAll}>
            Apply Settings to All Images
          </button>
        )}
        <label className="flex items-center justify-between text-xs text-zinc-200" title="Automatically re-process the preview when settings change">
          Auto Apply
          <button
            type="button"
            role="switch"
            aria-checked={p.autoApply}
            aria-label="Auto Apply"
            onClick={p.onAutoApplyToggle}
            className={`relative h-5 w-9 rounded-full transition ${p.autoApply ? "bg-emerald-500" : "bg-zinc-700"}`}
          >
            <span className={`absolute top-0.5 h-4 w-4 rounded-full bg-white transition ${p.autoApply ? "left-4" : "left-0.5"}`} />
          </button>
        </label>
        <div className="grid grid-cols-2 gap-2">
          <button type="button" className={`${btn} flex items-center justify-center gap-2 bg-emerald-600 text-white hover:bg-emerald-500`} disabled={disabledMain} onClick={p.onProcess}>
            {busy ? (
              <>
                <Spinner /> Processing...
              </>
            ) : (
              "Process"
            )}
          </button>
          <button type="button" className={`${btn} bg-zinc-100 text-zinc-900 hover:bg-white`} disabled={disabledMain} onClick={p.onExport}>
            Export
          </button>
          <button type="button" className={`${btn} bg-zinc-800 text-zinc-200 hover:bg-zinc-700`} disabled={disabledMain} onClick={p.onProcessAll}>
            Process All
          </button>
          <button type="button" className={`${btn} bg-zinc-800 text-zinc-200 hover:bg-zinc-700`} disabled={disabledMain} onClick={p.onExportAll}>
            Export All
          </button>
        </div>
      </div>
    </div>
  );
}
