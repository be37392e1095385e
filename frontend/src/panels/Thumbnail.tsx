import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import type { PhotoFile } from "../settings";

export function Thumbnail({ file }: { file: PhotoFile }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setSrc(null);
    invoke("get_thumbnail", { imagePath: file.path }).then(
      (b64) => {
        if (live && typeof b64 === "string" && b64) setSrc(`data:image/jpeg;base64,${b64}`);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [file.path]);
  return src ? <img src={src} alt="" className="h-full w-full object-cover" draggable={false} /> : <div className="h-full w-full animate-pulse bg-zinc-700" />;
}
