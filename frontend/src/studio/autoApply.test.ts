import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAutoApply } from "./autoApply";

describe("Auto Apply timing", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const setup = () => {
    const runs: string[] = [];
    const a = createAutoApply((p) => runs.push(p), { setTimeout, clearTimeout } as never);
    return { a, runs };
  };

  it("three changes within 300 ms give one preview, 300 ms after the last", () => {
    const { a, runs } = setup();
    a.select("/a.jpg", "fp0");
    a.update("/a.jpg", true, "fp1");
    vi.advanceTimersByTime(100);
    a.update("/a.jpg", true, "fp2");
    vi.advanceTimersByTime(100);
    a.update("/a.jpg", true, "fp3");
    vi.advanceTimersByTime(299);
    expect(runs).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(runs).toEqual(["/a.jpg"]);
    expect(a.lastApplied()).toBe("fp3");
  });

  it("does nothing while off, for an unchanged fingerprint, or once the photo is left", () => {
    const { a, runs } = setup();
    a.select("/a.jpg", "fp0");
    a.update("/a.jpg", false, "fp1");
    a.update("/a.jpg", true, "fp0");
    vi.advanceTimersByTime(1000);
    expect(runs).toEqual([]);

    a.update("/a.jpg", true, "fp1");
    vi.advanceTimersByTime(200);
    a.select("/b.jpg", "fpb");
    a.update("/b.jpg", true, "fpb");
    vi.advanceTimersByTime(1000);
    expect(runs).toEqual([]);
  });

  it("switching the flag on runs once even without a change", () => {
    const { a, runs } = setup();
    a.select("/a.jpg", "fp0");
    a.switchedOn();
    a.update("/a.jpg", true, "fp0");
    vi.advanceTimersByTime(300);
    a.update("/a.jpg", true, "fp0");
    vi.advanceTimersByTime(300);
    expect(runs).toEqual(["/a.jpg"]);
  });

  it("switching off cancels a pending run", () => {
    const { a, runs } = setup();
    a.select("/a.jpg", "");
    a.update("/a.jpg", true, "fp1");
    a.update("/a.jpg", false, "fp1");
    vi.advanceTimersByTime(1000);
    expect(runs).toEqual([]);
  });
});
