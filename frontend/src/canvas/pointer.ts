// What a drag or a wheel turn changes in the configuration.

import type { EditConfig } from "../settings";
import { dragBackground, dragProduct, wheelBackground, wheelProduct, type ActiveLayer, type Size } from "./geometry";

export interface LayerPlace {
  config: EditConfig;
  isImageBg: boolean;
  frame: Size | null;
  display: Size;
  /** the background photo's native size, when known */
  bgNative: Size | null;
}

/** Shift works the other layer. */
export const layerFor = (shift: boolean, active: ActiveLayer): ActiveLayer => (shift ? (active === "product" ? "background" : "product") : active);

export function wheelChange(p: LayerPlace, layer: ActiveLayer, delta: number): Partial<EditConfig> | null {
  if (layer === "product") return { productTransform: wheelProduct(p.config.productTransform, delta) };
  if (!p.isImageBg || !p.frame) return null;
  const native = p.bgNative ?? p.display;
  return { background: { ...p.config.background, imageTransform: wheelBackground(p.config.background.imageTransform, delta, native, p.frame) } };
}

export function dragChange(p: LayerPlace, layer: ActiveLayer, dx: number, dy: number): Partial<EditConfig> | null {
  if (dx === 0 && dy === 0) return null;
  if (layer === "product") return { productTransform: dragProduct(p.config.productTransform, dx, dy, p.display) };
  if (!p.frame) return null;
  const native = p.bgNative ?? p.display;
  return { background: { ...p.config.background, imageTransform: dragBackground(p.config.background.imageTransform, dx, dy, native, p.frame, p.display) } };
}
