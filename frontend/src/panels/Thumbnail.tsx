import { useEffect, useState } from "react";
import { thumbnailOf } from "../photos/thumbnails";
import type { PhotoFile } from "../settings";

export function Thumbnail({ file }: { file: PhotoFile }) {
  const [shown, setShown] = useState<{ path: string; src: string } | null>(null);
  useEffect(() => {
    let live = true;
    void thumbnailOf(file.path).then((src) => {
      if (live && src) setShown({ path: file.path, src });
    });
    return () => {
      live = false;
    };
  }, [file.path]);
  const src = shown?.path === file.path ? shown.src : null;
  return src ? <img src={src} alt="" className="h-full w-full object-cover" draggable={false} /> : <div className="h-full w-full animate-pulse bg-zinc-700" />;
}
