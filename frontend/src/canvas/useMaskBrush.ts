// Touch-up state and operations: tools, brush size, tolerance, pending colour selection, and the three
// mask commands, one at a time.

import { startTransition, useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { clamp } from "./geometry";
import { selectionPreview, type SelectionInput, type SelectionMask } from "./floodFill";

export type Tool = "erase" | "restore";
export type BrushMode = "simple" | "smart";

export interface PendingSelection {
  /** what the selection would change, on a preview grid over the whole original */
  mask: SelectionMask;
  sampleX: number;
  sampleY: number;
  origSampleX: number;
  origSampleY: number;
}

/** Sends a mask command for the shown photo (its path and configuration are added by the caller). */
export type MaskSend = (cmd: "apply_brush_stroke" | "apply_smart_selection" | "reset_mask_refinement", args: Record<string, unknown>) => Promise<void>;

export interface MaskBrush {
  activeTool: Tool | null;
  brushMode: BrushMode;
  brushSize: number;
  tolerance: number;
  pendingSelection: PendingSelection | null;
  processing: boolean;
  hasMask: boolean;
  /** a tool is chosen and a mask exists */
  active: boolean;
  setTool(tool: Tool | null): void;
  setBrushMode(mode: BrushMode): void;
  setBrushSize(n: number): void;
  setTolerance(t: number): void;
  sampleAt(input: SelectionInput, original: { x: number; y: number }, product: { x: number; y: number }): void;
  applySelection(): Promise<void>;
  cancelSelection(): void;
  applyStroke(points: [number, number][], radius: number): Promise<void>;
  reset(): Promise<void>;
}

export const paintValue = (tool: Tool | null): number => (tool === "erase" ? 0 : 255);

export function useMaskBrush(hasMask: boolean, send: MaskSend): MaskBrush {
  const [activeTool, setActiveTool] = useState<Tool | null>(null);
  const [brushMode, setMode] = useState<BrushMode>("simple");
  const [brushSize, setSize] = useState(20);
  const [tolerance, setTol] = useState(30);
  const [pendingSelection, setPending] = useState<PendingSelection | null>(null);
  const [processing, setProcessing] = useState(false);
  const busy = useRef(false);
  const sample = useRef<{ input: SelectionInput; original: { x: number; y: number }; product: { x: number; y: number } } | null>(null);
  const toolRef = useRef(activeTool);
  toolRef.current = activeTool;

  useEffect(() => {
    if (!hasMask) setPending(null);
  }, [hasMask]);

  const compute = useCallback((t: number, tool: Tool | null) => {
    const s = sample.current;
    if (!s || !tool) return null;
    const matched = selectionPreview(s.input, s.original.x, s.original.y, t, paintValue(tool));
    if (matched.matched.length === 0) return null;
    return { mask: matched, sampleX: s.original.x, sampleY: s.original.y, origSampleX: s.product.x, origSampleY: s.product.y };
  }, []);

  const run = useCallback(async (name: string, f: () => Promise<void>): Promise<boolean> => {
    if (busy.current) return false;
    busy.current = true;
    setProcessing(true);
    try {
      await f();
      return true;
    } catch (e) {
      console.error(`[MaskBrush] ${name} failed:`, errorText(e));
      return false;
    } finally {
      busy.current = false;
      setProcessing(false);
    }
  }, []);

  return {
    activeTool,
    brushMode,
    brushSize,
    tolerance,
    pendingSelection,
    processing,
    hasMask,
    active: activeTool !== null && hasMask,
    setTool(tool) {
      setActiveTool(tool);
      setPending(null);
    },
    setBrushMode(mode) {
      setMode(mode);
      setPending(null);
    },
    setBrushSize: (n) => setSize(clamp(Math.round(n), 2, 100)),
    setTolerance(t) {
      const v = clamp(Math.round(t), 0, 100);
      setTol(v);
      setPending((p) => (p ? compute(v, toolRef.current) : p));
    },
    sampleAt(input, original, product) {
      if (!toolRef.current) return;
      if (original.x < 0 || original.y < 0 || original.x >= input.gridWidth || original.y >= input.gridHeight) return;
      sample.current = { input, original, product };
      const next = compute(tolerance, toolRef.current);
      // Drawn in a task of its own: the press's task holds only the fill.
      startTransition(() => setPending(next));
    },
    async applySelection() {
      const p = pendingSelection;
      if (!p || !activeTool) return;
      const ok = await run("applySelection", () =>
        send("apply_smart_selection", {
          selection: { sampleX: p.origSampleX, sampleY: p.origSampleY, tolerance, value: paintValue(activeTool) },
        }),
      );
      if (ok) setPending(null);
    },
    cancelSelection: () => setPending(null),
    async applyStroke(points, radius) {
      if (!activeTool || points.length === 0) return;
      const value = paintValue(activeTool);
      await run("applyStroke", () => send("apply_brush_stroke", { stroke: { pixels: points, value, radius } }));
    },
    async reset() {
      setPending(null);
      await run("reset", () => send("reset_mask_refinement", {}));
    },
  };
}
