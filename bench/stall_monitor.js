// Main-thread stalls seen from inside the page, for browsers without a long-task observer: a timer asks to run
// again at once (the browser holds such a loop to about one run per 4 ms, a few microseconds of work each), and a
// gap of more than 50 ms between two runs is a stall: the thread was held that long by other work, one task or
// tasks back to back. A gap overstates the task behind it by at most the loop's period. Installed by the page
// benchmarks only; window.__stallsNamed() gives { at, ms, step, into, calls } with `at` on the page's clock, `step` the
// last "bench:<step>" mark before the stall, `into` the time from that mark and `calls` the browser calls of over 5 ms made during it (canvas reads and
// draws, image decoding, JSON) and the page's own performance marks in it: what the stall was, where no profiler can say.
(() => {
  if (window.__stalls) return;
  const stalls = [];
  const slow = [];
  window.__stalls = stalls;
  const timed = (owner, name, label) => {
    const f = owner && owner[name];
    if (typeof f !== "function") return;
    owner[name] = function (...args) {
      const t0 = performance.now();
      try {
        return f.apply(this, args);
      } finally {
        const ms = performance.now() - t0;
        if (ms > 5) slow.push({ at: t0, ms, what: typeof label === "function" ? label.call(this, args) : label });
      }
    };
  };
  const size = (x) => (x && x.width !== undefined ? `${x.width}x${x.height}` : "");
  const ctx = window.CanvasRenderingContext2D && CanvasRenderingContext2D.prototype;
  timed(ctx, "drawImage", function (a) { return `drawImage ${size(a[0])} on ${size(this.canvas)}`; });
  timed(ctx, "getImageData", (a) => `getImageData ${a[2]}x${a[3]}`);
  timed(ctx, "putImageData", (a) => `putImageData ${size(a[0])}`);
  timed(ctx, "createImageData", "createImageData");
  timed(window, "createImageBitmap", (a) => `createImageBitmap ${size(a[0])}`);
  timed(window.HTMLImageElement && HTMLImageElement.prototype, "decode", "image decode");
  timed(JSON, "parse", (a) => `JSON.parse ${typeof a[0] === "string" ? Math.round(a[0].length / 1024) + " KB" : ""}`);
  timed(window.HTMLCanvasElement && HTMLCanvasElement.prototype, "getContext", "getContext");
  // A canvas's size set again clears and may reallocate it.
  for (const side of ["width", "height"]) {
    const proto = window.HTMLCanvasElement && HTMLCanvasElement.prototype;
    const d = proto && Object.getOwnPropertyDescriptor(proto, side);
    if (!d || !d.set) continue;
    const holder = { set(v) { d.set.call(this, v); } };
    timed(holder, "set", function (a) { return `canvas ${side} = ${a[0]} (${size(this)})`; });
    Object.defineProperty(proto, side, { ...d, set(v) { holder.set.call(this, v); } });
  }
  window.__stallsNamed = () => {
    const marks = performance.getEntriesByType("mark").filter((m) => m.name.startsWith("bench:"));
    const markAt = (t) => marks.filter((m) => m.startTime <= t).pop();
    const during = (s) => slow.filter((c) => c.at >= s.at && c.at < s.at + s.ms).map((c) => `${c.what} ${c.ms.toFixed(0)} ms`);
    return stalls.map((s) => {
      const m = markAt(s.at);
      // The page's own marks inside the stall, at their time from its start.
      const inside = performance
        .getEntriesByType("mark")
        .filter((k) => !k.name.startsWith("bench:") && k.startTime >= s.at && k.startTime <= s.at + s.ms)
        .map((k) => `${k.name}@${(k.startTime - s.at).toFixed(0)}`);
      return { ...s, step: m ? m.name.slice(6) : "page load", into: m ? s.at - m.startTime : s.at, calls: [...during(s), ...inside] };
    });
  };
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    if (now - last > 50) stalls.push({ at: last, ms: now - last });
    last = now;
    setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
})();
