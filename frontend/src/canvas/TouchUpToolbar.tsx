import { NumberField } from "../panels/NumberField";
import { RANGES } from "../panels/numberRules";
import type { ActiveLayer } from "./geometry";
import type { MaskBrush } from "./useMaskBrush";

const NO_MASK = "Run background removal first — touch-up edits the cutout mask";

const btn = (on: boolean, tone: "red" | "green" | "plain" = "plain") =>
  `rounded px-2 py-1 text-xs font-medium disabled:cursor-not-allowed disabled:opacity-40 ${
    on ? (tone === "red" ? "bg-red-600 text-white" : tone === "green" ? "bg-emerald-600 text-white" : "bg-zinc-200 text-zinc-900") : "bg-zinc-800/90 text-zinc-200 hover:bg-zinc-700"
  }`;

export function TouchUpToolbar(props: {
  maskBrush: MaskBrush;
  zoom: number;
  onResetZoom: () => void;
  activeLayer: ActiveLayer;
  onActiveLayerChange: (l: ActiveLayer) => void;
  isImageBg: boolean;
}) {
  const { maskBrush: b, zoom, onResetZoom, activeLayer, onActiveLayerChange, isImageBg } = props;
  const tool = b.activeTool;
  return (
    <div className="flex flex-col items-start gap-1 rounded bg-black/50 p-1" data-testid="touchup-toolbar">
      <div className="flex gap-1">
        <button type="button" className={btn(tool === "erase", "red")} disabled={!b.hasMask} title={b.hasMask ? "Erase (E)" : NO_MASK} onClick={() => b.setTool(tool === "erase" ? null : "erase")}>
          Erase
        </button>
        <button type="button" className={btn(tool === "restore", "green")} disabled={!b.hasMask} title={b.hasMask ? "Restore (R)" : NO_MASK} onClick={() => b.setTool(tool === "restore" ? null : "restore")}>
          Restore
        </button>
        <button type="button" className={btn(false)} disabled={!b.hasMask || b.processing} title={b.hasMask ? "Reset all brush edits" : NO_MASK} onClick={() => void b.reset()}>
          Reset
        </button>
      </div>
      {b.active && (
        <>
          <div className="flex gap-1">
            <button type="button" className={btn(b.brushMode === "simple")} title="Brush — paint directly (S)" onClick={() => b.setBrushMode("simple")}>
              Brush
            </button>
            <button type="button" className={btn(b.brushMode === "smart")} title="Color Select — paint a hint, click Apply (S)" onClick={() => b.setBrushMode("smart")}>
              Color Select
            </button>
          </div>
          {b.brushMode === "simple" ? (
            <label className="flex items-center gap-1 text-xs text-zinc-300">
              <input type="range" min={2} max={100} value={b.brushSize} onChange={(e) => b.setBrushSize(Number(e.target.value))} aria-label="Brush size" />
              <NumberField value={b.brushSize} min={RANGES.brushSize.min} max={RANGES.brushSize.max} suffix="px" onChange={b.setBrushSize} />
            </label>
          ) : (
            <label className="flex items-center gap-1 text-xs text-zinc-300">
              Tolerance:{" "}
              <input type="range" min={0} max={100} value={b.tolerance} onChange={(e) => b.setTolerance(Number(e.target.value))} aria-label="Tolerance" />
              <NumberField value={b.tolerance} min={RANGES.tolerance.min} max={RANGES.tolerance.max} onChange={b.setTolerance} />
            </label>
          )}
          {b.pendingSelection && (
            <div className="flex gap-1">
              <button type="button" className={btn(true, "green")} disabled={b.processing} title="Apply selection (Enter)" onClick={() => void b.applySelection()}>
                Apply
              </button>
              <button type="button" className={btn(false)} title="Cancel selection (Esc)" onClick={b.cancelSelection}>
                Cancel
              </button>
            </div>
          )}
          {zoom > 1.01 && (
            <div className="flex items-center gap-1 text-xs text-zinc-300">
              <span>{`${Math.round(zoom * 100)}%`}</span>
              <button type="button" className={btn(false)} title="Reset zoom (0)" onClick={onResetZoom}>
                Reset
              </button>
            </div>
          )}
        </>
      )}
      {!b.active && (
        <div className="flex gap-1">
          <button type="button" className={btn(activeLayer === "product", "green")} onClick={() => onActiveLayerChange("product")}>
            Product
          </button>
          <button type="button" className={btn(activeLayer === "background", "green")} disabled={!isImageBg} onClick={() => onActiveLayerChange("background")}>
            Background
          </button>
        </div>
      )}
    </div>
  );
}
