// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TipRotator } from "./TipRotator";
import { TIP_ROWS, TipScopeContext, tipsFor, type TipScope } from "./tips";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const shown = (c: HTMLElement) => c.querySelector("[data-testid=tip]");
const studioGpu: TipScope = { mode: "studio", gpu: true };
const inScope = (scope: TipScope, active = true) => (
  <TipScopeContext.Provider value={scope}>
    <TipRotator active={active} />
  </TipScopeContext.Provider>
);

describe("TipRotator", () => {
  it("shows a tip at once, fades it out every 10 s and shows the next 300 ms later", () => {
    vi.useFakeTimers();
    const { container } = render(inScope(studioGpu));
    const first = shown(container)?.textContent;
    expect(tipsFor(studioGpu)).toContain(first);
    act(() => vi.advanceTimersByTime(9_999));
    expect(shown(container)?.className).toContain("opacity-100");
    act(() => vi.advanceTimersByTime(1));
    expect(shown(container)?.className).toContain("opacity-0");
    expect(shown(container)?.textContent).toBe(first);
    act(() => vi.advanceTimersByTime(300));
    expect(shown(container)?.className).toContain("opacity-100");
    expect(shown(container)?.textContent).not.toBe(first);
  });

  it("goes through every tip of its scope before repeating, and shows nothing and runs no timer when inactive", () => {
    vi.useFakeTimers();
    const scope: TipScope = { mode: "quick", gpu: false };
    const tips = tipsFor(scope);
    const { container, rerender } = render(inScope(scope));
    const seen = [shown(container)?.textContent];
    for (let i = 1; i < tips.length; i++) {
      act(() => vi.advanceTimersByTime(10_300));
      seen.push(shown(container)?.textContent);
    }
    expect(new Set(seen)).toEqual(new Set(tips));
    rerender(inScope(scope, false));
    expect(container.innerHTML).toBe("");
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("tipsFor", () => {
  const studioOnly = TIP_ROWS.filter((t) => t.studio).map((t) => t.text);
  it.each([
    [{ mode: "quick", gpu: false }, false, false],
    [{ mode: "quick", gpu: true }, false, true],
    [{ mode: "studio", gpu: false }, true, false],
    [{ mode: "studio", gpu: true }, true, true],
  ] as const)("%o: Studio tips %s, GPU named %s", (scope, studio, gpu) => {
    const tips = tipsFor(scope);
    expect(tips.some((t) => studioOnly.includes(t))).toBe(studio);
    expect(tips.some((t) => /\bGPU\b/.test(t))).toBe(gpu);
    // One privacy tip in every scope, the form that fits the machine.
    expect(tips.filter((t) => t.startsWith("Photos never leave"))).toHaveLength(1);
  });

  it("names no key without a handler, no missing tool and nothing the Etsy preset contradicts", () => {
    const all = TIP_ROWS.map((t) => t.text).join("\n");
    expect(all).not.toMatch(/Ctrl\+|Press V|5:4/);
  });
});
