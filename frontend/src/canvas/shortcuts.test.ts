import { describe, expect, it, vi } from "vitest";
import { CANVAS_SHORTCUTS, shortcutFor, type ShortcutContext } from "./shortcuts";
import type { MaskBrush } from "./useMaskBrush";

function context(over: Partial<MaskBrush> = {}, touchUp = false, isImageBg = false) {
  const brush = {
    activeTool: null,
    brushMode: "simple",
    brushSize: 20,
    pendingSelection: null,
    hasMask: true,
    setTool: vi.fn(),
    setBrushMode: vi.fn(),
    setBrushSize: vi.fn(),
    applySelection: vi.fn(async () => {}),
    cancelSelection: vi.fn(),
    ...over,
  } as unknown as MaskBrush;
  const c: ShortcutContext = { brush, touchUp, isImageBg, setActiveLayer: vi.fn(), zoomBy: vi.fn() };
  return c;
}

const press = (key: string, c: ShortcutContext) => shortcutFor(CANVAS_SHORTCUTS, key, c)?.run(c);

describe("canvas shortcuts", () => {
  it("picks layers outside touch-up only; the background only when it is a photo", () => {
    const c = context({}, false, false);
    press("1", c);
    press("2", c);
    expect(c.setActiveLayer).toHaveBeenCalledTimes(1);
    expect(c.setActiveLayer).toHaveBeenCalledWith("product");
    const bg = context({}, false, true);
    press("2", bg);
    expect(bg.setActiveLayer).toHaveBeenCalledWith("background");
    const t = context({ activeTool: "erase" }, true, true);
    expect(shortcutFor(CANVAS_SHORTCUTS, "1", t)).toBeNull();
  });

  it.each([
    ["E", { activeTool: "erase" }, "setTool", null],
    ["e", {}, "setTool", "erase"],
    ["R", {}, "setTool", "restore"],
    ["s", { brushMode: "simple" }, "setBrushMode", "smart"],
    ["[", {}, "setBrushSize", 15],
    ["]", {}, "setBrushSize", 25],
    ["Escape", { pendingSelection: {} }, "cancelSelection", undefined],
    ["Escape", {}, "setTool", null],
    ["Enter", { pendingSelection: {} }, "applySelection", undefined],
  ] as const)("%s with %o calls %s", (key, over, fn, arg) => {
    const c = context(over as Partial<MaskBrush>, true);
    press(key, c);
    const spy = (c.brush as unknown as Record<string, ReturnType<typeof vi.fn>>)[fn]!;
    expect(spy).toHaveBeenCalledTimes(1);
    if (arg !== undefined) expect(spy).toHaveBeenCalledWith(arg);
  });

  it("zooms only with a tool chosen, and does nothing without a mask", () => {
    const noTool = context({}, true);
    press("+", noTool);
    expect(noTool.zoomBy).not.toHaveBeenCalled();
    const tool = context({ activeTool: "erase" }, true);
    press("0", tool);
    press("-", tool);
    expect(tool.zoomBy).toHaveBeenNthCalledWith(1, null);
    expect((tool.zoomBy as ReturnType<typeof vi.fn>).mock.calls[1]![0]).toBeLessThan(1);
    expect(shortcutFor(CANVAS_SHORTCUTS, "e", context({ hasMask: false }, true))).toBeNull();
  });
});
