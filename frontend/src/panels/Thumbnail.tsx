import { useEffect, useState } from "react";
import { thumbnailOf } from "../photos/thumbnails";
import type { PhotoFile } from "../settings";

// The photo's thumbnail; a pulsing square while it is asked for, a broken-photo tile when none could be made.
export function Thumbnail({ file }: { file: PhotoFile }) {
  const [shown, setShown] = useState<{ path: string; src: string | null } | null>(null);
  useEffect(() => {
    let live = true;
    void thumbnailOf(file.path).then((src) => {
      if (live) setShown({ path: file.path, src });
    });
    return () => {
      live = false;
    };
  }, [file.path]);
  if (shown?.path !== file.path) return <div className="h-full w-full animate-pulse-tile bg-zinc-700" />;
  if (!shown.src)
    return (
      <div className="flex h-full w-full flex-col items-center justify-center bg-zinc-800 text-zinc-500" data-testid="broken-thumbnail" title="No preview: this file could not be read as a photo">
        <svg viewBox="0 0 24 24" className="h-1/3 w-1/3" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden="true">
          <path d="M4 5h16v14H4z" />
          <path d="M4 15l4-4 3 3 2-2 3 3" />
          <path d="M3 3l18 18" />
        </svg>
        <span className="text-[9px]">No preview</span>
      </div>
    );
  return <img src={shown.src} alt="" decoding="async" className="h-full w-full object-cover" draggable={false} />;
}
