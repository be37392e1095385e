import { describe, expect, it } from "vitest";
import { facesOf } from "./fontFaces";

const label = (faces: { px: number; weight: number }[]) => faces.map((f) => `${f.px}/${f.weight}`);

describe("facesOf", () => {
  it("takes absolute sizes in px and rem and numeric weights; relative sizes and keywords add none", () => {
    const sizes = ["14px", ".75rem", "0.875rem", "1em", "80%", "inherit", "larger", " 9px "];
    const weights = ["600", "bolder", "inherit", "500", "normal"];
    expect(label(facesOf(sizes, weights))).toEqual(
      ["14/400", "14/500", "14/600", "12/400", "12/500", "12/600", "16/400", "16/500", "16/600", "9/400", "9/500", "9/600"],
    );
  });

  it("counts rem at the root's size, which is always a face in the normal weight", () => {
    expect(label(facesOf(["1rem", "2rem"], [], 10))).toEqual(["20/400", "10/400"]);
    expect(label(facesOf([], []))).toEqual(["16/400"]);
  });

  it("gives each face once, the common sizes first and the rest from the smallest", () => {
    const faces = facesOf(["24px", "8px", "1.5rem", "20px", "12px", "11px", "12px"], ["700", "700"]);
    expect(label(faces)).toEqual(["12/400", "12/700", "16/400", "16/700", "20/400", "20/700", "8/400", "8/700", "11/400", "11/700", "24/400", "24/700"]);
  });
});
