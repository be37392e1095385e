// Ranges of every numeric control and the commit rule of the number field.

export interface Range {
  min: number;
  max: number;
  suffix: string;
}

export const RANGES = {
  gradientAngle: { min: 0, max: 360, suffix: '°' },
  shadowIntensity: { min: 10, max: 80, suffix: '%' },
  softness: { min: 0, max: 100, suffix: '' },
  lightAngleRealistic: { min: 0, max: 360, suffix: '°' },
  shadowDistance: { min: 0, max: 40, suffix: 'px' },
  lightAngleFloor: { min: 0, max: 180, suffix: '°' },
  lightHeight: { min: 15, max: 80, suffix: '°' },
  lightingIntensity: { min: 0, max: 100, suffix: '%' },
  productFill: { min: 5, max: 100, suffix: '%' },
  quality: { min: 1, max: 100, suffix: '' },
  productScale: { min: 50, max: 200, suffix: '%' },
  backgroundScale: { min: 10, max: 400, suffix: '%' },
  rotation: { min: -180, max: 180, suffix: '°' },
  customSide: { min: 100, max: 10000, suffix: '' },
  brushSize: { min: 2, max: 100, suffix: 'px' },
  tolerance: { min: 0, max: 100, suffix: '' },
} as const satisfies Record<string, Range>;

/**
 * The value a typed text commits to, or null when nothing changes: empty or non-numeric text keeps
 * the old value; any number is rounded and clamped.
 */
export function commitNumber(text: string, value: number, min: number, max: number): number | null {
  const t = text.trim();
  if (t === '') return null;
  const n = Number(t);
  if (!Number.isFinite(n)) return null;
  const v = Math.min(max, Math.max(min, Math.round(n)));
  return v === value ? null : v;
}

/** Field width in characters: the longer of min and max, plus one. */
export function fieldWidth(min: number, max: number): number {
  return Math.max(String(min).length, String(max).length) + 1;
}
