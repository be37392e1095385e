import { describe, expect, it } from "vitest";
import { createRequestGate } from "./requestGate";

describe("request gate", () => {
  it("keeps only the latest result per photo and shows it only while the photo is selected", () => {
    const g = createRequestGate();
    const a1 = g.begin("/a.jpg");
    const b1 = g.begin("/b.jpg");
    const a2 = g.begin("/a.jpg");
    expect([g.isLatest(a1), g.isLatest(a2), g.isLatest(b1)]).toEqual([false, true, true]);
    expect(g.shows(a2, "/a.jpg")).toBe(true);
    expect(g.shows(b1, "/a.jpg")).toBe(false); // late result for another photo
    expect(g.shows(a1, "/a.jpg")).toBe(false); // an older request of the same photo
    g.drop("/b.jpg");
    expect(g.isLatest(b1)).toBe(false);
    expect([g.era("/a.jpg"), g.era("/b.jpg")]).toEqual([0, 1]);
  });
});
