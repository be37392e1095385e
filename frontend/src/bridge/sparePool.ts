// Things no longer in use, kept for the next use they fit: a new buffer or canvas of some megabytes costs the
// window's page more to allocate than to fill.

/** The newest `cap` things given back; `take` hands one that fits to one caller only. */
export function sparePool<T>(cap: number) {
  const free: T[] = [];
  return {
    take(fits: (thing: T) => boolean): T | undefined {
      const i = free.findIndex(fits);
      return i < 0 ? undefined : free.splice(i, 1)[0];
    },
    give(thing: T): void {
      if (free.includes(thing)) return;
      free.push(thing);
      if (free.length > cap) free.shift();
    },
  };
}
