import { backgroundGeometry, type Size } from "../canvas/geometry";
import type { ActiveLayer } from "../canvas/geometry";
import type { ImageTransform } from "../records";
import type { EditConfig } from "../settings";
import type { Changes } from "./BackgroundControl";
import { RANGES } from "./numberRules";
import { SliderRow } from "./SliderRow";

export function TransformPanel(props: {
  config: EditConfig;
  onChange: (c: Changes) => void;
  activeLayer: ActiveLayer;
  onActiveLayerChange: (l: ActiveLayer) => void;
  isImageBg: boolean;
  bgNativeSize: Size | null;
  presetSize: Size | null;
}) {
  const { config, onChange, activeLayer, onActiveLayerChange, isImageBg, bgNativeSize, presetSize } = props;
  const isBg = activeLayer === "background";
  const t = isBg ? config.background.imageTransform : config.productTransform;
  const geo = isBg && bgNativeSize && presetSize ? backgroundGeometry(bgNativeSize, presetSize, t) : null;
  const scale = isBg ? (t?.scale ?? geo?.coverScale ?? 1) : (t?.scale ?? 1);
  const whole = (over: Partial<ImageTransform>): ImageTransform => ({
    scale,
    rotation: t?.rotation ?? 0,
    offsetX: t?.offsetX ?? 0,
    offsetY: t?.offsetY ?? 0,
    ...over,
  });
  const write = (next: ImageTransform | undefined) => {
    if (isBg) {
      const { imageTransform: _old, ...rest } = config.background;
      onChange({ background: next ? { ...rest, imageTransform: next } : rest });
    } else onChange({ productTransform: next });
  };
  const scalePct = Math.round(scale * 100);
  const maxPct = isBg ? (geo ? Math.round(geo.maxScale * 100) : RANGES.backgroundScale.max) : RANGES.productScale.max;
  const minPct = isBg ? RANGES.backgroundScale.min : RANGES.productScale.min;
  const fillPct = geo ? Math.round(geo.fillFrameScale * 100) : 0;
  const scaleNote = isBg ? (scalePct > 101 ? <span className="text-amber-400"> · upscaled</span> : scalePct > 99 ? " · 1:1" : null) : null;
  const tab = (on: boolean) => `rounded px-2 py-0.5 text-xs ${on ? "bg-emerald-600 text-white" : "bg-zinc-800 text-zinc-300 hover:bg-zinc-700"} disabled:opacity-40`;

  return (
    <div className="flex flex-col gap-3" data-testid="transform-panel">
      <div className="flex items-center justify-between">
        <h3 className="text-xs font-semibold uppercase tracking-wide text-zinc-400">{isBg ? "Background Transform" : "Product Transform"}</h3>
        <div className="flex gap-1">
          <button type="button" className={tab(!isBg)} onClick={() => onActiveLayerChange("product")}>
            Product
          </button>
          <button type="button" className={tab(isBg)} disabled={!isImageBg} onClick={() => onActiveLayerChange("background")}>
            Background
          </button>
        </div>
      </div>
      <SliderRow
        label="Scale" tip={isBg ? "Resize the background — 100% is one source pixel per exported pixel (full resolution). Scroll wheel works on the canvas too." : "Resize the layer — also adjustable with scroll wheel on canvas"}
        after={scaleNote}
        value={scalePct}
        min={minPct}
        max={maxPct}
        suffix="%"
        onChange={(v) => write(whole({ scale: v / 100 }))}
      />
      <SliderRow
        label="Rotation" tip="Rotate the layer in degrees"
        value={Math.round(t?.rotation ?? 0)}
        min={RANGES.rotation.min}
        max={RANGES.rotation.max}
        suffix="°"
        onChange={(v) => write(whole({ rotation: v }))}
      />
      {geo && !geo.covers && (
        <div className="flex flex-col gap-1 rounded border border-amber-700/50 bg-amber-950/30 p-2 text-xs text-amber-200">
          <button type="button" className="self-start rounded bg-amber-700 px-2 py-1 text-white hover:bg-amber-600" title={`Zoom to ${fillPct}% so the photo covers the whole frame`} onClick={() => write(whole({ scale: geo.fillFrameScale }))}>
            {`Fill frame (${fillPct}%)`}
          </button>
          <span>{`Below ${fillPct}% the photo doesn’t cover the frame — edges export ${config.exportFormat === "jpeg" ? "black" : "transparent"}.`}</span>
        </div>
      )}
      <button
        type="button"
        className="self-start rounded bg-zinc-800 px-2 py-1 text-xs text-zinc-200 hover:bg-zinc-700"
        title="Reset scale, rotation, and position to defaults"
        onClick={() => write(isBg ? undefined : { scale: 1, rotation: 0, offsetX: 0, offsetY: 0 })}
      >
        Reset Position
      </button>
    </div>
  );
}
