// The pixels a colour selection reads, decoded once per pair of layer images.

import type { PreviewLayers } from "../studio/layers";
import { pixelsOf } from "./draw";
import type { SelectionInput } from "./floodFill";
import type { LayerImages } from "./layerImages";

/** Longest side of the grid a colour selection is previewed on: the fill's cost follows its area, and the canvas
 * shows the photo at about this size. The back end applies the selection at full size. */
export const SELECTION_GRID_MAX = 1024;

/** Part of a selection's pixels, read on its own (the two reads are the costly part of a first press). */
export type SelectionPart = "original" | "product";

/** The pixels for a colour selection; with `only`, reads that part ahead of the press and gives null. */
export function createSelectionSource(): (images: LayerImages, layers: PreviewLayers, only?: SelectionPart) => SelectionInput | null {
  const decoded: { original: { key: string; data: ImageData } | null; product: { key: string; data: ImageData | null } | null } = { original: null, product: null };
  return (images, layers, only) => {
    const grid = layers.maskGrid;
    if (!images.original || !layers.originalDims || !grid) return null;
    const { width: w, height: h } = images.original;
    const fit = Math.min(1, SELECTION_GRID_MAX / Math.max(w, h));
    const originalKey = `${layers.originalBase64?.length}:${layers.originalBase64?.slice(-32)}:${w}x${h}`;
    const productKey = `${originalKey}:${layers.productBase64?.length}:${layers.productBase64?.slice(-32)}:${layers.rawProduct?.token}:${layers.maskAvailable}:${grid.width}x${grid.height}`;
    if (only !== "product" && decoded.original?.key !== originalKey) decoded.original = { key: originalKey, data: pixelsOf(images.original, w * fit, h * fit) };
    if (only !== "original" && decoded.product?.key !== productKey) {
      // The cut-out is read at the original's scale: a full-size cut-out would cost a full-size read.
      const k = Math.min(1, (w * fit) / layers.originalDims.width);
      decoded.product = { key: productKey, data: images.product && layers.maskAvailable ? pixelsOf(images.product, grid.width * k, grid.height * k) : null };
    }
    if (only || !decoded.original) return null;
    return {
      gridWidth: layers.originalDims.width,
      gridHeight: layers.originalDims.height,
      original: decoded.original.data,
      product: decoded.product!.data,
      productWidth: grid.width,
      productHeight: grid.height,
      cropOffsetX: layers.cropOffset?.x ?? 0,
      cropOffsetY: layers.cropOffset?.y ?? 0,
    };
  };
}
