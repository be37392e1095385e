import { describe, expect, it } from "vitest";
import { removeAt } from "./photoList";

const list = (...paths: string[]) => paths.map((path) => ({ path }));

describe("removeAt", () => {
  it.each([
    // paths, removed, selected -> remaining, selected, replaced
    ["the selected last of three", ["a", "b", "c"], 2, 2, ["a", "b"], 1, true],
    ["the only photo", ["a"], 0, 0, [], 0, false],
    ["one before the selection", ["a", "b", "c"], 0, 2, ["b", "c"], 1, false],
    ["one after the selection", ["a", "b", "c"], 2, 0, ["a", "b"], 0, false],
    ["the selected middle photo", ["a", "b", "c"], 1, 1, ["a", "c"], 1, true],
    ["the selected first photo", ["a", "b"], 0, 0, ["b"], 0, true],
    ["an index out of range", ["a", "b"], 5, 1, ["a", "b"], 1, false],
  ] as const)("%s", (_n, paths, index, selected, remaining, nextSelected, replaced) => {
    const r = removeAt(list(...paths), index, selected);
    expect(r.files.map((f) => f.path)).toEqual(remaining);
    expect(r.selectedIndex).toBe(nextSelected);
    expect(r.selectionReplaced).toBe(replaced);
  });

  it("keeps per-path state while another entry has the same path", () => {
    expect(removeAt(list("a", "b", "a"), 0, 1).pathGone).toBe(false);
    expect(removeAt(list("a", "b", "a"), 1, 1).pathGone).toBe(true);
  });
});
