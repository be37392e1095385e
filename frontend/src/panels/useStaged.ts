// Large screens built in stages, so that no one task builds all of them.

import { startTransition, useEffect, useState } from "react";

// Where no frame comes (a hidden window), the next stage starts anyway after this long.
const NO_FRAME_MS = 100;

/** True once `on` has held through a render of its own at transition priority, which React builds in slices of a
 * few milliseconds between other work; false at once when `on` turns false. That render is asked for after the next
 * frame is drawn: asked for at once, its first slice would be due with that frame, and the window's web view runs
 * timers that are due together in one turn of its loop, the frame's style, layout and paint among them. */
export function useStaged(on: boolean): boolean {
  const [staged, setStaged] = useState(false);
  useEffect(() => {
    if (on === staged) return;
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      startTransition(() => setStaged(on));
    };
    let after = 0;
    const frame = requestAnimationFrame(() => {
      after = window.setTimeout(go, 0);
    });
    const fallback = window.setTimeout(go, NO_FRAME_MS);
    return () => {
      done = true;
      cancelAnimationFrame(frame);
      clearTimeout(after);
      clearTimeout(fallback);
    };
  }, [on, staged]);
  return on && staged;
}
