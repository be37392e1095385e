// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TipRotator } from "./TipRotator";
import { TIPS } from "./tips";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const shown = (c: HTMLElement) => c.querySelector("[data-testid=tip]");

describe("TipRotator", () => {
  it("shows a tip at once, fades it out every 10 s and shows the next 300 ms later", () => {
    vi.useFakeTimers();
    const { container } = render(<TipRotator active />);
    const first = shown(container)?.textContent;
    expect(TIPS).toContain(first);
    act(() => vi.advanceTimersByTime(9_999));
    expect(shown(container)?.className).toContain("opacity-100");
    act(() => vi.advanceTimersByTime(1));
    expect(shown(container)?.className).toContain("opacity-0");
    expect(shown(container)?.textContent).toBe(first);
    act(() => vi.advanceTimersByTime(300));
    expect(shown(container)?.className).toContain("opacity-100");
    expect(shown(container)?.textContent).not.toBe(first);
  });

  it("goes through all nineteen before repeating, and shows nothing and runs no timer when inactive", () => {
    vi.useFakeTimers();
    const { container, rerender } = render(<TipRotator active />);
    const seen = [shown(container)?.textContent];
    for (let i = 1; i < TIPS.length; i++) {
      act(() => vi.advanceTimersByTime(10_300));
      seen.push(shown(container)?.textContent);
    }
    expect(new Set(seen).size).toBe(TIPS.length);
    rerender(<TipRotator active={false} />);
    expect(container.innerHTML).toBe("");
    expect(vi.getTimerCount()).toBe(0);
  });
});
