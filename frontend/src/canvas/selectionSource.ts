// The pixels a colour selection reads, decoded once per pair of layer images.

import type { PreviewLayers } from "../studio/layers";
import { pixelsOf } from "./draw";
import type { SelectionInput } from "./floodFill";
import type { LayerImages } from "./layerImages";

/** Longest side of the grid a colour selection is previewed on: the fill's cost follows its area, and the canvas
 * shows the photo at about this size. The back end applies the selection at full size. */
export const SELECTION_GRID_MAX = 1024;

export function createSelectionSource(): (images: LayerImages, layers: PreviewLayers) => SelectionInput | null {
  let decoded: { key: string; original: ImageData | null; product: ImageData | null } = { key: "", original: null, product: null };
  return (images, layers) => {
    const grid = layers.maskGrid;
    if (!images.original || !layers.originalDims || !grid) return null;
    const key = `${layers.originalBase64?.length}:${layers.productBase64?.length}:${layers.originalBase64?.slice(-32)}:${layers.productBase64?.slice(-32)}:${layers.rawProduct?.token}`;
    if (decoded.key !== key) {
      const { width: w, height: h } = images.original;
      const fit = Math.min(1, SELECTION_GRID_MAX / Math.max(w, h));
      // The cut-out is read at the original's scale: a full-size cut-out would cost a full-size read.
      const k = Math.min(1, (w * fit) / layers.originalDims.width);
      const product = images.product && layers.maskAvailable ? pixelsOf(images.product, grid.width * k, grid.height * k) : null;
      decoded = { key, original: pixelsOf(images.original, w * fit, h * fit), product };
    }
    if (!decoded.original) return null;
    return {
      gridWidth: layers.originalDims.width,
      gridHeight: layers.originalDims.height,
      original: decoded.original,
      product: decoded.product,
      productWidth: grid.width,
      productHeight: grid.height,
      cropOffsetX: layers.cropOffset?.x ?? 0,
      cropOffsetY: layers.cropOffset?.y ?? 0,
    };
  };
}
