import { describe, expect, it } from "vitest";
import { reasonOf, runSummaryText, whiteCheckText } from "./runSummary";

describe("run summary", () => {
  it.each([
    ["all done", "exported", { done: 3, failed: 0, notDone: 0, cancelled: false }, "Done! 3 photos exported."],
    ["one photo", "processed", { done: 1, failed: 0, notDone: 0, cancelled: false }, "Done! 1 photo processed."],
    ["a failure", "exported", { done: 2, failed: 1, notDone: 0, cancelled: false }, "Finished. 2 photos exported, 1 failed, 0 not done."],
    ["cancelled", "exported", { done: 2, failed: 1, notDone: 5, cancelled: true }, "Cancelled. 2 photos exported, 1 failed, 5 not done."],
    ["skipped", "exported", { done: 2, failed: 0, notDone: 0, cancelled: false, skipped: 9 }, "Done! 2 photos exported. 9 photos skipped, already exported."],
    ["skipped and cancelled", "exported", { done: 0, failed: 0, notDone: 3, cancelled: true, skipped: 1 }, "Cancelled. 0 photos exported, 0 failed, 3 not done. 1 photo skipped, already exported."],
    ["warnings", "exported", { done: 2, failed: 0, notDone: 0, cancelled: false, warned: 1 }, "Done! 2 photos exported. 1 photo with white-background warnings."],
  ] as const)("%s", (_n, verb, counts, text) => {
    expect(runSummaryText(verb, counts)).toBe(text);
  });

  it("a reason is the first line, shortened", () => {
    expect(reasonOf("Failed to decode: truncated\nat byte 5")).toBe("Failed to decode: truncated");
    expect(reasonOf(new Error("x".repeat(300)))).toHaveLength(160);
    expect(reasonOf("")).toBe("Failed");
  });

  it.each([
    [{ passed: false, whitePercent: 84.53125 }, "Background may not pass: 84.5 % white, needs 95 %"],
    [{ passed: true, whitePercent: 99.96 }, "White background: 100.0 % white"],
    [{ passed: false, whitePercent: null }, "Background may not pass: needs 95 % white"],
  ])("white check %#", (c, text) => {
    expect(whiteCheckText(c)).toBe(text);
  });
});
