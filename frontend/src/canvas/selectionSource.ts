// The pixels a colour selection reads, decoded once per pair of layer images.

import type { PreviewLayers } from "../studio/layers";
import { pixelsOf } from "./draw";
import type { SelectionInput } from "./floodFill";
import type { LayerImages } from "./layerImages";

export function createSelectionSource(): (images: LayerImages, layers: PreviewLayers) => SelectionInput | null {
  let decoded: { key: string; original: ImageData | null; product: ImageData | null } = { key: "", original: null, product: null };
  return (images, layers) => {
    const grid = layers.maskGrid;
    if (!images.original || !layers.originalDims || !grid) return null;
    const key = `${layers.originalBase64?.length}:${layers.productBase64?.length}:${layers.originalBase64?.slice(-32)}:${layers.productBase64?.slice(-32)}`;
    if (decoded.key !== key) {
      // The cut-out is read at the decoded original's scale: a full-size cut-out would cost a full-size read.
      const k = Math.min(1, images.original.naturalWidth / layers.originalDims.width);
      const product = images.product && layers.maskAvailable ? pixelsOf(images.product, grid.width * k, grid.height * k) : null;
      decoded = { key, original: pixelsOf(images.original), product };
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
