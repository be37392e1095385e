// Large screens built in stages, so that no one task builds all of them.

import { startTransition, useEffect, useState } from "react";

/** True once `on` has held through a render of its own at transition priority, which React builds in slices of a
 * few milliseconds between other work; false at once when `on` turns false. */
export function useStaged(on: boolean): boolean {
  const [staged, setStaged] = useState(false);
  useEffect(() => {
    if (on !== staged) startTransition(() => setStaged(on));
  }, [on, staged]);
  return on && staged;
}
