import type { ReactNode } from "react";

/** A control label with its explanation as a tooltip. */
export function Tip({ text, children }: { text: string; children: ReactNode }) {
  return (
    <span className="cursor-help text-xs font-medium text-zinc-300" title={text}>
      {children}
    </span>
  );
}
