export const TIPS: readonly string[] = [
  "Save exports to your Google Drive folder for automatic sync across devices.",
  "Amazon requires pure white backgrounds (#FFFFFF) on main listing images.",
  "Process All applies each image's individual settings, not just the current one.",
  "Press 1 or 2 to switch between Product and Background layers.",
  "Hold Shift while dragging to move the other layer.",
  "Use the scroll wheel over the canvas to scale the active layer.",
  "Apply to All copies your current settings to every loaded image.",
  "Etsy recommends a 5:4 aspect ratio — select the Etsy preset for automatic cropping.",
  "JPEG quality above 85 is usually indistinguishable from PNG for product photos.",
  "You can drag and drop multiple images at once to add them all.",
  "Lighting correction fixes yellow tint from indoor lighting automatically.",
  "Use keyboard shortcuts: Ctrl+E to export, Ctrl+Shift+E to export all.",
  "Photos never leave your computer — all processing runs locally on your GPU.",
  "Higher shadow opacity works well for dark products on white backgrounds.",
  "eBay, Poshmark, and Mercari all use 1:1 square images for listings.",
  "The X button on thumbnails removes an image without affecting others.",
  "Use the Erase brush in Preview mode to clean up background removal edges.",
  "Smart brush snaps to product edges automatically — try it near tricky boundaries.",
  "Press V to toggle the red mask overlay and see exactly what's been erased.",
];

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
export function tipSource(random: () => number = Math.random, tips: readonly string[] = TIPS): () => string {
  let deck: string[] = [];
  return () => {
    if (deck.length === 0) deck = shuffled(tips, random);
    return deck.pop() as string;
  };
}
