import { useEffect, useRef, useState } from "react";
import { writeClipboard } from "../bridge";

// Copies text; `copied` reads true for 2000 ms after a successful copy.
export function useCopied(): { copied: boolean; copy: (text: string) => void } {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = (text: string) => {
    writeClipboard(text).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 2000);
      },
      (e: unknown) => console.error("Copy failed:", e),
    );
  };
  return { copied, copy };
}
