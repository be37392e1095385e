import type { ExportFormat, ShadowType } from "../records";
import { chooseShadowType, fillFixingPreset, PRESETS, selectSinglePreset, takesShadow, type EditConfig } from "../settings";
import { BackgroundControl, selectCls, type Changes } from "./BackgroundControl";
import { RANGES } from "./numberRules";
import { SliderRow } from "./SliderRow";

export const SHADOW_CHOICES: [ShadowType, string][] = [
  ["off", "Off"],
  ["dropShadow", "Drop Shadow"],
  ["floorShadow", "Floor Shadow (tall)"],
];

export const FORMATS: [ExportFormat, string][] = [
  ["jpeg", "JPEG"],
  ["png", "PNG"],
  ["webp", "WebP"],
];

/** The shadow selector; saved realistic types stay selectable as themselves. */
export function ShadowSelect({ config, onChange }: { config: EditConfig; onChange: (c: Changes) => void }) {
  const current = config.shadow.shadowType;
  const extra = SHADOW_CHOICES.some(([t]) => t === current) ? [] : [[current, current === "realistic" ? "Realistic" : "Hyper-realistic"] as const];
  return (
    <select aria-label="Shadow" className={selectCls} value={current} onChange={(e) => onChange(chooseShadowType(config, e.target.value as ShadowType))}>
      {[...SHADOW_CHOICES, ...extra].map(([t, label]) => (
        <option key={t} value={t}>
          {label}
        </option>
      ))}
    </select>
  );
}

/** The export format selector. */
export function FormatSelect({ config, onChange }: { config: EditConfig; onChange: (c: Changes) => void }) {
  return (
    <select aria-label="Format" className={selectCls} value={config.exportFormat} onChange={(e) => onChange({ exportFormat: e.target.value as ExportFormat })}>
      {FORMATS.map(([f, label]) => (
        <option key={f} value={f}>
          {label}
        </option>
      ))}
    </select>
  );
}

/** The run's settings while it runs: `disabled` holds every control. */
export function QuickSettingsBar({ config, onChange, upscaleOffered, disabled = false }: { config: EditConfig; onChange: (c: Changes) => void; upscaleOffered: boolean; disabled?: boolean }) {
  const kind = config.background.bgType;
  const preset = config.cropPresets[0] ?? "";
  const fixedFill = fillFixingPreset(config.cropPresets);
  const showFill = preset !== "" && kind !== "none" && (!upscaleOffered || config.smartUpscale);
  return (
    <fieldset disabled={disabled} className="flex min-w-0 flex-wrap items-center gap-x-4 gap-y-2 rounded-lg bg-zinc-900 p-3 text-xs text-zinc-300 disabled:opacity-60" data-testid="quick-settings">
      <BackgroundControl config={config} onChange={onChange} layout="inline" />
      {takesShadow(kind) && (
        <label className="flex items-center gap-2">
          Shadow:
          <ShadowSelect config={config} onChange={onChange} />
        </label>
      )}
      <label className="flex items-center gap-2">
        Preset:
        <select aria-label="Preset" className={selectCls} value={preset} onChange={(e) => onChange(selectSinglePreset(config, e.target.value || null))}>
          <option value="">None (original size)</option>
          {PRESETS.map((p) => (
            <option key={p.id} value={p.id}>{`${p.name} (${p.width}x${p.height})`}</option>
          ))}
        </select>
      </label>
      {preset !== "" && kind !== "none" && upscaleOffered && (
        <label className="flex items-center gap-1">
          <input type="checkbox" checked={config.smartUpscale} onChange={(e) => onChange({ smartUpscale: e.target.checked })} />
          Smart Upscale
        </label>
      )}
      {showFill && (
        <div className="w-56">
          <SliderRow
            compact
            label="Fill:"
            value={fixedFill?.fixedFillPercent ?? config.productFillPercent}
            min={RANGES.productFill.min}
            max={RANGES.productFill.max}
            suffix="%"
            disabled={!!fixedFill}
            after={fixedFill ? " (req.)" : undefined}
            onChange={(v) => onChange({ productFillPercent: v })}
          />
        </div>
      )}
      <label className="flex items-center gap-2">
        Format:
        <FormatSelect config={config} onChange={onChange} />
      </label>
      {config.exportFormat !== "png" && (
        <div className="w-56">
          <SliderRow compact label="Quality:" value={config.jpegQuality} min={RANGES.quality.min} max={RANGES.quality.max} onChange={(v) => onChange({ jpegQuality: v })} />
        </div>
      )}
    </fieldset>
  );
}
