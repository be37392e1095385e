// Page-side preview of a colour selection: which original pixels a fill from one sample would change.

export interface Pixels {
  width: number;
  height: number;
  /** RGBA, row-major */
  data: Uint8ClampedArray;
}

export interface SelectionInput {
  /** grid of the original photo as the back end reports it */
  gridWidth: number;
  gridHeight: number;
  /** decoded original (any size; sampled by scaling) */
  original: Pixels;
  /** decoded product layer, or null while not decoded */
  product: Pixels | null;
  /** product layer size in grid pixels and its position in the original */
  productWidth: number;
  productHeight: number;
  cropOffsetX: number;
  cropOffsetY: number;
}

const MAX_DISTANCE = 441.67;

/** The pixels a selection would change, on a preview grid that covers the whole original. */
export interface SelectionMask {
  width: number;
  height: number;
  /** indexes v * width + u of the preview grid */
  matched: Uint32Array;
}

const EMPTY: SelectionMask = { width: 0, height: 0, matched: new Uint32Array(0) };

/**
 * Breadth-first 4-connected fill from grid pixel (sx, sy), walked on the decoded original's resolution (never
 * finer than the grid), so a 24 MP photo costs what its display copy costs. Matched are the preview pixels
 * that painting `value` (0 erase, 255 restore) would change.
 */
export function selectionPreview(input: SelectionInput, sx: number, sy: number, tolerance: number, value: number): SelectionMask {
  const { gridWidth: W, gridHeight: H, original } = input;
  if (W <= 0 || H <= 0 || sx < 0 || sy < 0 || sx >= W || sy >= H || original.width <= 0 || original.height <= 0) return EMPTY;
  const gw = Math.min(W, original.width);
  const gh = Math.min(H, original.height);
  // Grid pixels per preview pixel, and decoded pixels per preview pixel.
  const kx = W / gw;
  const ky = H / gh;
  const ox = original.width / gw;
  const oy = original.height / gh;
  const limit = (tolerance / 100) * MAX_DISTANCE;
  const limit2 = limit * limit;
  // Where each preview column and row reads the decoded original, and whether its centre lies in the cut-out's
  // columns and rows: looked up, not computed, per pixel.
  const colAt = new Int32Array(gw);
  for (let u = 0; u < gw; u++) colAt[u] = Math.min(original.width - 1, Math.round(u * ox)) * 4;
  const rowAt = new Int32Array(gh);
  for (let v = 0; v < gh; v++) rowAt[v] = Math.min(original.height - 1, Math.round(v * oy)) * original.width * 4;
  const d = original.data;
  const s0 = rowAt[Math.min(gh - 1, Math.floor(sy / ky))]! + colAt[Math.min(gw - 1, Math.floor(sx / kx))]!;
  const r0 = d[s0]!;
  const g0 = d[s0 + 1]!;
  const b0 = d[s0 + 2]!;

  const prod = input.product;
  const pw = input.productWidth;
  const ph = input.productHeight;
  const pScaleX = prod && pw > 0 ? prod.width / pw : 0;
  const pScaleY = prod && ph > 0 ? prod.height / ph : 0;
  // The cut-out's pixel under the centre of each preview column and row, -1 outside it.
  const prodCol = new Int32Array(gw).fill(-1);
  const prodRow = new Int32Array(gh).fill(-1);
  if (prod && pw > 0 && ph > 0) {
    for (let u = 0; u < gw; u++) {
      const lx = Math.floor((u + 0.5) * kx) - input.cropOffsetX;
      if (lx >= 0 && lx < pw) prodCol[u] = Math.min(prod.width - 1, Math.floor(lx * pScaleX));
    }
    for (let v = 0; v < gh; v++) {
      const ly = Math.floor((v + 0.5) * ky) - input.cropOffsetY;
      if (ly >= 0 && ly < ph) prodRow[v] = Math.min(prod.height - 1, Math.floor(ly * pScaleY)) * prod.width;
    }
  }
  const pd = prod ? prod.data : null;
  const erase = value === 0;

  // Breadth-first over the preview grid.
  const n = gw * gh;
  const seen = new Uint8Array(n);
  const queue = new Uint32Array(n);
  const out = new Uint32Array(n);
  let found = 0;
  let head = 0;
  let tail = 0;
  const start = Math.min(gh - 1, Math.floor(sy / ky)) * gw + Math.min(gw - 1, Math.floor(sx / kx));
  seen[start] = 1;
  queue[tail++] = start;
  while (head < tail) {
    const i = queue[head++]!;
    const v = Math.floor(i / gw);
    const u = i - v * gw;
    const o = rowAt[v]! + colAt[u]!;
    const dr = d[o]! - r0;
    const dg = d[o + 1]! - g0;
    const db = d[o + 2]! - b0;
    if (dr * dr + dg * dg + db * db > limit2) continue;
    // Inside the cut-out: the centre's cut-out pixel is opaque at all.
    const x = prodCol[u]!;
    const y = prodRow[v]!;
    const inside = pd !== null && x >= 0 && y >= 0 && pd[(y + x) * 4 + 3]! > 0;
    if (inside === erase) out[found++] = i;
    if (u > 0 && !seen[i - 1]) { seen[i - 1] = 1; queue[tail++] = i - 1; }
    if (u < gw - 1 && !seen[i + 1]) { seen[i + 1] = 1; queue[tail++] = i + 1; }
    if (v > 0 && !seen[i - gw]) { seen[i - gw] = 1; queue[tail++] = i - gw; }
    if (v < gh - 1 && !seen[i + gw]) { seen[i + gw] = 1; queue[tail++] = i + gw; }
  }
  return { width: gw, height: gh, matched: out.slice(0, found) };
}

/** The selection's overlay pixels (RGBA, the mask's size): the matched pixels tinted red to erase, green to
 * restore, the rest clear. */
export function selectionPixels(mask: SelectionMask, erase: boolean): Uint8ClampedArray {
  const data = new Uint8ClampedArray(mask.width * mask.height * 4);
  // One 32-bit store per pixel, in the platform's byte order.
  const tint = new Uint8ClampedArray(erase ? [255, 0, 0, 100] : [0, 200, 0, 100]);
  const word = new Uint32Array(tint.buffer)[0]!;
  const px = new Uint32Array(data.buffer);
  const m = mask.matched;
  for (let k = 0; k < m.length; k++) px[m[k]!] = word;
  return data;
}
