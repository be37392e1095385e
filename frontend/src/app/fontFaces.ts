// The page's font faces looked up ahead, one per frame. The window's web view asks fontconfig for a size and weight
// the first time a layout uses it (5-15 ms each), inside whichever render first shows it: the editing screen, built
// when photos are added, uses several new ones at once.

import { useSyncExternalStore } from "react";

export interface Face {
  px: number;
  weight: number;
}

// The sizes most screens use come first.
const FIRST = [14, 12, 16, 20, 10];
// Large screens wait for the faces of the first two sizes, for at most this long.
const COMMON = FIRST.slice(0, 2);
const COMMON_WAIT_MS = 600;

let commonLookedUp = true;
const waiting = new Set<() => void>();
function setCommon(done: boolean) {
  if (commonLookedUp === done) return;
  commonLookedUp = done;
  for (const f of [...waiting]) f();
}

/** False while the faces of the sizes most screens use are still being looked up: a screen built then would look
 * them up in its own first frame, on top of its layout and paint. */
export function useCommonFaces(): boolean {
  return useSyncExternalStore(
    (f) => {
      waiting.add(f);
      return () => void waiting.delete(f);
    },
    () => commonLookedUp,
  );
}

/** The faces of the absolute sizes and numeric weights the style sheets declare (rem at `rootPx`); relative sizes
 * and keywords follow their parent and add none. */
export function facesOf(sizes: readonly string[], weights: readonly string[], rootPx = 16): Face[] {
  const px = new Set<number>([rootPx]);
  for (const s of sizes) {
    const m = /^(\d*\.?\d+)(px|rem)$/.exec(s.trim());
    if (!m) continue;
    const v = Number(m[1]) * (m[2] === "rem" ? rootPx : 1);
    if (v > 0) px.add(Math.round(v * 100) / 100);
  }
  const w = new Set<number>([400]);
  for (const s of weights) if (/^[1-9]00$/.test(s.trim())) w.add(Number(s));
  const rank = (v: number) => (FIRST.includes(v) ? FIRST.indexOf(v) : FIRST.length);
  const bySize = [...px].sort((a, b) => rank(a) - rank(b) || a - b);
  const byWeight = [...w].sort((a, b) => a - b);
  return bySize.flatMap((size) => byWeight.map((weight) => ({ px: size, weight })));
}

function declared(doc: Document): { sizes: string[]; weights: string[] } {
  const sizes: string[] = [];
  const weights: string[] = [];
  const walk = (rules: CSSRuleList) => {
    for (const rule of Array.from(rules)) {
      if ("style" in rule) {
        const style = (rule as CSSStyleRule).style;
        const size = style.getPropertyValue("font-size");
        const weight = style.getPropertyValue("font-weight");
        if (size) sizes.push(size);
        if (weight) weights.push(weight);
      }
      if ("cssRules" in rule) walk((rule as CSSGroupingRule).cssRules);
    }
  };
  for (const sheet of Array.from(doc.styleSheets)) {
    try {
      walk(sheet.cssRules);
    } catch {
      // A sheet of another origin cannot be read; it sets none of the page's faces.
    }
  }
  return { sizes, weights };
}

/** From a task after the caller's, adds a hidden line in each face of the page's style sheets, one face per frame
 * (laid out with the frame, never forcing a layout of its own), then takes the lines away. */
export function lookUpFacesAhead(doc: Document, next: (step: () => void) => void = (step) => void requestAnimationFrame(step)): void {
  let faces: Face[] = [];
  let common = 0;
  const box = doc.createElement("div");
  let i = 0;
  setCommon(false);
  setTimeout(() => setCommon(true), COMMON_WAIT_MS);
  const step = () => {
    // Each line is laid out in the frame after the step that added it, before the next step.
    if (i >= common) setCommon(true);
    const face = faces[i++];
    if (!face) {
      box.remove();
      return;
    }
    const line = doc.createElement("span");
    line.style.fontSize = `${face.px}px`;
    line.style.fontWeight = String(face.weight);
    line.textContent = "Ag";
    box.appendChild(line);
    next(step);
  };
  // The style sheets are read in a task of their own, after the one that starts the page.
  setTimeout(() => {
    const { sizes, weights } = declared(doc);
    faces = facesOf(sizes, weights, parseFloat(getComputedStyle(doc.documentElement).fontSize) || 16);
    common = faces.filter((f) => COMMON.includes(f.px)).length;
    box.setAttribute("aria-hidden", "true");
    box.style.cssText = "position:fixed;left:-10000px;top:0;visibility:hidden;pointer-events:none;white-space:nowrap";
    doc.body.appendChild(box);
    next(step);
  }, 0);
}
