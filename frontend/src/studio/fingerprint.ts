// Fingerprint of the configuration keys that need the back end's pipeline. Fill, presets, placement
// and rotation are composed on the page (or have their own command), so they are left out; except that a gradient
// or texture background is rendered by the back end in the frame's shape, so there the presets count, and a shadow
// is cast by the back end from the turned product with the light fixed, so with a shadow on the rotation counts.

const IGNORED = new Set(["smartUpscale", "productFillPercent", "cropPresets", "customPreset", "productTransform", "sourceRotation"]);
const FRAME_SHAPED = new Set(["gradient", "preset"]);

function canonical(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(value).sort()) {
      const v = (value as Record<string, unknown>)[k];
      if (v !== undefined) out[k] = canonical(v);
    }
    return out;
  }
  return value;
}

export function configFingerprint(config: object): string {
  const rest: Record<string, unknown> = {};
  const bgType = (config as { background?: { bgType?: unknown } }).background?.bgType;
  const frameShaped = typeof bgType === "string" && FRAME_SHAPED.has(bgType);
  const shadowType = (config as { shadow?: { shadowType?: unknown } }).shadow?.shadowType;
  if (typeof shadowType === "string" && shadowType !== "off") {
    const turn = (config as { productTransform?: { rotation?: unknown } }).productTransform?.rotation;
    if (typeof turn === "number" && turn !== 0) rest.productRotation = turn;
  }
  for (const [k, v] of Object.entries(config)) {
    if (frameShaped && (k === "cropPresets" || k === "customPreset")) {
      rest[k] = v;
      continue;
    }
    if (IGNORED.has(k)) continue;
    if (k === "background" && v && typeof v === "object") {
      const { imageTransform: _drop, ...bg } = v as Record<string, unknown>;
      rest[k] = bg;
    } else rest[k] = v;
  }
  return JSON.stringify(canonical(rest));
}
