import { createContext, useContext } from "react";

export interface Tip {
  text: string;
  /** names something only Studio Mode has */
  studio?: true;
  /** true only where the models run on this processor */
  runsOn?: "gpu" | "cpu";
}

// Only tips that hold for this build: no keys without a handler, no tools the page lacks.
export const TIP_ROWS: readonly Tip[] = [
  { text: "Save exports to your Google Drive folder for automatic sync across devices." },
  { text: "Amazon requires pure white backgrounds (#FFFFFF) on main listing images." },
  { text: "Process All applies each image's individual settings, not just the current one.", studio: true },
  { text: "Press 1 or 2 to switch between Product and Background layers.", studio: true },
  { text: "Hold Shift while dragging to move the other layer.", studio: true },
  { text: "Use the scroll wheel over the canvas to scale the active layer.", studio: true },
  { text: "Apply to All copies your current settings to every loaded image.", studio: true },
  { text: "JPEG quality above 85 is usually indistinguishable from PNG for product photos." },
  { text: "You can drag and drop multiple images at once to add them all." },
  { text: "Lighting correction fixes yellow tint from indoor lighting automatically.", studio: true },
  { text: "Photos never leave your computer — all processing runs locally on your GPU.", runsOn: "gpu" },
  { text: "Photos never leave your computer — all processing runs locally.", runsOn: "cpu" },
  { text: "Higher shadow opacity works well for dark products on white backgrounds.", studio: true },
  { text: "eBay, Poshmark, and Mercari all use 1:1 square images for listings." },
  { text: "The X button on thumbnails removes an image without affecting others." },
  { text: "Use the Erase brush in Preview mode to clean up background removal edges.", studio: true },
];

export interface TipScope {
  mode: "studio" | "quick";
  /** the models run on the GPU */
  gpu: boolean;
}

/** The tips that are true in this mode on this machine. */
export function tipsFor(scope: TipScope, rows: readonly Tip[] = TIP_ROWS): string[] {
  return rows
    .filter((t) => (!t.studio || scope.mode === "studio") && (!t.runsOn || (t.runsOn === "gpu") === scope.gpu))
    .map((t) => t.text);
}

// Until the shell says otherwise: the narrowest scope, so no tip can be untrue.
export const TipScopeContext = createContext<TipScope>({ mode: "quick", gpu: false });
export const useTipScope = (): TipScope => useContext(TipScopeContext);

// Fisher–Yates with a uniform source in [0, 1).
export function shuffled<T>(items: readonly T[], random: () => number = Math.random): T[] {
  const a = [...items];
  for (let i = a.length - 1; i > 0; i--) {
    const j = Math.min(i, Math.floor(random() * (i + 1)));
    [a[i], a[j]] = [a[j] as T, a[i] as T];
  }
  return a;
}

// Takes tips from the end of a shuffled copy, reshuffling a fresh copy when it runs out.
export function tipSource(tips: readonly string[], random: () => number = Math.random): () => string {
  let deck: string[] = [];
  return () => {
    if (deck.length === 0) deck = shuffled(tips, random);
    return deck.pop() as string;
  };
}
