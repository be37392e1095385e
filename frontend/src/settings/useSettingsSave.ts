import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import type { AppSettings } from "../records";
import { createDebouncedSaver, type Clock } from "./save";
import { savedSettings } from "./store";

// Saves `settings` 1000 ms after it last changed; leaving cancels. What the mode shows when it opens is not a
// change, so opening a mode never writes its start values back.
export function useDebouncedSettingsSave(settings: AppSettings | null, clock?: Clock): void {
  const saver = useMemo(() => createDebouncedSaver(clock ? { clock } : {}), [clock]);
  const text = settings ? JSON.stringify(settings) : null;
  const latest = useRef(settings);
  latest.current = settings;
  const opened = useRef<string | null>(null);
  useEffect(() => {
    if (text === null || !latest.current) return;
    if (opened.current === null) {
      opened.current = text;
      return;
    }
    saver.schedule(latest.current);
  }, [text, saver]);
  useEffect(() => () => saver.cancel(), [saver]);
}

export function useSavedSettings(): AppSettings | null {
  return useSyncExternalStore(savedSettings.subscribe, savedSettings.get, savedSettings.get);
}
