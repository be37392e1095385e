// Thumbnails are asked of the back end once per photo and kept for the page load (a bounded number of them), a
// few at a time: twenty photos added at once start four requests, not twenty in the task that shows them.

import { invoke, type Invoke } from "../bridge";

const LIMIT = 500;
const IN_FLIGHT = 4;

export function createThumbnailCache(call: Invoke, limit = LIMIT, inFlight = IN_FLIGHT) {
  const cache = new Map<string, Promise<string | null>>();
  const waiting: (() => void)[] = [];
  let running = 0;
  // A slot is taken when the request may start and handed on when it ends.
  const ask = (path: string): Promise<unknown> =>
    new Promise<void>((start) => {
      if (running < inFlight) {
        running++;
        start();
      } else waiting.push(start);
    }).then(() => {
      const done = () => {
        const next = waiting.shift();
        if (next) next();
        else running--;
      };
      const asked = call("get_thumbnail", { imagePath: path });
      asked.then(done, done);
      return asked;
    });
  return (path: string): Promise<string | null> => {
    const hit = cache.get(path);
    if (hit) {
      // Most recently used last, so the oldest is the one let go.
      cache.delete(path);
      cache.set(path, hit);
      return hit;
    }
    const asked = ask(path).then(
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
