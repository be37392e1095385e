// The page's font faces looked up ahead, one per frame. The window's web view asks fontconfig for a size and weight
// the first time a layout uses it (5-15 ms each), inside whichever render first shows it: the editing screen, built
// when photos are added, uses several new ones at once.

export interface Face {
  px: number;
  weight: number;
}

// The sizes most screens use come first.
const FIRST = [14, 12, 16, 20, 10];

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
        if (style.fontSize) sizes.push(style.fontSize);
        if (style.fontWeight) weights.push(style.fontWeight);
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
  const box = doc.createElement("div");
  let i = 0;
  const step = () => {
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
    box.setAttribute("aria-hidden", "true");
    box.style.cssText = "position:fixed;left:-10000px;top:0;visibility:hidden;pointer-events:none;white-space:nowrap";
    doc.body.appendChild(box);
    next(step);
  }, 0);
}
