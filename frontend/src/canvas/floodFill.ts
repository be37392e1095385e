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

/**
 * Breadth-first 4-connected fill from (sx, sy). Returns indexes y * gridWidth + x of the pixels that
 * painting `value` (0 erase, 255 restore) would change.
 */
export function selectionPreview(input: SelectionInput, sx: number, sy: number, tolerance: number, value: number): Uint32Array {
  const { gridWidth: W, gridHeight: H, original } = input;
  if (W <= 0 || H <= 0 || sx < 0 || sy < 0 || sx >= W || sy >= H || original.width <= 0 || original.height <= 0) {
    return new Uint32Array(0);
  }
  const limit = (tolerance / 100) * MAX_DISTANCE;
  const limit2 = limit * limit;
  const sxo = original.width / W;
  const syo = original.height / H;
  // Scale grid positions to the decoded image, rounding; clamp for safety.
  const origIndex = (x: number, y: number): number => {
    const u = Math.min(original.width - 1, Math.round(x * sxo));
    const v = Math.min(original.height - 1, Math.round(y * syo));
    return (v * original.width + u) * 4;
  };
  const d = original.data;
  const s0 = origIndex(sx, sy);
  const r0 = d[s0]!;
  const g0 = d[s0 + 1]!;
  const b0 = d[s0 + 2]!;

  const prod = input.product;
  const pw = input.productWidth;
  const ph = input.productHeight;
  const pScaleX = prod && pw > 0 ? prod.width / pw : 0;
  const pScaleY = prod && ph > 0 ? prod.height / ph : 0;
  const inside = (x: number, y: number): boolean => {
    if (!prod || pw <= 0 || ph <= 0) return false;
    const lx = x - input.cropOffsetX;
    const ly = y - input.cropOffsetY;
    if (lx < 0 || ly < 0 || lx >= pw || ly >= ph) return false;
    const u = Math.min(prod.width - 1, Math.round(lx * pScaleX));
    const v = Math.min(prod.height - 1, Math.round(ly * pScaleY));
    return prod.data[(v * prod.width + u) * 4 + 3]! > 0;
  };
  const erase = value === 0;

  const seen = new Uint8Array(W * H);
  const queue = new Uint32Array(W * H);
  let head = 0;
  let tail = 0;
  const out: number[] = [];
  const start = sy * W + sx;
  seen[start] = 1;
  queue[tail++] = start;
  while (head < tail) {
    const i = queue[head++]!;
    const x = i % W;
    const y = (i - x) / W;
    const o = origIndex(x, y);
    const dr = d[o]! - r0;
    const dg = d[o + 1]! - g0;
    const db = d[o + 2]! - b0;
    if (dr * dr + dg * dg + db * db > limit2) continue;
    if (inside(x, y) === erase) out.push(i);
    if (x > 0 && !seen[i - 1]) { seen[i - 1] = 1; queue[tail++] = i - 1; }
    if (x < W - 1 && !seen[i + 1]) { seen[i + 1] = 1; queue[tail++] = i + 1; }
    if (y > 0 && !seen[i - W]) { seen[i - W] = 1; queue[tail++] = i - W; }
    if (y < H - 1 && !seen[i + W]) { seen[i + W] = 1; queue[tail++] = i + W; }
  }
  return Uint32Array.from(out);
}
