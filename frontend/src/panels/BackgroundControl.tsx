import { openDialog } from "../bridge";
import type { BgType, GradientConfig, Rgb } from "../records";
import {
  chooseBackgroundImage,
  chooseBackgroundKind,
  DEFAULT_GRADIENT,
  fileNameOf,
  fromHex,
  IMAGE_FILTER,
  BACKGROUND_KINDS,
  TEXTURES,
  toHex,
  type EditConfig,
} from "../settings";
import { NumberField } from "./NumberField";
import { RANGES } from "./numberRules";
import { Tip } from "./Tip";

export type Changes = Partial<EditConfig>;

export const selectCls = "rounded border border-zinc-700 bg-zinc-900 px-2 py-1 text-xs text-zinc-100 focus:border-emerald-500 focus:outline-none";

export function BackgroundControl({
  config,
  onChange,
  showTransparent = true,
  layout = "vertical",
}: {
  config: EditConfig;
  onChange: (c: Changes) => void;
  showTransparent?: boolean;
  layout?: "vertical" | "inline";
}) {
  const bg = config.background;
  const inline = layout === "inline";
  const gradient: GradientConfig = bg.gradient ?? { ...DEFAULT_GRADIENT };
  const setGradient = (g: Partial<GradientConfig>) => onChange({ background: { ...bg, gradient: { ...(bg.gradient ?? DEFAULT_GRADIENT), ...g } } });
  const chooseImage = async () => {
    const [path] = await openDialog({ multiple: false, title: "Choose background image", filters: [IMAGE_FILTER] });
    if (path) onChange(chooseBackgroundImage(config, path));
  };
  const kinds = BACKGROUND_KINDS.filter(({ id }) => id !== "transparent" || showTransparent).map(({ id, label }) => [id, inline && id === "none" ? "Original (no change)" : label] as const);
  const kindSelect = (
    <select aria-label="Background" className={selectCls} value={bg.bgType} onChange={(e) => onChange(chooseBackgroundKind(config, e.target.value as BgType))}>
      {kinds.map(([k, label]) => (
        <option key={k} value={k}>
          {label}
        </option>
      ))}
    </select>
  );
  const colour = (value: Rgb | undefined, fallback: Rgb, on: (c: Rgb) => void, label: string) => (
    <input
      type="color"
      aria-label={label}
      className={inline ? "h-6 w-8 cursor-pointer rounded border border-zinc-700 bg-transparent" : "h-8 w-full cursor-pointer rounded border border-zinc-700 bg-transparent"}
      value={toHex(value ?? fallback)}
      onChange={(e) => {
        const c = fromHex(e.target.value);
        if (c) on(c);
      }}
    />
  );
  const angle = gradient.style === "linear" && (
    <div className="flex items-center gap-2 text-xs text-zinc-300">
      {inline ? <span>Angle:</span> : <Tip text="Rotation angle of the gradient direction">Angle</Tip>}
      <input type="range" aria-label="Angle" min={0} max={360} value={gradient.angle ?? 0} onChange={(e) => setGradient({ angle: Number(e.target.value) })} className="flex-1" />
      <NumberField value={gradient.angle ?? 0} min={RANGES.gradientAngle.min} max={RANGES.gradientAngle.max} suffix="°" onChange={(v) => setGradient({ angle: v })} />
    </div>
  );
  const styleSelect = (
    <select aria-label="Gradient style" className={selectCls} value={gradient.style ?? "linear"} onChange={(e) => setGradient({ style: e.target.value as GradientConfig["style"] })}>
      <option value="linear">Linear</option>
      <option value="radial">Radial</option>
    </select>
  );
  const imageName = bg.imagePath ? fileNameOf(bg.imagePath) : null;

  if (inline) {
    return (
      <div className="flex flex-wrap items-center gap-2 text-xs text-zinc-300">
        <span>Background:</span>
        {kindSelect}
        {bg.bgType === "custom" && colour(bg.customColor, [255, 255, 255], (c) => onChange({ background: { ...bg, customColor: c } }), "Custom color")}
        {bg.bgType === "gradient" && (
          <>
            {styleSelect}
            {colour(gradient.color1, [240, 240, 240], (c) => setGradient({ color1: c }), "Gradient start color")}
            {colour(gradient.color2, [200, 200, 200], (c) => setGradient({ color2: c }), "Gradient end color")}
            {angle}
          </>
        )}
        {bg.bgType === "image" && (
          <button type="button" className="max-w-[12rem] truncate rounded bg-zinc-800 px-2 py-1 hover:bg-zinc-700" onClick={() => void chooseImage()}>
            {imageName ?? "Choose Image"}
          </button>
        )}
        {bg.bgType === "preset" && (
          <select aria-label="Texture" className={selectCls} value={bg.presetId ?? ""} onChange={(e) => onChange({ background: { ...bg, presetId: e.target.value } })}>
            <option value="">Select texture...</option>
            {TEXTURES.map((t) => (
              <option key={t.id} value={t.id}>
                {t.label}
              </option>
            ))}
          </select>
        )}
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-2">
      <Tip text="Replace the original background with a solid color, gradient, image, or texture">Background</Tip>
      {kindSelect}
      {bg.bgType === "custom" && colour(bg.customColor, [255, 255, 255], (c) => onChange({ background: { ...bg, customColor: c } }), "Custom color")}
      {bg.bgType === "gradient" && (
        <>
          {styleSelect}
          <div className="flex gap-2">
            {colour(gradient.color1, [240, 240, 240], (c) => setGradient({ color1: c }), "Gradient start color")}
            {colour(gradient.color2, [200, 200, 200], (c) => setGradient({ color2: c }), "Gradient end color")}
          </div>
          {angle}
        </>
      )}
      {bg.bgType === "image" && (
        <div className="flex flex-col gap-1">
          <button type="button" className="rounded bg-zinc-800 px-2 py-1 text-xs text-zinc-200 hover:bg-zinc-700" onClick={() => void chooseImage()}>
            {bg.imagePath ? "Change Image" : "Choose Image"}
          </button>
          {imageName && <span className="truncate text-xs text-zinc-400">{imageName}</span>}
        </div>
      )}
      {bg.bgType === "preset" && (
        <div className="grid grid-cols-3 gap-1">
          {TEXTURES.map((t) => (
            <button
              type="button"
              key={t.id}
              className={`rounded px-1 py-1 text-xs ${bg.presetId === t.id ? "bg-emerald-600 text-white" : "bg-zinc-800 text-zinc-300 hover:bg-zinc-700"}`}
              onClick={() => onChange({ background: { ...bg, presetId: t.id } })}
            >
              {t.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
