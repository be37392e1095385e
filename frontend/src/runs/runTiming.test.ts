import { describe, expect, it } from "vitest";
import { createStepTimes, elapsedText, photoFinished, remainingLabel, runFraction, secondsLeft, startTiming, stepFraction } from "./runTiming";

// Eleven photos of about ten seconds each, on a clock in milliseconds.
const run = (finishedAt: number[], total = 11) => finishedAt.reduce((t, at) => photoFinished(t, at), startTiming(total, 0));

describe("run timing", () => {
  it("estimates nothing before the first photo is finished, then from the photos done", () => {
    expect(remainingLabel(run([]), 3_000)).toBeNull();
    // The first photo took 10 s: ten left.
    expect(remainingLabel(run([10_000]), 10_000)).toBe("~1m 40s remaining");
    expect(remainingLabel(run([10_000, 20_000, 30_000, 40_000, 50_000]), 50_000)).toBe("~1m remaining");
  });

  it("counts down with the clock between photos, and a slow photo leaves the rest their average", () => {
    const t = run([10_000, 20_000]);
    const at = (now: number) => secondsLeft(t, now);
    expect([at(20_000), at(24_000), at(29_000)]).toEqual([90, 86, 81]);
    // Photo three is 25 s late: eight left after it at 10 s each.
    expect(at(55_000)).toBe(80);
    expect(secondsLeft(run([10_000, 20_000], 2), 20_000)).toBeNull();
  });

  it("moves the bar within a photo by the average, never past the photo before it ends", () => {
    expect(runFraction(run([]), 5_000)).toBe(0);
    const t = run([10_000, 20_000], 4);
    expect(runFraction(t, 20_000)).toBe(0.5);
    expect(runFraction(t, 25_000)).toBe(0.625);
    expect(runFraction(t, 60_000)).toBeCloseTo((2 + 0.95) / 4);
    expect(runFraction(run([1, 2, 3, 4], 4), 10)).toBe(1);
  });

  it("a model run is shown against the median of the last five", () => {
    const times = createStepTimes();
    expect(stepFraction(3_000, times.typical())).toBeNull();
    for (const ms of [9_000, 60_000, 10_000, 0, 11_000, 10_000]) times.record(ms);
    expect(times.typical()).toBe(10_000);
    expect(stepFraction(5_000, times.typical())).toBe(0.5);
    expect(stepFraction(50_000, times.typical())).toBe(0.95);
    for (const ms of [20_000, 20_000, 20_000]) times.record(ms);
    expect(times.typical()).toBe(20_000);
  });

  it.each([
    [0, "0 s"],
    [12_900, "12 s"],
    [65_000, "1 m 05 s"],
    [-5, "0 s"],
  ])("elapsed %i ms reads %s", (ms, text) => {
    expect(elapsedText(ms)).toBe(text);
  });
});
