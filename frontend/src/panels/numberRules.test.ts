import { describe, expect, it } from 'vitest';
import { RANGES, commitNumber, fieldWidth } from './numberRules';

describe('commitNumber', () => {
  const q = RANGES.quality;
  it.each([
    ['250 on Quality', q, '250', 85, 100],
    ['0 on Quality', q, '0', 85, 1],
    ['rounds', q, ' 42.6 ', 85, 43],
    ['negative rotation', RANGES.rotation, '-200', 0, -180],
    ['letters', q, 'abc', 85, null],
    ['empty', q, '   ', 85, null],
    ['infinity', q, 'Infinity', 85, null],
    ['unchanged value', q, '85', 85, null],
    ['unchanged after clamping', q, '900', 100, null],
  ])('%s', (_n, r, text, value, want) => {
    expect(commitNumber(text, value, r.min, r.max)).toBe(want);
  });

  it('clamps a custom canvas side into its hinted range', () => {
    const { min, max } = RANGES.customSide;
    expect(commitNumber('0', 1000, min, max)).toBe(100);
    expect(commitNumber('99999', 1000, min, max)).toBe(10000);
    expect(commitNumber('1234.5', 1000, min, max)).toBe(1235);
  });
});

describe('fieldWidth', () => {
  it.each([
    [1, 100, 4],
    [-180, 180, 5],
    [100, 10000, 6],
    [0, 40, 3],
  ])('%d..%d is %d characters', (min, max, want) => {
    expect(fieldWidth(min, max)).toBe(want);
  });
});
