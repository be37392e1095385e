// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useStaged } from "./useStaged";

// Frames are drawn only when a test says so.
let frames: FrameRequestCallback[] = [];
const drawFrame = () => {
  const due = frames;
  frames = [];
  for (const f of due) f(performance.now());
};

beforeEach(() => {
  vi.useFakeTimers();
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
  vi.stubGlobal("cancelAnimationFrame", (id: number) => {
    frames[id - 1] = () => {};
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function Probe({ on }: { on: boolean }) {
  return <span data-testid="staged">{String(useStaged(on))}</span>;
}
const staged = (c: HTMLElement) => c.querySelector("[data-testid=staged]")?.textContent;

describe("useStaged", () => {
  it("turns on in a task after the next frame, not with it, and off at once", () => {
    const { container, rerender } = render(<Probe on={true} />);
    act(() => vi.advanceTimersByTime(50));
    expect(staged(container)).toBe("false");
    act(drawFrame);
    expect(staged(container)).toBe("false");
    act(() => vi.advanceTimersByTime(0));
    expect(staged(container)).toBe("true");
    rerender(<Probe on={false} />);
    expect(staged(container)).toBe("false");
  });

  it("turns on after 100 ms where no frame comes, once only", () => {
    const { container } = render(<Probe on={true} />);
    act(() => vi.advanceTimersByTime(99));
    expect(staged(container)).toBe("false");
    act(() => vi.advanceTimersByTime(1));
    expect(staged(container)).toBe("true");
    act(drawFrame);
    act(() => vi.advanceTimersByTime(200));
    expect(staged(container)).toBe("true");
    expect(vi.getTimerCount()).toBe(0);
  });
});
