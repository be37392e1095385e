// The layer images of a preview, decoded once per change of their text.

import { useEffect, useRef, useState } from "react";
import { layerSrc, type PreviewLayers } from "../studio/layers";

// Decoded bitmaps: drawing one into the canvas never decodes on the page's thread.
export interface LayerImages {
  product: ImageBitmap | null;
  shadow: ImageBitmap | null;
  background: ImageBitmap | null;
  original: ImageBitmap | null;
  /** the layers these images belong to */
  layers: PreviewLayers | null;
}

const NONE: LayerImages = { product: null, shadow: null, background: null, original: null, layers: null };
const SLOTS = ["product", "shadow", "background", "original"] as const;
type Slot = (typeof SLOTS)[number];

/** Loads and decodes an image off the page's thread where the browser can, into a bitmap the canvas draws as it
 *  is (an image element would be decoded again, on the page's thread, by the canvas that draws it). */
function loadImage(src: string): Promise<ImageBitmap | null> {
  const img = new Image();
  img.src = src;
  return img.decode().then(
    () => createImageBitmap(img).catch(() => null),
    () => null,
  );
}

/** Decodes each layer image once per change of its text (an unchanged text reuses the decoded image);
 *  the images arrive together with the layers they belong to, and older loads are discarded. */
export function useLayerImages(layers: PreviewLayers): LayerImages {
  const [loaded, setLoaded] = useState<LayerImages>(NONE);
  const generation = useRef(0);
  const cache = useRef<Partial<Record<Slot, { text: string; image: Promise<ImageBitmap | null> }>>>({});
  useEffect(() => {
    const gen = ++generation.current;
    const texts: Record<Slot, string | null> = {
      product: layers.productBase64,
      shadow: layers.shadowBase64,
      background: layers.backgroundBase64,
      original: layers.originalBase64,
    };
    const images = SLOTS.map((slot) => {
      const text = texts[slot];
      if (!text) {
        delete cache.current[slot];
        return Promise.resolve(null);
      }
      const hit = cache.current[slot];
      if (hit && hit.text === text) return hit.image;
      const image = loadImage(slot === "original" ? `data:image/jpeg;base64,${text}` : layerSrc(text)!);
      cache.current[slot] = { text, image };
      return image;
    });
    void Promise.all(images).then(([product, shadow, background, original]) => {
      // For the window benchmark: when a preview's layers are ready to draw.
      performance.mark("brisquel:layers-decoded");
      if (gen === generation.current) setLoaded({ product: product!, shadow: shadow!, background: background!, original: original!, layers });
    });
  }, [layers]);
  return loaded;
}
