// @vitest-environment jsdom
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { lookUpFacesAhead, useCommonFaces } from "./fontFaces";

beforeEach(() => {
  vi.useFakeTimers();
  document.head.innerHTML = "<style>.a{font-size:14px;font-weight:600}.b{font-size:.75rem}.c{font-size:20px}</style>";
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.head.innerHTML = "";
  document.body.innerHTML = "";
});

describe("useCommonFaces", () => {
  it("is false until the faces of 14 and 12 px have been laid out, a frame after the last of them was added", () => {
    const frames: (() => void)[] = [];
    const { result } = renderHook(() => useCommonFaces());
    expect(result.current).toBe(true);
    act(() => lookUpFacesAhead(document, (step) => frames.push(step)));
    expect(result.current).toBe(false);
    // The sheets are read in a task of their own: 14/400 14/600 12/400 12/600 come first, then 16 and 20 px.
    act(() => vi.advanceTimersByTime(0));
    expect(document.querySelector("[aria-hidden=true]")).not.toBeNull();
    for (let added = 1; added <= 4; added++) {
      act(() => frames.shift()?.());
      expect(result.current, `${added} lines added`).toBe(false);
    }
    act(() => frames.shift()?.());
    expect(result.current).toBe(true);
    while (frames.length > 0) act(() => frames.shift()?.());
    expect(document.querySelector("[aria-hidden=true]"), "the lines are taken away").toBeNull();
  });

  it("is true after 600 ms where no frame comes", () => {
    const { result } = renderHook(() => useCommonFaces());
    act(() => lookUpFacesAhead(document, () => {}));
    act(() => vi.advanceTimersByTime(599));
    expect(result.current).toBe(false);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current).toBe(true);
  });
});
