// The canvas's keyboard shortcuts, one row per action.

import { ZOOM_STEP, type ActiveLayer } from "./geometry";
import { modalOpen } from "../dialogs/modalStack";
import { isPressable, isTypingTarget } from "./keys";
import type { MaskBrush } from "./useMaskBrush";

export interface ShortcutContext {
  brush: MaskBrush;
  touchUp: boolean;
  isImageBg: boolean;
  setActiveLayer: (l: ActiveLayer) => void;
  /** zooms by a factor, or back to the whole frame with null */
  zoomBy: (factor: number | null) => void;
}

export interface Shortcut {
  keys: readonly string[];
  /** "layers": outside touch-up; "mask": only when a mask exists */
  scope: "layers" | "mask";
  run: (c: ShortcutContext) => void;
}

export const CANVAS_SHORTCUTS: readonly Shortcut[] = [
  { keys: ["1"], scope: "layers", run: (c) => c.setActiveLayer("product") },
  { keys: ["2"], scope: "layers", run: (c) => c.isImageBg && c.setActiveLayer("background") },
  { keys: ["e", "E"], scope: "mask", run: ({ brush: b }) => b.setTool(b.activeTool === "erase" ? null : "erase") },
  { keys: ["r", "R"], scope: "mask", run: ({ brush: b }) => b.setTool(b.activeTool === "restore" ? null : "restore") },
  { keys: ["s", "S"], scope: "mask", run: ({ brush: b }) => b.setBrushMode(b.brushMode === "simple" ? "smart" : "simple") },
  { keys: ["["], scope: "mask", run: ({ brush: b }) => b.setBrushSize(b.brushSize - 5) },
  { keys: ["]"], scope: "mask", run: ({ brush: b }) => b.setBrushSize(b.brushSize + 5) },
  { keys: ["0"], scope: "mask", run: (c) => c.brush.activeTool && c.zoomBy(null) },
  { keys: ["+", "="], scope: "mask", run: (c) => c.brush.activeTool && c.zoomBy(ZOOM_STEP) },
  { keys: ["-"], scope: "mask", run: (c) => c.brush.activeTool && c.zoomBy(1 / ZOOM_STEP) },
  { keys: ["Enter"], scope: "mask", run: ({ brush: b }) => b.pendingSelection && void b.applySelection() },
  { keys: ["Escape"], scope: "mask", run: ({ brush: b }) => (b.pendingSelection ? b.cancelSelection() : b.setTool(null)) },
];

/** The row a key press selects in this context, if any. */
export function shortcutFor(rows: readonly Shortcut[], key: string, c: ShortcutContext): Shortcut | null {
  if (!c.touchUp && (key === "1" || key === "2")) return rows.find((r) => r.scope === "layers" && r.keys.includes(key)) ?? null;
  if (!c.brush.hasMask) return null;
  return rows.find((r) => r.scope === "mask" && r.keys.includes(key)) ?? null;
}

/** Runs the shortcut of a key press; touch-up keys consume the press. Inert while a dialog is open. */
export function handleShortcut(rows: readonly Shortcut[], e: KeyboardEvent, c: ShortcutContext): void {
  if (modalOpen() || isTypingTarget(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.key === "Enter" && isPressable(e.target)) return;
  const row = shortcutFor(rows, e.key, c);
  if (!row) return;
  row.run(c);
  if (row.scope === "mask") e.preventDefault();
}
