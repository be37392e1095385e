import { describe, expect, it } from 'vitest';
import { selectionPixels, selectionPreview, type Pixels, type SelectionInput } from './floodFill';

// Rows of single-letter colours: A black, B near-black, W white, R red.
const COLOURS: Record<string, [number, number, number]> = { A: [0, 0, 0], B: [20, 20, 20], W: [255, 255, 255], R: [255, 0, 0] };
function image(rows: string[], alphaRows?: string[]): Pixels {
  const h = rows.length;
  const w = rows[0]!.length;
  const data = new Uint8ClampedArray(w * h * 4);
  rows.forEach((row, y) =>
    [...row].forEach((c, x) => {
      const o = (y * w + x) * 4;
      data.set(COLOURS[c] ?? [0, 0, 0], o);
      data[o + 3] = alphaRows ? (alphaRows[y]![x] === '#' ? 255 : 0) : 255;
    }),
  );
  return { width: w, height: h, data };
}

const photo = ['AAWA', 'ABWA', 'WWWA', 'AARA'];
function input(over: Partial<SelectionInput> = {}): SelectionInput {
  return {
    gridWidth: 4,
    gridHeight: 4,
    original: image(photo),
    product: null,
    productWidth: 0,
    productHeight: 0,
    cropOffsetX: 0,
    cropOffsetY: 0,
    ...over,
  };
}
const sorted = (m: { matched: Uint32Array }) => [...m.matched].sort((x, y) => x - y);

describe('selectionPreview', () => {
  it.each([
    ['tolerance 0 matches only the exact colour, 4-connected', 0, 0, 0, [0, 1, 4]],
    ['a small tolerance takes the near-black pixel too', 0, 0, 10, [0, 1, 4, 5]],
    ['no diagonal steps: the right column is its own region', 3, 0, 0, [3, 7, 11, 15]],
    ['the whole grid at tolerance 100 from near-black', 1, 1, 100, [...Array(16).keys()]],
    ['pure white lies just beyond 441.67 of pure black', 0, 0, 100, [0, 1, 4, 5]],
  ])('%s', (_n, x, y, tol, want) => {
    // restore over an empty mask: every pixel within reach is matched
    expect(sorted(selectionPreview(input(), x, y, tol, 255))).toEqual(want);
  });

  it('skips pixels that painting would not change, but still expands through them', () => {
    // Product of 2x2 at offset (0,0) covering the top-left block, opaque except (1,1).
    const product = image(['AA', 'AA'], ['##', '#.']);
    const withMask = input({ product, productWidth: 2, productHeight: 2 });
    // Erase: only pixels inside the cut-out; (1,1) is outside (alpha 0).
    expect(sorted(selectionPreview(withMask, 0, 0, 10, 0))).toEqual([0, 1, 4]);
    // Restore: only outside pixels; the fill passes through the inside block to reach (1,1).
    expect(sorted(selectionPreview(withMask, 0, 0, 10, 255))).toEqual([5]);
  });

  it('reads the product through the crop offset and treats out-of-box pixels as outside', () => {
    const product = image(['A'], ['#']);
    const shifted = input({ product, productWidth: 1, productHeight: 1, cropOffsetX: 3, cropOffsetY: 3 });
    // Only (3,3) is inside: erase from the black right column matches nothing else.
    expect(sorted(selectionPreview(shifted, 3, 0, 0, 0))).toEqual([15]);
  });

  it('walks the decoded image when it is coarser than the grid, reading the cut-out at each cell', () => {
    // 8x8 grid over the 4x4 decoded photo: each preview pixel covers 2x2 grid cells; a grid sample maps to its cell.
    const r = selectionPreview(input({ gridWidth: 8, gridHeight: 8 }), 1, 3, 0, 255);
    expect([r.width, r.height]).toEqual([4, 4]);
    expect(sorted(r)).toEqual([0, 1, 4]);
    // A 2x2-grid cut-out at offset (2,2) is preview cell (1,1): erase from near-black matches that cell only.
    const product = image(['AA', 'AA'], ['##', '##']);
    const cut = input({ gridWidth: 8, gridHeight: 8, product, productWidth: 2, productHeight: 2, cropOffsetX: 2, cropOffsetY: 2 });
    expect(sorted(selectionPreview(cut, 0, 0, 10, 0))).toEqual([5]);
  });

  it('gives nothing for a start outside the grid', () => {
    expect(selectionPreview(input(), 4, 0, 50, 255).matched.length).toBe(0);
    expect(selectionPreview(input(), -1, 0, 50, 255).matched.length).toBe(0);
  });
});

describe('selectionPixels', () => {
  it.each([
    ['erase tints red', true, [255, 0, 0, 100]],
    ['restore tints green', false, [0, 200, 0, 100]],
  ])('%s the matched pixels and leaves the rest clear', (_n, erase, tint) => {
    // The fill's own result on the fixture, drawn as the overlay.
    const mask = selectionPreview(input(), 0, 0, 10, 255);
    const px = selectionPixels(mask, erase as boolean);
    expect(px.length).toBe(16 * 4);
    const rows = [...Array(16).keys()].map((i) => [...px.subarray(i * 4, i * 4 + 4)]);
    expect(rows).toEqual([...Array(16).keys()].map((i) => ([0, 1, 4, 5].includes(i) ? tint : [0, 0, 0, 0])));
  });
});
