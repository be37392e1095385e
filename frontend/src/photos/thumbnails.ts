// Thumbnails are asked of the back end once per photo and kept for the page load (a bounded number of them).

import { invoke, type Invoke } from "../bridge";

const LIMIT = 500;

export function createThumbnailCache(call: Invoke, limit = LIMIT) {
  const cache = new Map<string, Promise<string | null>>();
  return (path: string): Promise<string | null> => {
    const hit = cache.get(path);
    if (hit) {
      // Most recently used last, so the oldest is the one let go.
      cache.delete(path);
      cache.set(path, hit);
      return hit;
    }
    const asked = call("get_thumbnail", { imagePath: path }).then(
      (b64) => (typeof b64 === "string" && b64 ? `data:image/jpeg;base64,${b64}` : null),
      () => {
        // A failure is not kept: the next showing asks again.
        cache.delete(path);
        return null;
      },
    );
    cache.set(path, asked);
    if (cache.size > limit) cache.delete(cache.keys().next().value!);
    return asked;
  };
}

export const thumbnailOf = createThumbnailCache(invoke);
