import { useEffect, useState } from "react";
import { tipSource, tipsFor, useTipScope } from "./tips";

export const TIP_INTERVAL_MS = 10_000;
export const TIP_FADE_MS = 300;

export function TipRotator({ active }: { active: boolean }) {
  const [tip, setTip] = useState<string | null>(null);
  const [visible, setVisible] = useState(true);
  const { mode, gpu } = useTipScope();

  useEffect(() => {
    if (!active) {
      setTip(null);
      return;
    }
    const next = tipSource(tipsFor({ mode, gpu }));
    setTip(next());
    setVisible(true);
    let swap: ReturnType<typeof setTimeout> | null = null;
    const every = setInterval(() => {
      setVisible(false);
      swap = setTimeout(() => {
        setTip(next());
        setVisible(true);
      }, TIP_FADE_MS);
    }, TIP_INTERVAL_MS);
    return () => {
      clearInterval(every);
      if (swap) clearTimeout(swap);
    };
  }, [active, mode, gpu]);

  if (!active || tip === null) return null;
  return (
    <p
      className={`text-center text-xs text-zinc-400 transition-opacity duration-300 ${visible ? "opacity-100" : "opacity-0"}`}
      data-testid="tip"
    >
      {tip}
    </p>
  );
}
